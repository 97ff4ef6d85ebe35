#include "olm/ed25519_tables.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "olm/field25519.h"
#include "util/mutex.h"

namespace tandril::olm {
namespace {

using namespace f25519;

// The curve -x^2 + y^2 = 1 + d x^2 y^2 and its constants, computed once.
struct Constants {
  Fe d;       // -121665 / 121666
  Fe d2;      // 2d
  Fe sqrtm1;  // a square root of -1
};

const Constants& constants() {
  static const Constants c = [] {
    Constants k;
    k.d = fe_mul(fe_neg(Fe{{121665, 0, 0, 0, 0}}), fe_invert(Fe{{121666, 0, 0, 0, 0}}));
    k.d2 = fe_add(k.d, k.d);
    // 2 is not a square modulo p, so 2^((p-1)/2) = -1 and 2^((p-1)/4) is a
    // root of -1; (p-1)/4 = 2 (p-5)/8 + 1.
    const Fe two = {{2, 0, 0, 0, 0}};
    k.sqrtm1 = fe_mul(fe_sq(fe_pow_p58(two)), two);
    return k;
  }();
  return c;
}

// A point in extended coordinates: x = X/Z, y = Y/Z, xy = T/Z.
struct Ge {
  Fe X, Y, Z, T;
};
constexpr Ge kIdentity = {kZero, kOne, kOne, kZero};

using Niels = Ed25519Niels;

// p + q, both extended (unified: also right for p = q and for the identity).
Ge ge_add(const Ge& p, const Ge& q) {
  Fe a = fe_mul(fe_sub(p.Y, p.X), fe_sub(q.Y, q.X));
  Fe b = fe_mul(fe_add(p.Y, p.X), fe_add(q.Y, q.X));
  Fe c = fe_mul(fe_mul(p.T, q.T), constants().d2);
  Fe zz = fe_mul(p.Z, q.Z);
  Fe d = fe_add(zz, zz);
  Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  return {fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

Ge ge_double(const Ge& p) {
  Fe a = fe_sq(p.X);
  Fe b = fe_sq(p.Y);
  Fe zz = fe_sq(p.Z);
  Fe c = fe_add(zz, zz);
  Fe e = fe_sub(fe_sub(fe_sq(fe_add(p.X, p.Y)), a), b);
  Fe g = fe_sub(b, a);
  Fe f = fe_sub(g, c);
  Fe h = fe_neg(fe_add(a, b));
  return {fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// p + q, or p - q when `negate`: -q swaps y + x and y - x and negates 2dxy.
// Every sum here feeds a product only, so none is carried (p's coordinates
// and the table's entries are carried values, below 2^52).
void ge_add_niels(Ge& p, const Niels& q, bool negate) {
  const Fe& plus = negate ? q.ymx : q.ypx;
  const Fe& minus = negate ? q.ypx : q.ymx;
  Fe a = fe_mul(fe_sub_lazy(p.Y, p.X), minus);
  Fe b = fe_mul(fe_add_lazy(p.Y, p.X), plus);
  Fe c = fe_mul(p.T, q.xy2d);
  Fe d = fe_add_lazy(p.Z, p.Z);
  Fe e = fe_sub_lazy(b, a), h = fe_add_lazy(b, a);
  Fe f = negate ? fe_add_lazy(d, c) : fe_sub_lazy(d, c);
  Fe g = negate ? fe_sub_lazy(d, c) : fe_add_lazy(d, c);
  p = {fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// The canonical encoding: y, with the parity of x in bit 255.
void ge_to_bytes(std::uint8_t s[32], const Ge& p) {
  Fe zinv = fe_invert(p.Z);
  fe_to_bytes(s, fe_mul(p.Y, zinv));
  s[31] |= static_cast<std::uint8_t>(fe_is_odd(fe_mul(p.X, zinv)) << 7);
}

// Decodes y and the sign of x; false when no x fits y. Accepts any y below
// 2^255 (the canonical check is separate).
bool ge_from_bytes(Ge& out, const std::uint8_t s[32]) {
  const Constants& k = constants();
  Fe y = fe_from_bytes(s);
  Fe yy = fe_sq(y);
  Fe u = fe_sub(yy, kOne);               // y^2 - 1
  Fe v = fe_add(fe_mul(yy, k.d), kOne);  // d y^2 + 1
  // x = sqrt(u / v) = u v^3 (u v^7)^((p-5)/8), up to a factor sqrt(-1).
  Fe v3 = fe_mul(fe_sq(v), v);
  Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));
  Fe vxx = fe_mul(v, fe_sq(x));
  if (!fe_equal(vxx, u)) {
    if (!fe_equal(vxx, fe_neg(u))) return false;
    x = fe_mul(x, k.sqrtm1);
  }
  if (fe_is_odd(x) != ((s[31] >> 7) != 0)) x = fe_neg(x);
  out = {x, y, kOne, fe_mul(x, y)};
  return true;
}

// Whether y (bit 255 ignored) is below p.
bool is_canonical_point(const std::uint8_t s[32]) {
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i > 0; --i)
    if (s[i] != 0xff) return true;
  return s[0] < 0xed;
}

// Whether the encoding, sign bit ignored, is the y of a point of order 1, 2,
// 4 or 8, canonical or (for y = 0, 1) plus p. -1's only other form, p - 1 + p,
// does not fit in 255 bits; nor do the order-8 values plus p.
bool is_small_order_encoding(const std::uint8_t s[32]) {
  for (const auto& e : kEd25519SmallOrderEncodings)
    if (std::memcmp(s, e, 31) == 0 && (s[31] & 0x7f) == e[31]) return true;
  return false;
}

// Whether the little-endian scalar is below the group order
// L = 2^252 + 27742317777372353535851937790883648493.
bool is_canonical_scalar(const std::uint8_t s[32]) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kEd25519GroupOrder[i]) return true;
    if (s[i] > kEd25519GroupOrder[i]) return false;
  }
  return false;  // equal to L
}

// A scalar below 2^253 as 64 signed digits e[i] in -8..8, the sum of
// e[i] 16^i.
void signed_radix16(const std::uint8_t s[32], std::int8_t e[64]) {
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<std::int8_t>(s[i] & 15);
    e[2 * i + 1] = static_cast<std::int8_t>(s[i] >> 4);
  }
  int carry = 0;
  for (int i = 0; i < 63; ++i) {
    int digit = e[i] + carry;
    carry = (digit + 8) >> 4;
    e[i] = static_cast<std::int8_t>(digit - (carry << 4));
  }
  e[63] = static_cast<std::int8_t>(e[63] + carry);
}

}  // namespace

