// Olm transport: the pairwise Olm sessions with other devices and the
// to-device payloads sent over them.
//
// It creates outbound Olm sessions by claiming one-time keys (one keys/claim
// request for all devices of a share), encrypts a payload for one device with
// the session of that device's key that was most recently used for
// decryption, and sends Olm-encrypted to-device events. The group sessions
// call it to deliver room keys; the receiving side sends forwarded keys and
// "m.dummy" through it and marks keys for repair.
//
// Locks: the Olm lock guards every use of an Olm session object that the
// crypto store holds (the store shares one object per session between its
// callers and does not guard it): each Olm encryption, with the store write
// of the session's new state, and each decryption until what it changed is
// stored. No send and no claim runs under it: a payload is encrypted (and
// its session stored) under it and sent once it is released, and one-time
// keys are claimed before it is taken. Under it only locks of the second and
// third lines of the machine's order are taken (machine.h). The repair
// marks and the claims in flight have a lock of their own, held for a
// look-up or a change only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/events.h"
#include "matrix/crypto/account.h"
#include "matrix/crypto/devices.h"
#include "matrix/crypto/env.h"
#include "matrix/crypto/tasks.h"
#include "store/crypto_store.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace tandril::matrix::crypto {

// A decrypted Olm to-device event whose payload passed the checks.
struct OlmPayload {
  std::string sender;           // the event's sender, as the plaintext names it too
  std::string sender_key;       // the Curve25519 key of the sending device
  std::string sender_device;    // the plaintext's "sender_device", empty when absent
  std::string claimed_ed25519;  // the plaintext's "keys"."ed25519", empty when absent
  std::string type;             // the plaintext's "type"
  nlohmann::json content;       // the plaintext's "content"
};

// What a decryption changed, stored in one batch with what its payload
// brought (a room key): the session used (its ratchet moved), a session made
// from a pre-key message (and the one-time key it used up), the message's
// hash. Until that batch committed, the store and the account hold the state
// from before the decryption, so a redelivered event decrypts again rather
// than being lost; the account forgets the used key only afterwards
// (committed()), and a failed batch makes the held sessions of the sender's
// key be read from the store again (abandon()).
struct OlmDecryption {
  OlmPayload payload;
  std::shared_ptr<store::OlmSessionRecord> session;
  bool new_session = false;
  std::string hash;  // SHA-256 of the ciphertext, raw bytes
};

class OlmTransport {
 public:
  OlmTransport(Env& env, OwnAccount& account, Devices& devices, TaskGroup& tasks)
      : env_(env), account_(account), devices_(devices), tasks_(tasks) {}

  // The Olm lock, for the callers that decrypt (decrypt() to commit()) or
  // encrypt (encrypt_locked()) under it.
  Mutex& mutex() TANDRIL_RETURN_CAPABILITY(olm_mu_) { return olm_mu_; }

  // Creates Olm sessions for those of `devices` that need one: no stored
  // session with their Curve25519 key, or a repair mark (consumed here).
  // Claims one-time keys for all of them in one request; a device for which
  // the server returns no usable key stays without a session. A device
  // whose key another caller is claiming just now (a share of another
  // room, a repair) is not claimed again: this call waits for that claim's
  // end instead, with no lock held, so that the device does not spend two
  // one-time keys on two sessions. Fails with "failed to claim keys:
  // <cause>", or with the cancellation of `ctx` while it waits.
  Result<void> create_missing_sessions(const Context& ctx,
                                       const std::vector<store::DeviceRecord>& devices)
      TANDRIL_EXCLUDES(marks_mu_);

  // Checks the keys of a keys/claim reply and creates and stores a session
  // for each good one, for the devices in `asked` (by user ID, then device
  // ID) only; anything else in the reply is ignored.
  void apply_claim_reply(const Context& ctx, const std::map<std::string, DeviceMap>& asked,
                         const nlohmann::json& reply);

  // The Olm-encrypted to-device content carrying `type` and `content` for
  // `device`, encrypted with the session of its key most recently used for
  // decryption; the session's new state is stored before this returns, so
  // that the ciphertext never leaves ahead of it. The caller holds the Olm
  // lock, and sends the content once it released it. Fails with "didn't
  // find created outbound session for device <device ID> of <user ID>" when
  // there is no session.
  Result<nlohmann::ordered_json> encrypt_locked(const Context& ctx,
                                                const store::DeviceRecord& device,
                                                std::string_view type,
                                                const nlohmann::ordered_json& content)
      TANDRIL_REQUIRES(olm_mu_);
  // The same with `content` already serialised (content.dump()): a share
  // serialises its room key once for all its devices. The session's new
  // state, with `at` as its last encryption (a share gives all its devices
  // one instant), goes into `changes`, which the caller applies (a share:
  // one batch for all its devices).
  Result<nlohmann::ordered_json> encrypt_dumped_locked(
      const Context& ctx, const store::DeviceRecord& device, std::string_view type,
      std::string_view content_json, store::TimePoint at, store::CryptoChanges& changes)
      TANDRIL_REQUIRES(olm_mu_);
  // The same, appending the content to `out` as JSON text, byte for byte a
  // dump of what encrypt_dumped_locked() returns; `out` is unchanged when it
  // fails. A share writes its request body this way, without a document.
  Result<void> encrypt_dumped_text_locked(const Context& ctx, const store::DeviceRecord& device,
                                          std::string_view type, std::string_view content_json,
                                          store::TimePoint at, store::CryptoChanges& changes,
                                          std::string& out) TANDRIL_REQUIRES(olm_mu_);
  // Logs the sessions of a failed batch of encryptions.
  void encrypt_not_stored(const store::CryptoChanges& changes, const Error& error);

