// The binary layouts of Olm normal, Olm pre-key and Megolm messages.
//
// Each is a version byte (3) and protobuf-like fields (one-byte tags, varint
// integers, length-prefixed bytes), followed by an 8-byte MAC and, for Megolm,
// a 64-byte Ed25519 signature. Writers emit libolm's field order; readers take
// the fields in any order and skip unknown ones. Used by Session and the group
// sessions; the views point into the caller's buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "olm/primitives.h"
#include "util/error.h"

namespace tandril::olm {

inline constexpr std::uint8_t kMessageVersion = 3;
inline constexpr std::size_t kMacLength = 8;
inline constexpr std::size_t kSignatureLength = 64;

// A decoded normal Olm message. `mac_input` is everything before the MAC.
struct OlmMessageView {
  Curve25519PublicKey ratchet_key{};
  std::uint32_t chain_index = 0;
  Bytes ciphertext;
  Bytes mac_input;
  Bytes mac;
};

// A decoded pre-key message; `message` is the embedded normal message.
struct PreKeyMessageView {
  Curve25519PublicKey one_time_key{};
  Curve25519PublicKey base_key{};
  Curve25519PublicKey identity_key{};
  Bytes message;
};

// A decoded Megolm message. `mac_input` is everything before the MAC and
// `signed_part` everything before the signature.
struct MegolmMessageView {
  std::uint32_t message_index = 0;
  Bytes ciphertext;
  Bytes mac_input;
  Bytes mac;
  Bytes signed_part;
  Ed25519Signature signature{};
};

// Failures: kBadMessageVersion ("bad message version (found version
// <version>)"),
// kBadMessageFormat ("bad message format"; for a pre-key message whose
// one-time, base or identity key is not the canonical encoding of its point,
// "bad message format (non-canonical curve25519 key)").
Result<OlmMessageView> decode_olm_message(Bytes raw);
Result<PreKeyMessageView> decode_prekey_message(Bytes raw);
Result<MegolmMessageView> decode_megolm_message(Bytes raw);

// The message up to (not including) the MAC; the caller appends the MAC.
std::vector<std::uint8_t> encode_olm_message_body(const Curve25519PublicKey& ratchet_key,
                                                  std::uint32_t chain_index, Bytes ciphertext);
std::vector<std::uint8_t> encode_prekey_message(const Curve25519PublicKey& one_time_key,
                                                const Curve25519PublicKey& base_key,
                                                const Curve25519PublicKey& identity_key,
                                                Bytes message);
// The message up to (not including) the MAC and signature.
std::vector<std::uint8_t> encode_megolm_message_body(std::uint32_t message_index, Bytes ciphertext);

}  // namespace tandril::olm