// j * 16^i * P for i = 0..63, j = 1..8, at entry [i][j - 1].
struct Ed25519VerifyKey::Table {
  Niels t[64][8];
};

namespace {

using Table = Ed25519VerifyKey::Table;

std::unique_ptr<Table> build_table(const Ge& point) {
  std::vector<Ge> multiples(64 * 8);
  Ge base = point;  // 16^i P
  for (int i = 0; i < 64; ++i) {
    Ge* row = &multiples[8 * i];
    row[0] = base;
    for (int j = 1; j < 8; ++j) row[j] = ge_add(row[j - 1], base);
    if (i < 63) base = ge_double(row[7]);
  }
  // One inversion for all 512 Z: prefix products, then back down.
  std::vector<Fe> prefix(multiples.size());
  for (std::size_t n = 0; n < multiples.size(); ++n)
    prefix[n] = n == 0 ? multiples[0].Z : fe_mul(prefix[n - 1], multiples[n].Z);
  Fe inv = fe_invert(prefix.back());
  auto table = std::make_unique<Table>();
  const Fe& d2 = constants().d2;
  for (std::size_t n = multiples.size(); n-- > 0;) {
    const Ge& m = multiples[n];
    Fe zinv = n == 0 ? inv : fe_mul(inv, prefix[n - 1]);
    inv = fe_mul(inv, m.Z);
    Fe x = fe_mul(m.X, zinv), y = fe_mul(m.Y, zinv);
    table->t[n / 8][n % 8] = {fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), d2)};
  }
  return table;
}

const Table& base_table() {
  static const std::unique_ptr<Table> table = [] {
    // B has y = 4/5 and even x.
    std::uint8_t s[32];
    fe_to_bytes(s, fe_mul(Fe{{4, 0, 0, 0, 0}}, fe_invert(Fe{{5, 0, 0, 0, 0}})));
    Ge b;
    ge_from_bytes(b, s);
    return build_table(b);
  }();
  return *table;
}

// [s]B - [h]A from the two tables. The two sums are kept apart, so that
// their additions do not wait on each other, and joined at the end.
Ge double_multiple(const std::int8_t s[64], const Table& a_table, const std::int8_t h[64]) {
  Ge sum_b = kIdentity, sum_a = kIdentity;
  const Table& b_table = base_table();
  for (int i = 0; i < 64; ++i) {
    if (s[i] > 0) ge_add_niels(sum_b, b_table.t[i][s[i] - 1], false);
    if (s[i] < 0) ge_add_niels(sum_b, b_table.t[i][-s[i] - 1], true);
    if (h[i] > 0) ge_add_niels(sum_a, a_table.t[i][h[i] - 1], true);
    if (h[i] < 0) ge_add_niels(sum_a, a_table.t[i][-h[i] - 1], false);
  }
  return ge_add(sum_b, sum_a);
}

}  // namespace

const Ed25519BaseTable& ed25519_base_table() { return base_table().t; }

Ed25519VerifyKey::Ed25519VerifyKey(const Ed25519PublicKey& public_key,
                                   std::unique_ptr<const Table> table)
    : public_key_(public_key), table_(std::move(table)) {}

Ed25519VerifyKey::~Ed25519VerifyKey() = default;

