#include "matrix/crypto/account.h"

#include <algorithm>
#include <cstdint>

#include "matrix/crypto/wire.h"
#include "olm/base64.h"

namespace tandril::matrix::crypto {

namespace {
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
}  // namespace

Result<void> OwnAccount::load(const Context& ctx) {
  TANDRIL_ASSIGN(std::optional<store::AccountRecord> record, env_.store.load_account(ctx));
  // Read and unpickled without the account lock; only the result is
  // published under it.
  std::optional<olm::Account> loaded;
  if (record) {
    TANDRIL_ASSIGN(olm::Account account, env_.store.unpickle_account(record->pickle));
    loaded = std::move(account);
  }
  MutexLock lock(account_mu_);
  if (!loaded) {
    account_ = olm::Account::create();
    // False makes the first share_keys() upload the device keys along with the one-time keys.
    shared_ = false;
  } else {
    account_ = std::move(loaded);
    shared_ = record->shared;
    key_backup_version_ = record->key_backup_version;
  }
  // Derived in both cases, so a stored account and a new one leave the same state behind.
  ed25519_ = olm::base64_encode(account_->ed25519_key());
  curve25519_ = olm::base64_encode(account_->curve25519_key());
  return {};
}

bool OwnAccount::shared() const {
  MutexLock lock(account_mu_);
  return shared_;
}

void OwnAccount::set_last_upload(std::chrono::steady_clock::time_point t) {
  MutexLock lock(otk_upload_mu_);
  last_upload_ = t;
}

Result<std::string> OwnAccount::sign_json(const json& obj) const {
  // The text is prepared before locking, so the lock covers only the signing.
  TANDRIL_ASSIGN(std::string text, canonical_json(obj));
  MutexLock lock(account_mu_);
  return account_->sign(olm::as_bytes(text));
}

ordered_json OwnAccount::device_keys() const {
  const std::string user = env_.user_id();
  const std::string device = env_.device_id();
  ordered_json keys = {
      {"user_id", user},
      {"device_id", device},
      {"algorithms", {kMegolmAlgorithm, kOlmAlgorithm}},
      {"keys", {{"curve25519:" + device, curve25519_}, {"ed25519:" + device, ed25519_}}},
  };
  // Every member is a plain text, so the object always canonicalises.
  std::string sig = sign_json(json(keys)).value();
  // Added last: the signature covers the object as it was without this member.
  keys["signatures"] = {{user, {{"ed25519:" + device, sig}}}};
  return keys;
}

void OwnAccount::handle_otk_counts(const Context& ctx, const json& response) {
  auto c = response.find("device_one_time_keys_count");
  // A response without counts reports nothing: the keys on the server are
  // as the last upload or report left them, and asking the server after
  // every such sync would only upload nothing. Only a device whose keys
  // never went up uploads now.
  if ((c == response.end() || !c->is_object()) && shared()) return;
  // A count not listed is zero; one above the target counts as the target,
  // one below zero as -1 (unknown: share_keys() asks the server).
  int count = 0;
  if (c != response.end() && c->is_object()) {
    if (auto n = c->find("signed_curve25519"); n != c->end() && n->is_number_unsigned())
      count = static_cast<int>(std::min<std::uint64_t>(n->get<std::uint64_t>(), kOneTimeKeyTarget));
    else if (n != c->end() && n->is_number_integer())
      count =
          static_cast<int>(std::clamp<std::int64_t>(n->get<std::int64_t>(), -1, kOneTimeKeyTarget));
  }
  if (count >= kOneTimeKeyTarget) return;
  logging::Logger log = env_.log.with_str("trace_id", trace_id());
  log.debug()
      .i64("keys_left", count)
      .msg(
          "Sync response said we have less than 50 signed curve25519 keys left, sharing new "
          "ones...");
  if (Result<void> r = share_keys(ctx, count); !r.ok())
    log.error().err(r.error()).msg("Failed to share keys");
  else
    log.debug().msg("Successfully shared keys");
}

Result<void> OwnAccount::save(const Context& ctx) {
  store::AccountRecord record;
  {
    MutexLock lock(account_mu_);
    record.shared = shared_;
    record.key_backup_version = key_backup_version_;
    record.pickle = env_.store.pickle_account(*account_);
  }
  return store_record(ctx, record);
}

std::optional<store::AccountRecord> OwnAccount::record_without_key(const olm::Session& used) {
  MutexLock lock(account_mu_);
  olm::Account copy = *account_;
  if (!copy.remove_one_time_keys(used).ok()) return std::nullopt;
  store::AccountRecord record;
  record.shared = shared_;
  record.key_backup_version = key_backup_version_;
  record.pickle = env_.store.pickle_account(copy);
  return record;
}

void OwnAccount::forget_key(const olm::Session& used) {
  MutexLock lock(account_mu_);
  (void)account_->remove_one_time_keys(used);
}

Result<void> OwnAccount::store_record(const Context& ctx, const store::AccountRecord& record) {
  if (Result<void> r = env_.store.save_account(ctx, record); !r.ok()) {
    not_stored(r.error());
    return r;
  }
  return {};
}

void OwnAccount::not_stored(const Error& error) {
  env_.log.error().err(error).msg("Failed to save account");
}

Result<void> OwnAccount::mark_shared(const Context& ctx) {
  {
    MutexLock lock(account_mu_);
    shared_ = true;
  }
  return save(ctx);
}

// Under the one-time-key upload lock from start to end (see its declaration);
// the account lock is taken inside it, for the account object only.
Result<void> OwnAccount::share_keys(const Context& ctx, int count) {
  MutexLock upload_lock(otk_upload_mu_);
  const auto now = std::chrono::steady_clock::now();
  // A sync count may predate the last upload. Within 60 s of one, or for a negative count, the
  // server is asked instead: a count of 10 sent 20 s after an upload is replaced by the server's
  // own number.
  if ((last_upload_ && now - *last_upload_ < 60s) || count < 0) {
    env_.log.debug().msg(
        "Checking OTK count from server due to suspiciously close share keys requests or "
        "negative OTK count");
    // An upload with an empty object adds no keys, but its reply carries the current counts.
    auto resp = env_.client.upload_keys(ctx, ordered_json::object());
    if (!resp.ok()) return Error::wrap("failed to check current OTK counts", resp.error());
    int server = 0;
    if (auto c = resp->find("one_time_key_counts"); c != resp->end() && c->is_object())
      if (auto n = c->find("signed_curve25519"); n != c->end() && n->is_number_integer())
        server = n->get<int>();
    env_.log.debug()
        .i64("input_count", count)
        .i64("server_count", server)
        .msg("Fetched current OTK count from server");
    count = server;
  }

  std::optional<ordered_json> device_keys_obj;
  // shared() and device_keys() take the account lock themselves, so they must run before the block
  // below holds it.
  if (!shared()) {
    device_keys_obj = device_keys();
    store::DeviceRecord own;
    own.user_id = env_.user_id();
    own.device_id = env_.device_id();
    own.identity_key = curve25519_;
    own.signing_key = ed25519_;
    // Stored like every other device: trust 0 and no name. The own device
    // counts as verified through its keys, not through this row.
    own.trust = store::TrustState::unverified;
    if (Result<void> r = env_.store.put_device(ctx, own); !r.ok())
      return Error::wrap("failed to save initial keys", r.error());
    env_.log.debug().msg("Going to upload initial account keys");
  }

  ordered_json one_time_keys = ordered_json::object();
  {
    const std::string user = env_.user_id();
    const std::string key_id = "ed25519:" + env_.device_id();
    MutexLock lock(account_mu_);
    // Fills the gap to the target: a count of 30 generates 20 keys, a count of 50 or more none.
    // The loop below also picks up keys still unpublished from an earlier share that failed.
    if (kOneTimeKeyTarget - count > 0)
      account_->generate_one_time_keys(static_cast<std::size_t>(kOneTimeKeyTarget - count));
    for (const auto& [id, key] : account_->unpublished_one_time_keys()) {
      const std::string text = json{{"key", key}}.dump();
      ordered_json k = {{"key", key}};
      // Signs through the account directly because sign_json() would take the lock already held
      // here. An object with one member has no key order to settle, so the compact dump serves as
      // the text to sign.
      k["signatures"] = {{user, {{key_id, account_->sign(olm::as_bytes(text))}}}};
      one_time_keys["signed_curve25519:" + id] = std::move(k);
    }
  }
  if (one_time_keys.empty() && !device_keys_obj) {
    env_.log.debug().msg("No one-time keys nor device keys got when trying to share keys");
    return {};
  }

  // Saved before the upload: if the program stopped afterwards with the private keys unsaved,
  // messages made with the published keys could not be decrypted.
  TANDRIL_TRY(save(ctx));
  env_.log.debug()
      .i64("count", static_cast<std::int64_t>(one_time_keys.size()))
      .msg("Uploading one-time keys");
  ordered_json body = ordered_json::object();
  if (device_keys_obj) body["device_keys"] = std::move(*device_keys_obj);
  body["one_time_keys"] = std::move(one_time_keys);
  // A failure returns here with the keys still unpublished and the shared flag unchanged, so the
  // next share offers them again.
  TANDRIL_TRY(env_.client.upload_keys(ctx, body));
  last_upload_ = std::chrono::steady_clock::now();
  {
    MutexLock lock(account_mu_);
    // Only after the server's reply, so that these keys are not uploaded twice; the save below
    // makes the mark last across a restart.
    account_->mark_keys_as_published();
    shared_ = true;
  }
  return save(ctx);
}

}  // namespace tandril::matrix::crypto
