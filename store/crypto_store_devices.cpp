// The crypto store: devices, tracked users and cross-signing keys and
// signatures.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "store/crypto_store.h"
#include "store/crypto_store_internal.h"

namespace tandril::store {

using detail::each_row;

namespace {

// Largest number of device rows put_devices() sends in one INSERT. It also sizes the table of
// prepared texts in device_upsert(), so a list of 12 devices goes out as groups of 5, 5 and 2.
constexpr std::size_t kDevicesPerStatement = 5;

// "INSERT ... VALUES (...), (...)" for `n` devices, upserting by key.
std::string device_upsert_sql(std::size_t n) {
  std::string sql =
      "INSERT INTO crypto_device (user_id, device_id, identity_key, signing_key, trust, deleted, "
      "name) VALUES ";
  // Seven placeholders per device, in the order of the column list above. For n = 2 this yields
  // two groups with one comma between them; n must be at least 1, since zero groups would leave
  // VALUES with nothing after it.
  for (std::size_t i = 0; i < n; ++i) {
    if (i) sql += ", ";
    sql += "(?, ?, ?, ?, ?, ?, ?)";
  }
  // On a conflict signing_key is not in the SET list, so a row that already exists keeps the
  // signing key it was first inserted with, while the other non-key columns take the new values.
  sql +=
      " ON CONFLICT (user_id, device_id) DO UPDATE SET identity_key = excluded.identity_key, "
      "deleted = excluded.deleted, trust = excluded.trust, name = excluded.name";
  return sql;
}

// The upsert texts for 1..5 devices, built once.
const std::string& device_upsert(std::size_t n) {
  // A function-local static is initialised on the first call, and C++ makes that initialisation
  // thread-safe. Slot 0 stays an empty string so that the index equals the number of devices.
  static const std::array<std::string, kDevicesPerStatement + 1> texts = [] {
    std::array<std::string, kDevicesPerStatement + 1> t;
    for (std::size_t i = 1; i <= kDevicesPerStatement; ++i) t[i] = device_upsert_sql(i);
    return t;
  }();
  // at() throws std::out_of_range for n above kDevicesPerStatement. The reference stays valid for
  // the life of the program, and the same n gives the same string object each time.
  return texts.at(n);
}

// Columns are read by position, so the order here and in the three SELECT texts below must change
// together. The user ID is not selected because callers already hold it from the WHERE clause.
Result<DeviceRecord> read_device(const RowReader& r, std::string user_id) {
  DeviceRecord d;
  d.user_id = std::move(user_id);
  d.device_id = r.text(0);
  d.identity_key = r.text(1);
  d.signing_key = r.text(2);
  // The stored number is cast without a range check. A value that matches no enumerator is still
  // kept in the record, and trust_state_name() reports it as "invalid".
  d.trust = static_cast<TrustState>(r.int64(3));
  d.deleted = r.boolean(4);
  d.name = r.text(5);
  return d;
}

// The device reads; the columns are those read_device() expects. Whole
// literals, so the statement cache finds them by address.
constexpr std::string_view kSelectLiveDevices =
    "SELECT device_id, identity_key, signing_key, trust, deleted, name FROM crypto_device "
    "WHERE user_id = ?1 AND deleted = false";
// Unlike the live-device list, this lookup and the next do not filter on the deleted column, so a
// device marked deleted is still found and carries deleted = true.
constexpr std::string_view kSelectDeviceById =
    "SELECT device_id, identity_key, signing_key, trust, deleted, name FROM crypto_device "
    "WHERE user_id = ?1 AND device_id = ?2";
constexpr std::string_view kSelectDeviceByKey =
    "SELECT device_id, identity_key, signing_key, trust, deleted, name FROM crypto_device "
    "WHERE user_id = ?1 AND identity_key = ?2";

}  // namespace

std::string_view trust_state_name(TrustState state) {
  // There is no default label, so compilers that check enum switches can warn when a new state is
  // added. Numbers outside the enum skip the switch and reach the final return.
  switch (state) {
    case TrustState::blacklisted:
      return "blacklisted";
    case TrustState::unverified:
      return "unverified";
    case TrustState::unknown_device:
      return "unknown-device";
    case TrustState::forwarded:
      return "forwarded";
    case TrustState::cross_signed_untrusted:
      return "cross-signed-untrusted";
    case TrustState::cross_signed_tofu:
      return "cross-signed-tofu";
    case TrustState::cross_signed_verified:
      return "cross-signed-verified";
    case TrustState::verified:
      return "verified";
    case TrustState::invalid:
      break;
  }
  return "invalid";
}

// --- devices --------------------------------------------------------------------

Result<std::optional<std::map<std::string, DeviceRecord>>> CryptoStore::get_devices(
    const Context& ctx, std::string_view user_id) {
  using Out = std::optional<std::map<std::string, DeviceRecord>>;
  const Context c = db_ctx(ctx);
  // The tracked-user row is checked first because an empty device query is ambiguous. An untracked
  // user gives an empty optional, while a tracked user without live devices gives an optional
  // holding an empty map.
  TANDRIL_ASSIGN(
      auto tracked,
      db_.query_row(c, "SELECT 1 FROM crypto_tracked_user WHERE user_id = ?1", {user_id}));
  if (!tracked) return Out();
  TANDRIL_ASSIGN(auto rows, db_.query(c, kSelectLiveDevices, {user_id}));
  std::map<std::string, DeviceRecord> devices;
  TANDRIL_TRY(each_row(rows, [&](const RowReader& r) -> Result<void> {
    TANDRIL_ASSIGN(auto d, read_device(r, std::string(user_id)));
    // The key is passed as an lvalue and copied into the node before the record is moved into it,
    // because a pair's first member is initialised before its second.
    devices.emplace(d.device_id, std::move(d));
    return {};
  }));
  return Out(std::move(devices));
}

// Shared body of get_device() and find_device_by_key(). The SQL passed in must bind the user ID as
// ?1 and the lookup key as ?2, and must select the columns read_device() expects. No matching row
// is a success with an empty optional, not an error.
Result<std::optional<DeviceRecord>> CryptoStore::one_device(const Context& ctx,
                                                            std::string_view sql,
                                                            std::string_view user_id,
                                                            std::string_view key) {
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx), sql, {user_id, key}));
  if (!row) return std::optional<DeviceRecord>();
  TANDRIL_ASSIGN(auto d, read_device(*row, std::string(user_id)));
  return std::optional<DeviceRecord>(std::move(d));
}

