// Helpers shared by the olm unit and oracle tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "olm/account.h"
#include "olm/pickle.h"
#include "olm/primitives.h"

namespace tandril::olm::testing {

// The inner body of a version 4 account pickle with the identity keys of
// `account` and one unpublished one-time key per entry of `ids`, in that
// order, no fallback key, and the largest of `ids` as the last ID handed out.
// Other libraries write such lists with more than libolm's 100 keys.
inline std::vector<std::uint8_t> account_body_with_keys(const Account& account,
                                                        const std::vector<std::uint32_t>& ids) {
  const std::string pickled = account.pickle(as_bytes("k"));
  const SecretBuffer raw = std::move(decrypt_pickle(as_bytes("k"), pickled)).value();
  std::vector<std::uint8_t> body(raw.bytes().begin(), raw.bytes().begin() + 164);
  auto u32 = [&body](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      body.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  u32(static_cast<std::uint32_t>(ids.size()));
  std::uint32_t last = 0;
  for (std::uint32_t id : ids) {
    const Curve25519KeyPair key = Curve25519KeyPair::generate();
    u32(id);
    body.push_back(0);  // not published
    body.insert(body.end(), key.public_key.begin(), key.public_key.end());
    body.insert(body.end(), key.private_key.data(), key.private_key.data() + 32);
    last = std::max(last, id);
  }
  body.push_back(0);  // no fallback key
  u32(last);
  return body;
}

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string hex(Bytes b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view h) {
  std::array<std::uint8_t, N> out{};
  auto v = unhex(h);
  std::copy(v.begin(), v.begin() + std::min(N, v.size()), out.begin());
  return out;
}

template <std::size_t N>
SecretArray<N> unhex_secret(std::string_view h) {
  SecretArray<N> out;
  auto v = unhex(h);
  std::copy(v.begin(), v.begin() + std::min(N, v.size()), out.data());
  return out;
}

}  // namespace tandril::olm::testing
