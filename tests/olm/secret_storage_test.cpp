// Recovery keys and secret storage encryption, checked against values that
// matrix-js-sdk (with its Rust cryptography) wrote for a real account: its
// recovery key, the key description and the encrypted master key.
#include "olm/secret_storage.h"

#include <gtest/gtest.h>

#include <string>

#include "olm/base64.h"
#include "olm/recovery_key.h"

namespace tandril::olm {
namespace {

// Made once by the js peer (bootstrapSecretStorage with a new random key
// after bootstrapCrossSigning), as the account data holds them.
constexpr std::string_view kRecoveryKey =
    "EsTt h746 YvbU yDtu okp4 ZbiY qCTZ XLw8 3ELL gnSc ihgY jh4N";
constexpr std::string_view kDescriptionIv = "SPWk2k1jiFNql539FNKXmg==";
constexpr std::string_view kDescriptionMac = "SI+E0f0G9a4RL9PdzBXqQ08imapZVarLeg11ZRuVxGE=";
const EncryptedSecret kMasterSecret{
    "dSl2KUmTyWdX5KC3mViMHQ==", "KqCAC2yPYvPrwXewn5LBdji1g+khaM7KxHlsDzdugpSRbMgcg9HdFQ+lLQ==",
    "kFTOtx2bswf2O5UBUQdMBjakT3vlnGdILLrOlzVZGgc="};
constexpr std::string_view kMasterPublicKey = "67/y3YOJ1H6i9fHasYkLxnI37bldEs9tjf1grGxsbKU";

SecretArray<32> fixture_key() { return decode_recovery_key(kRecoveryKey).value(); }

std::string text(const SecretBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The framed bytes of a recovery key (prefix, key, parity), for building
// broken ones.
std::vector<std::uint8_t> framed(const SecretArray<32>& key) {
  // The 35 bytes are 2 of prefix, 32 of key and 1 of parity. The parity byte must start at zero,
  // because the loop below XORs the first 34 bytes into it; the XOR over all 35 is then zero.
  std::vector<std::uint8_t> out(35, 0);
  out[0] = 0x8B;
  out[1] = 0x01;
  for (std::size_t i = 0; i < 32; ++i) out[2 + i] = key[i];
  for (std::size_t i = 0; i < 34; ++i) out[34] ^= out[i];
  return out;
}

TEST(SecretStorage, OpensWhatTheJsClientWrote) {
  const SecretArray<32> key = fixture_key();
  EXPECT_EQ(check_storage_key(key, kDescriptionIv, kDescriptionMac).value(), true);
  Result<SecretBuffer> seed = decrypt_secret(key, "m.cross_signing.master", kMasterSecret);
  ASSERT_TRUE(seed.ok()) << seed.error().text();
  // The plaintext is the unpadded base64 of the seed of the master key on
  // the server.
  auto raw = base64_decode(text(*seed)).value();
  // This has to be an ASSERT: the copy below writes raw.size() bytes into an array of 32.
  ASSERT_EQ(raw.size(), 32u);
  SecretArray<32> s;
  std::copy(raw.begin(), raw.end(), s.data());
  // Deriving the public key shows that the seed is the right one, not just any 32 bytes.
  // base64_encode adds no padding, as in the constant.
  EXPECT_EQ(base64_encode(Ed25519KeyPair::from_seed(s).public_key), kMasterPublicKey);
  // Our encoding of that key gives the js client's text back.
  EXPECT_EQ(encode_recovery_key(key).view(), kRecoveryKey);
}

TEST(SecretStorage, RefusesWhatDoesNotCheckOut) {
  const SecretArray<32> key = fixture_key();
  SecretArray<32> other = key;
  other[0] ^= 1;
  // A wrong key is an ordinary answer, false, while a description that cannot be decoded is an
  // error; the two must stay distinct.
  EXPECT_EQ(check_storage_key(other, kDescriptionIv, kDescriptionMac).value(), false);
  EXPECT_EQ(check_storage_key(key, "not base64!", kDescriptionMac).error().text(),
            "invalid base64 in key description");

  // Decoding, flipping one bit and encoding again keeps the text valid base64 for as many bytes as
  // before, so the refusal has to come from the MAC and not from the parser.
  auto flipped = [](std::string b64, std::size_t byte) {
    auto raw = base64_decode(b64).value();
    raw[byte] ^= 0x01;
    return base64_encode(raw);
  };
  struct Case {
    const char* what;
    SecretArray<32> key;
    std::string name;
    EncryptedSecret secret;
    std::string error;
  };
  // A secret is bound to its name: the right key under another name fails just like a wrong key.
  // Byte 31 is the last of the MAC, so the comparison must reach its end. "AAAA" is good base64
  // but only 3 bytes, where the IV needs 16 and the MAC 32; a wrong length gives the same text as
  // bad base64.
  const Case cases[] = {
      {"another key", other, "m.cross_signing.master", kMasterSecret, "secret has a bad MAC"},
      {"another name", key, "m.cross_signing.self_signing", kMasterSecret, "secret has a bad MAC"},
      {"changed ciphertext",
       key,
       "m.cross_signing.master",
       {kMasterSecret.iv, flipped(kMasterSecret.ciphertext, 3), kMasterSecret.mac},
       "secret has a bad MAC"},
      {"changed MAC",
       key,
       "m.cross_signing.master",
       {kMasterSecret.iv, kMasterSecret.ciphertext, flipped(kMasterSecret.mac, 31)},
       "secret has a bad MAC"},
      {"short MAC",
       key,
       "m.cross_signing.master",
       {kMasterSecret.iv, kMasterSecret.ciphertext, "AAAA"},
       "invalid base64 in secret"},
      {"short IV",
       key,
       "m.cross_signing.master",
       {"AAAA", kMasterSecret.ciphertext, kMasterSecret.mac},
       "invalid base64 in secret"},
      {"not base64",
       key,
       "m.cross_signing.master",
       {kMasterSecret.iv, "%%%", kMasterSecret.mac},
       "invalid base64 in secret"},
  };
  for (const Case& c : cases) {
    Result<SecretBuffer> got = decrypt_secret(c.key, c.name, c.secret);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
  }
}

TEST(SecretStorage, EncryptsWithFreshIvsThatRoundTrip) {
  const SecretArray<32> key = fixture_key();
  const std::string plain = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  std::string first_iv;
  // IVs are random, so one round proves little: if bit 63 were left to chance, 64 rounds would all
  // find it clear with a probability of 2^-64.
  for (int i = 0; i < 64; ++i) {
    EncryptedSecret e = encrypt_secret(key, "m.cross_signing.user_signing", as_bytes(plain));
    auto iv = base64_decode(e.iv).value();
    ASSERT_EQ(iv.size(), 16u);
    // The IV is a big-endian counter block, so byte 8 holds the top of its low 64 bits, and 0x80
    // there is bit 63.
    EXPECT_EQ(iv[8] & 0x80, 0) << "bit 63 of the counter must be clear";
    if (i == 0) first_iv = e.iv;
    if (i > 0) {
      EXPECT_NE(e.iv, first_iv);
    }
    // Written with padding, read with or without.
    EXPECT_EQ(e.mac.size(), 44u);
    // Encoding again drops the padding: the 16-byte IV shrinks from 24 to 22 characters and the
    // 32-byte MAC from 44 to 43.
    EncryptedSecret unpadded{base64_encode(iv), e.ciphertext,
                             base64_encode(base64_decode(e.mac).value())};
    EXPECT_EQ(text(decrypt_secret(key, "m.cross_signing.user_signing", e).value()), plain);
    EXPECT_EQ(text(decrypt_secret(key, "m.cross_signing.user_signing", unpadded).value()), plain);
  }
  // A key check we make is one that the same key passes and another fails.
  KeyCheck check = make_storage_key_check(key);
  EXPECT_TRUE(check_storage_key(key, check.iv, check.mac).value());
  SecretArray<32> other = key;
  other[31] ^= 0x80;
  EXPECT_FALSE(check_storage_key(other, check.iv, check.mac).value());
}

TEST(RecoveryKey, RoundTripsAndDropsWhiteSpace) {
  SecretArray<32> key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  Secret text = encode_recovery_key(key);
  std::string compact;
  for (char c : text.view())
    if (c != ' ') compact += c;
  // There is one space between groups of four and none at the end, hence size - 1: 48 characters
  // make 12 groups and (48 - 1) / 4 = 11 spaces, 59 characters in all.
  EXPECT_EQ(text.view().size(), compact.size() + (compact.size() - 1) / 4);
  for (std::string form : {std::string(text.view()), compact, "  " + compact + "\n",
                           std::string(text.view()) + "\t"}) {
    auto got = decode_recovery_key(form);
    ASSERT_TRUE(got.ok()) << form;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), 32),
              std::string(reinterpret_cast<const char*>(key.data()), 32));
  }
}

