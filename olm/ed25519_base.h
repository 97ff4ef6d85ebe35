// Constant-time multiples of the Ed25519 base point, for key generation.
//
// The scalar is a secret (a clamped private key): the multiplication looks
// at every table entry of every row, whatever the digit, and never branches
// or indexes on the scalar or on a coordinate derived from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "olm/field25519.h"

namespace tandril::olm {

struct Curve25519KeyPair;

// A point in extended coordinates: x = X/Z, y = Y/Z, xy = T/Z.
struct Ed25519Projective {
  f25519::Fe X, Y, Z, T;
};

// [k]B for the little-endian scalar k below 2^255 (bit 255 is ignored),
// in projective form; constant time in k.
Ed25519Projective ed25519_base_multiple(const std::uint8_t scalar[32]);

// The X25519 public key of each of the `n` private keys: u = (1 + y) / (1 - y)
// of [clamp(k)]B, the n divisions sharing one inversion. Constant time in the
// private keys. Does not check the result: were some [clamp(k)]B the neutral
// point (no clamped scalar gives it), all n keys would come out as zero.
void curve25519_base_public_keys(Curve25519KeyPair* pairs, std::size_t n);

}  // namespace tandril::olm
