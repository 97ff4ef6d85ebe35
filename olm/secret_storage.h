// Secret storage encryption: secrets kept in the account data on the
// homeserver, encrypted under a 32-byte storage key (the key a recovery key
// writes down).
//
// A secret named N is encrypted with keys derived by HKDF-SHA-256 (zero
// salt, the storage key, info N) into an AES-256 key and an HMAC-SHA-256
// key: AES-256-CTR from a random IV whose bit 63 is clear, and the MAC over
// the ciphertext. A key description proves which key it describes by the
// same encryption of 32 zero bytes under the empty name. The encryption
// machine reads the cross-signing keys back with decrypt_secret() and
// writes them with encrypt_secret(); check_storage_key() tells a wrong
// recovery key from the right one.
#pragma once

#include <string>
#include <string_view>

#include "olm/primitives.h"
#include "util/error.h"

namespace tandril::olm {

// One encrypted secret as account data holds it: each part base64 (written
// with padding; read with or without).
struct EncryptedSecret {
  std::string iv;
  std::string ciphertext;
  std::string mac;
};

// Encrypts `plaintext` as the secret `name` under `key`, with a new random
// IV (bit 63 cleared).
EncryptedSecret encrypt_secret(const SecretArray<32>& key, std::string_view name, Bytes plaintext);
// The same with a given IV, used as it is (tests, and the key check).
EncryptedSecret encrypt_secret_with_iv(const SecretArray<32>& key, std::string_view name,
                                       Bytes plaintext, const std::array<std::uint8_t, 16>& iv);

// Checks the MAC (in constant time) before anything else, then decrypts.
// Fails with "invalid base64 in secret" for a part that is not base64 or an
// IV or MAC of the wrong size, and "secret has a bad MAC" when the MAC does
// not match (a wrong key, or a changed ciphertext).
Result<SecretBuffer> decrypt_secret(const SecretArray<32>& key, std::string_view name,
                                    const EncryptedSecret& secret);

// The "iv" and "mac" of a key description for `key` (a new random IV).
struct KeyCheck {
  std::string iv;
  std::string mac;
};
KeyCheck make_storage_key_check(const SecretArray<32>& key);
// Whether `key` is the key that a description with these "iv" and "mac"
// describes. Fails with "invalid base64 in key description" for parts that
// cannot be decoded; false for a wrong key.
Result<bool> check_storage_key(const SecretArray<32>& key, std::string_view iv,
                               std::string_view mac);

}  // namespace tandril::olm
