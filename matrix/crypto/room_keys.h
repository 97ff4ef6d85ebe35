// Room keys, receiving side: "m.room_key" and "m.forwarded_room_key" payloads
// that arrived over Olm, and "m.room_key.withheld" notices.
//
// The machine's to-device handling calls these on the sync task, with the
// Olm lock held for the Olm payloads. It writes a room key in the same
// transaction as what the Olm decryption changed, and calls stored() once
// that transaction committed: only then are the session's waiters woken.
//
// Who may give this device a session, judged by what the sending device
// proved over Olm (its Curve25519 key), never by what the content claims:
//   - a room key stores the session under the sender's own key;
//   - a forwarded key is taken only when it answers a request this device
//     made in this run for exactly that room, sender key and session ID, and
//     only from the session's creator (its key is the request's sender key)
//     or from another device of the own user at "cross-signed-tofu" or above;
//   - a session ID already stored under another sender key or room is never
//     taken over; a copy of the same session from the same sender replaces
//     the stored one only when it starts at an earlier message index;
//   - a withheld notice counts only when it comes from the device whose key
//     it names as the session's sender key.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "matrix/crypto/devices.h"
#include "matrix/crypto/env.h"
#include "matrix/crypto/key_requests.h"
#include "matrix/crypto/key_waits.h"
#include "matrix/crypto/olm_transport.h"
#include "events/events.h"
#include "store/crypto_store.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::matrix::crypto {

// A session that a room key or a forwarded key stored.
struct StoredSession {
  std::string room_id;
  std::string sender_key;
  std::string session_id;
};

class RoomKeys {
 public:
  RoomKeys(Env& env, Devices& devices, KeyWaiters& waiters, KeyRequests& requests)
      : env_(env), devices_(devices), waiters_(waiters), requests_(requests) {}

  // Checks an "m.room_key" payload and stores its session. None when the key
  // was ignored or refused, or a stored copy stays; an error only when the
  // store failed, so that the caller's transaction fails as a whole.
  Result<std::optional<StoredSession>> handle_room_key(const Context& ctx,
                                                       const OlmPayload& payload);

  // Whether an "m.forwarded_room_key" payload may be taken (see above); a
  // refusal is logged. May query keys: call it outside a transaction.
  bool forward_allowed(const Context& ctx, const OlmPayload& payload);
  // Stores the session of a forwarded key that forward_allowed() took; as
  // handle_room_key().
  Result<std::optional<StoredSession>> handle_forwarded_key(const Context& ctx,
                                                            const OlmPayload& payload);

  // Once the session's write committed: its request is answered and its
  // waiters are woken.
  void stored(const StoredSession& session);

  // An "m.room_key.withheld" to-device event (unencrypted).
  void handle_withheld(const Context& ctx, const Event& event);

 private:
  // The session's limits and scheduled flag, the same for a room key and a
  // forwarded one: the content's non-zero "com.strelm.max_age_ms" and
  // "com.strelm.max_messages", else the room's rotation values, else none
  // (0) when the room has no encryption state.
  void set_limits(const Context& ctx, const logging::Logger& log, const nlohmann::json& content,
                  store::InboundGroupSessionRecord& record);
  // Whether `record` may be written over the row its session ID has; why
  // not is logged on `log`.
  Result<bool> may_store(const Context& ctx, const logging::Logger& log,
                         const store::InboundGroupSessionRecord& record);
  // Whether `identity_key` is a device of `user_id`: from the stored list of
  // a tracked user, else by a key query for the user (which Devices spaces
  // out per user, so a flood of notices costs no query each).
  Result<bool> is_device_of(const Context& ctx, const std::string& user_id,
                            const std::string& identity_key);

  Env& env_;
  Devices& devices_;
  KeyWaiters& waiters_;
  KeyRequests& requests_;
};

}  // namespace tandril::matrix::crypto
