// Output: where the console writer hands each finished log line, in one call.
// The line editor's output wrapper implements it; so does a plain file
// descriptor writer for tests and for when no line editor exists.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.h"

namespace tandril::logging {

class Output {
 public:
  virtual ~Output() = default;
  // Writes one whole line. Returns the number of bytes of `line` written, or
  // the failure. Must be safe to call from many threads.
  virtual Result<std::size_t> write(std::string_view line) = 0;
};

}  // namespace tandril::logging