Result<std::optional<DeviceRecord>> CryptoStore::get_device(const Context& ctx,
                                                            std::string_view user_id,
                                                            std::string_view device_id) {
  return one_device(ctx, kSelectDeviceById, user_id, device_id);
}

Result<std::optional<DeviceRecord>> CryptoStore::find_device_by_key(const Context& ctx,
                                                                    std::string_view user_id,
                                                                    std::string_view identity_key) {
  return one_device(ctx, kSelectDeviceByKey, user_id, identity_key);
}

Result<std::optional<std::string>> CryptoStore::find_user_of_device_key(
    const Context& ctx, std::string_view identity_key) {
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT user_id FROM crypto_device "
                                         "WHERE identity_key = ?1 AND NOT deleted LIMIT 1",
                                         {identity_key}));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text(0));
}

// Writes one row exactly as given, including trust and the deleted flag, so storing a deleted
// device with deleted = false brings it back. It does not touch the tracked-user table, so
// get_devices() still returns an empty optional for a user who was not tracked.
Result<void> CryptoStore::put_device(const Context& ctx, const DeviceRecord& d) {
  TANDRIL_TRY(db_.exec(db_ctx(ctx), device_upsert(1),
                       {d.user_id, d.device_id, d.identity_key, d.signing_key,
                        static_cast<std::int64_t>(d.trust), d.deleted, d.name}));
  return {};
}

Result<void> CryptoStore::put_devices(const Context& ctx, std::string_view user_id,
                                      const std::vector<DeviceRecord>& devices) {
  const Context c = db_ctx(ctx);
  // Identity keys of listed devices that the new list drops.
  std::vector<std::string> removed_keys;
  TANDRIL_TRY(db_.transaction(c, [&](const Context& tx) -> Result<void> {
    return write_device_list(tx, user_id, devices, removed_keys);
  }));
  redact_removed_devices(c, removed_keys);
  return {};
}

