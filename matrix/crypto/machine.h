// The encryption machine: this device's end-to-end encryption, as a router
// of what the sync brings and what the program sends to the rooms that do
// the work.
//
//   account.h         the own Olm account, device keys, one-time-key upload
//   devices.h         device lists, key queries, cross-signing, trust levels
//   olm_transport.h   Olm sessions with other devices, Olm-encrypted payloads
//   group_sessions.h  outbound Megolm sessions: sharing room keys, encrypting
//   outbound_discards.h  discarding a room's outbound session, safe against
//                     a share that is running
//   room_keys.h       incoming room keys, forwarded keys and withheld notices
//   megolm_decryption.h  decrypting room events, waiting for missing keys
//   key_requests.h    asking for missing keys, answering others' requests
//   key_waits.h, tasks.h  key waiters and the pool of background workers
//
// The encryption helper creates the machine at initialisation, loads the
// account through it, registers process_sync() as a sync listener and
// handle_member_event() as the "m.room.member" handler, and calls encrypt()
// for events sent into encrypted rooms.
//
// Lock order, outermost first; a lock may be taken only with locks above it
// held (each declaration repeats its place):
//   1. the helper's reader-writer lock (helper.cpp), read by the encrypt
//      operation and by the key-request task while it sends;
//   2. the encryption lock (GroupSessions::mu_);
//   3. the Olm lock (OlmTransport::olm_mu_);
//   4. the account lock (OwnAccount::account_mu_).
// The one-time-key upload lock (OwnAccount::otk_upload_mu_) is taken with
// nothing held, and only the account lock under it. The decryption lock
// (MegolmDecryption::decrypt_mu_) is taken with nothing of the machine held.
// Leaves, taken under any of those and taking nothing themselves: the repair
// lock, the key-request table lock, the key-waiter lock, the long-wait lock,
// the own cross-signing keys lock, the key-query lock, the task-group lock,
// and the crypto store's two locks (store/crypto_store.h). The discard lock
// (OutboundDiscards::mu_) is taken under any of the numbered ones and takes
// only the crypto store's locks; it is held across one store write, inside
// a transaction begun before it was taken, and never across a request.
//
// Requests and store writes: only the encryption lock (sharing a room key),
// the Olm lock (sending Olm-encrypted payloads, and a decryption until what
// it changed is stored), the upload lock (sharing keys), the decryption lock
// (a session's ratchet-safety record) and the helper's read lock (a key
// request) are held across them, because those rules say so; each
// declaration says why.
#pragma once

#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

#include "events/events.h"
#include "logging/logger.h"
#include "matrix/client.h"
#include "matrix/crypto/account.h"
#include "matrix/crypto/devices.h"
#include "matrix/crypto/env.h"
#include "matrix/crypto/group_sessions.h"
#include "matrix/crypto/key_requests.h"
#include "matrix/crypto/key_waits.h"
#include "matrix/crypto/megolm_decryption.h"
#include "matrix/crypto/olm_transport.h"
#include "matrix/crypto/outbound_discards.h"
#include "matrix/crypto/room_keys.h"
#include "matrix/crypto/tasks.h"
#include "store/crypto_store.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::matrix::crypto {

class Machine {
 public:
  // `client`, `store`, `state` and `helper_lock` (the helper's
  // reader-writer lock) must outlive the machine. `log` is the helper's
  // logger (component "crypto").
  Machine(Client& client, logging::Logger log, store::CryptoStore& store, StateStore& state,
          std::shared_mutex& helper_lock);
  // Ends the background tasks (as shutdown() does, without its writes).
  ~Machine() { end_background(); }

  // Ends every background task: waits end at once (their events given up),
  // the rest are cancelled and joined, queued work is dropped; then writes
  // the outbound sessions held in memory back exactly. Call before the store
  // closes.
  void shutdown() {
    end_background();
    group_sessions_.write_back_held(Context());
  }

  // Loads the stored account, or generates a new one in memory.
  Result<void> load_account(const Context& ctx) { return account_.load(ctx); }

  // The sync listener: a new response for the decryption's waits,
  // device-list changes, to-device events, one-time-key counts, the Olm hash
  // save point, in this order. Lets the dispatch go on; fails only when what
  // a decrypted to-device event changed could not be stored because the
  // database is unavailable (disk full, I/O error): the sync then ends
  // before its position is saved, so that the event comes again on the next
  // start instead of being lost with its one-time key.
  Result<bool> process_sync(const Context& ctx, const nlohmann::json& response);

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
  OutboundDiscards& discards() { return discards_; }
  KeyWaiters& waiters() { return waiters_; }
  TaskGroup& tasks() { return tasks_; }
  KeyRequests& key_requests() { return key_requests_; }
  MegolmDecryption& megolm() { return megolm_; }
  RoomKeys& room_keys() { return room_keys_; }

  // Handles one parsed to-device event; `raw` is the event object as it
  // came. Fails as process_sync() does.
  Result<void> handle_to_device(const Context& ctx, const Event& event, const nlohmann::json& raw);

 private:
  void end_background() {
    tasks_.shutdown();
    megolm_.end_waits();
  }
  Result<void> handle_olm_event(const Context& ctx, const logging::Logger& log, const Event& event);

  Env env_;
  // Declared first so that it is destroyed last: its tasks use the rest.
  TaskGroup tasks_;
  OutboundDiscards discards_;  // used by devices_ and group_sessions_
  OwnAccount account_;
  Devices devices_;
  OlmTransport olm_;
  GroupSessions group_sessions_;
  KeyWaiters waiters_;
  KeyRequests key_requests_;
  MegolmDecryption megolm_;
  RoomKeys room_keys_;
  store::OlmHashPruner hash_pruner_;  // used on the sync task only
};

}  // namespace tandril::matrix::crypto
