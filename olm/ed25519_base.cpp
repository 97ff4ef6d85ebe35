#include "olm/ed25519_base.h"

#include <vector>

#include "olm/ed25519_tables.h"
#include "olm/primitives.h"

namespace tandril::olm {
namespace {

using namespace f25519;

// Hides a mask's origin from the optimiser, so that a select on it stays
// arithmetic and is not turned back into a branch.
inline std::uint64_t opaque(std::uint64_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// All ones for bit = 1, zero for bit = 0.
inline std::uint64_t mask_of(std::uint64_t bit) { return opaque(0 - bit); }

// dst = src where `mask` is all ones; dst unchanged where it is zero.
inline void fe_cmov(Fe& dst, const Fe& src, std::uint64_t mask) {
  for (int i = 0; i < 5; ++i) dst.v[i] ^= mask & (dst.v[i] ^ src.v[i]);
}

inline void fe_cswap(Fe& a, Fe& b, std::uint64_t mask) {
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t t = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= t;
    b.v[i] ^= t;
  }
}

// k (bit 255 ignored) as 64 digits e[i] in -8..8 with k = sum of e[i] 16^i.
// A digit above 7 becomes itself minus 16 and carries one into the next; the
// last digit takes the final carry, at most 7 + 1.
void recode(const std::uint8_t k[32], std::int8_t e[64]) {
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<std::int8_t>(k[i] & 15);
    e[2 * i + 1] = static_cast<std::int8_t>((k[i] >> 4) & (i == 31 ? 7 : 15));
  }
  unsigned carry = 0;
  for (int i = 0; i < 63; ++i) {
    const unsigned digit = static_cast<unsigned>(e[i]) + carry;  // 0..16
    carry = (digit + 8) >> 4;
    e[i] = static_cast<std::int8_t>(static_cast<int>(digit) - static_cast<int>(carry << 4));
  }
  e[63] = static_cast<std::int8_t>(e[63] + static_cast<int>(carry));
}

// digit * 16^i * B from row i of the table: every entry is read, the one
// for |digit| kept (none for 0, leaving the neutral element), then negated
// for a negative digit: -(x, y) = (-x, y) swaps y + x with y - x and
// negates 2dxy.
void select(Ed25519Niels& t, const Ed25519Niels row[8], std::int8_t digit) {
  const std::uint64_t d = static_cast<std::uint64_t>(static_cast<std::int64_t>(digit));
  const std::uint64_t neg = mask_of(d >> 63);
  const std::uint64_t abs = (d ^ neg) - neg;  // 0..8
  t = {kOne, kOne, kZero};
  for (std::uint64_t j = 1; j <= 8; ++j) {
    // abs ^ j is zero exactly for j = abs; minus one, only zero sets bit 63.
    const std::uint64_t hit = mask_of(((abs ^ j) - 1) >> 63);
    fe_cmov(t.ypx, row[j - 1].ypx, hit);
    fe_cmov(t.ymx, row[j - 1].ymx, hit);
    fe_cmov(t.xy2d, row[j - 1].xy2d, hit);
  }
  fe_cswap(t.ypx, t.ymx, neg);
  Fe minus = fe_neg(t.xy2d);
  fe_cmov(t.xy2d, minus, neg);
  secure_wipe(&minus, sizeof minus);
}

// p + q for an affine q: seven products. The table's entries and their
// negations are carried values, so every sum may stay uncarried.
void add_niels(Ed25519Projective& p, const Ed25519Niels& q) {
  const Fe a = fe_mul(fe_sub_lazy(p.Y, p.X), q.ymx);
  const Fe b = fe_mul(fe_add_lazy(p.Y, p.X), q.ypx);
  const Fe c = fe_mul(p.T, q.xy2d);
  const Fe d = fe_add_lazy(p.Z, p.Z);
  const Fe e = fe_sub_lazy(b, a), h = fe_add_lazy(b, a);
  const Fe f = fe_sub_lazy(d, c), g = fe_add_lazy(d, c);
  p = {fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

}  // namespace

Ed25519Projective ed25519_base_multiple(const std::uint8_t scalar[32]) {
  const Ed25519BaseTable& table = ed25519_base_table();
  std::int8_t digits[64];
  recode(scalar, digits);
  Ed25519Projective p = {kZero, kOne, kOne, kZero};
  Ed25519Niels t;
  for (int i = 0; i < 64; ++i) {
    select(t, table[i], digits[i]);
    add_niels(p, t);
  }
  secure_wipe(digits, sizeof digits);
  secure_wipe(&t, sizeof t);
  return p;
}

void curve25519_base_public_keys(Curve25519KeyPair* pairs, std::size_t n) {
  if (n == 0) return;
  // u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y), the divisions done at the end
  // with one inversion of the product of all Z - Y (Montgomery's trick).
  std::vector<Fe> num(n), den(n), prefix(n);
  for (std::size_t i = 0; i < n; ++i) {
    SecretArray<32> k = pairs[i].private_key;
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
    Ed25519Projective p = ed25519_base_multiple(k.data());
    num[i] = fe_add(p.Z, p.Y);
    den[i] = fe_sub(p.Z, p.Y);
    prefix[i] = i == 0 ? den[i] : fe_mul(prefix[i - 1], den[i]);
    secure_wipe(&p, sizeof p);
  }
  Fe inv = fe_invert(prefix[n - 1]);  // 1 / (den[0] * ... * den[n-1])
  for (std::size_t i = n; i-- > 0;) {
    Fe inv_i = i == 0 ? inv : fe_mul(inv, prefix[i - 1]);  // 1 / den[i]
    inv = fe_mul(inv, den[i]);
    fe_to_bytes(pairs[i].public_key.data(), fe_mul(num[i], inv_i));
    secure_wipe(&inv_i, sizeof inv_i);
  }
  secure_wipe(&inv, sizeof inv);
  secure_wipe(num.data(), n * sizeof(Fe));
  secure_wipe(den.data(), n * sizeof(Fe));
  secure_wipe(prefix.data(), n * sizeof(Fe));
}

}  // namespace tandril::olm
