// Known-answer tests of the primitives, base64 and the outer pickle layer.
#include "olm/primitives.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "olm/base64.h"
#include "olm/errors.h"
#include "olm/pickle.h"
#include "olm/test_util.h"

namespace tandril::olm {
namespace {

using testing::hex;
using testing::unhex;

TEST(Primitives, HashesAndKdfMatchKnownAnswers) {
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base64_encode(sha256(as_bytes("Hello, World"))),
            "A2daxT/5zRU1zMffzfosRYxSGDcfQY3BNvLRmsH76KU");
  // HMAC must accept an empty key together with an empty message.
  EXPECT_EQ(hex(hmac_sha256({}, {}).bytes()),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  auto salt = unhex("000102030405060708090a0b0c");
  std::vector<std::uint8_t> ikm(22, 0x0b);
  // The extract step of HKDF is an HMAC with the salt as key and the input key material as
  // message. Checking it alone tells a fault there from one in the expand step below.
  EXPECT_EQ(hex(hmac_sha256(salt, ikm).bytes()),
            "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  // 42 bytes need two rounds of HMAC output, 32 bytes and then 10 of the next, so both the
  // chaining and the cut at the end are covered.
  std::vector<std::uint8_t> okm(42);
  hkdf_sha256(salt, ikm, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()),
              okm);
  EXPECT_EQ(hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // A key longer than the block is hashed first (RFC 4231 case 6).
  std::vector<std::uint8_t> long_key(131, 0xaa);
  EXPECT_EQ(
      hex(hmac_sha256(long_key, as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))
              .bytes()),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Primitives, AesCbcMatchesKnownAnswerAndRejectsBadInput) {
  SecretArray<32> key;
  SecretArray<16> iv;
  std::vector<std::uint8_t> zeros(16, 0);
  // A plaintext that fills a block exactly still gets padding, a whole block of it: 16 bytes in,
  // 32 bytes out.
  auto ct = aes256_cbc_encrypt(key, iv, zeros);
  EXPECT_EQ(hex(ct), "dc95c078a2408989ad48a21492842087f3c003ddc4a7b8a94baedffc3d214c38");
  std::vector<std::uint8_t> pt;
  ASSERT_TRUE(aes256_cbc_decrypt(key, iv, ct, pt));
  EXPECT_EQ(pt, zeros);
  // Empty, unaligned and badly padded ciphertexts fail.
  pt.clear();
  EXPECT_FALSE(aes256_cbc_decrypt(key, iv, {}, pt));
  EXPECT_FALSE(aes256_cbc_decrypt(key, iv, Bytes(ct.data(), 17), pt));
  // The first block alone has a valid length, but it decrypts to the sixteen zero bytes of the
  // message. Zero is not a valid padding length, so the padding check must refuse it.
  EXPECT_FALSE(aes256_cbc_decrypt(key, iv, Bytes(ct.data(), 16), pt));
  EXPECT_TRUE(pt.empty());
}

TEST(Primitives, X25519MatchesKnownAnswerAndRejectsLowOrderKeys) {
  auto alice = Curve25519KeyPair::from_private(testing::unhex_secret<32>(
      "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = Curve25519KeyPair::from_private(testing::unhex_secret<32>(
      "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(hex(alice.public_key),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob.public_key),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // The private key is kept unclamped.
  EXPECT_EQ(hex(alice.private_key.bytes()),
            "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto ab = x25519(alice.private_key, bob.public_key);
  auto ba = x25519(bob.private_key, alice.public_key);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(hex(ab->bytes()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(ba->bytes()), hex(ab->bytes()));
  Curve25519PublicKey zero{};
  // With this public key the shared secret would be the same whatever the private key is. The call
  // must return an error instead of such a secret.
  auto bad = x25519(alice.private_key, zero);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(kNonContributoryKey));
  EXPECT_EQ(bad.error().text(), "non-contributory key");
}

// Public keys come from the Ed25519 base-point table and a map to Montgomery
// form; libsodium's X25519 of the base point is an independent path to them.
TEST(Primitives, Curve25519PublicKeysAreX25519OfTheBasePoint) {
  // The private key goes into the failure message so that a failing random key can be tried again.
  // ASSERT_EQ leaves only the lambda, so the remaining keys are still checked.
  auto expect_x25519_base = [](const Curve25519KeyPair& kp) {
    unsigned char ref[32];
    ASSERT_EQ(crypto_scalarmult_base(ref, kp.private_key.data()), 0);
    EXPECT_EQ(hex(kp.public_key), hex(Bytes(ref, 32))) << hex(kp.private_key.bytes());
  };
  // Clamping extremes: no bits, every bit, only the bits clamping drops.
  for (const char* k : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                        "0700000000000000000000000000000000000000000000000000000000000080"})
    expect_x25519_base(Curve25519KeyPair::from_private(testing::unhex_secret<32>(k)));
  for (int i = 0; i < 50; ++i) expect_x25519_base(Curve25519KeyPair::generate());
  // A batch shares one inversion among its keys: every key must still come out right.
  auto batch = Curve25519KeyPair::generate_many(257);
  ASSERT_EQ(batch.size(), 257u);
  for (const auto& kp : batch) expect_x25519_base(kp);
  EXPECT_NE(hex(batch[0].private_key.bytes()), hex(batch[1].private_key.bytes()));
  // An empty batch has nothing to invert and must simply return no keys.
  EXPECT_TRUE(Curve25519KeyPair::generate_many(0).empty());
}

TEST(Primitives, Ed25519FromSeedSignsLikeLibsodium) {
  SecretArray<32> seed;
  std::string_view s = "This key is a string of 32 bytes";
  std::copy(s.begin(), s.end(), seed.data());
  auto kp = Ed25519KeyPair::from_seed(seed);
  // libsodium's 64-byte secret key is the seed followed by the public key, which is why it is
  // larger than the seed.
  unsigned char pk[32], sk[64];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  EXPECT_EQ(hex(kp.public_key), hex(Bytes(pk, 32)));

  std::string msg = "Hello, World";
  auto sig = kp.sign(as_bytes(msg));
  unsigned char ref[64];
  crypto_sign_detached(ref, nullptr, as_bytes(msg).data(), msg.size(), sk);
  // Ed25519 signatures contain no randomness, so two correct implementations give identical bytes
  // for the same seed and message.
  EXPECT_EQ(hex(sig), hex(Bytes(ref, 64)));
  EXPECT_TRUE(ed25519_verify(kp.public_key, as_bytes(msg), sig));
  msg[0] = 'n';
  EXPECT_FALSE(ed25519_verify(kp.public_key, as_bytes(msg), sig));
}

TEST(Base64, EncodesUnpaddedAndDecodesStrictly) {
  EXPECT_EQ(base64_encode(as_bytes("Hello World")), "SGVsbG8gV29ybGQ");
  // Padding may be left out or complete, but not partial: "YQ" and "YQ==" pass while "YQ=" fails.
  // A length with remainder 1 modulo 4 is refused, as in the 17 characters ending in "ab", because
  // one character holds only 6 bits. Text after padding, white space and the URL alphabet's "-"
  // are errors too.
  struct Case {
    std::string_view text;
    std::string_view decoded;  // "!" for an error
  } cases[] = {
      {"SGVsbG8gV29ybGQ", "Hello World"},
      {"SGVsbG8gV29ybGQ=", "Hello World"},
      {"", ""},
      {"YQ", "a"},
      {"YQ==", "a"},
      {"YWI", "ab"},
      {"SGVsbG8gV29ybGQab", "!"},
      {"YQ=", "!"},
      {"Y===", "!"},
      {"YQ==YQ", "!"},
      {"Y Q", "!"},
      {"YW-y", "!"},
      {"YWJj\n", "!"},
      // A bad character in either half of an 8-character block, and a high byte.
      {"SGVsbG8gV29ybGQh", "Hello World!"},
      {"S*VsbG8gV29ybGQh", "!"},
      {"SGVsbG.gV29ybGQh", "!"},
      {"SGVsbG8gV29ybGQ\x80", "!"},
  };
  // Secrets are decoded by a loop of their own; both must agree.
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    auto secret = base64_decode_secret(c.text);
    if (c.decoded == "!") {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().text(), "invalid base64");
      EXPECT_TRUE(r.error().is(kInvalidBase64));
      EXPECT_FALSE(secret.ok()) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded) << c.text;
      ASSERT_TRUE(secret.ok()) << c.text;
      EXPECT_EQ(std::string(secret->data(), secret->data() + secret->size()), c.decoded) << c.text;
    }
  }
  // Lengths 0 to 69 take in each remainder modulo 3, and so each kind of ending, after both short
  // and longer runs of full blocks.
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<std::uint8_t> data(n);
    random_bytes(data);
    auto text = base64_encode(data);
    // Unpadded length, rounded up: 1 byte gives 6 / 3 = 2 characters, 2 bytes give 10 / 3 = 3, and
    // 3 bytes give 14 / 3 = 4.
    EXPECT_EQ(text.size(), (4 * n + 2) / 3);
    EXPECT_EQ(*base64_decode(text), data);
    auto secret = base64_decode_secret(text);
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(secret->data(), secret->data() + secret->size()), data);
  }
}

