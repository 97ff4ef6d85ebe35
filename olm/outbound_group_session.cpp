/*
 * Encrypts with a Megolm ratchet, signs with an Ed25519 key, and turns that pair into text and
 * back. Encrypting reads the ratchet's current state and then moves it on, while exporting the
 * session key and pickling leave it unchanged. Both ways of pickling end in one field layout,
 * which unpickling reads in the same order.
 */
#include "olm/outbound_group_session.h"

#include <cstring>

#include "olm/base64.h"
#include "olm/messages.h"
#include "olm/pickle.h"

namespace tandril::olm {
namespace {

constexpr std::uint32_t kPickleVersion = 1;
constexpr std::uint8_t kSessionKeyVersion = 2;
constexpr std::string_view kObject = "outbound group session";
constexpr std::string_view kMegolmKeysInfo = "MEGOLM_KEYS";

}  // namespace

OutboundGroupSession OutboundGroupSession::create() {
  OutboundGroupSession s;
  random_bytes(s.ratchet_.data().span());
  s.signing_key_ = Ed25519KeyPair::generate();
  return s;
}

std::string OutboundGroupSession::session_id() const {
  return base64_encode(signing_key_.public_key);
}

std::string OutboundGroupSession::session_key() const {
  SecretBuffer key;
  // 1 version, 4 index, 128 ratchet, 32 public key and 64 signature bytes; the signature covers
  // the 165 before it.
  key.reserve(229);
  key.push_back(kSessionKeyVersion);
  std::uint32_t c = ratchet_.counter();
  std::uint8_t counter[4] = {static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                             static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
  key.append(Bytes(counter, 4));
  key.append(ratchet_.data().bytes());
  key.append(signing_key_.public_key);
  Ed25519Signature sig = signing_key_.sign(key.bytes());
  key.append(sig);
  return base64_encode(key.bytes());
}

std::string OutboundGroupSession::encrypt(Bytes plaintext) {
  CipherKeys keys = derive_cipher_keys(ratchet_.data().bytes(), kMegolmKeysInfo);
  std::vector<std::uint8_t> ciphertext = aes256_cbc_encrypt(keys.aes_key, keys.iv, plaintext);
  std::vector<std::uint8_t> message = encode_megolm_message_body(ratchet_.counter(), ciphertext);
  auto mac = truncated_mac(keys, message);
  message.insert(message.end(), mac.begin(), mac.end());
  // Must follow both the key derivation and the encoding, which have to see the same ratchet
  // state. At counter 5 this message carries index 5 and the next one 6.
  ratchet_.advance();
  // Taken after the MAC is appended, so the signature covers body and MAC.
  Ed25519Signature sig = signing_key_.sign(message);
  message.insert(message.end(), sig.begin(), sig.end());
  return base64_encode(message);
}

std::string OutboundGroupSession::pickle(Bytes pickle_key) const {
  return pickle(PickleKeys(pickle_key));
}

namespace {

std::string pickle_with(const MegolmRatchet& ratchet, const Ed25519KeyPair& signing_key,
                        const PickleKeys& pickle_keys) {
  PickleWriter w;
  w.u32(kPickleVersion);
  w.bytes(ratchet.data().bytes());
  w.u32(ratchet.counter());
  w.bytes(signing_key.public_key);
  w.bytes(signing_key.expanded_private_key.bytes());
  return encrypt_pickle(pickle_keys, w.buffer().bytes());
}

}  // namespace

std::string OutboundGroupSession::pickle(const PickleKeys& pickle_keys) const {
  return pickle_with(ratchet_, signing_key_, pickle_keys);
}

std::string OutboundGroupSession::pickle_ahead(std::uint32_t steps,
                                               const PickleKeys& pickle_keys) const {
  // Advances a copy: with counter 5 and 100 steps, the pickle resumes at index 105 while this
  // session still encrypts at 5.
  MegolmRatchet ahead(ratchet_.data(), ratchet_.counter());
  ahead.advance_to(ratchet_.counter() + steps);
  return pickle_with(ahead, signing_key_, pickle_keys);
}

Result<OutboundGroupSession> OutboundGroupSession::unpickle(std::string_view pickled,
                                                            Bytes pickle_key) {
  TANDRIL_ASSIGN(SecretBuffer plain, decrypt_pickle(pickle_key, pickled));
  PickleReader r(plain.bytes());
  std::uint32_t version = r.u32();
  // Checked before the version, since a failed read returns 0 and would otherwise be reported as
  // wrong version 0.
  if (!r.ok()) return corrupted_pickle_error(kObject);
  if (version != kPickleVersion) return wrong_version_error(kObject, version);
  OutboundGroupSession s;
  r.bytes(s.ratchet_.data());
  s.ratchet_.set_counter(r.u32());
  Ed25519PublicKey pub{};
  SecretArray<64> priv;
  r.bytes(pub);
  r.bytes(priv);
  // One check covers all the reads above because a failure sticks. It precedes at_end(), which is
  // also false after a failed read and would report a short pickle as extra data.
  if (!r.ok()) return corrupted_pickle_error(kObject);
  if (!r.at_end()) return extra_data_error(kObject);
  s.signing_key_ = Ed25519KeyPair::from_expanded(pub, priv);
  return s;
}

}  // namespace tandril::olm
