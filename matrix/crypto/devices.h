// Devices and trust: whose device lists the machine follows, the key queries
// that fetch them (each device checked before it is stored), the users'
// cross-signing keys, and the trust level of a device.
//
// The machine calls handle_device_list_changes() for every sync response; the
// group sessions (sharing a room key), the Olm transport (repairs) and the
// receiving side (decryption, key requests) call the queries and look-ups.
//
// Trust grading of a device that carries a valid signature from its user's
// self-signing key (the self-signing key itself signed by the user's master
// key):
//   - the user's master key is no longer the first one seen for that user:
//     "cross-signed-untrusted";
//   - else, when the own account has verified the user (the own user once the
//     own cross-signing public keys are known; another user whose master key
//     carries a valid signature by the own user-signing key):
//     "cross-signed-verified";
//   - else "cross-signed-tofu".
// So the own account's other devices, cross-signed under an unchanged master
// key, reach at least "cross-signed-tofu".
//
// Thread safety: every member may be called from any task; the store does the
// serialising. Key queries are HTTP requests made without any lock of this
// class held. Every key query is registered as the one in flight for its
// users; get_or_fetch_device(), whose callers hold no lock of the machine,
// waits for that query's answer instead of sending its own (so a flood of
// key requests from one device costs a query per batch of answers running
// at once, not one each). The other queries are sent whatever is in flight:
// their callers may hold a lock that the query in flight needs to end.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "matrix/crypto/account.h"
#include "matrix/crypto/env.h"
#include "matrix/crypto/outbound_discards.h"
#include "store/crypto_store.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace tandril::matrix::crypto {

// A user's devices by device ID.
using DeviceMap = std::map<std::string, store::DeviceRecord>;

// The own account's cross-signing public keys (base64 Ed25519), empty when
// the account has none of that usage.
struct OwnCrossSigningKeys {
  std::string master;
  std::string self_signing;
  std::string user_signing;
};

class Devices {
 public:
  // `discards` discards the outbound sessions of rooms shared with a user
  // whose devices changed.
  Devices(Env& env, const OwnAccount& account, OutboundDiscards& discards)
      : env_(env), account_(account), discards_(discards) {}

  // The "device_lists" of a sync response: re-queries the tracked users among
  // "changed" ("left" is ignored), with the debug lines "Device list changes
  // in /sync" and "Finished handling device list changes".
  void handle_device_list_changes(const Context& ctx, const nlohmann::json& device_lists);

  // POSTs keys/query for `user_ids` (all devices each, "timeout" 10000),
  // checks every device, replaces each answered user's stored device list
  // (tracking the user from now on), discards the outbound group sessions of
  // the rooms shared with a tracked user whose devices changed, and stores the
  // verified cross-signing keys and signatures of the answer. Returns each
  // answered user's valid devices. Fails with "failed to query keys: <cause>".
  // The query is the one in flight for its users until it ends.
  Result<std::map<std::string, DeviceMap>> query_keys(const Context& ctx,
                                                      const std::vector<std::string>& user_ids);

  // What query_keys() does with a reply once it has arrived: logs its
  // "failures", checks and stores the devices and cross-signing keys of the
  // users in `user_ids` (everything about other users is ignored) and
  // returns each answered user's valid devices. Any JSON value is accepted;
  // members of the wrong type count as missing or malformed, never as valid.
  std::map<std::string, DeviceMap> process_query_reply(const Context& ctx,
                                                       const std::vector<std::string>& user_ids,
                                                       const nlohmann::json& reply);

  // The stored device list of a user: none when the user is not tracked.
  Result<std::optional<DeviceMap>> stored_devices(const Context& ctx, const std::string& user_id);

  // A device by its ID, from the store or, when it is not stored, by a key
  // query for its user. None when the user has no such device. When a query
  // for the user is in flight, its answer serves instead (its failure, or
  // the caller's cancellation while it waits, fails this call), with the
  // debug line "Waiting for key query in flight"; so call it with no lock of
  // the machine held.
  Result<std::optional<store::DeviceRecord>> get_or_fetch_device(const Context& ctx,
                                                                 const std::string& user_id,
                                                                 const std::string& device_id);
  // A device by its Curve25519 identity key, likewise.
  Result<std::optional<store::DeviceRecord>> get_or_fetch_device_by_key(
      const Context& ctx, const std::string& user_id, const std::string& identity_key);

