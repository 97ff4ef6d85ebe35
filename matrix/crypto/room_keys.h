// Room keys, receiving side: "m.room_key" and "m.forwarded_room_key" payloads
// that arrived over Olm, and "m.room_key.withheld" notices.
//
// The machine's to-device handling calls these on the sync task, with the
// Olm lock held for the Olm payloads. A stored session wakes the events
// waiting for it.
//
// Forwarded keys are accepted only when this device asked for that session
// in this run and has not received it yet, and only from the device that
// made the session or from another device of the own user at or above the
// key-sharing minimum: anything else would let a peer or the homeserver plant
// sessions under another sender's key.
#pragma once

#include <nlohmann/json.hpp>

#include "matrix/crypto/devices.h"
#include "matrix/crypto/env.h"
#include "matrix/crypto/key_requests.h"
#include "matrix/crypto/key_waits.h"
#include "matrix/crypto/olm_transport.h"
#include "matrix/events.h"
#include "util/context.h"

namespace tandril::matrix::crypto {

class RoomKeys {
 public:
  RoomKeys(Env& env, Devices& devices, KeyWaiters& waiters, KeyRequests& requests)
      : env_(env), devices_(devices), waiters_(waiters), requests_(requests) {}

  void handle_room_key(const Context& ctx, const OlmPayload& payload);
  void handle_forwarded_key(const Context& ctx, const OlmPayload& payload);
  // An "m.room_key.withheld" to-device event (unencrypted).
  void handle_withheld(const Context& ctx, const Event& event);

 private:
  // Whether a forwarded key from this sender may be taken (see above).
  bool forward_allowed(const Context& ctx, const OlmPayload& payload, const std::string& session_id,
                       const std::string& session_sender_key);
  void stored(const std::string& session_id);

  Env& env_;
  Devices& devices_;
  KeyWaiters& waiters_;
  KeyRequests& requests_;
};

}  // namespace tandril::matrix::crypto
