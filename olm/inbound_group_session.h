// An inbound Megolm session: decrypts the room messages of one sender's
// outbound session from the first index this device knows onwards.
//
// Created by the encryption machine from a room key (the signed session key,
// version 2), from a forwarded key (the unsigned export, version 1), or from
// its own outbound session's key; pickled by the crypto store in libolm's
// inbound group session format (version 2 written, 1 and 2 read). Keeps the
// earliest known ratchet and a forward-moving cache of the latest one.
// Not thread safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "olm/megolm.h"
#include "olm/primitives.h"
#include "util/error.h"

namespace tandril::olm {

struct GroupPlaintext {
  std::string plaintext;
  std::uint32_t message_index = 0;
};

class InboundGroupSession {
 public:
  // From a base64 session key (version 2), whose signature must verify.
  // Failures: kInvalidBase64, kBadSessionKey ("bad session key"), kBadSignature.
  static Result<InboundGroupSession> from_session_key(std::string_view session_key);
  // From a base64 export (version 1); unsigned, so the signing key is not
  // verified until a message decrypts. Failures: kInvalidBase64, kBadSessionKey.
  static Result<InboundGroupSession> import_session(std::string_view exported);

  // The base64 Ed25519 public key of the sender's session, 43 characters.
  std::string session_id() const;
  const Ed25519PublicKey& signing_key() const { return signing_key_; }
  // True for a session from a signed key, or once a message has decrypted.
  bool signing_key_verified() const { return signing_key_verified_; }
  std::uint32_t first_known_index() const { return initial_.counter(); }

  // Decrypts a base64 Megolm message. Failures, in the order checked:
  // kInvalidBase64, kBadMessageVersion, kBadMessageFormat, kBadSignature,
  // kUnknownMessageIndex ("unknown message index, first known index <first>,
  // index of the message <index>"; number = the message's index),
  // kBadMessageMac.
  Result<GroupPlaintext> decrypt(std::string_view ciphertext);
  // base64 export (version 1) of the ratchet at `index`; kUnknownMessageIndex
  // below the first known index.
  Result<std::string> export_at(std::uint32_t index);

  // libolm inbound group session pickle, version 2.
  std::string pickle(Bytes pickle_key) const;
  // Failures: "decrypt pickle: ..." (see decrypt_pickle),
  // "unpickle inbound group session: wrong version (found version <version>)"
  // (kWrongVersion), "unpickle inbound group session: corrupted pickle" and
  // "... extra data after pickle" (kCorruptedPickle).
  static Result<InboundGroupSession> unpickle(std::string_view pickled, Bytes pickle_key);

 private:
  InboundGroupSession() = default;
  // The ratchet at `index`: the latest cache moved forward, or a copy of the
  // initial ratchet moved forward. The cache itself moves only once a message
  // at that index has authenticated (decrypt).
  Result<MegolmRatchet> ratchet_at(std::uint32_t index) const;

  MegolmRatchet initial_;
  MegolmRatchet latest_;
  Ed25519PublicKey signing_key_{};
  bool signing_key_verified_ = false;
};

}  // namespace tandril::olm
