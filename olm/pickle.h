// libolm's pickle format: the outer encryption under a pickle key and a small
// reader/writer for the inner layouts.
//
// The outer layer is HKDF-SHA-256 (no salt, info "Pickle") to an AES-256-CBC
// key, an HMAC key and an IV; the pickle is base64(ciphertext || first 8 bytes
// of HMAC-SHA-256(ciphertext)). The inner layouts (big-endian u32, bytes,
// bools, counted lists) are written and read by Account, Session and the group
// sessions, each of which calls encrypt_pickle/decrypt_pickle. The crypto store
// sees only the pickle texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "olm/primitives.h"
#include "util/error.h"

namespace tandril::olm {

// The cipher keys that a pickle key derives, derived once: for a caller
// that pickles often under one key (the crypto store writes a session back
// after every message). Holds secrets, wiped when it goes.
class PickleKeys {
 public:
  explicit PickleKeys(Bytes pickle_key);
  const CipherKeys& cipher() const { return keys_; }

 private:
  CipherKeys keys_;
};

// Encrypts a raw pickle body under `pickle_key` (any byte string).
std::string encrypt_pickle(Bytes pickle_key, Bytes plaintext);
// The same under keys derived beforehand; the same text.
std::string encrypt_pickle(const PickleKeys& keys, Bytes plaintext);
// Verifies and decrypts a pickle text. Failures: "decrypt pickle: bad mac"
// (kBadMac: wrong key or damaged text), "decrypt pickle: invalid base64"
// (kInvalidBase64), "decrypt pickle: bad padding" (kCorruptedPickle).
Result<SecretBuffer> decrypt_pickle(Bytes pickle_key, std::string_view pickled);

// Appends the fields of an inner layout. The buffer is a secret: it holds keys.
class PickleWriter {
 public:
  void u32(std::uint32_t v);
  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void bytes(Bytes b) { out_.append(b); }
  const SecretBuffer& buffer() const { return out_; }

 private:
  SecretBuffer out_;
};

// Reads the fields of an inner layout. Once a read runs past the end the
// reader stays failed and every later read gives zeros; check ok() at the end.
class PickleReader {
 public:
  explicit PickleReader(Bytes data) : data_(data) {}
  std::uint32_t u32();
  std::uint8_t u8();
  bool boolean() { return u8() != 0; }
  // Copies `out.size()` bytes.
  void bytes(std::span<std::uint8_t> out);
  template <std::size_t N>
  void bytes(SecretArray<N>& out) {
    bytes(out.span());
  }
  template <std::size_t N>
  void bytes(std::array<std::uint8_t, N>& out) {
    bytes(std::span<std::uint8_t>(out));
  }
  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && pos_ == data_.size(); }
  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The errors of the inner layer, wrapped as "unpickle <object>: ...".
Error wrong_version_error(std::string_view object, std::uint32_t found);
Error corrupted_pickle_error(std::string_view object);
// "unpickle <object>: extra data after pickle" (kCorruptedPickle).
Error extra_data_error(std::string_view object);

}  // namespace tandril::olm
