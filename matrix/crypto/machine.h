// The encryption machine: this device's end-to-end encryption, and the one
// door through which the encryption helper reaches it. The helper hands it
// what the sync brings (a response's to-device events, device-list changes
// and one-time-key counts; each "m.room.encrypted" room event; each
// membership change) and what the program sends (encrypt()), and gets the
// decrypted room events back through the handler it registers
// (set_decrypted_handler()). The parts below do the work; none of them is
// handed out.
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
//   cross_signing.h   the account's own cross-signing identity
//   key_waits.h, tasks.h  key waiters and the pool of background workers
//
// No lock of the machine is held across a request to the homeserver but
// the one-time-key upload lock, which keeps uploads one at a time. A room's
// shares and encryptions take turns (group_sessions.h), and a second claim
// for a device or key query for a user waits for the one in flight; those
// waits hold no lock. What one operation changes reaches the store as one
// batch of changes (store/crypto_store.h), applied in one transaction.
// Background work runs on the task group's four workers, which shutdown()
// joins before the store closes.
//
// Lock order (each declaration names its place):
//   1. upload (OwnAccount), Olm (OlmTransport), decryption (MegolmDecryption): with none held
//   2. under any of 1 or none: account; group sessions (GroupSessions), then discard
//   3. leaves under any: marks, long-wait, prepared, key-waiter, key-request, devices, tasks,
//      crypto store
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "events/events.h"
#include "logging/logger.h"
#include "matrix/client.h"
#include "matrix/crypto/account.h"
#include "matrix/crypto/cross_signing.h"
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
#include "matrix/dispatcher.h"
#include "store/crypto_store.h"
#include "util/context.h"
#include "util/error.h"
#include "util/secret.h"

namespace tandril::matrix::crypto {

// Reaches the machine's parts in unit tests; defined in
// tests/matrix/machine_access.h.
class MachineTestAccess;

// What the decrypted room events go to: the helper's dispatch.
using DecryptedHandler = std::function<void(const Context&, const Event&)>;

class Machine {
 public:
  // `client`, `store` and `state` must outlive the machine. `log` is the
  // helper's logger (component "crypto").
  Machine(Client& client, logging::Logger log, store::CryptoStore& store, StateStore& state);
  // Ends the background tasks (as shutdown() does, without its writes).
  ~Machine();

  // Ends every background task: waits end at once (their events given up),
  // the rest are cancelled and joined, queued work is dropped; then writes
  // the rooms' outbound sessions held in memory back exactly (their rows
  // run ahead while the program runs). After it no task of the machine
  // runs, so the store may close. Call it before the
  // store closes, with no encrypt() running (the helper calls it once the
  // sync task and the input loop have ended).
  void shutdown();

  // Start-up, in this order: load_account(), the device key check with the
  // account facts below, then set_identity() and run_identity().

  // Loads the stored account, or generates a new one in memory.
  Result<void> load_account(const Context& ctx);
  // Whether the account's device keys were uploaded, and its identity keys
  // (fixed once loaded).
  bool account_shared() const;
  const std::string& ed25519_key() const;
  const std::string& curve25519_key() const;
  // Marks the account shared and saves it: a start that finds this account's
  // own keys on the server although the account was never marked shared.
  Result<void> mark_account_shared(const Context& ctx);

  // Makes the own cross-signing identity step (cross_signing.h) with what
  // the operator set and the login password.
  void set_identity(IdentitySettings settings, Secret password);
  // Runs the identity step once the account is shared, at most once:
  // `own_keys_reply` is the device key check's key query reply, or null to
  // query anew (after the first key upload of a new device). Does nothing
  // before set_identity(), before the account is shared, or once it ran.
  // Fails only when `ctx` is cancelled.
  Result<void> run_identity(const Context& ctx, const nlohmann::json& own_keys_reply = nullptr);

  // Where decrypted room events go, on the task that decrypted them: the
  // sync task (inside handle_room_event(), so that an exception there
  // reaches the dispatcher that called it) or a background worker (a late
  // decryption; its exception is logged). Set before the first sync.
  void set_decrypted_handler(DecryptedHandler handler);

  // The sync listener: a new response for the decryption's waits,
  // device-list changes, `to_device` (the response's to-device events,
  // parsed once by the sync loop), one-time-key counts, the Olm hash save
  // point, in this order. Lets the dispatch go on; fails only when what a
  // decrypted to-device event changed could not be stored because the
  // database is unavailable (disk full, I/O error): the sync then ends
  // before its position is saved, so that the event comes again on the next
  // start instead of being lost with its one-time key.
  Result<bool> process_sync(const Context& ctx, const nlohmann::json& response,
                            const ToDeviceEvents& to_device);
  // The same, with the to-device events of `response` (a whole response
  // document), each parsed as it is handled.
  Result<bool> process_sync(const Context& ctx, const nlohmann::json& response);

  // An "m.room.encrypted" room event: decrypted (waiting for a missing key)
  // and handed to the decrypted handler.
  void handle_room_event(const Context& ctx, const Event& event);
  // The dispatcher's run listener: the "m.room.encrypted" events of a run
  // of timeline events are decrypted together, their records stored in one
  // commit before the first of them is handled; handle_room_event() then
  // takes each outcome in turn. An empty run drops what was not taken.
  void look_ahead(const Context& ctx, std::span<const Event> run);

  // The membership handler of encrypted rooms.
  void handle_member_event(const Context& ctx, const Event& event);

  // The encrypted content for an event sent into an encrypted room.
  Result<nlohmann::ordered_json> encrypt(const Context& ctx, const std::string& room_id,
                                         const std::string& event_type,
                                         const nlohmann::ordered_json& content);

 private:
  friend class MachineTestAccess;

  // shutdown() without its writes.
  void end_background();

  // The steps of process_sync() before and after the to-device events.
  void begin_sync(const Context& ctx, const nlohmann::json& response);
  void end_sync(const Context& ctx, const nlohmann::json& response);
  // One entry of the to-device list: skipped with a warning when it did not
  // parse, else handled.
  Result<void> handle_entry(const Context& ctx, const ToDeviceEvent& entry);
  // Handles one to-device event; fails as process_sync() does.
  Result<void> handle_to_device(const Context& ctx, const ToDeviceEvent& event);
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
  std::unique_ptr<OwnIdentity> identity_;  // set at start-up, used on the sync task
  store::OlmHashPruner hash_pruner_;       // used on the sync task only
};

}  // namespace tandril::matrix::crypto
