// The encryption machine: this device's end-to-end encryption, as a router
// of what the sync brings and what the program sends to the rooms that do
// the work.
//
//   account.h         the own Olm account, device keys, one-time-key upload
//   devices.h         device lists, key queries, cross-signing, trust levels
//   olm_transport.h   Olm sessions with other devices, Olm-encrypted payloads
//   group_sessions.h  outbound Megolm sessions: sharing room keys, encrypting
//
// The encryption helper creates the machine at initialisation, loads the
// account through it, registers process_sync() as a sync listener and
// handle_member_event() as the "m.room.member" handler, and calls encrypt()
// for events sent into encrypted rooms.
//
// Lock order, outermost first: the helper's reader-writer lock, the
// encryption lock (group sessions), the Olm lock (Olm transport), the
// account lock (own account). The one-time-key upload lock is taken only with
// nothing held and takes the account lock inside it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "logging/logger.h"
#include "matrix/client.h"
#include "matrix/crypto/account.h"
#include "matrix/crypto/devices.h"
#include "matrix/crypto/env.h"
#include "matrix/crypto/group_sessions.h"
#include "matrix/crypto/olm_transport.h"
#include "matrix/events.h"
#include "store/crypto_store.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::matrix::crypto {

class Machine {
 public:
  // `client`, `store` and `state` must outlive the machine. `log` is the
  // helper's logger (component "crypto").
  Machine(Client& client, logging::Logger log, store::CryptoStore& store, StateStore& state);

  // Loads the stored account, or generates a new one in memory.
  Result<void> load_account(const Context& ctx) { return account_.load(ctx); }

  // The sync listener: device-list changes, to-device events, one-time-key
  // counts, the Olm hash save point, in this order. Always lets the dispatch
  // go on.
  bool process_sync(const Context& ctx, const nlohmann::json& response);

  // The membership handler of encrypted rooms.
  void handle_member_event(const Context& ctx, const Event& event) {
    group_sessions_.handle_member_event(ctx, event);
  }

  // The encrypted content for an event sent into an encrypted room.
  Result<nlohmann::ordered_json> encrypt(const Context& ctx, const std::string& room_id,
                                         const std::string& event_type,
                                         const nlohmann::ordered_json& content) {
    return group_sessions_.encrypt_event(ctx, room_id, event_type, content);
  }

  OwnAccount& account() { return account_; }
  Devices& devices() { return devices_; }
  OlmTransport& olm() { return olm_; }
  GroupSessions& group_sessions() { return group_sessions_; }

 private:
  void handle_to_device(const Context& ctx, const Event& event);

  Env env_;
  OwnAccount account_;
  Devices devices_;
  OlmTransport olm_;
  GroupSessions group_sessions_;
  store::OlmHashPruner hash_pruner_;  // used on the sync task only
};

}  // namespace tandril::matrix::crypto
