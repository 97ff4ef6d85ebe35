/*
 * Receives Megolm group messages: a session is built from a signed session key, an unsigned export
 * or a pickle, and then decrypts by bringing a ratchet to each message's index. It holds two
 * ratchets: the initial one, the earliest point it can derive from, and the latest, a cache that
 * shortens the way to newer messages. Both constructors from text start the two equal. Decryption
 * checks the signature, then the MAC, then decrypts, and changes the session only once all three
 * have succeeded.
 */
#include "olm/inbound_group_session.h"

#include <cstring>

#include "olm/base64.h"
#include "olm/ed25519_tables.h"
#include "olm/errors.h"
#include "olm/messages.h"
#include "olm/pickle.h"

namespace tandril::olm {
namespace {

constexpr std::uint32_t kPickleVersion = 2;
constexpr std::uint8_t kSessionKeyVersion = 2;
constexpr std::uint8_t kExportVersion = 1;
// Layout: version byte, big-endian counter, ratchet, Ed25519 public key. A session key has the
// same layout followed by a 64-byte signature, so the ratchet starts at offset 5 in both.
constexpr std::size_t kExportLength = 1 + 4 + kMegolmRatchetLength + 32;
constexpr std::size_t kSessionKeyLength = kExportLength + 64;
constexpr std::string_view kObject = "inbound group session";
constexpr std::string_view kMegolmKeysInfo = "MEGOLM_KEYS";

Error bad_session_key() { return Error(kBadSessionKey, "bad session key"); }

std::uint32_t read_be32(const std::uint8_t* p) {
  // The casts come before the shifts because a byte promotes to int, where 0x80 << 24 does not
  // fit. Bytes 00 00 01 02 give 258.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         p[3];
}

}  // namespace

Result<InboundGroupSession> InboundGroupSession::from_session_key(std::string_view session_key) {
  TANDRIL_ASSIGN(SecretBuffer raw, base64_decode_secret(session_key));
  // The length is tested first, so the version byte and the fixed offsets below are read only from
  // a buffer of the full size.
  if (raw.size() != kSessionKeyLength || raw.data()[0] != kSessionKeyVersion)
    return bad_session_key();
  InboundGroupSession s;
  std::memcpy(s.initial_.data().data(), raw.data() + 5, kMegolmRatchetLength);
  s.initial_.set_counter(read_be32(raw.data() + 1));
  std::memcpy(s.signing_key_.data(), raw.data() + 5 + kMegolmRatchetLength, 32);
  Ed25519Signature sig;
  std::memcpy(sig.data(), raw.data() + kExportLength, 64);
  // The signature covers everything before it, version and counter included, and is checked under
  // the key embedded in that same data.
  if (!ed25519_verify(s.signing_key_, Bytes(raw.data(), kExportLength), sig))
    return Error(kBadSignature, "bad signature");
  s.latest_ = s.initial_;
  s.signing_key_verified_ = true;
  return s;
}

Result<InboundGroupSession> InboundGroupSession::import_session(std::string_view exported) {
  TANDRIL_ASSIGN(SecretBuffer raw, base64_decode_secret(exported));
  if (raw.size() != kExportLength || raw.data()[0] != kExportVersion) return bad_session_key();
  InboundGroupSession s;
  std::memcpy(s.initial_.data().data(), raw.data() + 5, kMegolmRatchetLength);
  s.initial_.set_counter(read_be32(raw.data() + 1));
  std::memcpy(s.signing_key_.data(), raw.data() + 5 + kMegolmRatchetLength, 32);
  // An export carries no signature, so signing_key_verified_ is not set here; the first successful
  // decrypt sets it.
  s.latest_ = s.initial_;
  return s;
}

std::string InboundGroupSession::session_id() const { return base64_encode(signing_key_); }

Result<MegolmRatchet> InboundGroupSession::ratchet_at(std::uint32_t index) const {
  // Modular distances, as libolm: "ahead" means less than 2^31 steps forward.
  if (index - latest_.counter() < 0x80000000u) {
    // The subtraction wraps: with the latest counter at 10, index 12 gives 2 and is taken here,
    // while index 7 gives 2^32 - 3 and falls through to the initial ratchet. Advancing a copy
    // leaves the session as it was if a later check fails.
    MegolmRatchet r = latest_;
    r.advance_to(index);
    return r;
  }
  if (index - initial_.counter() >= 0x80000000u) {
    return Error(kUnknownMessageIndex, "unknown message index, first known index " +
                                           std::to_string(initial_.counter()) +
                                           ", index of the message " + std::to_string(index))
        .set_number(index);
  }
  MegolmRatchet r = initial_;
  r.advance_to(index);
  return r;
}

Result<GroupPlaintext> InboundGroupSession::decrypt(std::string_view ciphertext) {
  TANDRIL_ASSIGN(std::vector<std::uint8_t> raw, base64_decode(ciphertext));
  TANDRIL_ASSIGN(MegolmMessageView m, decode_megolm_message(raw));
  // Every message of the session is signed by the same key: its table,
  // kept in the process-wide cache, makes each check much cheaper.
  if (!ed25519_verify_cached(signing_key_, m.signed_part, m.signature))
    return Error(kBadSignature, "bad signature");
  // Coming after the signature check, a message with a bad signature costs no ratchet steps.
  TANDRIL_ASSIGN(MegolmRatchet r, ratchet_at(m.message_index));
  CipherKeys keys = derive_cipher_keys(r.data().bytes(), kMegolmKeysInfo);
  // The MAC is checked before decrypting, and a decryption failure below returns the same error as
  // a MAC mismatch.
  if (!verify_truncated_mac(keys, m.mac_input, m.mac))
    return Error(kBadMessageMac, "bad message mac");
  std::string plain;
  if (!aes256_cbc_decrypt(keys.aes_key, keys.iv, m.ciphertext, plain))
    return Error(kBadMessageMac, "bad message mac");
  // The message authenticated: keep the cache at the furthest index reached.
  if (m.message_index - latest_.counter() < 0x80000000u) latest_ = r;
  signing_key_verified_ = true;
  return GroupPlaintext{std::move(plain), m.message_index};
}

// Writes the layout that import_session reads, with the ratchet already advanced to `index`, so
// the recipient's first known index is `index`. Fails for an index before the initial counter.
Result<std::string> InboundGroupSession::export_at(std::uint32_t index) {
  TANDRIL_ASSIGN(MegolmRatchet r, ratchet_at(index));
  SecretBuffer out;
  out.reserve(kExportLength);
  out.push_back(kExportVersion);
  std::uint8_t counter[4] = {
      static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
      static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
  out.append(Bytes(counter, 4));
  out.append(r.data().bytes());
  out.append(signing_key_);
  return base64_encode(out.bytes());
}

// The order of the fields must match the reads in unpickle; a change of layout needs a new
// kPickleVersion.
std::string InboundGroupSession::pickle(Bytes pickle_key) const {
  PickleWriter w;
  w.u32(kPickleVersion);
  w.bytes(initial_.data().bytes());
  w.u32(initial_.counter());
  w.bytes(latest_.data().bytes());
  w.u32(latest_.counter());
  w.bytes(signing_key_);
  w.boolean(signing_key_verified_);
  return encrypt_pickle(pickle_key, w.buffer().bytes());
}

Result<InboundGroupSession> InboundGroupSession::unpickle(std::string_view pickled,
                                                          Bytes pickle_key) {
  TANDRIL_ASSIGN(SecretBuffer plain, decrypt_pickle(pickle_key, pickled));
  PickleReader r(plain.bytes());
  std::uint32_t version = r.u32();
  // Tested before the version is compared, so a pickle too short to hold one is reported as
  // corrupted and not as a wrong version.
  if (!r.ok()) return corrupted_pickle_error(kObject);
  if (version != 1 && version != 2) return wrong_version_error(kObject, version);
  InboundGroupSession s;
  r.bytes(s.initial_.data());
  s.initial_.set_counter(r.u32());
  r.bytes(s.latest_.data());
  s.latest_.set_counter(r.u32());
  r.bytes(s.signing_key_);
  // Version 1 predates the flag; its keys were all verified when imported.
  s.signing_key_verified_ = version == 1 ? true : r.boolean();
  // One test covers all the reads above; the session is returned only if they succeeded and used
  // up the whole buffer.
  if (!r.ok()) return corrupted_pickle_error(kObject);
  if (!r.at_end()) return extra_data_error(kObject);
  return s;
}

}  // namespace tandril::olm