  // For tests: how often a look-up by key may query one user's list.
  void set_refetch_interval(std::chrono::steady_clock::duration d) TANDRIL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    refetch_interval_ = d;
  }

  // The trust level of a device, with its log lines; store errors give
  // "unverified". The own device is "verified".
  store::TrustState trust_level(const Context& ctx, const store::DeviceRecord& device);

  // The own cross-signing public keys: from the store, else from one key
  // query for the own user; looked up once per run and then kept. A failure
  // is logged at error level as "Failed to get own cross-signing public keys"
  // and gives none (looked up again next time).
  std::optional<OwnCrossSigningKeys> own_cross_signing_keys(const Context& ctx);
  // Drops the own cross-signing public keys kept in memory, so that the next
  // look-up reads them anew: for when they have just been published.
  void forget_own_cross_signing_keys();

 private:
  // One key query in flight and, once it has ended, its outcome, shared with
  // the callers that wait for it.
  struct Flight {
    bool done = false;  // written under mu_
    Result<std::map<std::string, DeviceMap>> result = std::map<std::string, DeviceMap>();
  };

  // query_keys(); with `join`, users whose query is in flight are not asked
  // again but taken from that query's answer.
  Result<std::map<std::string, DeviceMap>> query_keys(const Context& ctx,
                                                      const std::vector<std::string>& user_ids,
                                                      bool join);

  // One answered user between the checks of their devices and the store.
  struct UserUpdate {
    const nlohmann::json* objects = nullptr;  // the reply's device objects of the user
    DeviceMap devices;                        // the devices that passed the checks
    // The user's list was stored before, and now has a device not listed
    // before or another number of devices. A user's first list changes
    // nothing: no key of ours went to devices we never knew of.
    bool changed = false;
  };

  // Checks the devices of one answered user against the stored ones; fails
  // only when the stored ones cannot be read.
  Result<UserUpdate> check_user_devices(const Context& ctx, const std::string& user_id,
                                        const nlohmann::json& objects);
  // Stores the verified cross-signing keys of the reply and their signatures.
  void store_cross_signing_keys(const Context& ctx, const nlohmann::json& reply,
                                const std::map<std::string, UserUpdate>& updates,
                                const std::set<std::string>& asked);
  // Adds the signatures of the user's valid devices by the user's
  // self-signing key (from the reply, else the stored one) to the batch
  // that stores the user's list.
  void device_signature_changes(const Context& ctx, const std::string& user_id,
                                const UserUpdate& update, const nlohmann::json& reply,
                                store::CryptoChanges& out);
  // The Ed25519 key that `key_id` ("ed25519:<device ID or key>") of
  // `signer_user_id` names, or none when it names nothing known.
  std::optional<std::string> signer_key(const Context& ctx, const std::string& signer_user_id,
                                        const std::string& key_id,
                                        const std::map<std::string, UserUpdate>& updates);
  // The signature that `signed_obj` carries under (`signer_user_id`,
  // `key_id`) when it verifies by `signer_key`; none, with its log line,
  // when it does not. `signed_key` of `signed_user_id` names the object in
  // the log.
  std::optional<std::string> verify_signature(const std::string& signed_user_id,
                                              const std::string& signed_key,
                                              const nlohmann::json& signed_obj,
                                              const std::string& signer_user_id,
                                              const std::string& key_id,
                                              const std::string& signer_key);
  // Stores a verified signature of `signed_key`; a failure is logged.
  void store_signature(const Context& ctx, const std::string& signed_user_id,
                       const std::string& signed_key, const std::string& signer_user_id,
                       const std::string& signer_key, const std::string& signature);
  void store_signature_failed(const std::string& signed_user_id, const std::string& signed_key,
                              const std::string& signer_user_id, const std::string& signer_key,
                              const Error& error);
  // The user's stored cross-signing keys; a store failure is logged and
  // gives none.
  std::optional<std::map<std::string, store::CrossSigningKey>> current_cross_signing_keys(
      const Context& ctx, const std::string& user_id);
  // Whether a look-up by key that found nothing stored may query the user's
  // list: at most once per 10 seconds and user, for at most
  // kMaxRefetchUsers users at a time. Events and notices naming a key that
  // its user never published would otherwise cost a key query each.
  bool may_refetch(const std::string& user_id) TANDRIL_EXCLUDES(mu_);
  // Discards the outbound group sessions of the rooms shared with the user.
  void invalidate_shared_rooms(const Context& ctx, const std::string& user_id);
  // Whether the own account has verified the user whose master key is
  // `master_key`; store failures are logged and returned.
  Result<bool> user_verified(const Context& ctx, const std::string& user_id,
                             const std::string& master_key);

  Env& env_;
  const OwnAccount& account_;
  OutboundDiscards& discards_;

  // The devices lock: a leaf, held for a look-up or a change of the
  // flights, the re-fetch table or the own keys only, never across a key
  // query or a store call; waiters for a flight sleep on flights_cv_ with it
  // released.
  Mutex mu_;
  CondVar flights_cv_;
  // The query in flight for each user.
  std::map<std::string, std::shared_ptr<Flight>> flights_ TANDRIL_GUARDED_BY(mu_);

  static constexpr std::size_t kMaxRefetchUsers = 4096;
  std::chrono::steady_clock::duration refetch_interval_ TANDRIL_GUARDED_BY(mu_) =
      std::chrono::seconds(10);
  std::map<std::string, std::chrono::steady_clock::time_point> last_refetch_
      TANDRIL_GUARDED_BY(mu_);

  std::optional<OwnCrossSigningKeys> own_keys_ TANDRIL_GUARDED_BY(mu_);
};

}  // namespace tandril::matrix::crypto
