// Writing whole lines to a file descriptor.
#include "logging/fd_output.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tandril::logging {

namespace {
Error write_error(int fd, int err) {
  return Error("write to fd " + std::to_string(fd) + ": " + std::strerror(err)).set_number(err);
}
}  // namespace

Result<std::size_t> FdOutput::write(std::string_view line) {
  std::lock_guard lock(mu_);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return write_error(fd_, EIO);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor that is full: wait until it drains.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return write_error(fd_, errno);
      continue;
    }
    return write_error(fd_, errno);
  }
  return line.size();
}

}  // namespace tandril::logging
