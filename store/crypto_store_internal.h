// What the crypto store's source files share: reading a result set and the
// millisecond times of the Olm message hashes. Internal to store/crypto_store_*.cpp
// and store/crypto_store.cpp.
#pragma once

#include <chrono>
#include <cstdint>

#include "store/database.h"
#include "store/timestamp.h"
#include "util/error.h"

namespace tandril::store::detail {

inline std::int64_t unix_millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline TimePoint from_unix_millis(std::int64_t ms) {
  return TimePoint(std::chrono::milliseconds(ms));
}

// Loops over a result set: `fn(row)` returns Result<void>.
template <class Fn>
Result<void> each_row(Rows& rows, Fn&& fn) {
  while (true) {
    TANDRIL_ASSIGN(bool more, rows.next());
    if (!more) break;
    TANDRIL_TRY(fn(static_cast<const RowReader&>(rows)));
  }
  return rows.close();
}

}  // namespace tandril::store::detail
