#include "olm/primitives.h"

// HMAC runs on OpenSSL's SHA-256 state directly: EVP in OpenSSL 3.0 can only
// copy a hash state (EVP_MD_CTX_copy_ex) by allocating a new one, which costs
// more than the block it saves. SHA256_CTX is a plain struct and SHA256_Update
// is the same SHA-NI/AVX2 code that EVP calls.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "olm/ed25519_base.h"
#include "olm/errors.h"

namespace tandril::olm {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "olm primitives: %s\n", what);
  std::abort();
}

// libsodium is initialised once, before its first use (it picks the fastest
// implementations for this CPU and seeds its generator). Thread safe.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) die("libsodium could not be initialised");
}

// Algorithm objects fetched once; OpenSSL's fetch per call costs more than a
// short HMAC. They live for the whole process.
const EVP_MD* md_sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* md_sha512() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}
const EVP_CIPHER* cipher_aes256cbc() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return c;
}

// One digest and one cipher context per thread, reused across calls. Each is
// touched only by its own thread, so no lock is needed.
struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};
EVP_MD_CTX* digest_ctx() {
  thread_local DigestCtx c;
  return c.ctx;
}
EVP_CIPHER_CTX* cipher_ctx() {
  thread_local CipherCtx c;
  return c.ctx;
}

void check(int ok) {
  // The OpenSSL calls below fail only on allocation failure or misuse, after
  // which no cryptographic result can be trusted.
  if (ok != 1) die("openssl operation failed");
}

void digest_parts(const EVP_MD* md, std::initializer_list<Bytes> parts, std::uint8_t* out) {
  EVP_MD_CTX* ctx = digest_ctx();
  check(EVP_DigestInit_ex2(ctx, md, nullptr));
  for (Bytes p : parts)
    if (!p.empty()) check(EVP_DigestUpdate(ctx, p.data(), p.size()));
  check(EVP_DigestFinal_ex(ctx, out, nullptr));
  // The context's state after the last block derives from secret input (HMAC
  // keys); reset wipes it.
  EVP_MD_CTX_reset(ctx);
}

// Clears the cipher context after use so that no key schedule stays behind.
struct CipherCtxCleaner {
  EVP_CIPHER_CTX* ctx;
  ~CipherCtxCleaner() { EVP_CIPHER_CTX_reset(ctx); }
};

// SHA-512 of the parts, reduced modulo the Ed25519 group order.
SecretArray<32> hash_to_scalar(std::initializer_list<Bytes> parts) {
  SecretArray<64> h;
  digest_parts(md_sha512(), parts, h.data());
  SecretArray<32> s;
  crypto_core_ed25519_scalar_reduce(s.data(), h.data());
  return s;
}

}  // namespace

void secure_wipe(void* p, std::size_t n) {
  if (n != 0) sodium_memzero(p, n);
}

bool constant_time_equal(const void* a, const void* b, std::size_t n) {
  return sodium_memcmp(a, b, n) == 0;
}

void SecretBuffer::reserve(std::size_t n) {
  if (n <= data_.capacity()) return;
  std::vector<std::uint8_t> bigger;
  bigger.reserve(n);
  bigger.assign(data_.begin(), data_.end());
  wipe();
  data_.swap(bigger);
}

void SecretBuffer::append(Bytes b) {
  if (data_.size() + b.size() > data_.capacity())
    reserve(std::max(data_.size() + b.size(), 2 * data_.capacity()));
  data_.insert(data_.end(), b.begin(), b.end());
}

