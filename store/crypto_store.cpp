// The crypto store: construction, the schema upgrade, the account row and
// the sync position.
#include "store/crypto_store.h"

#include <utility>

#include "store/crypto_schema.h"
#include "store/upgrade.h"

namespace tandril::store {

// Members are initialised in declaration order, so pickle_key_ is in place before pickle_keys_ is
// derived from it. The derivation reads the member because the parameter has been moved from by
// then.
CryptoStore::CryptoStore(Database& db, logging::Logger log, Secret pickle_key,
                         std::string account_id, std::string device_id)
    : db_(db),
      log_(log.with_str("db_section", "crypto")),
      pickle_key_(std::move(pickle_key)),
      pickle_keys_(olm::as_bytes(pickle_key_.view())),
      account_id_(std::move(account_id)),
      device_id_(std::move(device_id)) {}

std::string CryptoStore::pickle_account(const olm::Account& account) const {
  return account.pickle(key_bytes());
}

Result<olm::Account> CryptoStore::unpickle_account(std::string_view pickled) const {
  return olm::Account::unpickle(pickled, key_bytes());
}

Result<void> CryptoStore::upgrade(const Context& ctx) {
  // Built at the first call and then shared by all stores of the process; C++ makes this
  // initialisation thread-safe.
  static const UpgradeTable steps = crypto_upgrade_steps();
  // The name must be qualified: plain `upgrade` would find this method.
  return store::upgrade(db_, db_ctx(ctx), kCryptoVersionTable, steps, log_);
}

// --- account ----------------------------------------------------------------

Result<std::string> CryptoStore::find_device_id(const Context& ctx) {
  TANDRIL_ASSIGN(
      auto row,
      db_.query_row(db_ctx(ctx), "SELECT device_id FROM crypto_account WHERE account_id = ?1",
                    {account_id_}));
  if (!row) return std::string();
  return row->text(0);
}

// Changes the held value only. An existing row keeps its own device ID, and the next save outside
// a transaction puts that one back here.
void CryptoStore::set_device_id(std::string device_id) {
  MutexLock lock(account_mu_);
  device_id_ = std::move(device_id);
}

std::string CryptoStore::device_id() const {
  MutexLock lock(account_mu_);
  return device_id_;
}

Result<std::optional<AccountRecord>> CryptoStore::load_account(const Context& ctx) {
  // Held across the query, so no save_next_batch() can slip in between reading the row and holding
  // its position.
  MutexLock lock(account_mu_);
  if (account_) return account_;
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT shared, sync_token, account, key_backup_version, "
                                         "device_id FROM crypto_account WHERE account_id = ?1",
                                         {account_id_}));
  // A missing row is not remembered, so the next call queries again.
  if (!row) return std::optional<AccountRecord>();
  AccountRecord a;
  a.shared = row->boolean(0);
  a.sync_token = row->text(1);
  a.pickle = row->blob(2).value_or("");
  a.key_backup_version = row->text(3);
  a.device_id = row->text(4);
  sync_token_ = a.sync_token;
  account_ = a;
  return account_;
}

Result<void> CryptoStore::save_account(const Context& ctx, const AccountRecord& account) {
  MutexLock lock(account_mu_);
  TANDRIL_ASSIGN(std::optional<AccountRow> row, write_account_row(ctx, account));
  // Without a transaction the statement has committed by itself, so memory can follow at once.
  if (ctx.transaction() == nullptr) {
    publish_account_row(row);
    return {};
  }
  // The write belongs to a transaction that has yet to commit (or will roll
  // back): the next load reads the row rather than this record.
  account_.reset();
  return {};
}

// Takes the device ID and position from the store, not from `account`. The conflict branch does
// not set device_id, so RETURNING tells the caller which one the row really has.
Result<std::optional<CryptoStore::AccountRow>> CryptoStore::write_account_row(
    const Context& ctx, const AccountRecord& account) {
  // A sync position that was never read or saved stays as the row has it.
  const bool have_token = sync_token_.has_value();
  // With nothing held and a row at "s5", ?7 is false, so the CASE keeps "s5" and RETURNING hands
  // it back. With "s9" held, "s9" is written.
  const std::string token = sync_token_.value_or("");
  TANDRIL_ASSIGN(
      auto row,
      db_.query_row(db_ctx(ctx),
                    "INSERT INTO crypto_account (account_id, device_id, shared, sync_token, "
                    "account, key_backup_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                    "ON CONFLICT (account_id) DO UPDATE SET shared = excluded.shared, "
                    "sync_token = CASE WHEN ?7 THEN excluded.sync_token "
                    "ELSE crypto_account.sync_token END, account = excluded.account, "
                    "key_backup_version = excluded.key_backup_version "
                    "RETURNING device_id, sync_token",
                    {account_id_, device_id_, account.shared, token, Blob(account.pickle),
                     account.key_backup_version, have_token}));
  if (!row) return std::optional<AccountRow>();
  return std::optional<AccountRow>(AccountRow{row->text(0), row->text(1)});
}

void CryptoStore::publish_account_row(const std::optional<AccountRow>& row) {
  if (row) {
    device_id_ = row->device_id;
    // The written position is the held one, unless none was held: then the
    // row's own. One saved since (after the commit) stays.
    if (!sync_token_) sync_token_ = row->sync_token;
  }
  // Read again at the next load, from the committed row.
  account_.reset();
}

// --- sync position ------------------------------------------------------------

Result<std::string> CryptoStore::load_next_batch(const Context& ctx, std::string_view) {
  MutexLock lock(account_mu_);
  if (sync_token_) return *sync_token_;
  auto row = db_.query_row(
      db_ctx(ctx), "SELECT sync_token FROM crypto_account WHERE account_id = ?1", {account_id_});
  if (!row.ok()) return std::move(row).error();
  // The empty result is not held; otherwise the next account write would take it for a real
  // position.
  if (!*row) return std::string();
  sync_token_ = (*row)->text(0);
  return *sync_token_;
}

Result<void> CryptoStore::save_next_batch(const Context& ctx, std::string_view,
                                          std::string_view token) {
  MutexLock lock(account_mu_);
  // Held before the write, so the position outlasts a failed statement or a missing row, where the
  // UPDATE matches nothing and still succeeds. The next save_account() then writes it.
  sync_token_ = std::string(token);
  // load_account() may serve this record from memory, so its copy has to move along.
  if (account_) account_->sync_token = *sync_token_;
  auto r = db_.exec(db_ctx(ctx), "UPDATE crypto_account SET sync_token = ?1 WHERE account_id = ?2",
                    {*sync_token_, account_id_});
  if (!r.ok()) return std::move(r).error();
  return {};
}

void CryptoStore::save_filter_id(std::string_view, std::string_view) {}
std::string CryptoStore::load_filter_id(std::string_view) const { return {}; }

}  // namespace tandril::store
