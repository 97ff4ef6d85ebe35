// The long-poll sync loop.
//
// Client::sync() runs it on the sync task with the sync context. It creates
// the filter, then requests /sync over and over: timeout 0 for the first
// request, after a failure and without a since token, 30000 ms otherwise.
// For each response (indexed, matrix/sync_response.h) it runs the sync
// listeners, saves the new since token and then dispatches the events with
// the state store's writes batched (dispatch_with_state_batch()) (saving before the dispatch means to-device
// messages handled by the listeners are never lost when the program stops in
// the middle of a response; a cancellation while the listeners run returns
// before the save, so the response comes again). A failure other than
// "M_UNKNOWN_TOKEN" or the
// cancellation is followed by a 10 s wait and a new attempt.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "util/context.h"
#include "util/error.h"

namespace tandril::matrix {

class Client;

// The wait after a failed request: 10 s, ended at once by the cancellation
// of `ctx`, which it then returns (also when `ctx` is cancelled already).
Result<void> wait_before_retry(const Context& ctx);

struct SyncOptions {
  // The wait after a failed request; wait_before_retry when not given.
  std::function<Result<void>(const Context&)> retry_wait;
  // The clock used to measure a request (tests inject one).
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The sync filter: {"room": {"timeline": {"limit": 50}}}.
nlohmann::ordered_json sync_filter();

// Runs until cancelled (returns the cancellation, possibly wrapped) or until
// a failure that ends the loop: "unable to load batch: <cause>", the filter
// request's error, an "M_UNKNOWN_TOKEN" error, "unable to store batch:
// <cause>", or a dispatch failure. It never returns success.
Result<void> run_sync_loop(Client& client, const Context& ctx, const SyncOptions& options = {});

}  // namespace tandril::matrix