void SecretBuffer::resize(std::size_t n) {
  if (n < data_.size()) secure_wipe(data_.data() + n, data_.size() - n);
  reserve(n);
  data_.resize(n, 0);
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Sha256Digest sha256(Bytes data) {
  Sha256Digest d;
  digest_parts(md_sha256(), {data}, d.data());
  return d;
}

void sha512(std::initializer_list<Bytes> parts, std::uint8_t out[64]) {
  digest_parts(md_sha512(), parts, out);
}

static_assert(sizeof(SHA256_CTX) <= HmacSha256Key::kStateSize);

HmacSha256Key::HmacSha256Key(Bytes key) {
  constexpr std::size_t kBlock = 64;
  SecretArray<kBlock> k0;
  if (key.size() > kBlock) {
    digest_parts(md_sha256(), {key}, k0.data());
  } else if (!key.empty()) {
    std::memcpy(k0.data(), key.data(), key.size());
  }
  SecretArray<kBlock> pad;
  states_.fill(0);
  auto* inner = reinterpret_cast<SHA256_CTX*>(states_.data());
  auto* outer = reinterpret_cast<SHA256_CTX*>(states_.data() + kStateSize);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k0[i] ^ 0x36;
  check(SHA256_Init(inner));
  check(SHA256_Update(inner, pad.data(), kBlock));
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k0[i] ^ 0x5c;
  check(SHA256_Init(outer));
  check(SHA256_Update(outer, pad.data(), kBlock));
}

void HmacSha256Key::mac(std::initializer_list<Bytes> parts, std::uint8_t out[32]) const {
  SHA256_CTX c;
  std::memcpy(&c, states_.data(), sizeof c);
  for (Bytes p : parts)
    if (!p.empty()) check(SHA256_Update(&c, p.data(), p.size()));
  check(SHA256_Final(out, &c));
  std::memcpy(&c, states_.data() + kStateSize, sizeof c);
  check(SHA256_Update(&c, out, 32));
  check(SHA256_Final(out, &c));
  secure_wipe(&c, sizeof c);
}

SecretArray<32> hmac_sha256(Bytes key, Bytes data) { return HmacSha256Key(key).mac(data); }

void hkdf_sha256(Bytes salt, Bytes ikm, std::string_view info, std::span<std::uint8_t> out) {
  // The all-zero salt's key is the same for every call: made once, read-only
  // afterwards, so threads share it.
  static constexpr std::uint8_t kZeroSalt[32] = {};
  static const HmacSha256Key zero_salt{Bytes(kZeroSalt, sizeof kZeroSalt)};
  SecretArray<32> prk;
  if (salt.empty()) {
    zero_salt.mac({ikm}, prk.data());
  } else {
    HmacSha256Key(salt).mac({ikm}, prk.data());
  }
  // T(i) = HMAC(PRK, T(i-1) || info || i), concatenated until `out` is full.
  HmacSha256Key prk_key(prk.bytes());
  SecretArray<32> t;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    Bytes previous = counter > 1 ? t.bytes() : Bytes();
    prk_key.mac({previous, as_bytes(info), Bytes(&counter, 1)}, t.data());
    std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
}

std::vector<std::uint8_t> aes256_cbc_encrypt(const SecretArray<32>& key, const SecretArray<16>& iv,
                                             Bytes plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + 16 - plaintext.size() % 16);
  EVP_CIPHER_CTX* ctx = cipher_ctx();
  CipherCtxCleaner cleaner{ctx};
  check(EVP_EncryptInit_ex2(ctx, cipher_aes256cbc(), key.data(), iv.data(), nullptr));
  int n1 = 0, n2 = 0;
  check(EVP_EncryptUpdate(ctx, out.data(), &n1, plaintext.data(),
                          static_cast<int>(plaintext.size())));
  check(EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2));
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

namespace {

// Decrypts into `out` after its first `base` bytes, growing it as needed and
// trimming it to the plaintext; a failure leaves the first `base` bytes.
template <typename Buffer>
bool cbc_decrypt_into(const SecretArray<32>& key, const SecretArray<16>& iv, Bytes ciphertext,
                      Buffer& out) {
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return false;
  std::size_t base = out.size();
  out.resize(base + ciphertext.size() + 16);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data()) + base;
  EVP_CIPHER_CTX* ctx = cipher_ctx();
  CipherCtxCleaner cleaner{ctx};
  check(EVP_DecryptInit_ex2(ctx, cipher_aes256cbc(), key.data(), iv.data(), nullptr));
  int n1 = 0, n2 = 0;
  check(EVP_DecryptUpdate(ctx, dst, &n1, ciphertext.data(), static_cast<int>(ciphertext.size())));
  if (EVP_DecryptFinal_ex(ctx, dst + n1, &n2) != 1) {
    secure_wipe(dst, out.size() - base);
    out.resize(base);
    return false;
  }
  out.resize(base + static_cast<std::size_t>(n1 + n2));
  return true;
}

}  // namespace

bool aes256_cbc_decrypt(const SecretArray<32>& key, const SecretArray<16>& iv, Bytes ciphertext,
                        std::vector<std::uint8_t>& out) {
  return cbc_decrypt_into(key, iv, ciphertext, out);
}

bool aes256_cbc_decrypt(const SecretArray<32>& key, const SecretArray<16>& iv, Bytes ciphertext,
                        std::string& out) {
  return cbc_decrypt_into(key, iv, ciphertext, out);
}

CipherKeys derive_cipher_keys(Bytes key_material, std::string_view info) {
  SecretArray<80> x;
  hkdf_sha256({}, key_material, info, x.span());
  CipherKeys k;
  std::memcpy(k.aes_key.data(), x.data(), 32);
  std::memcpy(k.mac_key.data(), x.data() + 32, 32);
  std::memcpy(k.iv.data(), x.data() + 64, 16);
  return k;
}

