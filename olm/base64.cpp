#include "olm/base64.h"

#include <cstring>

#include "olm/errors.h"

namespace tandril::olm {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

Error invalid() { return Error(kInvalidBase64, "invalid base64"); }

// Decodes into `out` (resized to fit); false on invalid input.
template <class Out>
bool decode_into(std::string_view text, Out& out) {
  // Padding: up to two "=" at the end of a text whose length is a multiple of 4.
  std::size_t n = text.size();
  std::size_t pad = 0;
  while (n > 0 && text[n - 1] == '=' && pad < 2) {
    --n;
    ++pad;
  }
  if (pad != 0 && (text.size() % 4 != 0)) return false;
  if (n % 4 == 1) return false;
  if (pad != 0 && (n + pad) % 4 != 0) return false;
  out.resize(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1));
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    int a = kTable[static_cast<unsigned char>(text[i])],
        b = kTable[static_cast<unsigned char>(text[i + 1])],
        c = kTable[static_cast<unsigned char>(text[i + 2])],
        d = kTable[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) < 0) return false;
    std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                      (std::uint32_t(c) << 6) | std::uint32_t(d);
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  std::size_t rest = n - i;
  if (rest >= 2) {
    int a = kTable[static_cast<unsigned char>(text[i])],
        b = kTable[static_cast<unsigned char>(text[i + 1])];
    int c = rest == 3 ? kTable[static_cast<unsigned char>(text[i + 2])] : 0;
    if ((a | b | c) < 0) return false;
    std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
    *o++ = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) *o++ = static_cast<std::uint8_t>(v >> 8);
  }
  return true;
}

}  // namespace

std::string base64_encode(Bytes data) {
  std::string out;
  out.resize((data.size() * 4 + 2) / 3);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v =
        (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest != 0) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!decode_into(text, out)) return invalid();
  return out;
}

Result<SecretBuffer> base64_decode_secret(std::string_view text) {
  SecretBuffer out;
  if (!decode_into(text, out)) return invalid();
  return out;
}

Result<std::array<std::uint8_t, 32>> decode_key32(std::string_view text) {
  std::array<std::uint8_t, 32> key{};
  std::vector<std::uint8_t> raw;
  if (!decode_into(text, raw) || raw.size() != 32) return invalid();
  std::memcpy(key.data(), raw.data(), 32);
  return key;
}

}  // namespace tandril::olm
