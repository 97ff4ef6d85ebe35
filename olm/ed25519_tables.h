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

inline constexpr std::size_t kVerifyKeyCacheSize = 32;

// ed25519_verify through a process-wide cache of key tables (least recently
// used out). The first verification under a key builds its table (about the
// cost of a few plain verifications); a key that does not pass the checks is
// not cached and is rejected. Thread safe.
bool ed25519_verify_cached(const Ed25519PublicKey& public_key, Bytes message,
                           const Ed25519Signature& signature);

}  // namespace tandril::olm