std::array<std::uint8_t, 8> truncated_mac(const CipherKeys& keys, Bytes data) {
  SecretArray<32> full = hmac_sha256(keys.mac_key.bytes(), data);
  std::array<std::uint8_t, 8> mac;
  std::memcpy(mac.data(), full.data(), 8);
  return mac;
}

bool verify_truncated_mac(const CipherKeys& keys, Bytes data, Bytes mac) {
  if (mac.size() != 8) return false;
  SecretArray<32> full = hmac_sha256(keys.mac_key.bytes(), data);
  return constant_time_equal(full.data(), mac.data(), 8);
}

namespace {

// The public keys of `n` private keys. X25519(k, 9) is the Montgomery form of
// the Edwards point [clamp(k)]B, which olm/ed25519_base.h computes in constant
// time from the fixed-base table, much faster than a Montgomery ladder; the
// n points are made affine with one shared inversion.
void curve25519_public_keys(Curve25519KeyPair* pairs, std::size_t n) {
  curve25519_base_public_keys(pairs, n);
  // Were some [clamp(k)]B the neutral point (1 - y = 0; a clamped scalar never
  // gives it), the shared inversion would make every key zero. The check
  // reads the public keys only.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t any = 0;
    for (std::uint8_t b : pairs[i].public_key) any |= b;
    if (any == 0) die("curve25519 public key is the neutral point");
  }
}

}  // namespace

Curve25519KeyPair Curve25519KeyPair::generate() {
  SecretArray<32> priv;
  random_bytes(priv.span());
  return from_private(priv);
}

std::vector<Curve25519KeyPair> Curve25519KeyPair::generate_many(std::size_t count) {
  std::vector<Curve25519KeyPair> pairs(count);
  // One draw for all private keys: each draw is a system call.
  SecretBuffer random(32 * count);
  random_bytes(std::span<std::uint8_t>(random.data(), random.size()));
  for (std::size_t i = 0; i < count; ++i)
    std::memcpy(pairs[i].private_key.data(), random.data() + 32 * i, 32);
  curve25519_public_keys(pairs.data(), count);
  return pairs;
}

Curve25519KeyPair Curve25519KeyPair::from_private(const SecretArray<32>& private_key) {
  Curve25519KeyPair kp;
  kp.private_key = private_key;
  curve25519_public_keys(&kp, 1);
  return kp;
}

Result<SecretArray<32>> x25519(const SecretArray<32>& private_key,
                               const Curve25519PublicKey& public_key) {
  ensure_sodium();
  SecretArray<32> shared;
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0)
    return Error(kNonContributoryKey, "non-contributory key");
  return shared;
}

Ed25519KeyPair Ed25519KeyPair::generate() {
  SecretArray<32> seed;
  random_bytes(seed.span());
  return from_seed(seed);
}

Ed25519KeyPair Ed25519KeyPair::from_seed(const SecretArray<32>& seed) {
  ensure_sodium();
  Ed25519KeyPair kp;
  digest_parts(md_sha512(), {seed.bytes()}, kp.expanded_private_key.data());
  kp.expanded_private_key[0] &= 248;
  kp.expanded_private_key[31] &= 63;
  kp.expanded_private_key[31] |= 64;
  crypto_scalarmult_ed25519_base_noclamp(kp.public_key.data(), kp.expanded_private_key.data());
  return kp;
}

Ed25519KeyPair Ed25519KeyPair::from_expanded(const Ed25519PublicKey& public_key,
                                             const SecretArray<64>& expanded_private_key) {
  Ed25519KeyPair kp;
  kp.public_key = public_key;
  kp.expanded_private_key = expanded_private_key;
  kp.expanded_private_key[0] &= 248;
  kp.expanded_private_key[31] &= 63;
  kp.expanded_private_key[31] |= 64;
  return kp;
}

Ed25519Signature Ed25519KeyPair::sign(Bytes message) const {
  ensure_sodium();
  const std::uint8_t* a = expanded_private_key.data();
  SecretArray<32> r = hash_to_scalar({Bytes(a + 32, 32), message});
  Ed25519Signature sig;
  crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data());
  SecretArray<32> k = hash_to_scalar({Bytes(sig.data(), 32), Bytes(public_key), message});
  SecretArray<64> wide;
  std::memcpy(wide.data(), a, 32);
  SecretArray<32> a_reduced;
  crypto_core_ed25519_scalar_reduce(a_reduced.data(), wide.data());
  SecretArray<32> ka;
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a_reduced.data());
  crypto_core_ed25519_scalar_add(sig.data() + 32, ka.data(), r.data());
  return sig;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, Bytes message,
                    const Ed25519Signature& signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace tandril::olm
