// A mutex that clang's thread-safety analysis knows (see
// util/thread_annotations.h): a thin wrapper over std::mutex, the scoped
// lock that goes with it, and a condition variable to wait on with a Mutex
// held. Use them for members whose guard is written with
// TANDRIL_GUARDED_BY; std::lock_guard over a Mutex compiles but leaves the
// analysis blind, so take a Mutex with MutexLock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "util/thread_annotations.h"

namespace tandril {

class TANDRIL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TANDRIL_ACQUIRE() { mu_.lock(); }
  void unlock() TANDRIL_RELEASE() { mu_.unlock(); }
  bool try_lock() TANDRIL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to the end of the scope.
class TANDRIL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TANDRIL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TANDRIL_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex from construction until release() or the end of the scope.
class TANDRIL_SCOPED_CAPABILITY ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex& mu) TANDRIL_ACQUIRE(mu) : mu_(&mu) { mu.lock(); }
  ~ReleasableMutexLock() TANDRIL_RELEASE() {
    if (mu_ != nullptr) mu_->unlock();
  }
  void release() TANDRIL_RELEASE() {
    mu_->unlock();
    mu_ = nullptr;
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;

 private:
  Mutex* mu_;
};

// A condition variable for waits under a Mutex: each wait releases the
// mutex while it sleeps and holds it again when it returns. A wait may
// return without a notification (spuriously), so callers wait in a loop
// that checks what they wait for, with the mutex held. The predicate forms
// of the standard library are left out on purpose: a predicate is a lambda,
// which the analysis checks on its own, without the mutex held.
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

  void wait(Mutex& mu) TANDRIL_REQUIRES(mu) TANDRIL_NO_THREAD_SAFETY_ANALYSIS { cv_.wait(mu); }
  void wait_until(Mutex& mu, std::chrono::steady_clock::time_point deadline)
      TANDRIL_REQUIRES(mu) TANDRIL_NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait_until(mu, deadline);
  }
  // The same, ending also when `stop` is raised (at once when it was
  // raised before); false then.
  bool wait(Mutex& mu, const std::stop_token& stop)
      TANDRIL_REQUIRES(mu) TANDRIL_NO_THREAD_SAFETY_ANALYSIS {
    bool woken = false;
    cv_.wait(mu, stop, [&woken] { return std::exchange(woken, true); });
    return !stop.stop_requested();
  }
  bool wait_until(Mutex& mu, const std::stop_token& stop,
                  std::chrono::steady_clock::time_point deadline)
      TANDRIL_REQUIRES(mu) TANDRIL_NO_THREAD_SAFETY_ANALYSIS {
    bool woken = false;
    cv_.wait_until(mu, stop, deadline, [&woken] { return std::exchange(woken, true); });
    return !stop.stop_requested();
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace tandril
