// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, internal to the olm
// library: key generation (olm/ed25519_base.cpp) and the Ed25519 verification
// of olm/ed25519_tables.cpp.
//
// Timing: fe_from_bytes, fe_carry, fe_to_bytes, the sums, differences and
// products, fe_sq_n, fe_invert and fe_pow_p58 have no branch, no early exit
// and no index that depends on the values, so key generation feeds them
// secrets. fe_equal, fe_is_zero and fe_is_odd end in a comparison or a
// test that the caller branches on: public values only.
//
// Limb bounds: fe_from_bytes, fe_add, fe_sub, fe_neg, fe_mul and fe_sq all
// return limbs below 2^51 + 2^13 (each carries its result), and each accepts
// inputs with limbs below 2^52, so the results chain freely. fe_mul and fe_sq
// also take inputs below 2^53, the results of fe_add_lazy and fe_sub_lazy.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tandril::olm::f25519 {

struct Fe {
  std::uint64_t v[5];
};
inline constexpr std::uint64_t kLimb = (std::uint64_t{1} << 51) - 1;

inline constexpr Fe kZero = {{0, 0, 0, 0, 0}};
inline constexpr Fe kOne = {{1, 0, 0, 0, 0}};

// The low 255 bits of `s`, little-endian; bit 255 is ignored.
inline Fe fe_from_bytes(const std::uint8_t s[32]) {
  std::uint64_t w[4];
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(w, s, 32);
  w[3] &= 0x7fffffffffffffffu;
  return {{w[0] & kLimb, ((w[0] >> 51) | (w[1] << 13)) & kLimb,
           ((w[1] >> 38) | (w[2] << 26)) & kLimb, ((w[2] >> 25) | (w[3] << 39)) & kLimb,
           w[3] >> 12}};
}

// Carries limb i into limb i + 1 for i = 0..3.
inline void fe_carry_chain(Fe& f) {
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kLimb;
  }
}

// Brings every limb below 2^51 (plus a tiny excess in the lowest).
inline Fe fe_carry(Fe f) {
  fe_carry_chain(f);
  f.v[0] += 19 * (f.v[4] >> 51);
  f.v[4] &= kLimb;
  return f;
}

// The canonical encoding (value below p), bit 255 clear.
inline void fe_to_bytes(std::uint8_t s[32], Fe f) {
  f = fe_carry(fe_carry(f));  // now below 2^255, every limb below 2^51
  // g = f + 19, a carry out of bit 255 wrapped round as 19: below p, g is
  // f + 19; from p on, g is f - p + 19. Adding 2^255 - 19 to g and dropping
  // bit 255 leaves f mod p in both cases.
  f.v[0] += 19;
  fe_carry_chain(f);
  f.v[0] += 19 * (f.v[4] >> 51);
  f.v[4] &= kLimb;
  f.v[0] += (std::uint64_t{1} << 51) - 19;
  for (int i = 1; i < 5; ++i) f.v[i] += (std::uint64_t{1} << 51) - 1;
  fe_carry_chain(f);
  f.v[4] &= kLimb;
  std::uint64_t w[4] = {f.v[0] | (f.v[1] << 51), (f.v[1] >> 13) | (f.v[2] << 38),
                        (f.v[2] >> 26) | (f.v[3] << 25), (f.v[3] >> 39) | (f.v[4] << 12)};
  std::memcpy(s, w, 32);
}

inline Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

inline Fe fe_sub(const Fe& a, const Fe& b) {
  // a + 2p - b keeps every limb positive for b's limbs below 2^52 - 38.
  constexpr std::uint64_t two_p[5] = {0xfffffffffffdau, 0xffffffffffffeu, 0xffffffffffffeu,
                                      0xffffffffffffeu, 0xffffffffffffeu};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + two_p[i] - b.v[i];
  return fe_carry(r);
}

inline Fe fe_neg(const Fe& a) { return fe_sub(kZero, a); }

// a + b and a - b without the carry, for a result that only goes into
// fe_mul or fe_sq: inputs below 2^52 (b's limbs below 2^52 - 38 for the
// difference) give limbs below 2^53, which the products take.
inline Fe fe_add_lazy(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}

