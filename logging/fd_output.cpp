// Writing whole lines to a file descriptor.
#include "logging/fd_output.h"

#include <cstdint>
#include <string>
#include <utility>

#include "util/fd_io.h"

namespace tandril::logging {

// Writes a line to the descriptor under a lock, adding the descriptor number to any failure.
Result<std::size_t> FdOutput::write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (Result<void> r = write_all(fd_, line); !r) {
    // Read before the error is moved from below; 0 when it has no number.
    const std::int64_t err = r.error().number().value_or(0);
    return Error::wrap("write to fd " + std::to_string(fd_), std::move(r).error()).set_number(err);
  }
  return line.size();
}

}  // namespace tandril::logging
