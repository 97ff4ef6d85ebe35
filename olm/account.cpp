/*
 * Holds a device's long-term key pairs and its list of one-time keys, and moves them between
 * memory, JSON and an encrypted pickle. Generated keys enter the list unpublished, are listed for
 * upload, and are then marked as published. A pre-key message later names one of them by its
 * public half; the account finds the private half and builds the inbound session from it. Building
 * the session leaves the key in place, so the caller removes it afterwards in a separate step.
 * Pickling and unpickling walk the same fields in the same order, and a change to one needs the
 * matching change to the other.
 */
#include "olm/account.h"

#include <algorithm>
#include <iterator>

#include "olm/base64.h"
#include "olm/errors.h"
#include "olm/messages.h"
#include "olm/pickle.h"

namespace tandril::olm {
namespace {

// The version that pickle() writes; unpickle() checks its own range of 2 to 4, so a new value here
// must be accepted there too.
constexpr std::uint32_t kPickleVersion = 4;
constexpr std::string_view kObject = "account";

// The bytes are laid out by shifts, so the result does not depend on the machine's byte order. ID
// 1 gives 00 00 00 01 and thus "AAAAAQ".
std::string key_id(std::uint32_t id) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                       static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  return base64_encode(Bytes(b, 4));
}

// Joins the text without escaping, which holds because the IDs and keys passed in are base64 and
// contain neither quotes nor backslashes. An empty list gives {"curve25519":{}}.
std::string keys_json(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string out = "{\"curve25519\":{";
  bool first = true;
  for (const auto& [id, key] : keys) {
    if (!first) out += ',';
    first = false;
    out += '"' + id + "\":\"" + key + '"';
  }
  out += "}}";
  return out;
}

}  // namespace

Account Account::create() {
  Account a;
  a.signing_key_ = Ed25519KeyPair::generate();
  a.identity_key_ = Curve25519KeyPair::generate();
  return a;
}

std::string Account::identity_keys_json() const {
  return "{\"curve25519\":\"" + base64_encode(identity_key_.public_key) + "\",\"ed25519\":\"" +
         base64_encode(signing_key_.public_key) + "\"}";
}

std::string Account::sign(Bytes message) const { return base64_encode(sign_raw(message)); }

void Account::generate_one_time_keys(std::size_t count) {
  // Only the newest kMaxOneTimeKeys of a longer run would survive; the older
  // ones only use up their IDs.
  std::size_t kept = std::min(count, kMaxOneTimeKeys);
  // With the counter at 0 and a count of 150, kept is 100: the counter jumps to 50 and the new
  // keys take IDs 51 to 150.
  next_one_time_key_id_ += static_cast<std::uint32_t>(count - kept);
  std::vector<Curve25519KeyPair> pairs = Curve25519KeyPair::generate_many(kept);
  std::vector<OneTimeKey> fresh(kept);  // newest first
  for (std::size_t i = 0; i < kept; ++i) {
    // Filled from the back, so that the highest ID ends up in front, as the list's order demands.
    OneTimeKey& k = fresh[kept - 1 - i];
    k.id = ++next_one_time_key_id_;
    k.key = pairs[i];
  }
  one_time_keys_.insert(one_time_keys_.begin(), std::make_move_iterator(fresh.begin()),
                        std::make_move_iterator(fresh.end()));
  // Cuts from the tail, where the oldest keys are, whether published or not: 80 held plus 50 new
  // ones make 130, and the 30 oldest go.
  if (one_time_keys_.size() > kMaxOneTimeKeys) one_time_keys_.resize(kMaxOneTimeKeys);
}

std::vector<std::pair<std::string, std::string>> Account::unpublished_one_time_keys() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& k : one_time_keys_)
    if (!k.published) out.emplace_back(key_id(k.id), base64_encode(k.key.public_key));
  return out;
}

std::string Account::one_time_keys_json() const { return keys_json(unpublished_one_time_keys()); }

