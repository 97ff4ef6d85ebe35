// Decrypting received room events: the "m.room.encrypted" handler with its
// waits for missing room keys, and Megolm decryption with its checks.
//
// The machine hands it every "m.room.encrypted" room event (handle_event());
// it decrypts on the sync task and, for a missing session, waits there for
// a moment, then puts the event into a long wait in the background (up to
// 22 s more) and requests the key. What decrypts goes to the decrypted
// handler (the helper's dispatch), on the task that decrypted it. Before a
// run of timeline events is dispatched, look_ahead() decrypts its encrypted
// events together, their records in one commit; handle_event() then takes
// each event's outcome instead of decrypting it again.
//
// What one sync response can cost the sync task is bounded: the machine
// calls begin_response() as each response begins, and all the events of that
// response that wait on the sync task share one deadline, 3 s after the first
// of them began to wait; once it has passed, the rest go straight to their
// long waits. Events of one session share one long wait and one key request:
// once a session's long wait runs, later events of that session skip the
// wait on the sync task and join it.
//
// A long wait holds no thread: it is an entry with a deadline per event, a
// timer of the machine's task group for the earliest deadline, and a task
// queued on the wait lane when a key for its session is stored
// (KeyWaiters' listener). end_waits() gives up every event still waiting, at
// shutdown, once the task group has stopped.
//
// Locks: the decryption lock around each Megolm decryption; the key-waiter
// lock (KeyWaiters) while waiting on the sync task; the long-wait lock for
// the table of long waits and the response's deadline, and the prepared
// lock for the outcomes of look_ahead(), each held for a look-up or a change
// only. None of them is held while another is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/events.h"
#include "logging/logger.h"
#include "matrix/crypto/account.h"
#include "matrix/crypto/devices.h"
#include "matrix/crypto/env.h"
#include "matrix/crypto/key_requests.h"
#include "matrix/crypto/key_waits.h"
#include "matrix/crypto/tasks.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace tandril::matrix::crypto {

// Tag of the error for an event whose session is not stored.
inline constexpr ErrorTag kNoSession{"no megolm session"};

class MegolmDecryption {
 public:
  // Becomes `waiters`' listener.
  MegolmDecryption(Env& env, OwnAccount& account, Devices& devices, KeyWaiters& waiters,
                   TaskGroup& tasks, KeyRequests& requests);

  // Where decrypted events go (the machine's decrypted handler); set before
  // the first event is handled.
  void set_decrypted_handler(std::function<void(const Context&, const Event&)> handler) {
    decrypted_ = std::move(handler);
  }

  // The "m.room.encrypted" handler: decrypts the event, waiting for a
  // missing session, and hands what decrypted to the decrypted handler.
  void handle_event(const Context& ctx, const Event& event);

  // A sync response begins: its events get a new deadline for waiting on
  // the sync task.
  void begin_response();

  // Gives up every event in a long wait, with its log line. Called once the
  // task group has shut down, so that nothing else touches the waits.
  void end_waits();

  // Decrypts a Megolm room event with its stored session, with every check;
  // the decrypted event carries the outer event's sender, IDs, time, room
  // and unsigned data, and its Decryption info.
  Result<Event> decrypt(const Context& ctx, const Event& event);

  // One event's outcome of decrypt_all(): the decrypted event or why not,
  // and the message index it had.
  struct Decrypted {
    Result<Event> event;
    std::int64_t index = 0;
  };
  // Decrypts several Megolm room events as decrypt() does each, with their
  // records in one transaction: each session is read once and its
  // ratchet-safety record written once, every check is made per event, and
  // nothing is handed on before the commit. When the transaction fails, the
  // events are decrypted again one at a time. Logs no success lines (see
  // log_decrypted()).
  std::vector<Decrypted> decrypt_all(const Context& ctx, std::span<const Event* const> events);

  // A run of room events about to be dispatched one by one: its
  // "m.room.encrypted" events are decrypted together (decrypt_all()) and
  // handle_event() takes their outcomes as they come. An empty run drops
  // the outcomes not taken. Called on the sync task only.
  void look_ahead(const Context& ctx, std::span<const Event> run);

 private:
  friend class MegolmDecryptionTestPeer;  // shortens the waits in tests

  // One event in a long wait, given up at `deadline`.
  struct Waiting {
    Event event;
    std::chrono::steady_clock::time_point deadline;
  };
  // (room for the checks, session ID): a long wait is per session of a room.
  using WaitKey = std::pair<std::string, std::string>;
  // The long wait of one session: its events, oldest first.
  struct LongWait {
    std::uint64_t id = 0;  // tells its timer from one of an earlier wait of the same key
    std::deque<Waiting> events;
    bool check_queued = false;  // a look at the store is queued on the wait lane
  };

