// Fuzz target: the operator's recovery key text and what secret storage in
// the account data holds (an encrypted secret and a key description), which
// the homeserver or any other client of the account can write.
//
// Input: lines separated by "\n":
//   1. the recovery key text
//   2. the secret's name
//   3-5. the secret's "iv", "ciphertext" and "mac"
//   6-7. the key description's "iv" and "mac"
// Missing lines are empty. The storage key is the one the recovery key names
// when it decodes, else the key of the js peer's recovery key (the fixture
// that the seeds reuse), so that broken keys still reach the decryption.
//
// Every answer is checked against this file's own base58, base64, HKDF,
// HMAC (libsodium) and AES-256-CTR (counter blocks through OpenSSL's bare
// AES block cipher); any disagreement aborts:
//   - a recovery key is accepted exactly when its characters other than
//     white space are base58 of 0x8B 0x01, the key and a parity byte that
//     makes the XOR of all 35 bytes zero; the error says which of these
//     fails; an accepted key's text without white space is its canonical
//     encoding, which encode_recovery_key() writes in groups of four;
//   - a secret decrypts exactly when its parts are base64 of the right sizes
//     and its MAC is the HMAC of the ciphertext under the key derived for its
//     name; the plaintext is the CTR decryption, and encrypting it again with
//     the same IV gives the same ciphertext and MAC; the same secret with one
//     bit of the MAC or ciphertext changed, under another key or another
//     name, is refused with "secret has a bad MAC";
//   - the fourth line's bytes, encrypted under the name by
//     encrypt_secret_with_iv() and by encrypt_secret() (whose IV has bit 63
//     clear), make a secret that passes these checks;
//   - a key description matches exactly when its MAC is that of 32 zero
//     bytes encrypted under the empty name with its IV; a changed MAC or
//     another key does not match; make_storage_key_check() makes one that
//     matches.
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olm/recovery_key.h"
#include "olm/secret_storage.h"

namespace tandril::olm::fuzz {
namespace {

using ByteVec = std::vector<std::uint8_t>;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kFixtureRecoveryKey =
    "EsTt h746 YvbU yDtu okp4 ZbiY qCTZ XLw8 3ELL gnSc ihgY jh4N";

// --- base58 and the recovery key frame, by big-number arithmetic --------------

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The bytes that a base58 text stands for; nullopt for a character outside
// the alphabet. Each leading "1" is a zero byte; the rest is a big-endian
// number, kept here as 32-bit limbs, least significant first.
std::optional<ByteVec> base58_bytes(std::string_view text) {
  std::vector<std::uint32_t> limbs;
  std::size_t ones = 0;
  bool leading = true;
  for (char c : text) {
    const std::size_t digit = kBase58.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    if (leading && digit == 0) {
      ++ones;
      continue;
    }
    leading = false;
    std::uint64_t carry = digit;
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t v = std::uint64_t(limb) * 58 + carry;
      limb = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  ByteVec number;
  for (auto it = limbs.rbegin(); it != limbs.rend(); ++it)
    for (int shift = 24; shift >= 0; shift -= 8)
      number.push_back(static_cast<std::uint8_t>(*it >> shift));
  std::size_t first = 0;
  while (first < number.size() && number[first] == 0) ++first;
  ByteVec out(ones, 0);
  out.insert(out.end(), number.begin() + static_cast<std::ptrdiff_t>(first), number.end());
  return out;
}

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct Frame {
  std::string error;  // empty when the text is a recovery key
  std::array<std::uint8_t, 32> key{};
};

Frame expected_frame(std::string_view compact) {
  Frame f;
  std::optional<ByteVec> bytes = base58_bytes(compact);
  if (!bytes) {
    f.error = "recovery key is not base58";
    return f;
  }
  if (bytes->size() != 35) {
    f.error = "recovery key has the wrong length (expected 35 bytes, got " +
              std::to_string(bytes->size()) + ")";
    return f;
  }
  if ((*bytes)[0] != 0x8B || (*bytes)[1] != 0x01) {
    f.error = "recovery key has the wrong prefix";
    return f;
  }
  std::uint8_t parity = 0;
  for (std::uint8_t b : *bytes) parity ^= b;
  if (parity != 0) {
    f.error = "recovery key fails its parity check";
    return f;
  }
  std::copy(bytes->begin() + 2, bytes->begin() + 34, f.key.begin());
  return f;
}

// --- base64 ---------------------------------------------------------------------

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64, with padding or without: at most two "=", and only at the
// end of a text whose length is a multiple of four. Bits below the last
// whole byte are ignored.
std::optional<ByteVec> base64_bytes(std::string_view text) {
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2 || (pad > 0 && text.size() % 4 != 0)) return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - pad);
  if (body.size() % 4 == 1) return std::nullopt;
  ByteVec out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : body) {
    const std::size_t v = kBase64.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  return out;
}

std::string base64_text(const ByteVec& bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::uint8_t b : bytes) {
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kBase64[(bits >> count) & 63];
    }
    bits &= (1u << count) - 1;
  }
  if (count > 0) out += kBase64[(bits << (6 - count)) & 63];
  return out;
}

