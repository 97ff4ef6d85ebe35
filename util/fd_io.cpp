/*
 * Writes a text in a loop that drops the bytes each write took, and turns a lasting failure into
 * an Error numbered with its errno.
 */
#include "util/fd_io.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tandril {

namespace {
Error system_error(int err) { return Error(std::strerror(err)).set_number(err); }
}  // namespace

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return system_error(EIO);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // There is no timeout. An error or hang-up also ends the poll, and the next write then
      // reports it.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return system_error(errno);
      continue;
    }
    return system_error(errno);
  }
  return {};
}

}  // namespace tandril
