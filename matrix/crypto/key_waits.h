// Key waiters: events that wait for a missing Megolm session are woken when
// a room key or a forwarded key for that session is stored.
//
// The decryption handler waits on the sync task (wait()); its long waits in
// the background block no thread but hear of each notify() through the
// listener. The room-key handling calls notify() after it stored a session.
// A waiter registers before it looks at the store, so a key stored between
// the look and the wait is not missed.
//
// Thread safety: all members may be called from any task; the key-waiter
// lock guards the table and is never held while anything else is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace tandril::matrix::crypto {

class KeyWaiters {
 public:
  // Waits until `session_id` is notified, `timeout` has passed or `stop` is
  // raised. `arrived` looks in the store (session or withheld notice there);
  // it is asked first, and once more at the time limit. True when the
  // session (or its withheld notice) is there.
  bool wait(const std::string& session_id, std::chrono::milliseconds timeout,
            const std::stop_token& stop, const std::function<bool()>& arrived)
      TANDRIL_EXCLUDES(mu_);

  // Wakes every waiter of the session, then calls the listener with it.
  void notify(const std::string& session_id) TANDRIL_EXCLUDES(mu_);

  // The function that notify() calls with the session ID, on the notifying
  // task and with no lock of this class held; it must be quick and take
  // only leaf locks. Set once, before the machine is used.
  void set_listener(std::function<void(const std::string&)> listener) TANDRIL_EXCLUDES(mu_);

 private:
  // Leaves the table tidy once a wait ended.
  void leave(const std::string& session_id) TANDRIL_EXCLUDES(mu_);

  // The key-waiter lock: a leaf (taken with any other lock held or none,
  // nothing taken under it); the waits release it while they sleep.
  Mutex mu_;
  CondVar cv_;
  // Bumped by notify(), per waited session.
  std::map<std::string, std::uint64_t> generations_ TANDRIL_GUARDED_BY(mu_);
  std::map<std::string, int> waiting_ TANDRIL_GUARDED_BY(mu_);  // waiters per session
  std::function<void(const std::string&)> listener_ TANDRIL_GUARDED_BY(mu_);
};

}  // namespace tandril::matrix::crypto
