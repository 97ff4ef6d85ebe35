// Decrypting received room events: the "m.room.encrypted" handler with its
// waits for missing room keys, and Megolm decryption with its checks.
//
// The helper registers handle_event() for "m.room.encrypted" message events;
// it decrypts on the sync task, waits up to 3 s there for a missing session,
// then hands the event to a background task that requests the key and waits
// up to 22 s more. What decrypts is dispatched again through the client's
// dispatcher, on the task that decrypted it. Events of one session share one
// long wait and one key request.
//
// Locks: the decryption lock around each Megolm decryption; the key-waiter
// lock (KeyWaiters) while waiting; neither is held while the other is taken.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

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
  Env& env_;
  OwnAccount& account_;
  Devices& devices_;
  KeyWaiters& waiters_;
  TaskGroup& tasks_;
  KeyRequests& requests_;

  std::mutex decrypt_mu_;  // the decryption lock
};

}  // namespace tandril::matrix::crypto