inline Fe fe_sub_lazy(const Fe& a, const Fe& b) {
  constexpr std::uint64_t two_p[5] = {0xfffffffffffdau, 0xffffffffffffeu, 0xffffffffffffeu,
                                      0xffffffffffffeu, 0xffffffffffffeu};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + two_p[i] - b.v[i];
  return r;
}

__extension__ typedef unsigned __int128 u128;

// Carries the five 128-bit column sums of a product into limbs.
inline Fe fe_reduce_wide(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe r;
  t1 += static_cast<std::uint64_t>(t0 >> 51);
  t2 += static_cast<std::uint64_t>(t1 >> 51);
  t3 += static_cast<std::uint64_t>(t2 >> 51);
  t4 += static_cast<std::uint64_t>(t3 >> 51);
  r.v[0] = (static_cast<std::uint64_t>(t0) & kLimb) + 19 * static_cast<std::uint64_t>(t4 >> 51);
  r.v[1] = static_cast<std::uint64_t>(t1) & kLimb;
  r.v[2] = static_cast<std::uint64_t>(t2) & kLimb;
  r.v[3] = static_cast<std::uint64_t>(t3) & kLimb;
  r.v[4] = static_cast<std::uint64_t>(t4) & kLimb;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kLimb;
  return r;
}

inline Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const std::uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const std::uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  return fe_reduce_wide(
      (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19,
      (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19,
      (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19,
      (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19,
      (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0);
}

inline Fe fe_sq(const Fe& a) {
  const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const std::uint64_t d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2, d3 = 2 * a3;
  const std::uint64_t a3_19 = 19 * a3, a4_19 = 19 * a4;
  return fe_reduce_wide((u128)a0 * a0 + (u128)d1 * a4_19 + (u128)d2 * a3_19,
                        (u128)d0 * a1 + (u128)d2 * a4_19 + (u128)a3 * a3_19,
                        (u128)d0 * a2 + (u128)a1 * a1 + (u128)d3 * a4_19,
                        (u128)d0 * a3 + (u128)d1 * a2 + (u128)a4 * a4_19,
                        (u128)d0 * a4 + (u128)d1 * a3 + (u128)a2 * a2);
}

inline Fe fe_sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// z^(2^250 - 1) and z^11, the common part of the two exponentiations below.
inline void fe_pow_2_250_1(const Fe& z, Fe& e250, Fe& z11) {
  Fe z2 = fe_sq(z);
  Fe z9 = fe_mul(fe_sq_n(z2, 2), z);
  z11 = fe_mul(z9, z2);
  Fe e5 = fe_mul(fe_sq(z11), z9);       // z^(2^5 - 1)
  Fe e10 = fe_mul(fe_sq_n(e5, 5), e5);  // z^(2^10 - 1)
  Fe e20 = fe_mul(fe_sq_n(e10, 10), e10);
  Fe e40 = fe_mul(fe_sq_n(e20, 20), e20);
  Fe e50 = fe_mul(fe_sq_n(e40, 10), e10);
  Fe e100 = fe_mul(fe_sq_n(e50, 50), e50);
  Fe e200 = fe_mul(fe_sq_n(e100, 100), e100);
  e250 = fe_mul(fe_sq_n(e200, 50), e50);
}

// z^(p-2) = 1/z (0 for 0): 254 squarings and 11 multiplications.
inline Fe fe_invert(const Fe& z) {
  Fe e250, z11;
  fe_pow_2_250_1(z, e250, z11);
  return fe_mul(fe_sq_n(e250, 5), z11);  // z^(2^255 - 21)
}

// z^((p-5)/8) = z^(2^252 - 3), the core of a square root.
inline Fe fe_pow_p58(const Fe& z) {
  Fe e250, z11;
  fe_pow_2_250_1(z, e250, z11);
  return fe_mul(fe_sq_n(e250, 2), z);
}

inline bool fe_equal(const Fe& a, const Fe& b) {
  std::uint8_t sa[32], sb[32];
  fe_to_bytes(sa, a);
  fe_to_bytes(sb, b);
  return std::memcmp(sa, sb, 32) == 0;
}

inline bool fe_is_zero(const Fe& f) { return fe_equal(f, kZero); }

// Whether the canonical value is odd (the sign of an x coordinate).
inline bool fe_is_odd(const Fe& f) {
  std::uint8_t s[32];
  fe_to_bytes(s, f);
  return s[0] & 1;
}

}  // namespace tandril::olm::f25519
