#include "olm/messages.h"

#include <cstring>
#include <string>

#include "olm/errors.h"

namespace tandril::olm {
namespace {

Error bad_format() { return Error(kBadMessageFormat, "bad message format"); }

Error bad_version(std::uint8_t found) {
  Error e(kBadMessageVersion, "bad message version (found version " + std::to_string(found) + ")");
  e.set_number(found);
  return e;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_bytes(std::vector<std::uint8_t>& out, std::uint8_t tag, Bytes b) {
  out.push_back(tag);
  put_varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// One field of the payload: its number and either an integer or bytes.
struct Field {
  std::uint32_t number = 0;
  bool is_int = false;
  std::uint64_t value = 0;
  Bytes bytes;
};

// Walks the fields of a payload. next() fails on a malformed field.
class FieldReader {
 public:
  explicit FieldReader(Bytes data) : data_(data) {}
  bool done() const { return pos_ == data_.size(); }

  // False on a truncated varint, a length past the end or an unknown wire type.
  bool next(Field& f) {
    std::uint64_t tag = 0;
    if (!varint(tag)) return false;
    f.number = static_cast<std::uint32_t>(tag >> 3);
    switch (tag & 7) {
      case 0:
        f.is_int = true;
        return varint(f.value);
      case 2: {
        std::uint64_t len = 0;
        if (!varint(len) || len > data_.size() - pos_) return false;
        f.is_int = false;
        f.bytes = data_.subspan(pos_, static_cast<std::size_t>(len));
        pos_ += static_cast<std::size_t>(len);
        return true;
      }
      default:
        return false;
    }
  }

 private:
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return false;
      std::uint8_t b = data_[pos_++];
      v |= std::uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  Bytes data_;
  std::size_t pos_ = 0;
};

bool take_key(const Field& f, Curve25519PublicKey& key) {
  if (f.is_int || f.bytes.size() != key.size()) return false;
  std::memcpy(key.data(), f.bytes.data(), key.size());
  return true;
}

// Whether `key` is the canonical encoding of its X25519 point: bit 255 clear
// and the value below p = 2^255 - 19. X25519 ignores bit 255 and reduces
// modulo p, so each other encoding names the same point as a canonical one.
// Honest peers (libolm, vodozemac, libsodium) only ever send canonical keys.
bool is_canonical(const Curve25519PublicKey& key) {
  if ((key[31] & 0x80) != 0) return false;
  if (key[31] != 0x7f || key[0] < 0xed) return true;
  for (std::size_t i = 1; i < 31; ++i)
    if (key[i] != 0xff) return true;
  return false;  // from p up to 2^255 - 1
}

bool take_u32(const Field& f, std::uint32_t& v) {
  if (!f.is_int || f.value > 0xffffffffu) return false;
  v = static_cast<std::uint32_t>(f.value);
  return true;
}

}  // namespace

Result<OlmMessageView> decode_olm_message(Bytes raw) {
  if (raw.empty()) return bad_format();
  if (raw[0] != kMessageVersion) return bad_version(raw[0]);
  if (raw.size() < 1 + kMacLength) return bad_format();
  OlmMessageView m;
  m.mac_input = raw.first(raw.size() - kMacLength);
  m.mac = raw.last(kMacLength);
  FieldReader r(m.mac_input.subspan(1));
  bool have_key = false, have_index = false, have_ciphertext = false;
  Field f;
  while (!r.done()) {
    if (!r.next(f)) return bad_format();
    if (f.number == 1) {
      if (!take_key(f, m.ratchet_key)) return bad_format();
      have_key = true;
    } else if (f.number == 2) {
      if (!take_u32(f, m.chain_index)) return bad_format();
      have_index = true;
    } else if (f.number == 4) {
      if (f.is_int) return bad_format();
      m.ciphertext = f.bytes;
      have_ciphertext = true;
    }
  }
  if (!have_key || !have_index || !have_ciphertext) return bad_format();
  return m;
}

Result<PreKeyMessageView> decode_prekey_message(Bytes raw) {
  if (raw.empty()) return bad_format();
  if (raw[0] != kMessageVersion) return bad_version(raw[0]);
  PreKeyMessageView m;
  FieldReader r(raw.subspan(1));
  bool have_otk = false, have_base = false, have_identity = false, have_message = false;
  Field f;
  while (!r.done()) {
    if (!r.next(f)) return bad_format();
    switch (f.number) {
      case 1:
        if (!take_key(f, m.one_time_key)) return bad_format();
        have_otk = true;
        break;
      case 2:
        if (!take_key(f, m.base_key)) return bad_format();
        have_base = true;
        break;
      case 3:
        if (!take_key(f, m.identity_key)) return bad_format();
        have_identity = true;
        break;
      case 4:
        if (f.is_int) return bad_format();
        m.message = f.bytes;
        have_message = true;
        break;
      default:
        break;
    }
  }
  if (!have_otk || !have_base || !have_identity || !have_message) return bad_format();
  // A pre-key message's keys are refused unless canonical, rather than
  // compared with bit 255 masked: sessions are matched, named (the session
  // ID hashes the keys) and one-time keys looked up by their bytes, so a key
  // that differs only in its encoding would be taken for a new session, and
  // a replayed message, its base key rewritten, would decrypt a second time.
  // With one accepted encoding per point, equal bytes are equal points.
  if (!is_canonical(m.one_time_key) || !is_canonical(m.base_key) || !is_canonical(m.identity_key))
    return Error(kBadMessageFormat, "bad message format (non-canonical curve25519 key)");
  return m;
}

Result<MegolmMessageView> decode_megolm_message(Bytes raw) {
  if (raw.empty()) return bad_format();
  if (raw[0] != kMessageVersion) return bad_version(raw[0]);
  if (raw.size() < 1 + kMacLength + kSignatureLength) return bad_format();
  MegolmMessageView m;
  m.signed_part = raw.first(raw.size() - kSignatureLength);
  std::memcpy(m.signature.data(), raw.data() + m.signed_part.size(), kSignatureLength);
  m.mac_input = m.signed_part.first(m.signed_part.size() - kMacLength);
  m.mac = m.signed_part.last(kMacLength);
  FieldReader r(m.mac_input.subspan(1));
  bool have_index = false, have_ciphertext = false;
  Field f;
  while (!r.done()) {
    if (!r.next(f)) return bad_format();
    if (f.number == 1) {
      if (!take_u32(f, m.message_index)) return bad_format();
      have_index = true;
    } else if (f.number == 2) {
      if (f.is_int) return bad_format();
      m.ciphertext = f.bytes;
      have_ciphertext = true;
    }
  }
  if (!have_index || !have_ciphertext) return bad_format();
  return m;
}

std::vector<std::uint8_t> encode_olm_message_body(const Curve25519PublicKey& ratchet_key,
                                                  std::uint32_t chain_index, Bytes ciphertext) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 2 + 32 + 6 + 6 + ciphertext.size() + kMacLength);
  out.push_back(kMessageVersion);
  put_bytes(out, 0x0A, ratchet_key);
  out.push_back(0x10);
  put_varint(out, chain_index);
  put_bytes(out, 0x22, ciphertext);
  return out;
}

std::vector<std::uint8_t> encode_prekey_message(const Curve25519PublicKey& one_time_key,
                                                const Curve25519PublicKey& base_key,
                                                const Curve25519PublicKey& identity_key,
                                                Bytes message) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 3 * 34 + 6 + message.size());
  out.push_back(kMessageVersion);
  put_bytes(out, 0x0A, one_time_key);
  put_bytes(out, 0x12, base_key);
  put_bytes(out, 0x1A, identity_key);
  put_bytes(out, 0x22, message);
  return out;
}

std::vector<std::uint8_t> encode_megolm_message_body(std::uint32_t message_index,
                                                     Bytes ciphertext) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 6 + 6 + ciphertext.size() + kMacLength + kSignatureLength);
  out.push_back(kMessageVersion);
  out.push_back(0x08);
  put_varint(out, message_index);
  put_bytes(out, 0x12, ciphertext);
  return out;
}

}  // namespace tandril::olm
