// A mutex that clang's thread-safety analysis knows (see
// util/thread_annotations.h): a thin wrapper over std::mutex, and the scoped
// lock that goes with it. Use them for members whose guard is written with
// TANDRIL_GUARDED_BY; std::lock_guard over a Mutex compiles but leaves the
// analysis blind, so take a Mutex with MutexLock.
#pragma once

#include <mutex>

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

}  // namespace tandril