Result<void> CryptoStore::write_device_list(const Context& tx, std::string_view user_id,
                                            const std::vector<DeviceRecord>& devices,
                                            std::vector<std::string>& removed_keys) {
  auto tracked = db_.exec(tx,
                          "INSERT INTO crypto_tracked_user (user_id, devices_outdated) "
                          "VALUES (?1, false) ON CONFLICT (user_id) DO UPDATE "
                          "SET devices_outdated = false",
                          {user_id});
  if (!tracked.ok())
    return std::move(tracked).error().wrapped("failed to upsert user to tracked users list");

  // Marks every stored device deleted (those already marked keep their
  // row untouched) and collects the ones that were listed until now, so
  // that those missing from the new list have their sessions redacted once,
  // when they leave it, not again at every later refresh.
  std::vector<std::pair<std::string, std::string>> old_devices;  // (device ID, identity key)
  auto marked = db_.query(tx,
                          "UPDATE crypto_device SET deleted = true WHERE user_id = ?1 "
                          "AND deleted = false RETURNING device_id, identity_key",
                          {user_id});
  Result<void> read_old = marked.ok() ? each_row(*marked,
                                                 [&](const RowReader& r) -> Result<void> {
                                                   old_devices.emplace_back(r.text(0), r.text(1));
                                                   return {};
                                                 })
                                      : Result<void>(marked.error());
  if (!read_old.ok()) return std::move(read_old).error().wrapped("failed to delete old devices");

  std::vector<Arg> args;
  args.reserve(kDevicesPerStatement * 7);
  for (std::size_t start = 0; start < devices.size(); start += kDevicesPerStatement) {
    const std::size_t n = std::min(kDevicesPerStatement, devices.size() - start);
    args.clear();
    for (std::size_t i = start; i < start + n; ++i) {
      const DeviceRecord& d = devices[i];
      args.emplace_back(user_id);
      args.emplace_back(d.device_id);
      args.emplace_back(d.identity_key);
      args.emplace_back(d.signing_key);
      args.emplace_back(static_cast<std::int64_t>(d.trust));
      args.emplace_back(d.deleted);
      args.emplace_back(d.name);
    }
    auto inserted = db_.exec(tx, device_upsert(n), Args(args));
    if (!inserted.ok()) return std::move(inserted).error().wrapped("failed to insert new devices");
  }
  if (old_devices.empty()) return {};
  std::vector<std::string_view> listed;  // sorted: one allocation, no node per device
  listed.reserve(devices.size());
  for (const DeviceRecord& d : devices) listed.push_back(d.device_id);
  std::sort(listed.begin(), listed.end());
  for (const auto& [device_id, identity_key] : old_devices) {
    if (!std::binary_search(listed.begin(), listed.end(), std::string_view(device_id)) &&
        !identity_key.empty())
      removed_keys.push_back(identity_key);
  }
  return {};
}

void CryptoStore::redact_removed_devices(const Context& ctx,
                                         const std::vector<std::string>& removed_keys) {
  const logging::Logger& log = logging::logger_for(ctx, log_);
  for (const auto& key : removed_keys) {
    auto ids = redact_group_sessions(ctx, "", key, "device removed");
    if (ids.ok()) {
      nlohmann::ordered_json list = *ids;
      log.info().json("session_ids", list).msg("Redacted megolm sessions from deleted device");
    } else {
      log.error().err(ids.error()).msg("Failed to redact megolm sessions from deleted device");
    }
  }
}

Result<std::vector<std::string>> CryptoStore::filter_tracked_users(
    const Context& ctx, const std::vector<std::string>& user_ids) {
  // Chunks stay well below SQLite's limit on bound parameters.
  constexpr std::size_t kPerStatement = 500;
  std::set<std::string> tracked;
  std::vector<Arg> args;
  // 1200 IDs are asked for in chunks of 500, 500 and 200, all collected in one set. An empty input
  // runs no query and returns an empty list.
  for (std::size_t start = 0; start < user_ids.size(); start += kPerStatement) {
    const std::size_t n = std::min(kPerStatement, user_ids.size() - start);
    // The text is rebuilt for each chunk because the number of placeholders must equal the number
    // of bound IDs, and the last chunk is often shorter.
    std::string sql = "SELECT user_id FROM crypto_tracked_user WHERE user_id IN (";
    args.clear();
    for (std::size_t i = 0; i < n; ++i) {
      sql += i ? ", ?" : "?";
      args.emplace_back(user_ids[start + i]);
    }
    sql += ")";
    TANDRIL_ASSIGN(auto rows, db_.query(db_ctx(ctx), sql, Args(args)));
    TANDRIL_TRY(each_row(rows, [&](const RowReader& r) -> Result<void> {
      tracked.insert(r.text(0));
      return {};
    }));
  }
  std::vector<std::string> out;
  // Walking the input instead of the set keeps the caller's order and duplicates: for b, a, b with
  // only b tracked, the result is b, b.
  for (const auto& u : user_ids)
    if (tracked.count(u)) out.push_back(u);
  return out;
}

