// Background work of the encryption machine: the key requests sent and
// answered, the Olm session repairs, and the long waits for missing room
// keys, on a small fixed pool of worker threads whatever peers send.
//
// Work is queued on a lane by its kind; each lane holds at most a bounded
// number of queued tasks, and a task beyond that is dropped with a warning,
// so that a flood of one kind (other devices' key requests, above all)
// neither grows without end nor crowds out another. Workers take the wait
// lane first and the other lanes in turn; one worker serves the wait lane
// alone (once a second worker runs), so that the waits for room keys go on
// while the others are busy with requests. A long wait takes no worker while
// it waits: its deadline is a timer (run_at()), which the workers serve, and
// its wake-up on arrival is a task queued by its owner.
//
// Workers are started on first use. A worker that cannot be started (the
// system refuses a thread) is logged and tried again later; the work stays
// queued meanwhile, and nothing of it reaches the caller.
//
// shutdown() (called by the helper before it closes the store) raises the
// stop token of every task, so that waits and requests in flight end at
// once, joins the workers and drops what is still queued; a task spawned
// after that is not started. So no task outlives the store.
//
// Thread safety: spawn(), run_at() and the counters may be called from any
// task, also from a task of this group; shutdown() from any task but those.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <queue>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace tandril::matrix::crypto {

// The kinds of background work, each with a queue of its own.
enum class Lane {
  wait,     // the long waits for room keys: arrivals, deadlines
  request,  // key requests this device sends
  answer,   // other devices' key requests answered
  repair,   // Olm session repairs
};

class TaskGroup {
 public:
  using Task = std::function<void(std::stop_token)>;

  // Worker threads, and queued tasks per lane, at most.
  static constexpr std::size_t kThreads = 4;
  static constexpr std::size_t kMaxQueued = 1000;

  // `log` gets the warnings about dropped tasks and refused threads.
  explicit TaskGroup(logging::Logger log) : log_(std::move(log)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { shutdown(); }

  // Queues `fn` on `lane`; a worker runs it with the group's stop token.
  // False, and nothing queued, after shutdown or when the lane already holds
  // kMaxQueued tasks (then with the warning "Too many background tasks
  // queued, dropping task" for the first task dropped since the lane last
  // had room; once it has room again, "Dropped background tasks while the
  // queue was full" counts them when the lane has run empty).
  bool spawn(Lane lane, Task fn) TANDRIL_EXCLUDES(mu_);

  // Queues `fn` on the wait lane once `when` has come. Timers are not
  // bounded here: their owner keeps one per thing it waits for. False after
  // shutdown.
  bool run_at(std::chrono::steady_clock::time_point when, Task fn) TANDRIL_EXCLUDES(mu_);

  // Stops the tasks, joins the workers, drops what is queued; later spawns
  // do nothing.
  void shutdown() TANDRIL_EXCLUDES(mu_);

  // The tasks queued or running, timers not yet due left out (for tests).
  std::size_t running() TANDRIL_EXCLUDES(mu_);
  // The worker threads started and not yet ended (for tests).
  std::size_t threads() TANDRIL_EXCLUDES(mu_);

 private:
  friend class TaskGroupTestPeer;  // makes thread starts fail in tests

  static constexpr std::size_t kLanes = 4;
  struct Timer {
    std::chrono::steady_clock::time_point when;
    std::uint64_t order;  // first armed, first run among equal times
    Task fn;
    bool operator>(const Timer& o) const {
      return when != o.when ? when > o.when : order > o.order;
    }
  };
  // What a lane has dropped since it was last full; logged outside the lock.
  struct Drops {
    Lane lane;
    std::size_t count;
  };

  static std::string_view lane_name(Lane lane);
  // Starts the workers not running; gives the error of the first start that
  // failed when the one before had not (to be logged once the lock is
  // released).
  std::string start_workers_locked() TANDRIL_REQUIRES(mu_);
  void work(std::size_t index) TANDRIL_EXCLUDES(mu_);
  // The next task for worker `index`, moving due timers to the wait lane
  // first; false when it has nothing to do now. A lane that this empties
  // after it dropped tasks gives its count in `drops`.
  bool take_locked(std::size_t index, Task& out, std::vector<Drops>& drops) TANDRIL_REQUIRES(mu_);
  void log_refused(const std::string& error);
  void log_drops(const std::vector<Drops>& drops);

  logging::Logger log_;
  std::stop_source stop_;  // raised by shutdown(); every task gets its token

  // The task-group lock: a leaf. spawn() and run_at() may be called with
  // other locks held (a repair starts under the Olm lock); nothing is taken
  // under it, tasks run and lines are logged with it released, and the
  // workers are joined after it is released.
  Mutex mu_;
  CondVar work_cv_;
  std::array<std::deque<Task>, kLanes> lanes_ TANDRIL_GUARDED_BY(mu_);
  std::array<std::size_t, kLanes> dropped_
      TANDRIL_GUARDED_BY(mu_){};  // per lane, since it was last full
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_ TANDRIL_GUARDED_BY(mu_);
  std::uint64_t timer_order_ TANDRIL_GUARDED_BY(mu_) = 0;
  std::size_t next_lane_ TANDRIL_GUARDED_BY(mu_) = 0;  // the lane after the wait lane served next
  std::size_t active_ TANDRIL_GUARDED_BY(mu_) = 0;     // tasks running
  std::array<std::thread, kThreads> workers_ TANDRIL_GUARDED_BY(mu_);  // not joinable: not started
  std::size_t alive_ TANDRIL_GUARDED_BY(mu_) = 0;                      // workers started
  bool refusing_ TANDRIL_GUARDED_BY(mu_) =
      false;                                     // the last start of a thread failed (logged once)
  int fail_starts_ TANDRIL_GUARDED_BY(mu_) = 0;  // tests: this many thread starts fail
  bool stopped_ TANDRIL_GUARDED_BY(mu_) = false;
};

}  // namespace tandril::matrix::crypto
