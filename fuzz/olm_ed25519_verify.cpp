// Fuzz target: Ed25519 verification through the key tables
// (olm/ed25519_tables.h), cached and built for the input's key alone,
// against libsodium's crypto_sign_verify_detached; any disagreement aborts.
//
// Input: a mode byte, then
//   even mode: key (32 bytes), signature (64), message (the rest);
//   odd mode:  a key seed (32), a torsion byte, a count byte, that many
//              (position, xor) byte pairs, message (the rest). The message
//              is signed under the seed's key, and the pairs then flip bits
//              of key || signature || message, so that inputs land next to
//              valid signatures. With mode bit 4 the key and R first get
//              torsion parts [j]T and [k]T (T of order 8, j and k the torsion
//              byte's nibbles) and S is made for them: such a signature holds
//              exactly when [k]T = -[h j]T.
//   Mode bits 1..3 then put S + L in place of S, a small-order encoding in
//   place of R, and one in place of the key.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olm/ed25519_tables.h"

namespace tandril::olm::fuzz {
namespace {

// The small-order encodings the verification refuses (bit 255 from the
// input), and the group order.
constexpr const auto& kSmallOrder = kEd25519SmallOrderEncodings;
constexpr const auto& kL = kEd25519GroupOrder;

// Reads bytes from the input, zeros past its end.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  void read(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = pos < size ? data[pos++] : 0;
  }
  std::uint8_t byte() {
    std::uint8_t b;
    read(&b, 1);
    return b;
  }
};

// [n]T for the order-8 point T of kSmallOrder[2].
void torsion(std::uint8_t out[32], unsigned n) {
  std::uint8_t acc[32] = {1};
  for (unsigned i = 0; i < n % 8; ++i)
    if (crypto_core_ed25519_add(acc, acc, kSmallOrder[2]) != 0) std::abort();
  std::memcpy(out, acc, 32);
}

void reduce32(std::uint8_t out[32], const std::uint8_t* in, std::size_t n) {
  std::uint8_t wide[64] = {};
  std::memcpy(wide, in, n);
  crypto_core_ed25519_scalar_reduce(out, wide);
}

// Signs `message` under the seed's key plus [j]T, with R = rB + [k]T.
void sign_with_torsion(const std::uint8_t seed[32], unsigned j, unsigned k,
                       const std::vector<std::uint8_t>& message, Ed25519PublicKey& key,
                       Ed25519Signature& sig) {
  std::uint8_t az[64], a[32], r[32], h[32], ha[32], t[32], hash[64];
  crypto_hash_sha512(az, seed, 32);
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  reduce32(a, az, 32);
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, az + 32, 32);
  crypto_hash_sha512_update(&st, message.data(), message.size());
  crypto_hash_sha512_final(&st, hash);
  crypto_core_ed25519_scalar_reduce(r, hash);
  torsion(t, j);
  if (crypto_core_ed25519_add(key.data(), key.data(), t) != 0) std::abort();
  if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), r) != 0) return;  // r = 0
  torsion(t, k);
  if (crypto_core_ed25519_add(sig.data(), sig.data(), t) != 0) std::abort();
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, sig.data(), 32);
  crypto_hash_sha512_update(&st, key.data(), 32);
  crypto_hash_sha512_update(&st, message.data(), message.size());
  crypto_hash_sha512_final(&st, hash);
  crypto_core_ed25519_scalar_reduce(h, hash);
  crypto_core_ed25519_scalar_mul(ha, h, a);
  crypto_core_ed25519_scalar_add(sig.data() + 32, ha, r);
}

void put_small_order(std::uint8_t* out, std::uint8_t choice) {
  std::memcpy(out, kSmallOrder[(choice & 0x7f) % std::size(kSmallOrder)], 32);
  out[31] |= choice & 0x80;
}

}  // namespace

int olm_ed25519_verify(const std::uint8_t* data, std::size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  Reader in{data, size};
  const std::uint8_t mode = in.byte();
  Ed25519PublicKey key;
  Ed25519Signature sig;
  std::vector<std::uint8_t> message;
  if (mode % 2 == 0) {
    in.read(key.data(), 32);
    in.read(sig.data(), 64);
    message.assign(data + in.pos, data + size);
  } else {
    std::uint8_t seed[32], sk[64];
    in.read(seed, 32);
    const std::uint8_t torsion_byte = in.byte();
    std::vector<std::uint8_t> flips(2 * (in.byte() % 8));
    in.read(flips.data(), flips.size());
    message.assign(data + in.pos, data + size);
    crypto_sign_seed_keypair(key.data(), sk, seed);
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
    if (mode & 16) sign_with_torsion(seed, torsion_byte & 15, torsion_byte >> 4, message, key, sig);
    for (std::size_t i = 0; i < flips.size(); i += 2) {
      const std::size_t at = flips[i] % (96 + message.size());
      std::uint8_t* target = at < 32   ? key.data() + at
                             : at < 96 ? sig.data() + (at - 32)
                                       : message.data() + (at - 96);
      *target ^= flips[i + 1];
    }
  }
  if (mode & 2) {
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned v = sig[32 + i] + kL[i] + carry;
      sig[32 + i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
  }
  if (mode & 4) put_small_order(sig.data(), in.size > 1 ? data[1] : 0);
  if (mode & 8) put_small_order(key.data(), in.size > 2 ? data[2] : 0);
  const bool want =
      crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
  if (ed25519_verify_cached(key, Bytes(message), sig) != want) std::abort();
  // The cached check takes libsodium's path for a key's first checks, so the
  // key's own table is checked as well.
  auto table = Ed25519VerifyKey::make(key);
  if ((table != nullptr && table->verify(Bytes(message), sig)) != want) std::abort();
  return 0;
}

}  // namespace tandril::olm::fuzz

#ifndef TANDRIL_CORPUS_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tandril::olm::fuzz::olm_ed25519_verify(data, size);
}
#endif
