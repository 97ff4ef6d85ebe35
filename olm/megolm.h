// The Megolm ratchet and what both group session types share.
//
// The ratchet is four 32-byte parts R0..R3 and a counter; advancing re-derives
// the parts with HMAC-SHA-256 so that any later index can be reached in at
// most 4 * 255 steps. OutboundGroupSession and InboundGroupSession build on it;
// the encryption machine uses megolm_message_index to read a message's index
// without decrypting it.
#pragma once

#include <cstdint>
#include <string_view>

#include "olm/primitives.h"
#include "util/error.h"

namespace tandril::olm {

inline constexpr std::size_t kMegolmRatchetLength = 128;

class MegolmRatchet {
 public:
  MegolmRatchet() = default;
  MegolmRatchet(const SecretArray<kMegolmRatchetLength>& data, std::uint32_t counter)
      : data_(data), counter_(counter) {}

  std::uint32_t counter() const { return counter_; }
  const SecretArray<kMegolmRatchetLength>& data() const { return data_; }
  SecretArray<kMegolmRatchetLength>& data() { return data_; }
  void set_counter(std::uint32_t c) { counter_ = c; }

  // One step: counter + 1 (wrapping), re-deriving the parts that change.
  void advance();
  // Moves forward (modulo 2^32) to `target`.
  void advance_to(std::uint32_t target);

 private:
  void rehash(int from, int to);
  // R_k = HMAC(R_from, k) for k = 3 down to `from`, all under the old R_from.
  void rehash_down_to(int from);

  SecretArray<kMegolmRatchetLength> data_;
  std::uint32_t counter_ = 0;
};

// The message index of a base64 Megolm message, read without decrypting.
// Failures: kInvalidBase64, kBadMessageVersion, kBadMessageFormat.
Result<std::uint32_t> megolm_message_index(std::string_view ciphertext);

}  // namespace tandril::olm
