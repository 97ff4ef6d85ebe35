/*
 * Blocks a task until its session's generation count differs from the one read on registering.
 * notify() raises the count, and leave() drops the session's entries with its last waiter.
 */
#include "matrix/crypto/key_waits.h"

namespace tandril::matrix::crypto {

bool KeyWaiters::wait(const std::string& session_id, std::chrono::milliseconds timeout,
                      const std::stop_token& stop, const std::function<bool()>& arrived) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t seen = 0;
  {
    MutexLock lock(mu_);
    ++waiting_[session_id];
    // Creates the entry at 0 if absent; notify() counts only for sessions that have one.
    seen = generations_[session_id];
  }
  if (arrived()) {
    leave(session_id);
    return true;
  }
  bool notified = false;
  {
    MutexLock lock(mu_);
    // One condition variable serves all sessions, so each wake-up rechecks the count. With seen 0,
    // a notify() during arrived() makes it 1 and the loop ends without sleeping.
    while (!(notified = generations_[session_id] != seen) &&
           std::chrono::steady_clock::now() < deadline)
      if (!cv_.wait_until(mu_, stop, deadline)) break;
  }
  leave(session_id);
  if (notified) return true;
  if (stop.stop_requested()) return false;
  return arrived();
}

void KeyWaiters::leave(const std::string& session_id) {
  MutexLock lock(mu_);
  // Erasing earlier would restart the count at 0, which a remaining waiter may hold as seen.
  if (--waiting_[session_id] == 0) {
    waiting_.erase(session_id);
    generations_.erase(session_id);
  }
}

void KeyWaiters::notify(const std::string& session_id) {
  std::function<void(const std::string&)> listener;
  {
    MutexLock lock(mu_);
    if (auto it = generations_.find(session_id); it != generations_.end()) ++it->second;
    // Copied so that it runs unlocked: the listener takes locks of its own.
    listener = listener_;
  }
  cv_.notify_all();
  if (listener) listener(session_id);
}

void KeyWaiters::set_listener(std::function<void(const std::string&)> listener) {
  MutexLock lock(mu_);
  listener_ = std::move(listener);
}

}  // namespace tandril::matrix::crypto
