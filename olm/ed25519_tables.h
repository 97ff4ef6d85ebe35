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
// A table costs about three plain verifications to build and makes each
// check under its key about a third of one, so it pays only for a key that
// is used again and again. Ed25519VerifyCache therefore verifies a key's
// first checks with libsodium, counting them, and builds the key's table at
// its kVerifyTableThreshold-th check; a key that loses its table to the
// cache's limit counts from zero again. However the checks of many keys
// interleave, a table is built at most once per kVerifyTableThreshold
// libsodium checks of its key, so no pattern of senders costs much more per
// check than libsodium alone, while a busy session soon runs on its table.
//
// Memory: a key's table holds 512 points of 120 bytes, about 60 KiB; the
// process-wide cache keeps at most kVerifyKeyCacheSize of them, and counts
// the checks of at most kVerifyCountedKeys keys (48 bytes each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "olm/field25519.h"
#include "olm/primitives.h"
#include "util/mutex.h"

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

// The tables the process-wide cache keeps.
inline constexpr std::size_t kVerifyKeyCacheSize = 32;
// The check under a key at which its table is built. The table's build costs
// about 2.8 libsodium checks and each check through it saves about 0.65 of
// one, so a key that builds and then loses its table at once pays at most
// (16 + 2.8 + 0.35) / 17 = 1.13 libsodium checks per check; past about five
// further checks the table has paid for itself (bench/ed25519_bench).
inline constexpr std::size_t kVerifyTableThreshold = 16;
// The keys whose checks the process-wide cache counts.
inline constexpr std::size_t kVerifyCountedKeys = 1024;

// Ed25519 verification with libsodium's acceptance, through the tables of
// the keys that are used most: libsodium for a key's first checks, the key's
// own table from its threshold-th check on, while the table stays among the
// `tables` used most recently. The counts sit in a table of `counted_keys`
// entries in sets of eight, placed by a hash with a key of the cache's own
// (so senders cannot crowd one set on purpose); a key pushed out of it
// starts again from zero. Thread safe; the lock covers the look-ups and the
// counting, never a verification or the building of a table.
class Ed25519VerifyCache {
 public:
  struct Limits {
    std::size_t tables = kVerifyKeyCacheSize;
    std::size_t counted_keys = kVerifyCountedKeys;  // rounded up to a multiple of 8
    std::size_t threshold = kVerifyTableThreshold;  // 1: build at the first check
  };
  Ed25519VerifyCache() : Ed25519VerifyCache(Limits{}) {}
  explicit Ed25519VerifyCache(Limits limits);

  bool verify(const Ed25519PublicKey& public_key, Bytes message, const Ed25519Signature& signature);
  // Whether the key's table is in the cache (tests and benchmarks).
  bool has_table(const Ed25519PublicKey& public_key);

 private:
  struct TableEntry {
    std::shared_ptr<const Ed25519VerifyKey> key;
    std::uint64_t used;
  };
  struct Count {
    Ed25519PublicKey key;
    std::uint32_t checks;  // 0: a free slot
    std::uint64_t used;
  };
  static constexpr std::size_t kWays = 8;

  std::shared_ptr<const Ed25519VerifyKey> find_table(const Ed25519PublicKey& key)
      TANDRIL_REQUIRES(mu_);
  // Counts one check under `key`; true when it reaches the threshold (the
  // count is then dropped: the table takes over).
  bool count_check(const Ed25519PublicKey& key) TANDRIL_REQUIRES(mu_);
  void insert_table(std::shared_ptr<const Ed25519VerifyKey> key);

  const Limits limits_;
  std::uint8_t hash_key_[16];
  Mutex mu_;
  std::vector<TableEntry> tables_ TANDRIL_GUARDED_BY(mu_);
  std::vector<Count> counts_ TANDRIL_GUARDED_BY(mu_);
  std::uint64_t clock_ TANDRIL_GUARDED_BY(mu_) = 0;
};

// ed25519_verify through the process-wide Ed25519VerifyCache with the
// default limits. Thread safe.
bool ed25519_verify_cached(const Ed25519PublicKey& public_key, Bytes message,
                           const Ed25519Signature& signature);

}  // namespace tandril::olm
