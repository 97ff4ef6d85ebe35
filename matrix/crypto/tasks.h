// Background tasks of the encryption machine: the long waits for missing
// room keys, the key requests sent and answered, the Olm session repairs.
//
// Every task runs on a thread of its own, started through spawn(), which
// hands it a stop token. shutdown() (called by the helper before it closes
// the store) raises every token, so that waits end at once, and joins every
// task; a task spawned after that is not started. So no task outlives the
// store.
//
// Thread safety: spawn() and shutdown() may be called from any task, also
// from a task of this group (spawn only).
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tandril::matrix::crypto {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { shutdown(); }

  // Starts `fn` on a new thread; false (and nothing started) after shutdown.
  bool spawn(std::function<void(std::stop_token)> fn);

  // Stops and joins every task; later spawns do nothing.
  void shutdown();

  // The number of tasks started and not yet finished (for tests).
  std::size_t running();

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  // Joins the threads of finished tasks; called with mu_ held.
  void reap_locked(std::list<Task>& finished);

  // The task-group lock: a leaf. spawn() may be called with other locks held
  // (a repair starts under the Olm lock); nothing is taken under it, and
  // finished threads are joined after it is released.
  std::mutex mu_;  // guards tasks_ and stopped_
  std::list<Task> tasks_;
  bool stopped_ = false;
};

}  // namespace tandril::matrix::crypto
