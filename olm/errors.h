// The kinds of failure of the olm library, as error tags.
//
// Every error that an olm function returns carries one of these tags somewhere
// in its chain, so callers (the crypto store, the encryption machine) test the
// kind with `error.is(olm::kBadMac)` instead of parsing text. Where a failure
// has a value worth knowing (the pickle version found, a message index), the
// tagged error also carries it as its number.
#pragma once

#include "util/error.h"

namespace tandril::olm {

// Outer pickle layer: the MAC over the ciphertext did not match (wrong pickle
// key or damaged pickle). Text "bad mac".
inline constexpr ErrorTag kBadMac{"bad mac"};
// Text that is not base64, or base64 of the wrong length for what it holds.
inline constexpr ErrorTag kInvalidBase64{"invalid base64"};
// A pickle or key export of a version this library does not read; the number
// is the version found.
inline constexpr ErrorTag kWrongVersion{"wrong version"};
// A pickle whose inner layout is short or inconsistent, or has bytes left over.
inline constexpr ErrorTag kCorruptedPickle{"corrupted pickle"};
// A message whose version byte is not the one this library speaks; the number
// is the version found.
inline constexpr ErrorTag kBadMessageVersion{"bad message version"};
// A message that does not decode: missing fields, wrong key lengths, too short.
inline constexpr ErrorTag kBadMessageFormat{"bad message format"};
// A message whose MAC (or padding) does not verify under the derived keys.
inline constexpr ErrorTag kBadMessageMac{"bad message mac"};
// A pre-key message naming a one-time key this account does not hold, or an
// identity key other than the one expected.
inline constexpr ErrorTag kBadMessageKeyId{"bad message key id"};
// A message index whose key is gone (already used, skipped too long ago, or
// before the first known index); the number is the message's index.
inline constexpr ErrorTag kUnknownMessageIndex{"unknown message index"};
// An Olm message index too far ahead of its chain; the number is the gap.
inline constexpr ErrorTag kMessageIndexTooDistant{"message index too distant"};
// An Ed25519 signature (Megolm message or session key) that does not verify.
inline constexpr ErrorTag kBadSignature{"bad signature"};
// A Megolm session key or export of the wrong length or version.
inline constexpr ErrorTag kBadSessionKey{"bad session key"};
// A Diffie-Hellman exchange that gave the all-zero secret (a low-order key).
inline constexpr ErrorTag kNonContributoryKey{"non-contributory key"};

}  // namespace tandril::olm
