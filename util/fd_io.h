// Writing whole texts to file descriptors.
#pragma once

#include <string_view>

#include "util/error.h"

namespace tandril {

// Writes all of `data` to `fd`. A short write is continued with the rest, a
// write interrupted by a signal is retried, and on a non-blocking descriptor
// that is full it waits (poll) until the descriptor takes more. Fails with
// the system's text for the errno of the failed call, that errno as the
// error's number; a write that takes no bytes at all fails as EIO. Empty
// `data` writes nothing and succeeds.
Result<void> write_all(int fd, std::string_view data);

}  // namespace tandril
