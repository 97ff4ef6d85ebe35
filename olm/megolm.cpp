/*
 * Moves a Megolm ratchet forward and reads the index a message claims. Wherever a part changes,
 * stepping and jumping both finish with rehash_down_to, so either way to an index gives the same
 * ratchet. HMAC cannot be undone, so a caller that still needs an earlier index must keep a copy.
 */
#include "olm/megolm.h"

#include <cstring>

#include "olm/base64.h"
#include "olm/messages.h"

namespace tandril::olm {

void MegolmRatchet::rehash(int from, int to) {
  const std::uint8_t seed = static_cast<std::uint8_t>(to);
  // Goes through a temporary because from and to may be the same part.
  SecretArray<32> h = hmac_sha256(Bytes(data_.data() + 32 * from, 32), Bytes(&seed, 1));
  std::memcpy(data_.data() + 32 * to, h.data(), 32);
}

void MegolmRatchet::rehash_down_to(int from) {
  if (from == 3) return rehash(3, 3);
  // The key's hash states are taken before R_from is overwritten (last).
  HmacSha256Key key(Bytes(data_.data() + 32 * from, 32));
  for (int k = 3; k >= from; --k) {
    const std::uint8_t seed = static_cast<std::uint8_t>(k);
    key.mac({Bytes(&seed, 1)}, data_.data() + 32 * k);
  }
}

void MegolmRatchet::advance() {
  ++counter_;
  int h = 3;
  if ((counter_ & 0x00ffffffu) == 0) {
    h = 0;
  } else if ((counter_ & 0x0000ffffu) == 0) {
    h = 1;
  } else if ((counter_ & 0x000000ffu) == 0) {
    h = 2;
  }
  // R_h is overwritten last, so every part is derived from its old value.
  rehash_down_to(h);
}

// Works from the top index byte down. From 0 to 0x00010203, R1 to R3 are re-derived once for
// 0x00010000, then R2 takes two steps to 0x00010200 and R3 three.
void MegolmRatchet::advance_to(std::uint32_t target) {
  for (int j = 0; j < 4; ++j) {
    const int shift = 8 * (3 - j);
    const std::uint32_t mask = shift == 0 ? 0xffffffffu : (0xffffffffu << shift);
    std::uint32_t steps = ((target >> shift) - (counter_ >> shift)) & 0xff;
    if (steps == 0) {
      if (target < counter_) {
        // Equal top bytes but a smaller target mean a full wrap: from 5 to 3, R0 takes 256 steps.
        steps = 256;
      } else {
        continue;
      }
    }
    for (std::uint32_t s = 1; s < steps; ++s) rehash(j, j);
    rehash_down_to(j);
    counter_ = target & mask;
  }
}

Result<std::uint32_t> megolm_message_index(std::string_view ciphertext) {
  TANDRIL_ASSIGN(std::vector<std::uint8_t> raw, base64_decode(ciphertext));
  TANDRIL_ASSIGN(MegolmMessageView m, decode_megolm_message(raw));
  return m.message_index;
}

}  // namespace tandril::olm