// --- cross-signing ----------------------------------------------------------------

Result<void> CryptoStore::put_cross_signing_key(const Context& ctx, std::string_view user_id,
                                                std::string_view usage, std::string_view key) {
  // ?3 fills both key and first_seen_key on the first insert, but a conflict updates key alone.
  // Storing K1 and then K2 for the same usage leaves key = K2 and first_seen_key = K1, so a
  // changed key can be told from the original.
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "INSERT INTO crypto_cross_signing_keys (user_id, usage, key, "
                       "first_seen_key) VALUES (?1, ?2, ?3, ?3) ON CONFLICT (user_id, usage) "
                       "DO UPDATE SET key = excluded.key",
                       {user_id, usage, key}));
  return {};
}

Result<std::map<std::string, CrossSigningKey>> CryptoStore::get_cross_signing_keys(
    const Context& ctx, std::string_view user_id) {
  TANDRIL_ASSIGN(auto rows, db_.query(db_ctx(ctx),
                                      "SELECT usage, key, first_seen_key FROM "
                                      "crypto_cross_signing_keys WHERE user_id = ?1",
                                      {user_id}));
  std::map<std::string, CrossSigningKey> out;
  TANDRIL_TRY(each_row(rows, [&](const RowReader& r) -> Result<void> {
    // Usage is the map key and part of the table's conflict key, so each usage has one entry. A
    // user without stored keys gives an empty map, not an error.
    out[r.text(0)] = CrossSigningKey{r.text(1), r.text(2)};
    return {};
  }));
  return out;
}

Result<void> CryptoStore::put_signature(const Context& ctx, std::string_view signed_user_id,
                                        std::string_view signed_key,
                                        std::string_view signer_user_id,
                                        std::string_view signer_key, std::string_view signature) {
  // The conflict key is the signed user and key together with the signer user and key. Storing the
  // same combination again replaces the signature text instead of adding a row.
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "INSERT INTO crypto_cross_signing_signatures (signed_user_id, signed_key, "
                       "signer_user_id, signer_key, signature) VALUES (?1, ?2, ?3, ?4, ?5) "
                       "ON CONFLICT (signed_user_id, signed_key, signer_user_id, signer_key) "
                       "DO UPDATE SET signature = excluded.signature",
                       {signed_user_id, signed_key, signer_user_id, signer_key, signature}));
  return {};
}

Result<bool> CryptoStore::is_key_signed_by(const Context& ctx, std::string_view signed_user_id,
                                           std::string_view signed_key,
                                           std::string_view signer_user_id,
                                           std::string_view signer_key) {
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT 1 FROM crypto_cross_signing_signatures "
                                         "WHERE signed_user_id = ?1 AND signed_key = ?2 "
                                         "AND signer_user_id = ?3 AND signer_key = ?4",
                                         {signed_user_id, signed_key, signer_user_id, signer_key}));
  // The answer is whether a row exists for this exact combination; the signature text itself is
  // not read.
  return row.has_value();
}

Result<std::int64_t> CryptoStore::drop_signatures_by_key(const Context& ctx,
                                                         std::string_view signer_user_id,
                                                         std::string_view signer_key) {
  // Matches on the signer alone, so it removes that key's signatures on the keys of every signed
  // user. The number from exec() goes straight to the caller, where the other writes in this file
  // drop it.
  return db_.exec(db_ctx(ctx),
                  "DELETE FROM crypto_cross_signing_signatures WHERE signer_user_id = ?1 "
                  "AND signer_key = ?2",
                  {signer_user_id, signer_key});
}

}  // namespace tandril::store
