/*
 * Turns serialized fields into encrypted, authenticated base64 text and back, checking the MAC
 * before it decrypts. The writer collects fields in a secret buffer for the caller to encrypt; the
 * reader walks the decrypted bytes with a position and a failure flag that sticks, so a caller can
 * check once after several reads.
 */
#include "olm/pickle.h"

#include <cstring>

#include "olm/base64.h"
#include "olm/errors.h"

namespace tandril::olm {
namespace {

// Used in both directions; another text would derive other keys, and existing pickles would fail
// the MAC check.
constexpr std::string_view kPickleInfo = "Pickle";
constexpr std::size_t kMacLength = 8;

Error decrypt_error(Error inner) { return Error::wrap("decrypt pickle", std::move(inner)); }

std::string unpickle_context(std::string_view object) { return "unpickle " + std::string(object); }

}  // namespace

PickleKeys::PickleKeys(Bytes pickle_key) : keys_(derive_cipher_keys(pickle_key, kPickleInfo)) {}

std::string encrypt_pickle(Bytes pickle_key, Bytes plaintext) {
  return encrypt_pickle(PickleKeys(pickle_key), plaintext);
}

std::string encrypt_pickle(const PickleKeys& pickle_keys, Bytes plaintext) {
  const CipherKeys& keys = pickle_keys.cipher();
  std::vector<std::uint8_t> out = aes256_cbc_encrypt(keys.aes_key, keys.iv, plaintext);
  // The MAC covers the ciphertext, not the plaintext. A 232-byte body pads to 240 bytes and
  // becomes 248 with the MAC.
  auto mac = truncated_mac(keys, out);
  out.insert(out.end(), mac.begin(), mac.end());
  return base64_encode(out);
}

Result<SecretBuffer> decrypt_pickle(Bytes pickle_key, std::string_view pickled) {
  auto raw = base64_decode(pickled);
  if (!raw) return decrypt_error(raw.error());
  // Keeps the subtraction below from wrapping: 5 bytes minus 8 would give a huge unsigned length.
  if (raw->size() < kMacLength) return decrypt_error(Error(kBadMac, "bad mac"));
  Bytes all(*raw);
  Bytes ciphertext = all.first(all.size() - kMacLength);
  Bytes mac = all.last(kMacLength);
  CipherKeys keys = derive_cipher_keys(pickle_key, kPickleInfo);
  if (!verify_truncated_mac(keys, ciphertext, mac)) return decrypt_error(Error(kBadMac, "bad mac"));
  std::vector<std::uint8_t> plain;
  plain.reserve(ciphertext.size() + 16);
  bool ok = aes256_cbc_decrypt(keys.aes_key, keys.iv, ciphertext, plain);
  SecretBuffer out;
  out.append(plain);
  // A plain vector does not zero its memory, so the plaintext is wiped once the secret buffer has
  // its copy.
  secure_wipe(plain.data(), plain.size());
  if (!ok) return decrypt_error(Error(kCorruptedPickle, "bad padding"));
  return out;
}

void PickleWriter::u32(std::uint32_t v) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out_.append(Bytes(b, 4));
}

std::uint32_t PickleReader::u32() {
  // pos_ never passes data_.size(), so the subtraction cannot wrap. With 3 bytes left, none is
  // consumed and the read gives 0.
  if (!ok_ || data_.size() - pos_ < 4) {
    ok_ = false;
    return 0;
  }
  const std::uint8_t* p = data_.data() + pos_;
  pos_ += 4;
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         p[3];
}

std::uint8_t PickleReader::u8() {
  if (!ok_ || pos_ >= data_.size()) {
    ok_ = false;
    return 0;
  }
  return data_[pos_++];
}

void PickleReader::bytes(std::span<std::uint8_t> out) {
  if (!ok_ || data_.size() - pos_ < out.size()) {
    ok_ = false;
    // Zeroed so that a caller that checks ok() only later does not work on stale bytes meanwhile.
    std::memset(out.data(), 0, out.size());
    return;
  }
  std::memcpy(out.data(), data_.data() + pos_, out.size());
  pos_ += out.size();
}

Error wrong_version_error(std::string_view object, std::uint32_t found) {
  Error inner(kWrongVersion, "wrong version (found version " + std::to_string(found) + ")");
  inner.set_number(found);
  return Error::wrap(unpickle_context(object), std::move(inner));
}

Error corrupted_pickle_error(std::string_view object) {
  return Error::wrap(unpickle_context(object), Error(kCorruptedPickle, "corrupted pickle"));
}

Error extra_data_error(std::string_view object) {
  // Carries the same code as a corrupted pickle; only the text tells them apart.
  return Error::wrap(unpickle_context(object), Error(kCorruptedPickle, "extra data after pickle"));
}

}  // namespace tandril::olm
