// Recovery keys: how a person writes down a 32-byte secret storage key.
//
// The key's bytes are framed as 0x8B 0x01, the 32 key bytes and one parity
// byte (the XOR of all bytes before it), and written in base58 with the
// Bitcoin alphabet, in groups of four characters. The encryption machine
// decodes the operator's recovery key with decode_recovery_key(); tests and
// tools make one with encode_recovery_key().
#pragma once

#include <string_view>

#include "olm/primitives.h"
#include "util/error.h"
#include "util/secret.h"

namespace tandril::olm {

// Base58 with the Bitcoin alphabet; every leading zero byte is one "1".
std::string base58_encode(Bytes data);
// Fails with "invalid base58 character" on anything outside the alphabet.
// White space is not skipped here.
Result<SecretBuffer> base58_decode(std::string_view text);

// The recovery key text of `key`: base58 in groups of four characters
// separated by single spaces.
Secret encode_recovery_key(const SecretArray<32>& key);

// The key that a recovery key text names. All white space is dropped first.
// Fails with "recovery key is not base58", "recovery key has the wrong
// length (expected 35 bytes, got N)", "recovery key has the wrong prefix"
// or "recovery key fails its parity check".
Result<SecretArray<32>> decode_recovery_key(std::string_view text);

}  // namespace tandril::olm
