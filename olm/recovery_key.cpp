/*
 * Turns a 32-byte key into text a person can copy down, and turns such text back into the key.
 * Encoding frames the key with a prefix and a parity byte, writes the frame in base58 and splits
 * the result into groups. Decoding takes the same path backwards and stops at the first check that
 * fails: alphabet, length, prefix, then parity.
 */
#include "olm/recovery_key.h"

#include <array>
#include <string>

namespace tandril::olm {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::uint8_t kPrefix[2] = {0x8B, 0x01};
constexpr std::size_t kFramedSize = 2 + 32 + 1;

// The value of each base58 character, 0xFF for the others.
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> v{};
  // Zero is the value of '1', so a zero-filled table could not mark the characters outside the
  // alphabet.
  v.fill(0xFF);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return v;
}();

// A fixed set, so the result does not depend on the locale and a negative char is harmless.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string base58_encode(Bytes data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Base 256 to base 58, most significant digit first. log(256)/log(58)
  // is below 1.37.
  std::vector<std::uint8_t> digits((data.size() - zeros) * 137 / 100 + 1, 0);
  for (std::size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      // The carry stays within 255 from digit to digit: 255 + 256 * 57 = 14847, and 14847 / 58 =
      // 255.
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
  }
  std::size_t first = 0;
  while (first < digits.size() && digits[first] == 0) ++first;
  // Leading zero bytes add nothing to the number, so they are written separately. Input of zero
  // bytes alone gives just ones, and empty input gives an empty string.
  std::string out(zeros, '1');
  for (std::size_t i = first; i < digits.size(); ++i) out += kAlphabet[digits[i]];
  secure_wipe(digits.data(), digits.size());
  return out;
}

Result<SecretBuffer> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Base 58 to base 256. Every digit passes over the whole buffer, so the
  // time taken depends on the length only. log(58)/log(256) is below 0.733.
  SecretBuffer bytes((text.size() - ones) * 733 / 1000 + 1);
  // Each character multiplies the number so far by 58 and adds its value, which needs a buffer
  // that starts at zero. "21" has the values 1 and 0: the buffer goes from 00 01 to 00 3A, and the
  // leading 00 is dropped below.
  for (std::size_t i = ones; i < text.size(); ++i) {
    const std::uint8_t value = kValues[static_cast<unsigned char>(text[i])];
    if (value == 0xFF) return Error("invalid base58 character");
    unsigned carry = value;
    for (std::size_t j = bytes.size(); j-- > 0;) {
      carry += 58u * bytes.data()[j];
      bytes.data()[j] = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
  }
  std::size_t first = 0;
  while (first < bytes.size() && bytes.data()[first] == 0) ++first;
  SecretBuffer out;
  out.reserve(ones + bytes.size() - first);
  out.resize(ones);
  out.append(Bytes(bytes.data() + first, bytes.size() - first));
  return out;
}

Secret encode_recovery_key(const SecretArray<32>& key) {
  SecretArray<kFramedSize> framed;
  framed[0] = kPrefix[0];
  framed[1] = kPrefix[1];
  std::uint8_t parity = kPrefix[0] ^ kPrefix[1];
  for (std::size_t i = 0; i < 32; ++i) {
    framed[2 + i] = key[i];
    parity ^= key[i];
  }
  framed[kFramedSize - 1] = parity;
  std::string plain = base58_encode(framed.bytes());
  std::string grouped;
  // The 35 framed bytes give 48 characters, which take 11 spaces; 12 are reserved. The string
  // therefore never reallocates and leaves no stale copy of the key text.
  grouped.reserve(plain.size() + plain.size() / 4);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && i % 4 == 0) grouped += ' ';
    grouped += plain[i];
  }
  secure_wipe(plain.data(), plain.size());
  return Secret(std::move(grouped));
}

Result<SecretArray<32>> decode_recovery_key(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (!is_space(c)) compact += c;
  Result<SecretBuffer> decoded = base58_decode(compact);
  // Wiped before the result is looked at, so that the error path is covered too.
  secure_wipe(compact.data(), compact.size());
  if (!decoded.ok()) return Error("recovery key is not base58");
  const SecretBuffer& framed = *decoded;
  // The length has to be settled first, because the checks below index the frame directly.
  if (framed.size() != kFramedSize)
    return Error("recovery key has the wrong length (expected 35 bytes, got " +
                 std::to_string(framed.size()) + ")");
  if (framed.data()[0] != kPrefix[0] || framed.data()[1] != kPrefix[1])
    return Error("recovery key has the wrong prefix");
  std::uint8_t parity = 0;
  // The last byte is the XOR of the others, so the XOR of all 35 is zero.
  for (std::size_t i = 0; i < kFramedSize; ++i) parity ^= framed.data()[i];
  if (parity != 0) return Error("recovery key fails its parity check");
  SecretArray<32> key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = framed.data()[2 + i];
  return key;
}

}  // namespace tandril::olm