  // The room whose sessions decrypt `event` and whose ID its plaintext must
  // name.
  static std::string check_room(const Event& event);
  // Whether the session, or a withheld notice for it, is stored.
  bool session_arrived(const Context& ctx, const std::string& room_id,
                       const std::string& session_id);
  // Puts the event into the long wait of its session; a new long wait arms
  // its timer and sends the key request.
  void wait_longer(const Context& ctx, const Event& event, const WaitKey& key,
                   const logging::Logger& log);
  // KeyWaiters' listener: queues a look at the store for each long wait of
  // the session.
  void session_notified(const std::string& session_id);
  // Queues a look at the store for the long wait of `key`, unless one is
  // queued already.
  void queue_check(const WaitKey& key);
  // The wait-lane task of a key stored: when the session is there, the long
  // wait ends and all its events are decrypted; when not, it looks again a
  // little later (`attempt` counts the looks).
  void check_arrival(const WaitKey& key, int attempt, std::stop_token stop);
  // The timer of a long wait: its events whose deadline has come are given
  // up, unless the session is there now; the timer is armed again for the
  // next deadline.
  void on_deadline(const WaitKey& key, std::uint64_t id, std::stop_token stop);
  // Decrypts and dispatches the events of a long wait whose session arrived,
  // or gives them up.
  void finish(const Context& ctx, const std::string& session_id, std::deque<Waiting> events,
              bool arrived);
  // An event of decrypt_all() on its way: its encrypted content, its
  // logger, the room it must name, and what the checks found.
  struct Pending;
  // Parses the event's content where the dispatcher did not, and checks its
  // algorithm.
  Result<void> open_event(const Event& event, Pending& p) const;
  // Decrypts the event with its session and checks its plaintext; nothing
  // is recorded yet.
  Result<void> check_event(const Event& event, Pending& p,
                           store::InboundGroupSessionRecord& session) const;
  // The logger of one event's decryption, with the event's fields.
  logging::Logger decryption_logger(const Event& event, std::string_view sender_key,
                                    std::string_view session_id) const;
  // The debug line of a decryption that succeeded.
  void log_decrypted(const Event& event, const Decrypted& d) const;
  // The outcome look_ahead() found for `event`, if any (taken once).
  std::optional<Decrypted> take_prepared(const Event& event);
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
  // Set before the first event, read-only afterwards.
  std::function<void(const Context&, const Event&)> decrypted_;

  // How long the events of one sync response may wait for their sessions on
  // the sync task together, and how long each then waits in the background.
  // Changed only by tests, on the task that handles the events.
  std::chrono::milliseconds short_wait_{std::chrono::seconds(3)};
  std::chrono::milliseconds long_wait_{std::chrono::seconds(22)};

  // The decryption lock: taken with nothing of the machine held; only the
  // database's write lock and the crypto store's leaf locks are taken under
  // it. It is held across the one transaction of a decryption (the session
  // read, the message index and the ratchet-safety record written), so that
  // decryptions take the write lock one at a time; the trust look-up, which
  // may query keys, runs after it is released.
  Mutex decrypt_mu_;

  // The outcomes of the run being dispatched, by the address of the event
  // in the dispatcher's run (and its ID, checked again when taken). A
  // leaf lock.
  Mutex prepared_mu_ TANDRIL_ACQUIRED_AFTER(decrypt_mu_);
  std::unordered_map<const Event*, std::pair<std::string, Decrypted>> prepared_
      TANDRIL_GUARDED_BY(prepared_mu_);

  // The long-wait lock: a leaf, held for a look-up or a change only.
  Mutex waits_mu_ TANDRIL_ACQUIRED_AFTER(decrypt_mu_);
  // The running long waits. An entry exists from the event that starts the
  // wait until the session arrives or its last event is given up.
  std::map<WaitKey, LongWait> long_waits_ TANDRIL_GUARDED_BY(waits_mu_);
  std::uint64_t next_wait_id_ TANDRIL_GUARDED_BY(waits_mu_) = 0;
  // Until when the events of the current sync response may wait on the sync
  // task; none until the first of them waits.
  std::optional<std::chrono::steady_clock::time_point> response_deadline_
      TANDRIL_GUARDED_BY(waits_mu_);
};

}  // namespace tandril::matrix::crypto