TEST(Pickle, OuterLayerRoundTripsAndReportsBadMac) {
  std::string plain = "some raw pickle body that spans more than one block";
  std::string pickled = encrypt_pickle(as_bytes("key"), as_bytes(plain));
  EXPECT_EQ(pickled, encrypt_pickle(as_bytes("key"), as_bytes(plain)));  // deterministic
  auto back = decrypt_pickle(as_bytes("key"), pickled);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::string(back->bytes().begin(), back->bytes().end()), plain);

  // The cipher and MAC keys are derived from the pickle key, so a wrong one already fails at the
  // MAC and no plaintext is produced.
  auto wrong = decrypt_pickle(as_bytes("other"), pickled);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "decrypt pickle: bad mac");
  EXPECT_TRUE(wrong.error().is(kBadMac));

  std::string tampered = pickled;
  // The replacement is another base64 letter, so decoding succeeds and the MAC has to notice the
  // change.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(decrypt_pickle(as_bytes("key"), tampered).error().text(), "decrypt pickle: bad mac");
  // "AAAA" is valid base64 but decodes to 3 bytes, too few to contain a MAC. That counts as a bad
  // MAC, whereas text that cannot be decoded gets an error of its own.
  EXPECT_EQ(decrypt_pickle(as_bytes("key"), "AAAA").error().text(), "decrypt pickle: bad mac");
  EXPECT_EQ(decrypt_pickle(as_bytes("key"), "not base64!").error().text(),
            "decrypt pickle: invalid base64");
}

}  // namespace
}  // namespace tandril::olm