  // Sends one Olm-encrypted payload to one device, creating the Olm session
  // first when it needs one. Takes the Olm lock for the encryption only.
  Result<void> send_encrypted(const Context& ctx, const store::DeviceRecord& device,
                              std::string_view type, const nlohmann::ordered_json& content)
      TANDRIL_EXCLUDES(olm_mu_);

  // Decrypts an Olm-encrypted to-device event and checks its payload. The
  // caller holds the Olm lock from here until the batch with changes() was
  // applied, or until abandon(). Fails with "duplicate olm message", "failed
  // to decrypt olm event: <cause>", the payload checks' texts and the format
  // checks' texts; a failure that a new session would mend starts a repair.
  Result<OlmDecryption> decrypt(const Context& ctx, const Event& event) TANDRIL_REQUIRES(olm_mu_);
  // Adds what decrypt() changed to the operation's batch: the session (new
  // or moved on), the account without the used one-time key, the hash.
  void changes(const OlmDecryption& decryption, store::CryptoChanges& out);
  // The batch failed with `error`: logs what of the decryption was not
  // stored, when it was one of its own changes.
  void not_stored(const OlmDecryption& decryption, const Error& error);
  // After the batch committed: the account forgets the one-time key a new
  // session used.
  void committed(const OlmDecryption& decryption);
  // The decryption is given up: its batch failed, or it is to be made again
  // after a request without the Olm lock. The sessions of the sender's key
  // held in memory, whose state decrypt() moved on, are dropped, so that the
  // next use reads what the store holds.
  void abandon(const OlmDecryption& decryption);

  // Queues a repair of the Olm session with `sender_key` of `user_id` on the
  // task group's repair lane: at most once an hour per key, and not when a session
  // with that key was made within the hour, the device is marked for repair
  // and sent an "m.dummy", which makes a new session.
  void start_repair(const std::string& user_id, const std::string& sender_key);
  // The repair itself, on the calling task.
  void repair(const Context& ctx, const std::string& user_id, const std::string& sender_key);

  // Marks a peer's Curve25519 key so that the next session creation for it
  // makes a new session even when one exists.
  void mark_for_repair(const std::string& identity_key);
  bool marked_for_repair(const std::string& identity_key);

 private:
  // Whether `device` needs a new session; consumes its repair mark.
  Result<bool> needs_session(const Context& ctx, const store::DeviceRecord& device)
      TANDRIL_EXCLUDES(marks_mu_);
  void create_session(const Context& ctx, const store::DeviceRecord& device,
                      const std::string& key_id, const nlohmann::json& key);
  // The Olm message carrying the payload of `type` and `content_json` for
  // `device`; the session's new state goes into `changes`.
  Result<olm::OlmMessage> encrypt_payload_locked(const Context& ctx,
                                                 const store::DeviceRecord& device,
                                                 std::string_view type,
                                                 std::string_view content_json, store::TimePoint at,
                                                 store::CryptoChanges& changes)
      TANDRIL_REQUIRES(olm_mu_);
  // Steps 3 to 6 of a decryption: the plaintext, with the session used.
  Result<std::string> decrypt_body(const Context& ctx, const std::string& user_id,
                                   const std::string& sender_key, int type, const std::string& body,
                                   OlmDecryption& out);

  Env& env_;
  OwnAccount& account_;
  Devices& devices_;
  TaskGroup& tasks_;

  // The Olm lock; guards the use of the stored Olm session objects. First
  // in the machine's lock order: taken with no lock of the machine held.
  // Held across store writes, not across this transport's requests: an
  // encryption stores the session's new state before its ciphertext is
  // handed out (so a restart never reuses a ratchet step), and a decryption
  // holds it until the batch of what it changed was stored, with the payload
  // handled in between (a forwarded key that needs a key query gives the
  // decryption up and makes the query without it), so that a redelivered
  // copy of the event is judged against the stored hash and session, never
  // against a half-stored decryption. Two payloads encrypted with one
  // session may leave in either order: Olm's receiving ratchet takes
  // messages out of order.
  Mutex olm_mu_;

  // The marks lock: a leaf, held for a look-up or a change of the repair
  // marks, the repair times and the claims in flight only; waiters for a
  // claim sleep on claimed_ with it released.
  Mutex marks_mu_ TANDRIL_ACQUIRED_AFTER(olm_mu_);
  CondVar claimed_;  // signalled whenever claims end
  std::set<std::string> repair_marks_ TANDRIL_GUARDED_BY(marks_mu_);
  std::map<std::string, store::TimePoint> last_repair_
      TANDRIL_GUARDED_BY(marks_mu_);  // by peer key
  // The Curve25519 keys whose one-time keys a caller is claiming now.
  std::set<std::string> claiming_ TANDRIL_GUARDED_BY(marks_mu_);
};

}  // namespace tandril::matrix::crypto
