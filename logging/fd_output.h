// FdOutput: an Output that writes each line to a file descriptor.
//
// Used for the console log before a line editor exists or where there is
// none, for reports on standard error, and in tests. It writes the whole line
// with write_all() (util/fd_io.h): short writes are continued, writes
// interrupted by a signal are retried, and on a non-blocking descriptor it
// waits until the descriptor takes more.
//
// Thread safety: write() may be called from many threads; lines are written
// one at a time, so they never interleave.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

#include "logging/output.h"
#include "util/error.h"

namespace tandril::logging {

class FdOutput final : public Output {
 public:
  // Does not take ownership of `fd`; it must stay open while this is used.
  explicit FdOutput(int fd) : fd_(fd) {}

  // Returns the size of `line` once all of it is written, or the failure
  // "write to fd <fd number>: <system error text>" (the errno as the error's
  // number).
  Result<std::size_t> write(std::string_view line) override;

  int fd() const { return fd_; }

 private:
  const int fd_;
  // Guards the descriptor's write position: one line's bytes go out before
  // the next line's.
  std::mutex mu_;
};

}  // namespace tandril::logging