std::size_t Account::mark_keys_as_published() {
  std::size_t changed = 0;
  for (auto& k : one_time_keys_) {
    if (!k.published) ++changed;
    k.published = true;
  }
  // Set even when there is no fallback key; that has no effect, as the other methods look at
  // num_fallback_keys_ first. It is not part of the returned count.
  current_fallback_key_.published = true;
  return changed;
}

std::string Account::unpublished_fallback_key_json() const {
  std::vector<std::pair<std::string, std::string>> keys;
  if (num_fallback_keys_ >= 1 && !current_fallback_key_.published)
    keys.emplace_back(key_id(current_fallback_key_.id),
                      base64_encode(current_fallback_key_.key.public_key));
  return keys_json(keys);
}

// The result points into the account itself, so it must not be kept across a change to
// one_time_keys_.
const Account::OneTimeKey* Account::lookup_key(const Curve25519PublicKey& public_key) const {
  for (const auto& k : one_time_keys_)
    if (k.key.public_key == public_key) return &k;
  if (num_fallback_keys_ >= 1 && current_fallback_key_.key.public_key == public_key)
    return &current_fallback_key_;
  if (num_fallback_keys_ >= 2 && previous_fallback_key_.key.public_key == public_key)
    return &previous_fallback_key_;
  return nullptr;
}

Result<Session> Account::create_outbound_session(
    const Curve25519PublicKey& their_identity_key,
    const Curve25519PublicKey& their_one_time_key) const {
  return Session::new_outbound(identity_key_, their_identity_key, their_one_time_key);
}

Result<Session> Account::create_inbound_session(
    std::string_view prekey_body, const Curve25519PublicKey* their_identity_key) const {
  TANDRIL_ASSIGN(std::vector<std::uint8_t> raw, base64_decode(prekey_body));
  TANDRIL_ASSIGN(PreKeyMessageView pre, decode_prekey_message(raw));
  // A null `their_identity_key` skips this check, and the session then rests on the identity key
  // that the message itself states.
  if (their_identity_key != nullptr && *their_identity_key != pre.identity_key)
    return Error(kBadMessageKeyId, "bad message key id (identity key mismatch)");
  // The pre-key message wraps an ordinary message, which is decoded here only for its ratchet key.
  TANDRIL_ASSIGN(OlmMessageView inner, decode_olm_message(pre.message));
  const OneTimeKey* otk = lookup_key(pre.one_time_key);
  if (otk == nullptr) return Error(kBadMessageKeyId, "bad message key id (unknown one-time key)");
  return Session::new_inbound(identity_key_, otk->key, pre, inner.ratchet_key);
}

Result<std::uint32_t> Account::remove_one_time_keys(const Session& session) {
  const Curve25519PublicKey& used = session.bob_one_time_key();
  for (auto it = one_time_keys_.begin(); it != one_time_keys_.end(); ++it) {
    if (it->key.public_key == used) {
      // Copied before the erase, which invalidates the iterator. A second call for the same
      // session no longer finds the key in the list.
      std::uint32_t id = it->id;
      one_time_keys_.erase(it);
      return id;
    }
  }
  if (num_fallback_keys_ >= 1 && current_fallback_key_.key.public_key == used)
    return current_fallback_key_.id;
  if (num_fallback_keys_ >= 2 && previous_fallback_key_.key.public_key == used)
    return previous_fallback_key_.id;
  return Error(kBadMessageKeyId, "bad message key id (unknown one-time key)");
}

namespace {

// The field order must match read_key in unpickle().
void write_key(PickleWriter& w, std::uint32_t id, bool published, const Curve25519KeyPair& key) {
  w.u32(id);
  w.boolean(published);
  w.bytes(key.public_key);
  w.bytes(key.private_key.bytes());
}

}  // namespace

