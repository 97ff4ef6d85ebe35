// Base64 as libolm speaks it: the standard alphabet, written without padding.
//
// Used for every key, signature, message and pickle that leaves this library.
// Decoding is strict about the alphabet and accepts input with or without
// "=" padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "olm/primitives.h"
#include "util/error.h"

namespace tandril::olm {

std::string base64_encode(Bytes data);
// Fails with kInvalidBase64 ("invalid base64") on a character outside the
// alphabet, misplaced or excess padding, or a length that no byte string
// encodes to.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// Decodes into a secret buffer (pickles).
Result<SecretBuffer> base64_decode_secret(std::string_view text);

// A 32-byte key from its 43-character base64 text (44 with padding).
Result<std::array<std::uint8_t, 32>> decode_key32(std::string_view text);

}  // namespace tandril::olm
