// Constant-time base point multiplication (olm/ed25519_base.h) against
// libsodium: X25519 public keys against crypto_scalarmult_curve25519_base,
// Edwards multiples against crypto_scalarmult_ed25519_base_noclamp.
//
// The SecretIndependent case also checks constant time when run under
// memcheck, which then flags any branch or address that depends on the
// private keys (outside valgrind it is a plain known-answer check):
//   valgrind --tool=memcheck --error-exitcode=1 build/hF/tests/olm/olm_tests
//       --gtest_filter=Ed25519Base.SecretIndependent
#include "olm/ed25519_base.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "olm/primitives.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_UNDEFINED(p, n) ((void)(p), (void)(n))
#define VALGRIND_MAKE_MEM_DEFINED(p, n) ((void)(p), (void)(n))
#endif

namespace tandril::olm {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

std::vector<Curve25519KeyPair> det_pairs(std::size_t n, std::uint64_t label) {
  std::uint8_t seed[randombytes_SEEDBYTES] = {};
  std::memcpy(seed, &label, sizeof label);
  std::vector<std::uint8_t> bytes(32 * n);
  randombytes_buf_deterministic(bytes.data(), bytes.size(), seed);
  std::vector<Curve25519KeyPair> pairs(n);
  for (std::size_t i = 0; i < n; ++i)
    std::memcpy(pairs[i].private_key.data(), bytes.data() + 32 * i, 32);
  return pairs;
}

Bytes32 sodium_public(const Curve25519KeyPair& pair) {
  Bytes32 out;
  EXPECT_EQ(crypto_scalarmult_curve25519_base(out.data(), pair.private_key.data()), 0);
  return out;
}

// Each key computed in its own call and checked against libsodium.
void expect_singly_matches_sodium(const std::vector<Curve25519KeyPair>& pairs) {
  for (const Curve25519KeyPair& p : pairs) {
    Curve25519KeyPair one;
    one.private_key = p.private_key;
    curve25519_base_public_keys(&one, 1);
    ASSERT_EQ(one.public_key, sodium_public(p))
        << "private key starts " << int{p.private_key[0]} << " " << int{p.private_key[1]};
  }
}

TEST(Ed25519Base, RandomKeysMatchSodium) {
  if (sodium_init() < 0) GTEST_SKIP();
  expect_singly_matches_sodium(det_pairs(10000, 1));
}

// Private keys at the ends of the clamped range and of the digit recoding:
// single bits (most cleared by clamping, the rest giving lone digits), all
// nibbles 8 (every digit becomes -8 with a carry), 7 and 9 on either side,
// and 0xf0/0x0f (carries running through zero digits).
TEST(Ed25519Base, EdgeKeysMatchSodium) {
  if (sodium_init() < 0) GTEST_SKIP();
  std::vector<Curve25519KeyPair> pairs;
  auto add = [&pairs](auto fill) {
    Curve25519KeyPair p;
    fill(p.private_key);
    pairs.push_back(p);
  };
  for (std::uint8_t b : {0x00, 0xff, 0x88, 0x77, 0x99, 0xf0, 0x0f, 0x80, 0x08})
    add([b](SecretArray<32>& k) { std::memset(k.data(), b, 32); });
  for (int bit = 0; bit < 256; ++bit)
    add([bit](SecretArray<32>& k) { k[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8)); });
  // Smallest clamped scalar 2^254 and largest 2^255 - 8, from bytes that
  // differ from them only in clamped bits.
  add([](SecretArray<32>& k) { k[0] = 0x07, k[31] = 0xc0; });
  add([](SecretArray<32>& k) {
    std::memset(k.data(), 0xff, 32);
    k[31] = 0x7f;
  });
  expect_singly_matches_sodium(pairs);
}

// A batch shares one inversion; every size must give what single calls give.
TEST(Ed25519Base, BatchesMatchSingleKeys) {
  if (sodium_init() < 0) GTEST_SKIP();
  for (std::size_t n : {1, 2, 3, 50, 257}) {
    std::vector<Curve25519KeyPair> pairs = det_pairs(n, 100 + n);
    curve25519_base_public_keys(pairs.data(), pairs.size());
    for (std::size_t i = 0; i < n; ++i) {
      Curve25519KeyPair one;
      one.private_key = pairs[i].private_key;
      curve25519_base_public_keys(&one, 1);
      ASSERT_EQ(pairs[i].public_key, one.public_key) << "batch of " << n << ", key " << i;
      ASSERT_EQ(pairs[i].public_key, sodium_public(pairs[i])) << "batch of " << n << ", key " << i;
    }
  }
}

Bytes32 encode(const Ed25519Projective& p) {
  using namespace f25519;
  Fe zinv = fe_invert(p.Z);
  Bytes32 s;
  fe_to_bytes(s.data(), fe_mul(p.Y, zinv));
  s[31] |= static_cast<std::uint8_t>(fe_is_odd(fe_mul(p.X, zinv)) << 7);
  return s;
}

// Unclamped scalars, small ones with many zero digits among them: the
// Edwards point itself, x's sign included, and T kept consistent.
TEST(Ed25519Base, EdwardsMultiplesMatchSodium) {
  if (sodium_init() < 0) GTEST_SKIP();
  std::vector<Bytes32> scalars;
  for (std::uint8_t v : {1, 2, 7, 8, 9, 15, 16, 17, 0x88, 0xff}) {
    Bytes32 s{};
    s[0] = v;
    scalars.push_back(s);
  }
  Bytes32 high{};
  high[31] = 0x10;  // 2^252, digit 8 nowhere, a lone top digit
  scalars.push_back(high);
  for (const Curve25519KeyPair& p : det_pairs(50, 2)) {
    Bytes32 s;
    std::memcpy(s.data(), p.private_key.data(), 32);
    s[31] &= 0x7f;
    scalars.push_back(s);
  }
  for (const Bytes32& s : scalars) {
    Bytes32 expected;
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(expected.data(), s.data()), 0);
    const Ed25519Projective p = ed25519_base_multiple(s.data());
    EXPECT_EQ(encode(p), expected) << "scalar starts " << int{s[0]};
    using namespace f25519;
    EXPECT_TRUE(fe_equal(fe_mul(p.X, p.Y), fe_mul(p.T, p.Z)));
  }
  // Zero: every digit selects the neutral element.
  const Bytes32 zero{};
  const Ed25519Projective p = ed25519_base_multiple(zero.data());
  EXPECT_TRUE(f25519::fe_is_zero(p.X));
  EXPECT_TRUE(f25519::fe_equal(p.Y, p.Z));
}

TEST(Ed25519Base, SecretIndependent) {
  if (sodium_init() < 0) GTEST_SKIP();
  std::vector<Curve25519KeyPair> pairs = det_pairs(3, 3);
  std::memset(pairs[1].private_key.data(), 0, 32);  // many zero digits
  for (Curve25519KeyPair& p : pairs) VALGRIND_MAKE_MEM_UNDEFINED(p.private_key.data(), 32);
  curve25519_base_public_keys(pairs.data(), pairs.size());
  for (Curve25519KeyPair& p : pairs) {
    VALGRIND_MAKE_MEM_DEFINED(p.public_key.data(), 32);
    VALGRIND_MAKE_MEM_DEFINED(p.private_key.data(), 32);
  }
  for (const Curve25519KeyPair& p : pairs) EXPECT_EQ(p.public_key, sodium_public(p));
}

}  // namespace
}  // namespace tandril::olm