std::string Account::pickle(Bytes pickle_key) const {
  PickleWriter w;
  w.u32(kPickleVersion);
  w.bytes(signing_key_.public_key);
  w.bytes(signing_key_.expanded_private_key.bytes());
  w.bytes(identity_key_.public_key);
  w.bytes(identity_key_.private_key.bytes());
  w.u32(static_cast<std::uint32_t>(one_time_keys_.size()));
  for (const auto& k : one_time_keys_) write_key(w, k.id, k.published, k.key);
  w.u8(num_fallback_keys_);
  if (num_fallback_keys_ >= 1)
    write_key(w, current_fallback_key_.id, current_fallback_key_.published,
              current_fallback_key_.key);
  if (num_fallback_keys_ >= 2)
    write_key(w, previous_fallback_key_.id, previous_fallback_key_.published,
              previous_fallback_key_.key);
  w.u32(next_one_time_key_id_);
  return encrypt_pickle(pickle_key, w.buffer().bytes());
}

Result<Account> Account::unpickle(std::string_view pickled, Bytes pickle_key) {
  TANDRIL_ASSIGN(SecretBuffer plain, decrypt_pickle(pickle_key, pickled));
  PickleReader r(plain.bytes());
  std::uint32_t version = r.u32();
  if (!r.ok()) return corrupted_pickle_error(kObject);
  if (version < 2 || version > 4) return wrong_version_error(kObject, version);

  // Single reads go unchecked; r.ok() is asked after a group of them, before the values are relied
  // on.
  auto read_key = [&r](OneTimeKey& k) {
    k.id = r.u32();
    k.published = r.boolean();
    r.bytes(k.key.public_key);
    r.bytes(k.key.private_key);
  };

  Account a;
  Ed25519PublicKey signing_public{};
  SecretArray<64> signing_private;
  r.bytes(signing_public);
  r.bytes(signing_private);
  a.signing_key_ = Ed25519KeyPair::from_expanded(signing_public, signing_private);
  r.bytes(a.identity_key_.public_key);
  r.bytes(a.identity_key_.private_key);
  // Other libraries write longer lists in this format (up to 5000 keys).
  // libolm reads them into its list of 100: the first 99 records fill it and
  // every later one overwrites its last place, so the first 99 and the final
  // record remain. Reading them the same way keeps the keys libolm keeps.
  std::uint32_t count = r.u32();
  // Testing r.ok() on each turn ends the loop at the first failed read, so a count far beyond the
  // data does not run to its end.
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    OneTimeKey k;
    read_key(k);
    if (a.one_time_keys_.size() < kMaxOneTimeKeys)
      a.one_time_keys_.push_back(std::move(k));
    else
      a.one_time_keys_.back() = std::move(k);
  }
  if (!r.ok()) return corrupted_pickle_error(kObject);
  // Version 2 matches neither branch and leaves the number of fallback keys at 0.
  if (version == 3) {
    // Both records are always present; their published flags told whether
    // they were in use.
    read_key(a.current_fallback_key_);
    read_key(a.previous_fallback_key_);
    // Without a current key the previous one is ignored, and the number stays 0.
    if (a.current_fallback_key_.published)
      a.num_fallback_keys_ = a.previous_fallback_key_.published ? 2 : 1;
  } else if (version == 4) {
    a.num_fallback_keys_ = r.u8();
    // Checked before any record is read, since the number decides how many records follow.
    if (!r.ok() || a.num_fallback_keys_ > 2) return corrupted_pickle_error(kObject);
    if (a.num_fallback_keys_ >= 1) read_key(a.current_fallback_key_);
    if (a.num_fallback_keys_ >= 2) read_key(a.previous_fallback_key_);
  }
  a.next_one_time_key_id_ = r.u32();
  if (!r.ok()) return corrupted_pickle_error(kObject);
  if (!r.at_end()) return extra_data_error(kObject);
  return a;
}

}  // namespace tandril::olm
