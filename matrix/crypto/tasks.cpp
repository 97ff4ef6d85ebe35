#include "matrix/crypto/tasks.h"

#include <cerrno>
#include <exception>
#include <system_error>

namespace tandril::matrix::crypto {

using std::chrono::steady_clock;

std::string_view TaskGroup::lane_name(Lane lane) {
  switch (lane) {
    case Lane::wait:
      return "wait for room key";
    case Lane::request:
      return "key request";
    case Lane::answer:
      return "key request answer";
    case Lane::repair:
      return "olm session repair";
  }
  return "unknown";
}

std::string TaskGroup::start_workers_locked() {
  std::string error;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i].joinable()) continue;
    try {
      if (fail_starts_ > 0) {
        --fail_starts_;
        throw std::system_error(EAGAIN, std::generic_category());  // as std::thread does
      }
      workers_[i] = std::thread([this, i] { work(i); });
      ++alive_;
      refusing_ = false;
    } catch (const std::system_error& e) {
      // The work stays queued; the next spawn tries again.
      if (!refusing_) error = e.code().message();
      refusing_ = true;
      break;
    }
  }
  return error;
}

bool TaskGroup::spawn(Lane lane, Task fn) {
  const auto l = static_cast<std::size_t>(lane);
  std::string refused;
  bool accepted = false, first_drop = false;
  {
    MutexLock lock(mu_);
    if (stopped_) return false;
    if (lanes_[l].size() >= kMaxQueued) {
      first_drop = ++dropped_[l] == 1;
    } else {
      lanes_[l].push_back(std::move(fn));
      accepted = true;
      refused = start_workers_locked();
    }
  }
  if (first_drop)
    log_.warn()
        .str("task", lane_name(lane))
        .u64("limit", kMaxQueued)
        .msg("Too many background tasks queued, dropping task");
  if (!accepted) return false;
  // Every worker may be the one that can take it (one serves waits alone).
  work_cv_.notify_all();
  if (!refused.empty()) log_refused(refused);
  return true;
}

bool TaskGroup::run_at(steady_clock::time_point when, Task fn) {
  std::string refused;
  {
    MutexLock lock(mu_);
    if (stopped_) return false;
    timers_.push(Timer{when, timer_order_++, std::move(fn)});
    refused = start_workers_locked();
  }
  work_cv_.notify_all();  // an idle worker plans its wake-up anew
  if (!refused.empty()) log_refused(refused);
  return true;
}

bool TaskGroup::take_locked(std::size_t index, Task& out, std::vector<Drops>& drops) {
  const auto now = steady_clock::now();
  auto& waits = lanes_[static_cast<std::size_t>(Lane::wait)];
  while (!timers_.empty() && timers_.top().when <= now) {
    // The heap gives its top only as const; the task is moved out of it
    // just before the pop.
    waits.push_back(std::move(const_cast<Timer&>(timers_.top()).fn));
    timers_.pop();
  }
  auto take = [&](std::size_t l) TANDRIL_REQUIRES(mu_) {
    out = std::move(lanes_[l].front());
    lanes_[l].pop_front();
    if (lanes_[l].empty() && dropped_[l] > 0) {
      drops.push_back({static_cast<Lane>(l), dropped_[l]});
      dropped_[l] = 0;
    }
    return true;
  };
  if (!waits.empty()) return take(static_cast<std::size_t>(Lane::wait));
  // The first worker keeps to the waits while another can do the rest.
  if (index == 0 && alive_ > 1) return false;
  for (std::size_t n = 0; n + 1 < kLanes; ++n) {
    const std::size_t l = 1 + (next_lane_ + n) % (kLanes - 1);
    if (lanes_[l].empty()) continue;
    next_lane_ = l % (kLanes - 1);  // the lane after this one goes first next time
    return take(l);
  }
  return false;
}

void TaskGroup::work(std::size_t index) {
  mu_.lock();
  for (;;) {
    if (stopped_) {
      mu_.unlock();
      return;
    }
    Task task;
    std::vector<Drops> drops;
    if (take_locked(index, task, drops)) {
      ++active_;
      mu_.unlock();
      log_drops(drops);
      try {
        task(stop_.get_token());
      } catch (const std::exception& e) {
        log_.error().err(Error(e.what())).msg("Background task failed");
      } catch (...) {
        log_.error().err(Error("unknown exception")).msg("Background task failed");
      }
      task = nullptr;  // its captures go before the lock is taken again
      mu_.lock();
      --active_;
      continue;
    }
    if (timers_.empty()) {
      work_cv_.wait(mu_);
    } else {
      // A copy: the heap changes while the lock is released.
      const steady_clock::time_point wake = timers_.top().when;
      work_cv_.wait_until(mu_, wake);
    }
  }
}

void TaskGroup::shutdown() {
  std::array<std::thread, kThreads> workers;
  std::array<std::deque<Task>, kLanes> queued;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  std::vector<Drops> drops;
  {
    MutexLock lock(mu_);
    if (stopped_ && alive_ == 0) return;
    stopped_ = true;
    workers.swap(workers_);
    alive_ = 0;
    queued.swap(lanes_);
    timers.swap(timers_);
    for (std::size_t l = 0; l < kLanes; ++l)
      if (dropped_[l] > 0) drops.push_back({static_cast<Lane>(l), std::exchange(dropped_[l], 0)});
  }
  stop_.request_stop();
  work_cv_.notify_all();
  for (std::thread& t : workers)
    if (t.joinable()) t.join();
  log_drops(drops);
}

std::size_t TaskGroup::running() {
  MutexLock lock(mu_);
  std::size_t n = active_;
  for (const auto& lane : lanes_) n += lane.size();
  const auto now = steady_clock::now();
  // A timer that is due counts as queued, though no worker has moved it yet.
  if (!timers_.empty() && timers_.top().when <= now) ++n;
  return n;
}

std::size_t TaskGroup::threads() {
  MutexLock lock(mu_);
  return alive_;
}

void TaskGroup::log_refused(const std::string& error) {
  log_.warn().err(Error(error)).msg("Failed to start background thread, work stays queued");
}

void TaskGroup::log_drops(const std::vector<Drops>& drops) {
  for (const Drops& d : drops)
    log_.warn()
        .str("task", lane_name(d.lane))
        .u64("count", d.count)
        .msg("Dropped background tasks while the queue was full");
}

}  // namespace tandril::matrix::crypto