std::shared_ptr<const Ed25519VerifyKey> Ed25519VerifyKey::make(const Ed25519PublicKey& public_key) {
  Ge a;
  if (!is_canonical_point(public_key.data()) || is_small_order_encoding(public_key.data()) ||
      !ge_from_bytes(a, public_key.data()))
    return nullptr;
  return std::make_shared<const Ed25519VerifyKey>(public_key, build_table(a));
}

bool Ed25519VerifyKey::verify(Bytes message, const Ed25519Signature& signature) const {
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  if (!is_canonical_scalar(s) || is_small_order_encoding(r)) return false;
  std::uint8_t hash[64];
  sha512({Bytes(r, 32), Bytes(public_key_), message}, hash);
  std::uint8_t h[32];
  crypto_core_ed25519_scalar_reduce(h, hash);
  // [S]B - [h]A, to be R. A may carry a torsion part, so [h]A is subtracted
  // rather than [L - h]A added: the two differ by [L]A, which is not the
  // identity for such a key.
  std::int8_t s_digits[64], h_digits[64];
  signed_radix16(s, s_digits);
  signed_radix16(h, h_digits);
  std::uint8_t check[32];
  ge_to_bytes(check, double_multiple(s_digits, *table_, h_digits));
  return std::memcmp(check, r, 32) == 0;
}

Ed25519VerifyCache::Ed25519VerifyCache(Limits limits) : limits_(limits) {
  const std::size_t sets = std::max<std::size_t>(1, (limits_.counted_keys + kWays - 1) / kWays);
  counts_.assign(sets * kWays, Count{{}, 0, 0});
  tables_.reserve(limits_.tables);
  random_bytes(hash_key_);
}

std::shared_ptr<const Ed25519VerifyKey> Ed25519VerifyCache::find_table(
    const Ed25519PublicKey& key) {
  for (TableEntry& e : tables_) {
    if (e.key->public_key() == key) {
      e.used = ++clock_;
      return e.key;
    }
  }
  return nullptr;
}

bool Ed25519VerifyCache::count_check(const Ed25519PublicKey& key) {
  if (limits_.threshold <= 1) return true;
  std::uint8_t hash[crypto_shorthash_BYTES];
  crypto_shorthash(hash, key.data(), key.size(), hash_key_);
  std::uint64_t h;
  std::memcpy(&h, hash, sizeof h);
  Count* set = &counts_[h % (counts_.size() / kWays) * kWays];
  Count* victim = set;
  for (Count* c = set; c != set + kWays; ++c) {
    if (c->checks != 0 && c->key == key) {
      if (++c->checks < limits_.threshold) {
        c->used = ++clock_;
        return false;
      }
      c->checks = 0;
      return true;
    }
    // A free slot first, else the one counted least recently.
    if (victim->checks != 0 && (c->checks == 0 || c->used < victim->used)) victim = c;
  }
  *victim = {key, 1, ++clock_};
  return false;
}

void Ed25519VerifyCache::insert_table(std::shared_ptr<const Ed25519VerifyKey> key) {
  MutexLock lock(mu_);
  TableEntry* slot = nullptr;
  for (TableEntry& e : tables_) {
    if (e.key->public_key() == key->public_key()) return;  // another thread was first
    if (slot == nullptr || e.used < slot->used) slot = &e;
  }
  if (tables_.size() < limits_.tables) {
    tables_.push_back({std::move(key), ++clock_});
  } else if (slot != nullptr) {
    *slot = {std::move(key), ++clock_};
  }
}

bool Ed25519VerifyCache::has_table(const Ed25519PublicKey& public_key) {
  MutexLock lock(mu_);
  for (const TableEntry& e : tables_)
    if (e.key->public_key() == public_key) return true;
  return false;
}

bool Ed25519VerifyCache::verify(const Ed25519PublicKey& public_key, Bytes message,
                                const Ed25519Signature& signature) {
  // Cheap rejections first, so that garbage is neither counted nor builds
  // tables.
  if (!is_canonical_scalar(signature.data() + 32) || is_small_order_encoding(signature.data()))
    return false;
  std::shared_ptr<const Ed25519VerifyKey> key;
  bool build = false;
  {
    MutexLock lock(mu_);
    key = find_table(public_key);
    if (key == nullptr) build = count_check(public_key);
  }
  if (key == nullptr && !build) return ed25519_verify(public_key, message, signature);
  if (key == nullptr) {
    key = Ed25519VerifyKey::make(public_key);
    if (key == nullptr) return false;  // a key libsodium refuses as well
    if (limits_.tables != 0) insert_table(key);
  }
  return key->verify(message, signature);
}

bool ed25519_verify_cached(const Ed25519PublicKey& public_key, Bytes message,
                           const Ed25519Signature& signature) {
  static Ed25519VerifyCache cache;
  return cache.verify(public_key, message, signature);
}

}  // namespace tandril::olm
