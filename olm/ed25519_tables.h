// Ed25519 verification with precomputed multiples of the public key.
//
// All messages of a Megolm session are signed by the session's one Ed25519
// key, so the inbound side verifies many signatures under the same key. For
// such a key a table of j * 16^i * A (i = 0..63, j = 1..8) turns the double
// scalar multiplication of a verification into 128 table additions and no
// doublings; the base point has the same table, built once per process.
//
// Acceptance is exactly that of libsodium's crypto_sign_verify_detached
// (ed25519_verify in olm/primitives.h): S must be below the group order, R's
// encoding must not be a small-order point's, and A must be canonically
// encoded, decode, and not have small order. Everything runs in variable
// time: every input of a verification is public.
//
// Memory: a key's table holds 512 points of 120 bytes, about 60 KiB; the
// process-wide cache keeps at most kVerifyKeyCacheSize of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "olm/field25519.h"
#include "olm/primitives.h"

namespace tandril::olm {

// An affine point as the tables keep it: y + x, y - x, 2d x y.
struct Ed25519Niels {
  f25519::Fe ypx, ymx, xy2d;
};

// The base point's table: entry [i][j - 1] is j * 16^i * B (i = 0..63,
// j = 1..8). Built on first use (thread safe) and kept for the process; key
// generation (olm/ed25519_base.h) reads it too.
using Ed25519BaseTable = Ed25519Niels[64][8];
const Ed25519BaseTable& ed25519_base_table();

// The precomputed table of one public key. Immutable once made, so threads
// share it freely.
class Ed25519VerifyKey {
 public:
  // Decodes and checks `public_key` and builds its table; null for a key
  // that libsodium would reject (non-canonical, not a point, small order).
  static std::shared_ptr<const Ed25519VerifyKey> make(const Ed25519PublicKey& public_key);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  bool verify(Bytes message, const Ed25519Signature& signature) const;

  struct Table;  // in the .cpp
  Ed25519VerifyKey(const Ed25519PublicKey& public_key, std::unique_ptr<const Table> table);
  ~Ed25519VerifyKey();

 private:
  Ed25519PublicKey public_key_;
  std::unique_ptr<const Table> table_;
};

// The encodings (bit 255 aside) of the points of small order, as the
// verification refuses them for R and A: y = 0, 1, -1, the two y of the
// points of order 8, and y = p, p + 1 (0 and 1 again).
inline constexpr std::uint8_t kEd25519SmallOrderEncodings[][32] = {
    // y = 0 (order 4)
    {0},
    // y = 1 (the identity)
    {1},
    // the two y of the points of order 8
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    // y = -1 (order 2)
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // y = p (0 again) and y = p + 1 (1 again)
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// The group order L = 2^252 + 27742317777372353535851937790883648493,
// little-endian.
inline constexpr std::uint8_t kEd25519GroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

inline constexpr std::size_t kVerifyKeyCacheSize = 32;

// ed25519_verify through a process-wide cache of key tables (least recently
// used out). The first verification under a key builds its table (about the
// cost of a few plain verifications); a key that does not pass the checks is
// not cached and is rejected. Thread safe.
bool ed25519_verify_cached(const Ed25519PublicKey& public_key, Bytes message,
                           const Ed25519Signature& signature);

}  // namespace tandril::olm
