#include "matrix/crypto/key_waits.h"

namespace tandril::matrix::crypto {

bool KeyWaiters::wait(const std::string& session_id, std::chrono::milliseconds timeout,
                      const std::stop_token& stop, const std::function<bool()>& arrived) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    ++waiting_[session_id];
    seen = generations_[session_id];
  }
  // Leaves the table tidy however the wait ends.
  auto done = [&](bool result) {
    std::lock_guard lock(mu_);
    if (--waiting_[session_id] == 0) {
      waiting_.erase(session_id);
      generations_.erase(session_id);
    }
    return result;
  };
  if (arrived()) return done(true);
  bool notified = false;
  {
    std::unique_lock lock(mu_);
    notified = cv_.wait_for(lock, stop, timeout, [&] { return generations_[session_id] != seen; });
  }
  if (notified) return done(true);
  if (stop.stop_requested()) return done(false);
  return done(arrived());
}

void KeyWaiters::notify(const std::string& session_id) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(mu_);
    if (auto it = generations_.find(session_id); it != generations_.end()) ++it->second;
    listener = listener_;
  }
  cv_.notify_all();
  if (listener) listener(session_id);
}

void KeyWaiters::set_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

}  // namespace tandril::matrix::crypto