// --- the secret storage cipher ------------------------------------------------------

using Key32 = std::array<std::uint8_t, 32>;

Key32 hmac(const std::uint8_t* key, std::size_t key_size, const ByteVec& message) {
  crypto_auth_hmacsha256_state st;
  Key32 out;
  crypto_auth_hmacsha256_init(&st, key, key_size);
  crypto_auth_hmacsha256_update(&st, message.data(), message.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

struct Derived {
  Key32 aes;
  Key32 mac;
};

// HKDF-SHA-256 (RFC 5869), salt of 32 zero bytes, 64 bytes of output.
Derived derive(const Key32& key, std::string_view name) {
  const Key32 salt{};
  const Key32 prk = hmac(salt.data(), salt.size(), ByteVec(key.begin(), key.end()));
  ByteVec block1(name.begin(), name.end());
  block1.push_back(1);
  const Key32 t1 = hmac(prk.data(), prk.size(), block1);
  ByteVec block2(t1.begin(), t1.end());
  block2.insert(block2.end(), name.begin(), name.end());
  block2.push_back(2);
  return {t1, hmac(prk.data(), prk.size(), block2)};
}

// AES-256-CTR with a 128-bit big-endian counter, one block at a time.
ByteVec ctr(const Key32& key, std::array<std::uint8_t, 16> counter, const ByteVec& input) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  require(ctx != nullptr &&
          EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1 &&
          EVP_CIPHER_CTX_set_padding(ctx, 0) == 1);
  ByteVec out(input.size());
  for (std::size_t at = 0; at < input.size(); at += 16) {
    std::uint8_t stream[16];
    int n = 0;
    require(EVP_EncryptUpdate(ctx, stream, &n, counter.data(), 16) == 1 && n == 16);
    for (std::size_t i = 0; i < 16 && at + i < input.size(); ++i)
      out[at + i] = input[at + i] ^ stream[i];
    for (int i = 15; i >= 0 && ++counter[static_cast<std::size_t>(i)] == 0; --i) {
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

SecretArray<32> secret_key(const Key32& k) {
  SecretArray<32> out;
  for (std::size_t i = 0; i < 32; ++i) out[i] = k[i];
  return out;
}

ByteVec flip_bit(ByteVec bytes, std::size_t bit) {
  bytes[(bit / 8) % bytes.size()] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return bytes;
}

std::string bytes_text(const SecretBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

void check_refused(const Key32& key, std::string_view name, const EncryptedSecret& secret) {
  Result<SecretBuffer> got = decrypt_secret(secret_key(key), name, secret);
  require(!got.ok() && got.error().text() == "secret has a bad MAC");
}

void check_secret(const Key32& key, const std::string& name, const EncryptedSecret& secret,
                  std::size_t bit) {
  Result<SecretBuffer> got = decrypt_secret(secret_key(key), name, secret);
  const auto iv = base64_bytes(secret.iv);
  const auto ciphertext = base64_bytes(secret.ciphertext);
  const auto mac = base64_bytes(secret.mac);
  if (!iv || !ciphertext || !mac || iv->size() != 16 || mac->size() != 32) {
    require(!got.ok() && got.error().text() == "invalid base64 in secret");
    return;
  }
  const Derived keys = derive(key, name);
  const Key32 expected = hmac(keys.mac.data(), keys.mac.size(), *ciphertext);
  if (!std::equal(expected.begin(), expected.end(), mac->begin())) {
    require(!got.ok() && got.error().text() == "secret has a bad MAC");
    return;
  }
  require(got.ok());
  std::array<std::uint8_t, 16> counter;
  std::copy(iv->begin(), iv->end(), counter.begin());
  const ByteVec plain = ctr(keys.aes, counter, *ciphertext);
  require(bytes_text(*got) == std::string(plain.begin(), plain.end()));

  // The plaintext encrypted again under the same key, name and IV is the
  // secret that was read.
  const EncryptedSecret again = encrypt_secret_with_iv(secret_key(key), name, plain, counter);
  require(base64_bytes(again.ciphertext) == ciphertext && base64_bytes(again.mac) == mac &&
          base64_bytes(again.iv) == iv);

  // Nothing next to an accepted secret is accepted.
  check_refused(key, name, {secret.iv, secret.ciphertext, base64_text(flip_bit(*mac, bit))});
  if (!ciphertext->empty())
    check_refused(key, name, {secret.iv, base64_text(flip_bit(*ciphertext, bit)), secret.mac});
  Key32 other = key;
  other[bit % 32] ^= 0x01;
  check_refused(other, name, secret);
  check_refused(key, name + "x", secret);
}

// Returns whether the description matches the key.
bool check_description(const Key32& key, const std::string& iv_text, const std::string& mac_text,
                       std::size_t bit) {
  Result<bool> got = check_storage_key(secret_key(key), iv_text, mac_text);
  const auto iv = base64_bytes(iv_text);
  const auto mac = base64_bytes(mac_text);
  if (!iv || !mac || iv->size() != 16 || mac->size() != 32) {
    require(!got.ok() && got.error().text() == "invalid base64 in key description");
    return false;
  }
  const Derived keys = derive(key, "");
  std::array<std::uint8_t, 16> counter;
  std::copy(iv->begin(), iv->end(), counter.begin());
  const Key32 expected =
      hmac(keys.mac.data(), keys.mac.size(), ctr(keys.aes, counter, ByteVec(32)));
  const bool matches = std::equal(expected.begin(), expected.end(), mac->begin());
  require(got.ok() && *got == matches);
  if (!matches) return false;
  Result<bool> changed =
      check_storage_key(secret_key(key), iv_text, base64_text(flip_bit(*mac, bit)));
  require(changed.ok() && !*changed);
  Key32 other = key;
  other[bit % 32] ^= 0x80;
  Result<bool> wrong_key = check_storage_key(secret_key(other), iv_text, mac_text);
  require(wrong_key.ok() && !*wrong_key);
  return true;
}

Key32 fixture_key() {
  std::string compact;
  for (char c : kFixtureRecoveryKey)
    if (!is_white_space(c)) compact += c;
  Frame f = expected_frame(compact);
  require(f.error.empty());
  return f.key;
}

}  // namespace

int olm_secret_storage(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines(7);
  std::size_t line = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' && line + 1 < lines.size()) {
      ++line;
      continue;
    }
    lines[line] += static_cast<char>(data[i]);
  }
  // Which bit the changed variants flip, spread over the input.
  std::size_t bit = size;
  for (std::size_t i = 0; i < size; ++i) bit = bit * 31 + data[i];

  // The recovery key.
  const std::string& text = lines[0];
  std::string compact;
  for (char c : text)
    if (!is_white_space(c)) compact += c;
  const Frame frame = expected_frame(compact);
  Result<SecretArray<32>> decoded = decode_recovery_key(text);
  Key32 key = fixture_key();
  if (frame.error.empty()) {
    require(decoded.ok());
    for (std::size_t i = 0; i < 32; ++i) require((*decoded)[i] == frame.key[i]);
    // One key, one text: what the operator typed is the key's own encoding,
    // white space aside.
    const Secret written = encode_recovery_key(*decoded);
    std::string written_compact;
    for (std::size_t i = 0; i < written.view().size(); ++i) {
      const char c = written.view()[i];
      require((i % 5 == 4) == (c == ' '));
      if (c != ' ') written_compact += c;
    }
    require(written_compact == compact);
    key = frame.key;
  } else {
    require(!decoded.ok() && decoded.error().text() == frame.error);
  }

  check_secret(key, lines[1], {lines[2], lines[3], lines[4]}, bit);
  check_description(key, lines[5], lines[6], bit);

  // The fourth line's bytes as a plaintext, encrypted under the name with
  // the IV of the third line (sixteen bytes from the input when it has
  // none), go through the same checks: the fuzzer cannot make a valid MAC,
  // so this is how arbitrary plaintexts, names and counters reach them.
  std::array<std::uint8_t, 16> iv{};
  if (auto given = base64_bytes(lines[2]); given && given->size() == 16)
    std::copy(given->begin(), given->end(), iv.begin());
  else
    for (std::size_t i = 0; i < size; ++i) iv[i % 16] ^= data[i];
  const ByteVec plain(lines[3].begin(), lines[3].end());
  check_secret(key, lines[1], encrypt_secret_with_iv(secret_key(key), lines[1], plain, iv), bit);
  // The same with a fresh IV, whose bit 63 is clear; and a description made
  // for the key matches it.
  const EncryptedSecret fresh = encrypt_secret(secret_key(key), lines[1], plain);
  const auto fresh_iv = base64_bytes(fresh.iv);
  require(fresh_iv && fresh_iv->size() == 16 && ((*fresh_iv)[8] & 0x80) == 0);
  check_secret(key, lines[1], fresh, bit);
  const KeyCheck made = make_storage_key_check(secret_key(key));
  require(check_description(key, made.iv, made.mac, bit));
  return 0;
}

}  // namespace tandril::olm::fuzz

#ifndef TANDRIL_CORPUS_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tandril::olm::fuzz::olm_secret_storage(data, size);
}
#endif
