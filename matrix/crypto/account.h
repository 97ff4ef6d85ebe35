// The device's own Olm account: its identity keys, signing, the device keys
// it publishes, and keeping the server's one-time keys topped up.
//
// The machine creates one at initialisation, loads (or generates) the account
// through it, and calls handle_otk_counts() for every sync response. The Olm
// rooms use with_account() to create sessions from the account's keys.
//
// This is the one owner of the unpickled Olm account: the crypto store only
// reads and writes the account row (load_account(), save_account()) and
// pickles with its key (pickle_account(), unpickle_account()).
//
// Thread safety: every member may be called from any task. The account
// object is guarded by the account lock; share_keys() runs under the
// one-time-key upload lock. The lock order is written beside the two
// declarations below.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "matrix/crypto/env.h"
#include "olm/account.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace tandril::matrix::crypto {

// The number of signed one-time keys kept on the server.
inline constexpr int kOneTimeKeyTarget = 50;

class OwnAccount {
 public:
  explicit OwnAccount(Env& env) : env_(env) {}

  // Loads the stored account, or generates a new one in memory (stored only
  // with its first key upload).
  Result<void> load(const Context& ctx);

  bool shared() const;
  // The base64 identity keys; fixed once the account is loaded.
  const std::string& ed25519_key() const { return ed25519_; }
  const std::string& curve25519_key() const { return curve25519_; }

  // The base64 signature of `obj` (canonical JSON without "signatures" and
  // "unsigned") by the account's Ed25519 key.
  Result<std::string> sign_json(const nlohmann::json& obj) const;

  // Signed device keys of this device (user ID, device ID, algorithms, keys,
  // signatures).
  nlohmann::ordered_json device_keys() const;

  // The one-time-key counts of a sync response: tops the server's keys up
  // when fewer than the target are left, with its log lines.
  void handle_otk_counts(const Context& ctx, const nlohmann::json& response);

  // Tops the server's one-time keys up to the target, uploading the device
  // keys first when the account is not shared yet. `count` is the number the
  // server reported (negative: unknown).
  Result<void> share_keys(const Context& ctx, int count) TANDRIL_EXCLUDES(otk_upload_mu_);

  // Marks the account shared and saves it: for a start that finds this
  // account's own identity keys already on the server although the account
  // was never marked shared (an earlier first upload whose reply was lost).
  Result<void> mark_shared(const Context& ctx);

  // Runs `fn` on the account under the account lock; when `fn` changed the
  // account, the caller saves it with save().
  template <class F>
  decltype(auto) with_account(F&& fn) TANDRIL_EXCLUDES(account_mu_) {
    MutexLock lock(account_mu_);
    return fn(*account_);
  }

  // Stores the account (with its flags) in the crypto store. A failure is
  // logged at error level as "Failed to save account" and returned.
  Result<void> save(const Context& ctx);
  // The account row as it is without the one-time key that `used` was made
  // from, for the batch that stores the session, leaving the account in
  // memory unchanged; forget_key() then removes the key from memory once
  // that batch committed. None when the key is not there (already removed):
  // nothing to save.
  std::optional<store::AccountRecord> record_without_key(const olm::Session& used)
      TANDRIL_EXCLUDES(account_mu_);
  void forget_key(const olm::Session& used) TANDRIL_EXCLUDES(account_mu_);
  // Logs a failed write of the account row ("Failed to save account").
  void not_stored(const Error& error);

  // For tests: pretend the last upload was at `t`.
  void set_last_upload(std::chrono::steady_clock::time_point t);

 private:
  // Writes the account row from a record pickled under the account lock.
  Result<void> store_record(const Context& ctx, const store::AccountRecord& record);

  Env& env_;

  // The account lock. Second in the machine's lock order: it may be taken
  // with the Olm lock or the upload lock held, or none, and only the crypto
  // store's leaves are taken under it. It is held only while the account
  // object is used or copied (signing, making a session, pickling), never
  // across a request or a store call.
  mutable Mutex account_mu_ TANDRIL_ACQUIRED_AFTER(otk_upload_mu_);
  std::optional<olm::Account> account_ TANDRIL_GUARDED_BY(account_mu_);
  bool shared_ TANDRIL_GUARDED_BY(account_mu_) = false;
  // As the account row holds it; written back unchanged with every save.
  std::string key_backup_version_ TANDRIL_GUARDED_BY(account_mu_);
  // Set by load(), read without a lock afterwards.
  std::string ed25519_;
  std::string curve25519_;

  // The one-time-key upload lock. Key sharing runs under it from start to
  // end: the count check POST, storing the own device, key generation,
  // saving the account, the upload POST, marking the keys published and
  // saving again. So two overlapping shares never upload the same keys or
  // more than the target: the second starts from what the first left. It is
  // taken with nothing else held, only the account lock (for the account
  // object) and the store's leaf locks are taken under it, and only other
  // shares wait for it. Held across two HTTP requests and store writes on
  // purpose.
  Mutex otk_upload_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_upload_
      TANDRIL_GUARDED_BY(otk_upload_mu_);
};

}  // namespace tandril::matrix::crypto
