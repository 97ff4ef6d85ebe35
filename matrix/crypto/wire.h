// The pieces of the end-to-end wire formats that several rooms of the
// machine share: algorithm names, canonical JSON, signing and checking signed
// objects, trust level names, and the trace ID that ties log lines together.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "events/events.h"
#include "olm/primitives.h"
#include "store/crypto_store.h"
#include "util/error.h"

namespace tandril::matrix::crypto {

inline constexpr std::string_view kSignedCurve25519 = "signed_curve25519";

// Our extension keys of room keys: carried, always 0, 0 and false, on the
// keys we send, and read from the keys we receive.
inline constexpr std::string_view kMaxAgeKey = "com.strelm.max_age_ms";
inline constexpr std::string_view kMaxMessagesKey = "com.strelm.max_messages";
inline constexpr std::string_view kIsScheduledKey = "com.strelm.is_scheduled";

// The lowest trust level of a device that receives room keys, and of an own
// other device whose key requests are answered.
inline constexpr store::TrustState kSendingMinimum = store::TrustState::unverified;
inline constexpr store::TrustState kKeySharingMinimum = store::TrustState::cross_signed_tofu;

// Appends `s` to `out` as a JSON string, byte for byte as a dump of it
// writes it (for payloads written as text rather than built as documents).
void append_json_string(std::string& out, std::string_view s);

// The canonical JSON of a signed object: the object without "signatures" and
// "unsigned", keys sorted, no white space, UTF-8 as is. Fails for values that
// cannot be written (invalid UTF-8).
Result<std::string> canonical_json(const nlohmann::json& obj);

// Checks the signature that `obj` carries under signatures.<user_id>.<key_id>
// against the base64 Ed25519 key `ed25519_key`. False for a missing,
// malformed or wrong signature; an error only when the object or the key
// cannot be used at all (not canonicalisable, a key that is not 32 bytes of
// base64).
Result<bool> verify_signed_json(const nlohmann::json& obj, std::string_view user_id,
                                std::string_view key_id, std::string_view ed25519_key);

// The current time of day with microseconds, "15:04:05.000000".
std::string trace_id();

// The JSON object `j`'s member `key` as a text; empty when absent or not a text.
std::string string_member(const nlohmann::json& j, std::string_view key);
// The member `key` of `j` when `j` is an object and the member an object.
const nlohmann::json* object_member(const nlohmann::json& j, std::string_view key);

// The public key of a cross-signing key object of `user_id` with `usage`:
// it must name that user and usage and hold exactly one Ed25519 key under
// its own key ID. None for anything else (any JSON value is accepted).
std::optional<std::string> cross_signing_public_key(const nlohmann::json& obj,
                                                    std::string_view user_id,
                                                    std::string_view usage);

// The content of a withheld notice for one Megolm session, members in the
// order they go on the wire.
nlohmann::ordered_json withheld_notice(std::string_view room_id, std::string_view session_id,
                                       std::string_view sender_key, std::string_view code,
                                       std::string_view reason);

// The clock of the crypto rooms' records (sessions, keys, hashes).
inline store::TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace tandril::matrix::crypto
