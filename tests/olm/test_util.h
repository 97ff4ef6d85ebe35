// Helpers shared by the olm unit and oracle tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "olm/primitives.h"

namespace tandril::olm::testing {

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