TEST(RecoveryKey, RefusesEveryMalformedKey) {
  const SecretArray<32> key = fixture_key();
  // Each framed key below breaks one rule and keeps the others, so the error text shows which
  // check refused it. Replacing 0x01 by 0x02 changes the XOR by 0x03, and the parity byte takes
  // the same change.
  auto wrong_prefix = framed(key);
  wrong_prefix[1] = 0x02;
  wrong_prefix[34] ^= 0x01 ^ 0x02;  // parity still right
  auto wrong_parity = framed(key);
  wrong_parity[34] ^= 0x40;
  auto too_short = framed(key);
  // Index 10 holds key[8], after the two prefix bytes. The erase moves the parity byte from 34 to
  // 33, where XORing key[8] out makes it right again.
  too_short.erase(too_short.begin() + 10);
  too_short[33] ^= key[8];  // parity of what is left
  auto too_long = framed(key);
  too_long.insert(too_long.begin() + 34, 0x00);
  const std::string valid(kRecoveryKey);
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // The changed character sits in the middle, where it leaves prefix and length alone, so the
  // parity has to catch it; the conditional makes sure that it really changes. Empty text is valid
  // base58 for no bytes and so fails on its length, while a character outside the alphabet (0, l,
  // -) is refused as such.
  const Case cases[] = {
      {"wrong prefix", base58_encode(wrong_prefix), "recovery key has the wrong prefix"},
      {"wrong parity", base58_encode(wrong_parity), "recovery key fails its parity check"},
      {"one byte short", base58_encode(too_short),
       "recovery key has the wrong length (expected 35 bytes, got 34)"},
      {"one byte long", base58_encode(too_long),
       "recovery key has the wrong length (expected 35 bytes, got 36)"},
      {"a group dropped", valid.substr(0, valid.size() - 5),
       "recovery key has the wrong length (expected 35 bytes, got 32)"},
      {"a character changed",
       valid.substr(0, 20) + (valid[20] == 'Z' ? "Y" : "Z") + valid.substr(21),
       "recovery key fails its parity check"},
      {"empty", "", "recovery key has the wrong length (expected 35 bytes, got 0)"},
      {"0 is not base58", "0" + valid.substr(1), "recovery key is not base58"},
      {"l is not base58", valid.substr(0, 10) + "l" + valid.substr(11),
       "recovery key is not base58"},
      {"a pickle key", "integration-test-pickle-key", "recovery key is not base58"},
  };
  for (const Case& c : cases) {
    auto got = decode_recovery_key(c.text);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
  }
}

TEST(Base58, KeepsLeadingZerosAndKnownValues) {
  const std::vector<std::uint8_t> bytes = {0, 0, 0x01, 0x02};
  // Each leading zero byte becomes one '1'. The rest is 0x0102 = 258 = 4 * 58 + 26, and the digits
  // 4 and 26 are written '5' and 'T'.
  EXPECT_EQ(base58_encode(bytes), "115T");
  auto back = base58_decode("115T").value();
  EXPECT_EQ(std::vector<std::uint8_t>(back.data(), back.data() + back.size()), bytes);
  EXPECT_EQ(base58_encode(as_bytes("hello world")), "StV1DL6CwTryKyV");
  EXPECT_EQ(base58_encode({}), "");
}

}  // namespace
}  // namespace tandril::olm
