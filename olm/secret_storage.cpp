/*
 * Encrypts named secrets under a storage key and reads them back, and makes and tests the short
 * proof that identifies such a key. Both encryption and decryption derive a cipher key and a MAC
 * key from the storage key and the name, then use the same counter-mode routine. The key proof
 * goes through the same encryption with fixed input, so a change to the derivation or the cipher
 * also changes which stored proofs match.
 */
#include "olm/secret_storage.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "olm/base64.h"

namespace tandril::olm {

namespace {

struct StorageKeys {
  SecretArray<32> aes_key;
  SecretArray<32> mac_key;
};

// The name goes in as the HKDF info, so each name has its own key pair. A secret read under
// another name therefore fails its MAC.
StorageKeys derive(const SecretArray<32>& key, std::string_view name) {
  SecretArray<64> out;
  hkdf_sha256({}, key.bytes(), name, out.span());
  StorageKeys keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.aes_key[i] = out[i];
    keys.mac_key[i] = out[32 + i];
  }
  return keys;
}

// AES-256-CTR with a 128-bit big-endian counter; the same call decrypts.
std::vector<std::uint8_t> aes256_ctr(const SecretArray<32>& key,
                                     const std::array<std::uint8_t, 16>& iv, Bytes input) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // Counter mode is a stream: the output is as long as the input, and the final call adds no
  // bytes.
  std::vector<std::uint8_t> out(input.size());
  int written = 0;
  int final_written = 0;
  // Only an allocation failure can make these fail.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      (!input.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &written, input.data(),
                                           static_cast<int>(input.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1)
    std::abort();
  return out;
}

// Standard base64 with padding, as most writers of account data use it.
std::string base64_padded(Bytes data) {
  // 16 bytes encode to 22 characters and get "==", 32 bytes encode to 43 and get "=".
  std::string text = base64_encode(data);
  while (text.size() % 4 != 0) text += '=';
  return text;
}

}  // namespace

// The MAC is taken over the ciphertext, so a reader can check it before decrypting. An IV must not
// be used twice with the same key and name, since counter mode would repeat its key stream.
EncryptedSecret encrypt_secret_with_iv(const SecretArray<32>& key, std::string_view name,
                                       Bytes plaintext, const std::array<std::uint8_t, 16>& iv) {
  const StorageKeys keys = derive(key, name);
  std::vector<std::uint8_t> ciphertext = aes256_ctr(keys.aes_key, iv, plaintext);
  const SecretArray<32> mac = hmac_sha256(keys.mac_key.bytes(), ciphertext);
  return {base64_padded(iv), base64_padded(ciphertext), base64_padded(mac.bytes())};
}

EncryptedSecret encrypt_secret(const SecretArray<32>& key, std::string_view name, Bytes plaintext) {
  // Byte 8 is the top byte of the counter's low half; a random 0xC5 there becomes 0x45.
  std::array<std::uint8_t, 16> iv;
  random_bytes(iv);
  // Bit 63 clear: the low 64 bits of the counter cannot wrap, whatever
  // counter arithmetic a reader uses.
  iv[8] &= 0x7F;
  return encrypt_secret_with_iv(key, name, plaintext, iv);
}

Result<SecretBuffer> decrypt_secret(const SecretArray<32>& key, std::string_view name,
                                    const EncryptedSecret& secret) {
  auto iv = base64_decode(secret.iv);
  auto ciphertext = base64_decode(secret.ciphertext);
  auto mac = base64_decode(secret.mac);
  // The sizes matter as much as the decoding: the comparison below reads 32 bytes, and the IV is
  // copied into a 16-byte array.
  if (!iv.ok() || !ciphertext.ok() || !mac.ok() || iv->size() != 16 || mac->size() != 32)
    return Error("invalid base64 in secret");
  const StorageKeys keys = derive(key, name);
  const SecretArray<32> expected = hmac_sha256(keys.mac_key.bytes(), *ciphertext);
  if (!constant_time_equal(expected.data(), mac->data(), 32)) return Error("secret has a bad MAC");
  std::array<std::uint8_t, 16> counter;
  std::copy(iv->begin(), iv->end(), counter.begin());
  std::vector<std::uint8_t> plain = aes256_ctr(keys.aes_key, counter, *ciphertext);
  SecretBuffer out;
  out.append(plain);
  // The vector held a second copy of the plaintext.
  secure_wipe(plain.data(), plain.size());
  return out;
}

KeyCheck make_storage_key_check(const SecretArray<32>& key) {
  std::array<std::uint8_t, 16> iv;
  random_bytes(iv);
  iv[8] &= 0x7F;
  const std::array<std::uint8_t, 32> zeros{};
  EncryptedSecret check = encrypt_secret_with_iv(key, "", zeros, iv);
  // The ciphertext is dropped, because anyone with the key can rebuild it from the IV.
  return {std::move(check.iv), std::move(check.mac)};
}

Result<bool> check_storage_key(const SecretArray<32>& key, std::string_view iv,
                               std::string_view mac) {
  auto iv_bytes = base64_decode(iv);
  auto mac_bytes = base64_decode(mac);
  if (!iv_bytes.ok() || !mac_bytes.ok() || iv_bytes->size() != 16 || mac_bytes->size() != 32)
    return Error("invalid base64 in key description");
  // The IV is used exactly as stored, without clearing bit 63, or descriptions written with that
  // bit set would never match.
  std::array<std::uint8_t, 16> counter;
  std::copy(iv_bytes->begin(), iv_bytes->end(), counter.begin());
  const std::array<std::uint8_t, 32> zeros{};
  const EncryptedSecret check = encrypt_secret_with_iv(key, "", zeros, counter);
  // Comparing decoded bytes rather than text keeps a missing "=" in the stored MAC from looking
  // like a wrong key.
  auto expected = base64_decode(check.mac);
  return constant_time_equal(expected->data(), mac_bytes->data(), 32);
}

}  // namespace tandril::olm
