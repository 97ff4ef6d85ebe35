// The encryption machine: this device's Olm account and what the sync
// brings for it.
//
// The encryption helper creates it at initialisation, loads (or generates)
// the account through it, and registers its sync listener and membership
// handler. Today it keeps the one-time keys on the server topped up (device
// keys with the first upload) and drops a room's outbound session on
// membership changes; the to-device handling, device-list tracking and room
// encryption are the named empty slots below, filled by the end-to-end work.
//
// Thread safety: process_sync() runs on the sync task; share_keys() may run
// from any task (it holds the one-time-key upload lock); the account is
// guarded by its own lock.
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "logging/logger.h"
#include "matrix/client.h"
#include "matrix/events.h"
#include "olm/account.h"
#include "store/crypto_store.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::matrix::crypto {

// The number of signed one-time keys kept on the server.
inline constexpr int kOneTimeKeyTarget = 50;

class Machine {
 public:
  // `client`, `store` and `state` must outlive the machine. `log` is the
  // helper's logger (component "crypto").
  Machine(Client& client, logging::Logger log, store::CryptoStore& store, StateStore& state);

  // Loads the stored account, or generates a new one in memory (stored only
  // with its first key upload).
  Result<void> load_account(const Context& ctx);

  bool account_shared() const;
  std::string ed25519_key() const;
  std::string curve25519_key() const;

  // The sync listener: device-list changes, to-device events, one-time-key
  // counts, the Olm hash save point. Always lets the dispatch go on.
  bool process_sync(const Context& ctx, const nlohmann::json& response);

  // Tops the server's one-time keys up to the target, uploading the device
  // keys first when the account is not shared yet. `count` is the number the
  // server reported (negative: unknown).
  Result<void> share_keys(const Context& ctx, int count);

  // The membership handler: a membership change other than invite->join,
  // ban->leave and leave->ban in an encrypted room drops its outbound session.
  void handle_member_event(const Context& ctx, const Event& event);

  // Signed device keys of this device (user ID, device ID, algorithms, keys,
  // signatures).
  nlohmann::ordered_json device_keys() const;

  // For tests: pretend the last upload was at `t`.
  void set_last_upload(std::chrono::steady_clock::time_point t);

  // Empty slots for the end-to-end encryption work (not done yet):
  // - device lists: handle_device_lists() ignores "device_lists" for now;
  // - to-device events: handle_to_device() parses each and drops it;
  // - encryption of room events: see CryptoHelper::encrypt().
 private:
  void handle_device_lists(const Context& ctx, const nlohmann::json& device_lists);
  void handle_to_device(const Context& ctx, const Event& event);
  void handle_otk_counts(const Context& ctx, const nlohmann::json& response);
  Result<void> save_account(const Context& ctx);
  // The signature of `obj` (canonical JSON without "signatures" and
  // "unsigned") by the account's Ed25519 key.
  std::string sign_json(const nlohmann::json& obj) const;

  Client& client_;
  logging::Logger log_;
  store::CryptoStore& store_;
  StateStore& state_;

  mutable std::mutex account_mu_;  // guards account_, shared_ and key_backup_version_
  std::optional<olm::Account> account_;
  bool shared_ = false;
  // As the account row holds it; written back unchanged with every save.
  std::string key_backup_version_;

  std::mutex otk_upload_mu_;  // the one-time-key upload lock; guards last_upload_
  std::optional<std::chrono::steady_clock::time_point> last_upload_;

  store::OlmHashPruner hash_pruner_;  // used on the sync task only
};

}  // namespace tandril::matrix::crypto
