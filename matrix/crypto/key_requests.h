// Key requests: asking other devices for a missing Megolm session, and
// answering (or refusing) other devices' requests for ours.
//
// The decryption handler calls request() when an event's session is still
// missing after the short wait; the machine hands every "m.room_key_request"
// and "m.secret.request" to-device event to handle_request() and
// handle_secret_request(). The room-key handling asks was_requested() before
// it accepts a forwarded key, and calls received() once it stored a session.
//
// Each request sent and each request answered runs as a task in the
// machine's task group (on its "request" and "answer" lanes, so that a flood
// of requests from others neither delays this device's own requests without
// end nor takes more than a bounded queue); a sent request is never
// cancelled while the program runs, and shutdown (which joins the workers)
// ends one still in flight.
//
// Thread safety: all members may be called from any task; the request table
// has a lock of its own, held for a look-up or a change only.
#pragma once

#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>

#include "events/events.h"
#include "matrix/crypto/account.h"
#include "matrix/crypto/devices.h"
#include "matrix/crypto/env.h"
#include "matrix/crypto/olm_transport.h"
#include "matrix/crypto/tasks.h"
#include "util/context.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace tandril::matrix::crypto {

class KeyRequests {
 public:
  KeyRequests(Env& env, Devices& devices, OlmTransport& olm, TaskGroup& tasks)
      : env_(env), devices_(devices), olm_(olm), tasks_(tasks) {}

  // Queues a task that sends one "m.room_key_request" for the session to
  // `device_id` of `user_id` ("*": all their devices) and to all devices of
  // the own user; when `user_id` is the own user, only to all own devices.
  // The session counts as requested in this run from now on.
  void request(const std::string& room_id, const std::string& sender_key,
               const std::string& session_id, const std::string& user_id,
               const std::string& device_id);

  // Whether this device asked for exactly this session (room, sender key
  // and session ID) in this run and has not received it yet.
  bool was_requested(const std::string& room_id, const std::string& sender_key,
                     const std::string& session_id);
  // The session arrived: later forwarded keys for it were not asked for.
  void received(const std::string& room_id, const std::string& sender_key,
                const std::string& session_id);

  // An "m.room_key_request" to-device event: answered in a task of the
  // group, or dropped with the group's warning when too many are queued.
  void handle_request(const Event& event);
  // An "m.secret.request" to-device event.
  void handle_secret_request(const Context& ctx, const Event& event);

 private:
  Env& env_;
  Devices& devices_;
  OlmTransport& olm_;
  TaskGroup& tasks_;

  // The key-request table lock: a leaf, held for a look-up or a change only.
  Mutex mu_;
  // The sessions asked for and not yet received, as (room ID, sender key,
  // session ID): a forward answers a request only when all three match.
  using Requested = std::tuple<std::string, std::string, std::string>;
  std::set<Requested, std::less<>> requested_ TANDRIL_GUARDED_BY(mu_);
  // The same, oldest first (entries already received are skipped): any
  // room member can make this device ask for sessions by sending events, so
  // the table keeps at most kMaxOpenRequests, forgetting the oldest.
  std::deque<Requested> request_order_ TANDRIL_GUARDED_BY(mu_);
  static constexpr std::size_t kMaxOpenRequests = 10000;
};

}  // namespace tandril::matrix::crypto
