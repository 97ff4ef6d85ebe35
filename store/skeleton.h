// The name skeleton of a display name: a 32-byte digest under which names
// that look alike (by the confusables data of Unicode Technical Standard #39)
// fall together. The state store keeps it per member in `name_skeleton`.
//
// Skeleton text: the name in NFD; then each code point that is graphic
// (general category L, M, N, P, S or Zs) or is U+FFFD replaced by its
// confusable prototype (itself when it has none), every other one dropped;
// then NFD again. The skeleton is the SHA-256 of that text's UTF-8 form.
// Invalid UTF-8 in the name reads as U+FFFD.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tandril::store {

using NameSkeleton = std::array<std::uint8_t, 32>;

// The skeleton text, UTF-8.
Result<std::string> skeleton_text(std::string_view name);

// SHA-256 of skeleton_text(name).
Result<NameSkeleton> name_skeleton(std::string_view name);

}  // namespace tandril::store
