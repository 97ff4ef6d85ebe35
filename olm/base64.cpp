#include "olm/base64.h"

#include <bit>
#include <cstring>
#include <type_traits>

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

// The 6-bit value of each character already shifted to its place in a group
// of four (position 0 is the top 6 of 24 bits); bit 31 marks a character
// outside the alphabet, so one OR over the whole text tells if any was.
constexpr std::uint32_t kBad = 0x80000000u;
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_shifted() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int pos = 0; pos < 4; ++pos)
    for (int c = 0; c < 256; ++c)
      t[pos][c] = kTable[c] < 0 ? kBad : std::uint32_t(kTable[c]) << (18 - 6 * pos);
  return t;
}
constexpr auto kShifted = make_shifted();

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
  const std::size_t length = n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
  // Two spare bytes let eight characters go out as one 8-byte store of which
  // six bytes count.
  out.resize(length + 2);
  std::uint8_t* o = out.data();
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  std::uint32_t bad = 0;
  std::size_t i = 0;
  // Secret text (room keys) stays on the single 256-byte table, which spans
  // fewer cache lines than the four wide ones.
  constexpr bool kSecret = std::is_same_v<Out, SecretBuffer>;
  for (; kSecret && i + 4 <= n; i += 4) {
    int a = kTable[t[i]], b = kTable[t[i + 1]], c = kTable[t[i + 2]], d = kTable[t[i + 3]];
    bad |= static_cast<std::uint32_t>(a | b | c | d) & kBad;
    std::uint32_t v = (std::uint32_t(a & 63) << 18) | (std::uint32_t(b & 63) << 12) |
                      (std::uint32_t(c & 63) << 6) | std::uint32_t(d & 63);
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint32_t v1 =
        kShifted[0][t[i]] | kShifted[1][t[i + 1]] | kShifted[2][t[i + 2]] | kShifted[3][t[i + 3]];
    std::uint32_t v2 = kShifted[0][t[i + 4]] | kShifted[1][t[i + 5]] | kShifted[2][t[i + 6]] |
                       kShifted[3][t[i + 7]];
    bad |= v1 | v2;
    // The six bytes big-endian in the top of w; byte-swapped, they come first
    // in memory.
    static_assert(std::endian::native == std::endian::little);
    std::uint64_t w = (std::uint64_t(v1) << 40) | (std::uint64_t(v2) << 16);
    w = __builtin_bswap64(w);
    std::memcpy(o, &w, 8);
    o += 6;
  }
  for (; i + 4 <= n; i += 4) {
    std::uint32_t v =
        kShifted[0][t[i]] | kShifted[1][t[i + 1]] | kShifted[2][t[i + 2]] | kShifted[3][t[i + 3]];
    bad |= v;
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  if ((bad & kBad) != 0) return false;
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
  out.resize(length);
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
