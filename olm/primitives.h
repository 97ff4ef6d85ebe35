// Cryptographic primitives of the olm library: secret buffers, random bytes,
// SHA-256/512, HMAC-SHA-256, HKDF-SHA-256, AES-256-CBC, X25519 and Ed25519.
//
// Thin wrappers over OpenSSL 3 (hashes, MAC, KDF, AES) and libsodium (random
// bytes, X25519, Ed25519), used by the Olm and Megolm code of this folder and,
// for SHA-256, signature checks and random bytes, by the encryption machine.
// Types that hold secret material zero their memory on destruction and have
// no printing operator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tandril::olm {

using Bytes = std::span<const std::uint8_t>;

// A view of the bytes of a text.
inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Overwrites memory in a way the compiler cannot drop.
void secure_wipe(void* p, std::size_t n);
// Compares two equal-length buffers in time independent of their contents.
bool constant_time_equal(const void* a, const void* b, std::size_t n);

// A fixed-size secret (private key, chain key, message key, ratchet state),
// zeroed on destruction. Copies are independent and each is zeroed.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { data_.fill(0); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(data_.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  Bytes bytes() const { return {data_.data(), N}; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(data_); }

 private:
  std::array<std::uint8_t, N> data_;
};

// A variable-size secret byte buffer (pickle plaintext, derived key material),
// zeroed on destruction and before every reallocation.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t n) : data_(n, 0) {}
  SecretBuffer(const SecretBuffer&) = default;
  SecretBuffer(SecretBuffer&& o) noexcept : data_(std::move(o.data_)) {}
  SecretBuffer& operator=(const SecretBuffer& o) {
    if (this != &o) {
      wipe();
      data_ = o.data_;
    }
    return *this;
  }
  SecretBuffer& operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
      wipe();
      data_ = std::move(o.data_);
    }
    return *this;
  }
  ~SecretBuffer() { wipe(); }

  std::size_t size() const { return data_.size(); }
  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  Bytes bytes() const { return {data_.data(), data_.size()}; }
  void reserve(std::size_t n);
  void append(Bytes b);
  void push_back(std::uint8_t b) { append(Bytes(&b, 1)); }
  void resize(std::size_t n);

 private:
  void wipe() { secure_wipe(data_.data(), data_.size()); }
  std::vector<std::uint8_t> data_;
};

using Curve25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Fills `out` with bytes from libsodium's generator.
void random_bytes(std::span<std::uint8_t> out);

Sha256Digest sha256(Bytes data);
// SHA-512 of the concatenation of `parts`, into `out` (64 bytes).
void sha512(std::initializer_list<Bytes> parts, std::uint8_t out[64]);
// HMAC-SHA-256 of `data` under `key` (any length). Returned as a secret
// because chain and message keys are HMAC outputs.
SecretArray<32> hmac_sha256(Bytes key, Bytes data);

// An HMAC-SHA-256 key with its two padded blocks hashed once, for several
// MACs under the same key (a chain key's two outputs, HKDF's blocks): each
// mac() then hashes only the message and one block. The hash states derive
// from the key and are wiped with it.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(Bytes key);
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;
  ~HmacSha256Key() { secure_wipe(states_.data(), sizeof states_); }

  // HMAC of the concatenation of `parts`.
  void mac(std::initializer_list<Bytes> parts, std::uint8_t out[32]) const;
  SecretArray<32> mac(Bytes data) const {
    SecretArray<32> out;
    mac({data}, out.data());
    return out;
  }

  // Room for OpenSSL's SHA-256 state (checked where it is used).
  static constexpr std::size_t kStateSize = 112;

 private:
  // Inner state, then outer state.
  alignas(8) std::array<std::uint8_t, 2 * kStateSize> states_;
};
// RFC 5869 HKDF-SHA-256; an empty salt is the all-zero salt. Fills `out`
// (at most 255 * 32 bytes).
void hkdf_sha256(Bytes salt, Bytes ikm, std::string_view info, std::span<std::uint8_t> out);

// AES-256-CBC with PKCS#7 padding.
std::vector<std::uint8_t> aes256_cbc_encrypt(const SecretArray<32>& key, const SecretArray<16>& iv,
                                             Bytes plaintext);
// Fails on a length that is not a positive multiple of 16 and on bad padding.
// The plaintext is appended to `out`.
bool aes256_cbc_decrypt(const SecretArray<32>& key, const SecretArray<16>& iv, Bytes ciphertext,
                        std::vector<std::uint8_t>& out);
bool aes256_cbc_decrypt(const SecretArray<32>& key, const SecretArray<16>& iv, Bytes ciphertext,
                        std::string& out);

// The keys of libolm's "AES-SHA2" cipher, derived from key material and an
// info text: HKDF (no salt) to 80 bytes = AES key, HMAC key, IV.
struct CipherKeys {
  SecretArray<32> aes_key;
  SecretArray<32> mac_key;
  SecretArray<16> iv;
};
CipherKeys derive_cipher_keys(Bytes key_material, std::string_view info);
// The first 8 bytes of HMAC-SHA-256 under the cipher's MAC key.
std::array<std::uint8_t, 8> truncated_mac(const CipherKeys& keys, Bytes data);
// Whether `mac` (8 bytes) is the truncated MAC of `data`, compared in constant time.
bool verify_truncated_mac(const CipherKeys& keys, Bytes data, Bytes mac);

// A Curve25519 key pair. The private key is kept exactly as generated
// (clamping happens inside the scalar multiplication), as libolm stores it.
struct Curve25519KeyPair {
  Curve25519PublicKey public_key{};
  SecretArray<32> private_key;

  static Curve25519KeyPair generate();
  // `count` new pairs at once, cheaper per pair than one generate() each.
  static std::vector<Curve25519KeyPair> generate_many(std::size_t count);
  static Curve25519KeyPair from_private(const SecretArray<32>& private_key);
};

// X25519 of our private key and their public key. Fails with
// kNonContributoryKey when the result is all zero (a low-order public key).
Result<SecretArray<32>> x25519(const SecretArray<32>& private_key,
                               const Curve25519PublicKey& public_key);

// An Ed25519 key pair in libolm's form: the public key and the 64-byte
// expanded private key (clamped scalar, then the nonce prefix); no seed.
struct Ed25519KeyPair {
  Ed25519PublicKey public_key{};
  SecretArray<64> expanded_private_key;

  static Ed25519KeyPair generate();
  static Ed25519KeyPair from_seed(const SecretArray<32>& seed);
  // Clamps the scalar half, as libolm's key generation leaves it.
  static Ed25519KeyPair from_expanded(const Ed25519PublicKey& public_key,
                                      const SecretArray<64>& expanded_private_key);

  Ed25519Signature sign(Bytes message) const;
};

// Strict Ed25519 verification (libsodium's: canonical encodings, no
// small-order keys).
bool ed25519_verify(const Ed25519PublicKey& public_key, Bytes message,
                    const Ed25519Signature& signature);

}  // namespace tandril::olm
