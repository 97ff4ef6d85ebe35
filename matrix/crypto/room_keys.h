// Room keys, receiving side: "m.room_key" and "m.forwarded_room_key" payloads
// that arrived over Olm, and "m.room_key.withheld" notices.
//
// The machine's to-device handling calls these on the sync task, with the
// Olm lock held for the Olm payloads. A room key goes into the same batch of
// store changes as what the Olm decryption changed, and stored() is called
// once that batch committed: only then are the session's waiters woken.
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

#include "events/events.h"
#include "matrix/crypto/devices.h"
#include "matrix/crypto/env.h"
#include "matrix/crypto/key_requests.h"
#include "matrix/crypto/key_waits.h"
#include "matrix/crypto/olm_transport.h"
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

  // Checks an "m.room_key" payload and adds its session to the batch `out`,
  // reading what is stored with `ctx` (the batch's transaction). None when
  // the key was ignored or refused, or a stored copy stays; an error only
  // when the store failed, so that the batch fails as a whole.
  Result<std::optional<StoredSession>> room_key_changes(const Context& ctx,
                                                        const OlmPayload& payload,
                                                        store::CryptoChanges& out);

  // Whether an "m.forwarded_room_key" payload may be taken (see above),
  // judged from what this device requested and the stored device list, with
  // no request: `query` when the forwarder is one of the own user's devices
  // that the stored list lacks, so that the caller queries the list
  // (fetch_forwarder(), without the Olm lock) and judges again with
  // `queried`, which then refuses a device still missing. A refusal is
  // logged.
  enum class Forward { take, refuse, query };
  Forward judge_forward(const Context& ctx, const OlmPayload& payload, bool queried);
  // Queries the keys of the forwarder's user when the stored list lacks its
  // device (spaced out per user). Call it with no lock of the machine held.
  void fetch_forwarder(const Context& ctx, const OlmPayload& payload);
  // Adds the session of a forwarded key that judge_forward() took to the
  // batch; as room_key_changes().
  Result<std::optional<StoredSession>> forwarded_key_changes(const Context& ctx,
                                                             const OlmPayload& payload,
                                                             store::CryptoChanges& out);
  // The batch with the session failed with `error`: logged when its room
  // key was the write that failed.
  void not_stored(const StoredSession& session, const Error& error);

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
  // Adds `record` to `out` when may_store() allows it; returns whether it
  // did. A failed read is logged and returned.
  Result<bool> stage(const Context& ctx, const logging::Logger& log,
                     store::InboundGroupSessionRecord record, store::CryptoChanges& out);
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
