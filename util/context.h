// Context: what travels down every call that can block.
//
// It carries the cancellation (a std::stop_token; the sync loop's context is
// cancelled at shutdown), the logger that log lines of the call chain should
// go to (null: the callee uses its own), the store transaction that the
// call chain has open (null: none), so that nested work joins it, and the
// batch that collects the state store's writes of one sync response (null:
// every write is made at once; store/state_store.h).
//
// A Context is cheap to copy and owns nothing: the logger, the transaction
// and the batch it points to must outlive every copy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "util/error.h"

namespace tandril {

namespace logging {
class Logger;
}
namespace store {
class Transaction;
class StateWriteBatch;
}  // namespace store

class Context {
 public:
  // A context that is never cancelled and carries no logger or transaction.
  Context() = default;
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}

  const std::stop_token& stop_token() const { return stop_; }
  bool canceled() const { return stop_.stop_requested(); }

  // The error a cancelled operation returns: "context canceled", tagged kCanceled.
  static Error canceled_error() { return Error(kCanceled, "context canceled"); }

  const logging::Logger* logger() const { return logger_; }
  Context with_logger(const logging::Logger* logger) const {
    Context c = *this;
    c.logger_ = logger;
    return c;
  }

  store::Transaction* transaction() const { return txn_; }
  Context with_transaction(store::Transaction* txn) const {
    Context c = *this;
    c.txn_ = txn;
    return c;
  }

  store::StateWriteBatch* state_batch() const { return batch_; }
  Context with_state_batch(store::StateWriteBatch* batch) const {
    Context c = *this;
    c.batch_ = batch;
    return c;
  }

  // Sleeps for `d` unless the context is cancelled first. Returns the
  // cancellation error if it was (at once, also when already cancelled).
  template <class Rep, class Period>
  Result<void> sleep_for(std::chrono::duration<Rep, Period> d) const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (cv.wait_for(lock, stop_, d, [] { return false; }), stop_.stop_requested())
      return canceled_error();
    return {};
  }

 private:
  std::stop_token stop_;
  const logging::Logger* logger_ = nullptr;
  store::Transaction* txn_ = nullptr;
  store::StateWriteBatch* batch_ = nullptr;
};

}  // namespace tandril
