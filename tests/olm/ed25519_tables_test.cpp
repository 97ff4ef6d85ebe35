// The table-driven Ed25519 verification (olm/ed25519_tables.h) against
// libsodium's crypto_sign_verify_detached: both must give the same answer on
// valid signatures, on every near miss and on every odd encoding.
#include "olm/ed25519_tables.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tandril::olm {
namespace {

using Key = Ed25519PublicKey;
using Sig = Ed25519Signature;
using Msg = std::vector<std::uint8_t>;

// Deterministic bytes: the same run every time.
std::vector<std::uint8_t> det_bytes(std::size_t n, std::uint64_t label) {
  std::uint8_t seed[randombytes_SEEDBYTES] = {};
  std::memcpy(seed, &label, sizeof label);
  std::vector<std::uint8_t> out(n);
  if (n != 0) randombytes_buf_deterministic(out.data(), n, seed);
  return out;
}

struct Signed {
  Key key;
  Msg message;
  Sig sig;
};

Signed make_signed(std::uint64_t label, std::size_t message_size) {
  std::vector<std::uint8_t> seed = det_bytes(32, label);
  Signed s;
  std::uint8_t sk[64];
  crypto_sign_seed_keypair(s.key.data(), sk, seed.data());
  s.message = det_bytes(message_size, label ^ 0x5555555555555555u);
  crypto_sign_detached(s.sig.data(), nullptr, s.message.data(), s.message.size(), sk);
  return s;
}

bool sodium_accepts(const Key& key, const Msg& m, const Sig& sig) {
  return crypto_sign_verify_detached(sig.data(), m.data(), m.size(), key.data()) == 0;
}

// libsodium's answer, after checking that ours (the cached path, and a
// table made for this key alone) gives the same.
bool expect_same(const Key& key, const Msg& m, const Sig& sig, const std::string& what) {
  const bool want = sodium_accepts(key, m, sig);
  EXPECT_EQ(ed25519_verify_cached(key, Bytes(m), sig), want) << what;
  auto table = Ed25519VerifyKey::make(key);
  EXPECT_EQ(table != nullptr && table->verify(Bytes(m), sig), want) << what << " (own table)";
  return want;
}

Key from_hex_le(const char* hex) {
  Key k{};
  for (int i = 0; i < 32; ++i)
    k[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return k;
}

// y = p, the smallest value above the field.
const Key kP = from_hex_le("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
// A point of order 8 (y, x even).
const Key kOrder8 = from_hex_le("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
const Key kIdentity =
    from_hex_le("0100000000000000000000000000000000000000000000000000000000000000");
// L, the order of the base point.
const Key kL = from_hex_le("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// [k]T for k = 0..7, through libsodium's point addition.
std::vector<Key> torsion_points() {
  std::vector<Key> t{kIdentity, kOrder8};
  for (int k = 2; k < 8; ++k) {
    Key next;
    EXPECT_EQ(crypto_core_ed25519_add(next.data(), t.back().data(), kOrder8.data()), 0);
    t.push_back(next);
  }
  Key eight;
  EXPECT_EQ(crypto_core_ed25519_add(eight.data(), t.back().data(), kOrder8.data()), 0);
  EXPECT_EQ(eight, kIdentity) << "kOrder8 is not of order 8";
  EXPECT_NE(t[4], kIdentity) << "kOrder8 is not of order 8";
  return t;
}

// The encodings of small-order points: the eight canonical ones, y = p and
// p + 1 (0 and 1 again), and each of these with bit 255 flipped.
std::vector<Key> small_order_encodings() {
  std::vector<Key> out = torsion_points();
  Key p1 = kP;
  p1[0] += 1;
  out.push_back(kP);
  out.push_back(p1);
  for (std::size_t i = 0, n = out.size(); i < n; ++i) {
    Key flipped = out[i];
    flipped[31] ^= 0x80;
    out.push_back(flipped);
  }
  return out;
}

Key add_le(const Key& a, const Key& b) {
  Key r{};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = a[i] + b[i] + carry;
    r[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return r;
}

TEST(Ed25519Tables, ValidSignaturesOfRandomKeysAndMessagesAreAccepted) {
  // More keys than the cache holds, so entries are evicted and rebuilt.
  for (std::uint64_t n = 0; n < 2000; ++n) {
    Signed s = make_signed(n, n % 97);
    ASSERT_TRUE(sodium_accepts(s.key, s.message, s.sig));
    ASSERT_TRUE(ed25519_verify_cached(s.key, Bytes(s.message), s.sig)) << n;
    Msg other = s.message;
    other.push_back(0);
    ASSERT_FALSE(ed25519_verify_cached(s.key, Bytes(other), s.sig)) << n;
  }
}

TEST(Ed25519Tables, EmptyAndLongMessages) {
  for (std::size_t size : {0u, 1u, 64u, 111u, 112u, 128u, 4096u, 1u << 20}) {
    Signed s = make_signed(size + 7, size);
    EXPECT_TRUE(expect_same(s.key, s.message, s.sig, "size " + std::to_string(size)));
  }
}

TEST(Ed25519Tables, EveryBitFlipOfSignatureAndMessageGivesLibsodiumsAnswer) {
  for (std::uint64_t n = 0; n < 200; ++n) {
    const Signed s = make_signed(10000 + n, 6);
    for (int bit = 0; bit < 512; ++bit) {
      Sig sig = s.sig;
      sig[bit / 8] ^= static_cast<std::uint8_t>(1 << bit % 8);
      const bool want = sodium_accepts(s.key, s.message, sig);
      ASSERT_EQ(ed25519_verify_cached(s.key, Bytes(s.message), sig), want)
          << n << " sig bit " << bit;
    }
    for (std::size_t bit = 0; bit < 8 * s.message.size(); ++bit) {
      Msg m = s.message;
      m[bit / 8] ^= static_cast<std::uint8_t>(1 << bit % 8);
      ASSERT_EQ(ed25519_verify_cached(s.key, Bytes(m), s.sig), sodium_accepts(s.key, m, s.sig))
          << n << " message bit " << bit;
    }
  }
}

TEST(Ed25519Tables, EveryBitFlipOfTheKeyGivesLibsodiumsAnswer) {
  // Each flipped key is a new table (or a key that does not decode).
  for (std::uint64_t n = 0; n < 12; ++n) {
    const Signed s = make_signed(20000 + n, 6);
    for (int bit = 0; bit < 256; ++bit) {
      Key key = s.key;
      key[bit / 8] ^= static_cast<std::uint8_t>(1 << bit % 8);
      expect_same(key, s.message, s.sig, std::to_string(n) + " key bit " + std::to_string(bit));
    }
  }
}

TEST(Ed25519Tables, NonCanonicalScalars) {
  const Signed s = make_signed(30000, 20);
  struct Case {
    const char* name;
    Key scalar;
  };
  Key s_value;
  std::memcpy(s_value.data(), s.sig.data() + 32, 32);
  Key l_minus_1 = kL;
  l_minus_1[0] -= 1;
  Key top = s_value;
  top[31] |= 0xe0;
  for (const Case& c : {Case{"S + L", add_le(s_value, kL)}, Case{"L", kL}, Case{"L - 1", l_minus_1},
                        Case{"top bits set", top}, Case{"S itself", s_value}}) {
    Sig sig = s.sig;
    std::memcpy(sig.data() + 32, c.scalar.data(), 32);
    expect_same(s.key, s.message, sig, c.name);
  }
  Sig sig = s.sig;
  std::memcpy(sig.data() + 32, add_le(s_value, kL).data(), 32);
  EXPECT_FALSE(sodium_accepts(s.key, s.message, sig));
}

TEST(Ed25519Tables, SmallOrderEncodingsAsRAndAsKey) {
  const Signed s = make_signed(40000, 20);
  for (const Key& e : small_order_encodings()) {
    std::string hex(65, '\0');
    sodium_bin2hex(hex.data(), hex.size(), e.data(), e.size());
    Sig sig = s.sig;
    std::memcpy(sig.data(), e.data(), 32);
    expect_same(s.key, s.message, sig, "as R: " + hex);
    expect_same(e, s.message, s.sig, "as key: " + hex);
    // A signature that is valid for the small-order key's equation: S = 0,
    // R = the identity; libsodium still rejects the key.
    Sig zero{};
    zero[0] = 1;
    expect_same(e, s.message, zero, "as key, zero signature: " + hex);
  }
}

TEST(Ed25519Tables, KeysWithATorsionPartAndSmallOrderR) {
  // A = aB + T with T of order 8: not a small-order key, so libsodium takes
  // it. With S = r + h a, [S]B - [h]A = rB - [h]T, so a signature is valid
  // exactly when R carries the torsion -[h]T; for r = 0, R is small order
  // and must be refused even though the equation holds.
  const std::vector<Key> torsion = torsion_points();
  std::vector<std::uint8_t> a_bytes = det_bytes(64, 50000);
  std::uint8_t a[32], r[32];
  crypto_core_ed25519_scalar_reduce(a, a_bytes.data());
  Key a_point, key;
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(a_point.data(), a), 0);
  ASSERT_EQ(crypto_core_ed25519_add(key.data(), a_point.data(), kOrder8.data()), 0);
  std::vector<std::uint8_t> r_bytes = det_bytes(64, 50001);
  crypto_core_ed25519_scalar_reduce(r, r_bytes.data());
  Key r_point;
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r_point.data(), r), 0);
  int valid_with_torsion = 0, small_r_equation_holds = 0;
  for (int k = 0; k < 8; ++k) {
    for (int zero_r = 0; zero_r < 2; ++zero_r) {
      Key rk = torsion[k];
      if (!zero_r) {
        ASSERT_EQ(crypto_core_ed25519_add(rk.data(), r_point.data(), torsion[k].data()), 0);
      }
      for (std::uint8_t m = 0; m < 24; ++m) {
        Msg message{m, static_cast<std::uint8_t>(k)};
        std::uint8_t hash[64], h[32], ha[32];
        crypto_hash_sha512_state st;
        crypto_hash_sha512_init(&st);
        crypto_hash_sha512_update(&st, rk.data(), 32);
        crypto_hash_sha512_update(&st, key.data(), 32);
        crypto_hash_sha512_update(&st, message.data(), message.size());
        crypto_hash_sha512_final(&st, hash);
        crypto_core_ed25519_scalar_reduce(h, hash);
        crypto_core_ed25519_scalar_mul(ha, h, a);
        Sig sig;
        std::memcpy(sig.data(), rk.data(), 32);
        if (zero_r) {
          std::memcpy(sig.data() + 32, ha, 32);
        } else {
          crypto_core_ed25519_scalar_add(sig.data() + 32, ha, r);
        }
        // -[h]T, with h reduced modulo L as libsodium leaves it. (Not
        // [L - h]T: L is 5 modulo 8.)
        const bool holds = (8 - h[0] % 8) % 8 == k;
        const bool accepted = expect_same(key, message, sig, "k " + std::to_string(k));
        if (zero_r) {
          small_r_equation_holds += holds;
          EXPECT_FALSE(accepted);
        } else {
          EXPECT_EQ(accepted, holds) << "k " << k << " m " << int{m};
          valid_with_torsion += accepted;
        }
      }
    }
  }
  // The loops reached the cases they are for.
  EXPECT_GT(valid_with_torsion, 8);
  EXPECT_GT(small_r_equation_holds, 8);
}

TEST(Ed25519Tables, KeysThatAreNotCanonicalOrDoNotDecode) {
  const Signed s = make_signed(60000, 20);
  // y = p + 2 .. p + 18 (y = 2..18 again), each sign, and y = 2..18 itself.
  for (int extra = 2; extra <= 18; ++extra) {
    for (std::uint8_t sign : {0, 0x80}) {
      Key noncanonical = kP;
      noncanonical[0] = static_cast<std::uint8_t>(0xed + extra);
      noncanonical[31] |= sign;
      Key canonical{};
      canonical[0] = static_cast<std::uint8_t>(extra);
      canonical[31] = sign;
      const std::string what = "y + " + std::to_string(extra) + " sign " + std::to_string(sign);
      EXPECT_FALSE(expect_same(noncanonical, s.message, s.sig, "non-canonical " + what));
      expect_same(canonical, s.message, s.sig, "canonical " + what);
      // Without the canonical check the two would share one point.
      EXPECT_EQ(Ed25519VerifyKey::make(noncanonical), nullptr) << what;
    }
  }
  // Random keys: ours decodes exactly those libsodium's point addition takes.
  int not_points = 0;
  for (std::uint64_t n = 0; n < 300; ++n) {
    std::vector<std::uint8_t> b = det_bytes(32, 70000 + n);
    Key key;
    std::memcpy(key.data(), b.data(), 32);
    Key sum;
    const bool decodes = crypto_core_ed25519_add(sum.data(), key.data(), kIdentity.data()) == 0;
    EXPECT_EQ(Ed25519VerifyKey::make(key) != nullptr, decodes) << n;
    not_points += !decodes;
    expect_same(key, s.message, s.sig, "random key " + std::to_string(n));
  }
  EXPECT_GT(not_points, 50);
}

// A cache of its own with small limits, and signed messages under keys of
// one label range.
struct SmallCache {
  static constexpr std::size_t kThreshold = 4;
  Ed25519VerifyCache cache;
  explicit SmallCache(std::size_t tables, std::size_t counted_keys = 64)
      : cache(Ed25519VerifyCache::Limits{tables, counted_keys, kThreshold}) {}
  // `n` checks of a message under `s.key`, alternately valid and with a
  // flipped S bit (still below the group order), each answered as libsodium
  // does.
  void check(const Signed& s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      Sig sig = s.sig;
      if (i % 2 == 1) sig[33] ^= 1;
      ASSERT_EQ(cache.verify(s.key, Bytes(s.message), sig), i % 2 == 0) << i;
    }
  }
};

TEST(Ed25519VerifyCache, TableBuiltAtTheThresholdCheckAndUsedFromThen) {
  SmallCache c(2);
  const Signed a = make_signed(90000, 30);
  c.check(a, SmallCache::kThreshold - 1);
  EXPECT_FALSE(c.cache.has_table(a.key));
  c.check(a, 1);
  EXPECT_TRUE(c.cache.has_table(a.key));
  c.check(a, 20);
  EXPECT_TRUE(c.cache.has_table(a.key));

  // Cheap rejections (S not below L, R of small order) neither count nor
  // build.
  const Signed b = make_signed(90001, 30);
  Sig big_s = b.sig, small_r = b.sig;
  big_s[63] |= 0xf0;
  std::memcpy(small_r.data(), kIdentity.data(), 32);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(c.cache.verify(b.key, Bytes(b.message), big_s));
    EXPECT_FALSE(c.cache.verify(b.key, Bytes(b.message), small_r));
  }
  c.check(b, SmallCache::kThreshold - 1);
  EXPECT_FALSE(c.cache.has_table(b.key));

  // A key libsodium refuses fails at the threshold too, and gets no table.
  const Key bad = kP;
  for (std::size_t i = 0; i < 2 * SmallCache::kThreshold; ++i)
    EXPECT_FALSE(c.cache.verify(bad, Bytes(a.message), a.sig));
  EXPECT_FALSE(c.cache.has_table(bad));
}

TEST(Ed25519VerifyCache, AKeyThatLostItsTableCountsFromZeroAgain) {
  SmallCache c(2);
  const Signed a = make_signed(91000, 10), b = make_signed(91001, 10), k = make_signed(91002, 10);
  c.check(a, SmallCache::kThreshold);
  c.check(b, SmallCache::kThreshold);
  c.check(a, 1);  // a used more recently than b
  c.check(k, SmallCache::kThreshold);
  EXPECT_TRUE(c.cache.has_table(a.key));
  EXPECT_FALSE(c.cache.has_table(b.key));
  EXPECT_TRUE(c.cache.has_table(k.key));
  c.check(b, SmallCache::kThreshold - 1);
  EXPECT_FALSE(c.cache.has_table(b.key));
  c.check(b, 1);
  EXPECT_TRUE(c.cache.has_table(b.key));
  EXPECT_FALSE(c.cache.has_table(a.key));
}

TEST(Ed25519VerifyCache, KeysUsedLessThanTheThresholdNeverTakeATable) {
  SmallCache c(2, 16);
  const Signed busy = make_signed(92000, 10);
  c.check(busy, SmallCache::kThreshold);
  // Far more senders than counted keys, each just below the threshold.
  for (std::uint64_t n = 0; n < 200; ++n) {
    const Signed s = make_signed(92001 + n, 10);
    c.check(s, SmallCache::kThreshold - 1);
    ASSERT_FALSE(c.cache.has_table(s.key)) << n;
  }
  EXPECT_TRUE(c.cache.has_table(busy.key));
}

TEST(Ed25519VerifyCache, CountsAreBoundedAndTheLeastRecentlyCountedGoesFirst) {
  // Eight counted keys: one set, whatever the hash.
  SmallCache c(4, 8);
  std::vector<Signed> keys;
  for (std::uint64_t n = 0; n < 9; ++n) keys.push_back(make_signed(93000 + n, 10));
  for (int i = 0; i < 8; ++i) c.check(keys[i], SmallCache::kThreshold - 1);
  c.check(keys[8], 1);  // pushes out keys[0], counted least recently
  c.check(keys[1], 1);
  EXPECT_TRUE(c.cache.has_table(keys[1].key));
  c.check(keys[0], 1);
  EXPECT_FALSE(c.cache.has_table(keys[0].key));
  c.check(keys[0], SmallCache::kThreshold - 1);
  EXPECT_TRUE(c.cache.has_table(keys[0].key));
}

TEST(Ed25519VerifyCache, ThresholdOneBuildsAtTheFirstCheckAndNoTablesMeansLibsodiumOnly) {
  Ed25519VerifyCache eager(Ed25519VerifyCache::Limits{2, 8, 1});
  Ed25519VerifyCache none(Ed25519VerifyCache::Limits{0, 8, 1});
  const Signed a = make_signed(94000, 10);
  EXPECT_TRUE(eager.verify(a.key, Bytes(a.message), a.sig));
  EXPECT_TRUE(eager.has_table(a.key));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(none.verify(a.key, Bytes(a.message), a.sig));
  EXPECT_FALSE(none.has_table(a.key));
}

TEST(Ed25519Tables, ThreadsShareTheCache) {
  // More keys than the cache holds, verified from several threads at once.
  std::vector<Signed> signed_messages;
  for (std::uint64_t n = 0; n < 48; ++n) signed_messages.push_back(make_signed(80000 + n, 40));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < signed_messages.size(); ++i) {
          const Signed& s = signed_messages[(i * 7 + t) % signed_messages.size()];
          if (!ed25519_verify_cached(s.key, Bytes(s.message), s.sig)) ++wrong;
          Sig bad = s.sig;
          bad[40] ^= 1;
          if (ed25519_verify_cached(s.key, Bytes(s.message), bad)) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tandril::olm
