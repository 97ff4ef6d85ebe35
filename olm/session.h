// An Olm session: the double ratchet between this device and one other.
//
// Made by Account (outbound towards a peer's identity and one-time key, or
// inbound from a peer's pre-key message); used by the encryption machine to
// encrypt and decrypt to-device payloads, and pickled by the crypto store in
// libolm's session format (version 1). The state follows libolm exactly: one
// sender chain, up to 5 receiver chains (newest first), up to 40 skipped
// message keys shared by all chains (newest first), a gap of at most 2000.
//
// A Session is not thread safe; callers serialise access to each one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olm/messages.h"
#include "olm/pickle.h"
#include "olm/primitives.h"
#include "util/error.h"

namespace tandril::olm {

inline constexpr int kPreKeyMessageType = 0;
inline constexpr int kNormalMessageType = 1;

// An encrypted Olm message as it travels: the type (0 pre-key, 1 normal) and
// the unpadded base64 body.
struct OlmMessage {
  int type = kNormalMessageType;
  std::string body;
};

class Session {
 public:
  inline static constexpr std::size_t kMaxReceiverChains = 5;
  inline static constexpr std::size_t kMaxSkippedMessageKeys = 40;
  inline static constexpr std::uint32_t kMaxMessageGap = 2000;

  // Alice's side: 3DH of our identity key and a fresh base key with the peer's
  // identity and one-time keys. Fails with kNonContributoryKey on a low-order key.
  static Result<Session> new_outbound(const Curve25519KeyPair& our_identity,
                                      const Curve25519PublicKey& their_identity_key,
                                      const Curve25519PublicKey& their_one_time_key);
  // Bob's side, for Account: from a decoded pre-key message whose one-time key
  // `our_one_time` we hold, and the ratchet key of its inner message.
  static Result<Session> new_inbound(const Curve25519KeyPair& our_identity,
                                     const Curve25519KeyPair& our_one_time,
                                     const PreKeyMessageView& message,
                                     const Curve25519PublicKey& their_ratchet_key);

  // base64(SHA-256(alice identity key || alice base key || bob one-time key)),
  // the same on both sides.
  std::string session_id() const;
  // True once a message was decrypted; until then encrypt gives pre-key messages.
  bool has_received_message() const { return received_message_; }
  const Curve25519PublicKey& alice_identity_key() const { return alice_identity_key_; }
  const Curve25519PublicKey& alice_base_key() const { return alice_base_key_; }
  const Curve25519PublicKey& bob_one_time_key() const { return bob_one_time_key_; }

  // Encrypts `plaintext`; the state advances. Fails only on a low-order peer
  // ratchet key (kNonContributoryKey).
  Result<OlmMessage> encrypt(Bytes plaintext);
  // Decrypts a message of `type` (0 pre-key, anything else normal) with a
  // base64 `body`. On failure the session is unchanged. Failures:
  // kInvalidBase64, kBadMessageVersion, kBadMessageFormat, kBadMessageMac
  // (MAC or padding, or a new peer chain before we have sent on ours),
  // kUnknownMessageIndex (key already used or discarded; number = index),
  // kMessageIndexTooDistant (more than 2000 ahead; number = index).
  Result<std::string> decrypt(int type, std::string_view body);

  // Whether the base64 pre-key message `body` belongs to this session: its three
  // keys equal ours, and its identity key (and `their_identity_key` if given)
  // equals the session's. A malformed message matches nothing.
  bool matches_inbound_session(std::string_view body,
                               const Curve25519PublicKey* their_identity_key = nullptr) const;
  bool matches_inbound_session(const PreKeyMessageView& message,
                               const Curve25519PublicKey* their_identity_key = nullptr) const;

  // libolm session pickle, version 1.
  std::string pickle(Bytes pickle_key) const;
  // The same text, under keys derived beforehand.
  std::string pickle(const PickleKeys& pickle_keys) const;
  // Reads versions 1 and 0x80000001. Failures: "decrypt pickle: ..." (see
  // decrypt_pickle), "unpickle session: wrong version (found version
  // <version>)"
  // (kWrongVersion), "unpickle session: corrupted pickle" and
  // "unpickle session: extra data after pickle" (kCorruptedPickle).
  static Result<Session> unpickle(std::string_view pickled, Bytes pickle_key);

 private:
  struct SenderChain {
    Curve25519KeyPair ratchet_key;
    SecretArray<32> chain_key;
    std::uint32_t index = 0;
  };
  struct ReceiverChain {
    Curve25519PublicKey ratchet_key{};
    SecretArray<32> chain_key;
    std::uint32_t index = 0;
  };
  struct SkippedKey {
    Curve25519PublicKey ratchet_key{};
    SecretArray<32> message_key;
    std::uint32_t index = 0;
  };

  Session() = default;
  Result<std::string> decrypt_message(Bytes raw);

  bool received_message_ = false;
  Curve25519PublicKey alice_identity_key_{};
  Curve25519PublicKey alice_base_key_{};
  Curve25519PublicKey bob_one_time_key_{};
  SecretArray<32> root_key_;
  std::optional<SenderChain> sender_chain_;
  std::vector<ReceiverChain> receiver_chains_;  // newest first
  std::vector<SkippedKey> skipped_keys_;        // newest first
};

}  // namespace tandril::olm
