/*
 * Runs each task on its own thread and keeps it in a list that spawn() clears of finished entries
 * and shutdown() empties for good.
 */
#include "matrix/crypto/tasks.h"

namespace tandril::matrix::crypto {

void TaskGroup::reap_locked(std::list<Task>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    // Splicing moves the list node itself, so the reference to the Task that its thread holds
    // stays valid.
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
}

bool TaskGroup::spawn(std::function<void(std::stop_token)> fn) {
  std::list<Task> finished;  // joined outside the lock, when it goes out of scope
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  reap_locked(finished);
  Task& task = tasks_.emplace_back();
  task.thread = std::jthread([this, &task, fn = std::move(fn)](std::stop_token stop) {
    fn(stop);
    std::lock_guard done_lock(mu_);
    task.done = true;
  });
  return true;
}

void TaskGroup::shutdown() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    all.splice(all.end(), tasks_);
  }
  // The lock is free again here, since each task takes it to set done and joining under it would
  // deadlock.
  for (Task& t : all) t.thread.request_stop();
  for (Task& t : all)
    if (t.thread.joinable()) t.thread.join();
}

std::size_t TaskGroup::running() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Task& t : tasks_) n += t.done ? 0 : 1;
  return n;
}

}  // namespace tandril::matrix::crypto
