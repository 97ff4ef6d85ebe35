// An outbound Megolm session: the ratchet and signing key this device uses to
// encrypt room messages.
//
// Created by the encryption machine per room, shared with the room's devices
// as the signed session key (version 2) and pickled by the crypto store in
// libolm's outbound group session format (version 1). Not thread safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "olm/megolm.h"
#include "olm/pickle.h"
#include "olm/primitives.h"
#include "util/error.h"

namespace tandril::olm {

class OutboundGroupSession {
 public:
  // A new session: 128 random ratchet bytes at index 0 and a new signing key.
  static OutboundGroupSession create();

  // The base64 Ed25519 public key, 43 characters.
  std::string session_id() const;
  // The index the next encrypted message will get.
  std::uint32_t message_index() const { return ratchet_.counter(); }
  // base64 of 0x02 || index || ratchet || public key || signature: what the
  // receivers create their inbound session from.
  std::string session_key() const;
  // Encrypts and signs `plaintext`, returning the base64 message; the ratchet
  // moves one step.
  std::string encrypt(Bytes plaintext);

  // libolm outbound group session pickle, version 1.
  std::string pickle(Bytes pickle_key) const;
  // The same text, under keys derived beforehand.
  std::string pickle(const PickleKeys& pickle_keys) const;
  // The pickle of this session with its ratchet moved `steps` further on
  // (this session unchanged): what a store holds so that a restart goes on
  // past every index handed out before the next write.
  std::string pickle_ahead(std::uint32_t steps, const PickleKeys& pickle_keys) const;
  // Failures: "decrypt pickle: ..." (see decrypt_pickle),
  // "unpickle outbound group session: wrong version (found version <version>)"
  // (kWrongVersion), "unpickle outbound group session: corrupted pickle" and
  // "... extra data after pickle" (kCorruptedPickle).
  static Result<OutboundGroupSession> unpickle(std::string_view pickled, Bytes pickle_key);

 private:
  OutboundGroupSession() = default;

  MegolmRatchet ratchet_;
  Ed25519KeyPair signing_key_;
};

}  // namespace tandril::olm
