// Decrypting received room events: the "m.room.encrypted" handler with its
// waits for missing room keys, and Megolm decryption with its checks.
//
// The helper registers handle_event() for "m.room.encrypted" message events;
// it decrypts on the sync task, waits up to 3 s there for a missing session,
// then hands the event to a background task that requests the key and waits
// up to 22 s more. What decrypts is dispatched again through the client's
// dispatcher, on the task that decrypted it. Events of one session share one
// long wait and one key request: once a session's short wait has run out,
// later events of that session skip it and join the running long wait.
//
// Locks: the decryption lock around each Megolm decryption; the key-waiter
// lock (KeyWaiters) while waiting; the long-wait lock for the table of
// events in long waits, held for a look-up or a change only. None of them is
// held while another is taken.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <utility>

#include "logging/logger.h"
#include "matrix/crypto/account.h"
#include "matrix/crypto/devices.h"
#include "matrix/crypto/env.h"
#include "matrix/crypto/key_requests.h"
#include "matrix/crypto/key_waits.h"
#include "matrix/crypto/tasks.h"
#include "matrix/events.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::matrix::crypto {

// Tag of the error for an event whose session is not stored.
inline constexpr ErrorTag kNoSession{"no megolm session"};

class MegolmDecryption {
 public:
  MegolmDecryption(Env& env, OwnAccount& account, Devices& devices, KeyWaiters& waiters,
                   TaskGroup& tasks, KeyRequests& requests)
      : env_(env),
        account_(account),
        devices_(devices),
        waiters_(waiters),
        tasks_(tasks),
        requests_(requests) {}

  // The "m.room.encrypted" handler.
  void handle_event(const Context& ctx, const Event& event);

  // Decrypts a Megolm room event with its stored session, with every check;
  // the decrypted event carries the outer event's sender, IDs, time, room
  // and unsigned data, and its Decryption info.
  Result<Event> decrypt(const Context& ctx, const Event& event);

 private:
  friend class MegolmDecryptionTestPeer;  // shortens the waits in tests

  // One event in a long wait, given up at `deadline`.
  struct Waiting {
    Event event;
    std::chrono::steady_clock::time_point deadline;
  };
  // (room for the checks, session ID): a long wait is per session of a room.
  using WaitKey = std::pair<std::string, std::string>;

  // The room whose sessions decrypt `event` and whose ID its plaintext must
  // name.
  static std::string check_room(const Event& event);
  // Whether the session, or a withheld notice for it, is stored.
  bool session_arrived(const Context& ctx, const std::string& room_id,
                       const std::string& session_id);
  // Puts the event into the long wait of its session, starting the wait
  // (a background task, which also sends the key request) when none runs.
  void wait_longer(const Event& event, const WaitKey& key, const logging::Logger& log);
  // The background task of one long wait.
  void run_long_wait(const WaitKey& key, std::stop_token stop);
  // The trust of a decrypted message (step after the replay checks).
  Result<Event::Decryption> resolve_trust(const Context& ctx, const logging::Logger& log,
                                          const Event& event,
                                          const store::InboundGroupSessionRecord& session);

  Env& env_;
  OwnAccount& account_;
  Devices& devices_;
  KeyWaiters& waiters_;
  TaskGroup& tasks_;
  KeyRequests& requests_;

  // How long an event waits for its session on the sync task, and then in
  // the background. Changed only by tests, before the first event.
  std::chrono::milliseconds short_wait_{std::chrono::seconds(3)};
  std::chrono::milliseconds long_wait_{std::chrono::seconds(22)};

  // The decryption lock: taken with nothing of the machine held; only the
  // crypto store's leaf locks are taken under it. It is held across the
  // store reads and writes of one decryption (the session, the message
  // index, the ratchet-safety record) as the rules require, so that two
  // tasks decrypting with one session do not lose each other's record; the
  // trust look-up, which may query keys, runs after it is released.
  std::mutex decrypt_mu_;

  // The long-wait lock: a leaf, held for a look-up or a change only.
  std::mutex waits_mu_;  // guards long_waits_
  // The events of each running long wait, oldest first. An entry exists
  // exactly while its background task runs (or is being started).
  std::map<WaitKey, std::deque<Waiting>> long_waits_;
};

}  // namespace tandril::matrix::crypto
