#include "store/crypto_store.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "olm/pickle.h"
#include "store/crypto_schema.h"
#include "store/upgrade.h"

namespace tandril::store {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::int64_t unix_millis(TimePoint t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}
TimePoint from_unix_millis(std::int64_t ms) { return TimePoint(milliseconds(ms)); }

// Loops over a result set: `fn(row)` returns Result<void>.
template <class Fn>
Result<void> each_row(Rows& rows, Fn&& fn) {
  while (true) {
    TANDRIL_ASSIGN(bool more, rows.next());
    if (!more) break;
    TANDRIL_TRY(fn(static_cast<const RowReader&>(rows)));
  }
  return rows.close();
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::optional<std::int64_t> none_if_zero(const std::optional<std::int64_t>& v) {
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// Codes of withheld notices that peers send; any other code is reported
// with its reason.
bool is_standard_withheld_code(std::string_view code) {
  return code == "m.blacklisted" || code == "m.unverified" || code == "m.unauthorised" ||
         code == "m.unavailable" || code == "m.no_olm";
}

Error withheld_error(const std::string& code, const std::string& reason) {
  std::string text = "group session has been withheld: " + code;
  if (!is_standard_withheld_code(code)) text += " (" + reason + ")";
  Error e(kGroupSessionWithheld, std::move(text));
  e.set_code(code);
  return e;
}

constexpr std::size_t kDevicesPerStatement = 5;

// "INSERT ... VALUES (...), (...)" for `n` devices, upserting by key.
std::string device_upsert_sql(std::size_t n) {
  std::string sql =
      "INSERT INTO crypto_device (user_id, device_id, identity_key, signing_key, trust, deleted, "
      "name) VALUES ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) sql += ", ";
    sql += "(?, ?, ?, ?, ?, ?, ?)";
  }
  sql +=
      " ON CONFLICT (user_id, device_id) DO UPDATE SET identity_key = excluded.identity_key, "
      "deleted = excluded.deleted, trust = excluded.trust, name = excluded.name";
  return sql;
}

// The upsert texts for 1..5 devices, built once.
const std::string& device_upsert(std::size_t n) {
  static const std::array<std::string, kDevicesPerStatement + 1> texts = [] {
    std::array<std::string, kDevicesPerStatement + 1> t;
    for (std::size_t i = 1; i <= kDevicesPerStatement; ++i) t[i] = device_upsert_sql(i);
    return t;
  }();
  return texts.at(n);
}

Result<DeviceRecord> read_device(const RowReader& r, std::string user_id) {
  DeviceRecord d;
  d.user_id = std::move(user_id);
  d.device_id = r.text(0);
  d.identity_key = r.text(1);
  d.signing_key = r.text(2);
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
constexpr std::string_view kSelectDeviceById =
    "SELECT device_id, identity_key, signing_key, trust, deleted, name FROM crypto_device "
    "WHERE user_id = ?1 AND device_id = ?2";
constexpr std::string_view kSelectDeviceByKey =
    "SELECT device_id, identity_key, signing_key, trust, deleted, name FROM crypto_device "
    "WHERE user_id = ?1 AND identity_key = ?2";

}  // namespace

std::string_view trust_state_name(TrustState state) {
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

// ---------------------------------------------------------------------------
// Ratchet-safety record

bool RatchetSafety::record_decryption(std::int64_t index, bool has_receive_time) {
  // Each list keeps its newest kMaxIndices entries: a sender that jumps the
  // index far ahead must not grow one stored row without bound. Of a jump
  // only the newest kMaxIndices + 10 skipped indices can survive that (the
  // last 10 stay missed, the rest move to lost), so no more are made.
  constexpr std::size_t kMaxIndices = 1000;
  constexpr std::int64_t kKeptNearNext = 10;
  bool changed = false;
  if (index > next_index) {
    const std::int64_t from =
        std::max(next_index, index - static_cast<std::int64_t>(kMaxIndices) - kKeptNearNext);
    if (from > next_index) missed_indices.clear();  // all older than what survives
    for (std::int64_t i = from; i < index; ++i) missed_indices.push_back(i);
    next_index = index + 1;
    changed = true;
  } else if (index == next_index) {
    next_index = index + 1;
    changed = true;
  } else {
    auto it = std::lower_bound(missed_indices.begin(), missed_indices.end(), index);
    if (it != missed_indices.end() && *it == index) {
      missed_indices.erase(it);
      changed = true;
    }
  }
  if (has_receive_time) {
    auto first_kept = std::find_if(missed_indices.begin(), missed_indices.end(),
                                   [&](std::int64_t i) { return next_index - i <= kKeptNearNext; });
    if (first_kept != missed_indices.begin()) {
      lost_indices.insert(lost_indices.end(), missed_indices.begin(), first_kept);
      missed_indices.erase(missed_indices.begin(), first_kept);
      changed = true;
    }
  }
  for (auto* list : {&missed_indices, &lost_indices}) {
    if (list->size() > kMaxIndices) {
      list->erase(list->begin(), list->end() - static_cast<std::ptrdiff_t>(kMaxIndices));
      changed = true;
    }
  }
  return changed;
}

std::string RatchetSafety::to_json() const {
  nlohmann::ordered_json j;
  j["next_index"] = next_index;
  if (!missed_indices.empty()) j["missed_indices"] = missed_indices;
  if (!lost_indices.empty()) j["lost_indices"] = lost_indices;
  return j.dump();
}

Result<RatchetSafety> RatchetSafety::from_json(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Error("invalid ratchet safety JSON");
  RatchetSafety rs;
  auto read_int = [](const nlohmann::json& v, std::int64_t& out) {
    if (!v.is_number_integer()) return false;
    out = v.get<std::int64_t>();
    return true;
  };
  auto read_list = [&](const char* name, std::vector<std::int64_t>& out) -> Result<void> {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_array()) return Error(std::string(name) + " is not a list");
    for (const auto& v : *it) {
      std::int64_t i = 0;
      if (!read_int(v, i)) return Error(std::string(name) + " holds a non-integer");
      out.push_back(i);
    }
    return {};
  };
  if (auto it = j.find("next_index"); it != j.end() && !read_int(*it, rs.next_index))
    return Error("next_index is not an integer");
  TANDRIL_TRY(read_list("missed_indices", rs.missed_indices));
  TANDRIL_TRY(read_list("lost_indices", rs.lost_indices));
  std::sort(rs.missed_indices.begin(), rs.missed_indices.end());
  return rs;
}

// ---------------------------------------------------------------------------
// Store

CryptoStore::CryptoStore(Database& db, logging::Logger log, Secret pickle_key,
                         std::string account_id, std::string device_id)
    : db_(db),
      log_(log.with_str("db_section", "crypto")),
      pickle_key_(std::move(pickle_key)),
      account_id_(std::move(account_id)),
      device_id_(std::move(device_id)) {}

std::string CryptoStore::pickle_account(const olm::Account& account) const {
  return account.pickle(key_bytes());
}

Result<olm::Account> CryptoStore::unpickle_account(std::string_view pickled) const {
  return olm::Account::unpickle(pickled, key_bytes());
}

Result<void> CryptoStore::upgrade(const Context& ctx) {
  static const UpgradeTable steps = crypto_upgrade_steps();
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

void CryptoStore::set_device_id(std::string device_id) {
  std::lock_guard lock(account_mu_);
  device_id_ = std::move(device_id);
}

std::string CryptoStore::device_id() const {
  std::lock_guard lock(account_mu_);
  return device_id_;
}

Result<std::optional<AccountRecord>> CryptoStore::load_account(const Context& ctx) {
  std::lock_guard lock(account_mu_);
  return load_account_locked(ctx);
}

Result<std::optional<AccountRecord>> CryptoStore::load_account_locked(const Context& ctx) {
  if (account_) return account_;
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT shared, sync_token, account, key_backup_version, "
                                         "device_id FROM crypto_account WHERE account_id = ?1",
                                         {account_id_}));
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
  std::lock_guard lock(account_mu_);
  // A sync position that was never read or saved stays as the row has it.
  const bool have_token = sync_token_.has_value();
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
  AccountRecord held = account;
  if (row) {
    held.device_id = row->text(0);
    held.sync_token = row->text(1);
    device_id_ = held.device_id;
    sync_token_ = held.sync_token;
  }
  account_ = std::move(held);
  olm_account_.reset();  // save_olm_account() sets it again
  return {};
}

Result<std::optional<OlmAccountState>> CryptoStore::load_olm_account(const Context& ctx) {
  std::lock_guard lock(account_mu_);
  if (olm_account_) return olm_account_;
  TANDRIL_ASSIGN(auto record, load_account_locked(ctx));
  if (!record) return std::optional<OlmAccountState>();
  TANDRIL_ASSIGN(auto account, olm::Account::unpickle(record->pickle, key_bytes()));
  OlmAccountState state;
  state.account = std::make_shared<olm::Account>(std::move(account));
  state.shared = record->shared;
  state.key_backup_version = record->key_backup_version;
  olm_account_ = state;
  return olm_account_;
}

Result<void> CryptoStore::save_olm_account(const Context& ctx, const OlmAccountState& state) {
  if (!state.account) return Error("no account to save");
  AccountRecord record;
  record.shared = state.shared;
  record.pickle = state.account->pickle(key_bytes());
  record.key_backup_version = state.key_backup_version;
  TANDRIL_TRY(save_account(ctx, record));
  std::lock_guard lock(account_mu_);
  olm_account_ = state;
  return {};
}

// --- sync position ------------------------------------------------------------

Result<std::string> CryptoStore::load_next_batch(const Context& ctx, std::string_view) {
  std::lock_guard lock(account_mu_);
  if (sync_token_) return *sync_token_;
  auto row = db_.query_row(
      db_ctx(ctx), "SELECT sync_token FROM crypto_account WHERE account_id = ?1", {account_id_});
  if (!row.ok()) return std::move(row).error();
  if (!*row) return std::string();
  sync_token_ = (*row)->text(0);
  return *sync_token_;
}

Result<void> CryptoStore::save_next_batch(const Context& ctx, std::string_view,
                                          std::string_view token) {
  std::lock_guard lock(account_mu_);
  sync_token_ = std::string(token);
  if (account_) account_->sync_token = *sync_token_;
  auto r = db_.exec(db_ctx(ctx), "UPDATE crypto_account SET sync_token = ?1 WHERE account_id = ?2",
                    {*sync_token_, account_id_});
  if (!r.ok()) return std::move(r).error();
  return {};
}

void CryptoStore::save_filter_id(std::string_view, std::string_view) {}
std::string CryptoStore::load_filter_id(std::string_view) const { return {}; }

// --- Olm sessions -------------------------------------------------------------

Result<std::vector<OlmSessionRecord>> CryptoStore::read_sessions(const Context& ctx,
                                                                 std::string_view sender_key) {
  TANDRIL_ASSIGN(auto rows, db_.query(db_ctx(ctx),
                                      "SELECT session_id, session, created_at, last_decrypted, "
                                      "last_encrypted FROM crypto_olm_session "
                                      "WHERE account_id = ?1 AND sender_key = ?2",
                                      {account_id_, sender_key}));
  std::vector<OlmSessionRecord> out;
  TANDRIL_TRY(each_row(rows, [&](const RowReader& r) -> Result<void> {
    OlmSessionRecord s;
    s.session_id = r.text(0);
    s.sender_key = std::string(sender_key);
    s.pickle = r.blob(1).value_or("");
    TANDRIL_ASSIGN(s.created_at, r.timestamp(2));
    TANDRIL_ASSIGN(s.last_decrypted, r.timestamp(3));
    TANDRIL_ASSIGN(s.last_encrypted, r.timestamp(4));
    out.push_back(std::move(s));
    return {};
  }));
  return out;
}

namespace {
// Most recently decrypted first. The stored texts carry the zone offset they
// were taken in, so the order is decided on the parsed instants, not on the
// texts.
void sort_by_last_decrypted(std::vector<CryptoStore::OlmSessionPtr>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return a->last_decrypted > b->last_decrypted;
  });
}
}  // namespace

Result<bool> CryptoStore::has_session(const Context& ctx, std::string_view sender_key) {
  {
    std::lock_guard lock(olm_mu_);
    auto it = olm_sessions_.find(std::string(sender_key));
    if (it != olm_sessions_.end() && !it->second.empty()) return true;
  }
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT 1 FROM crypto_olm_session WHERE account_id = ?1 "
                                         "AND sender_key = ?2 LIMIT 1",
                                         {account_id_, sender_key}));
  return row.has_value();
}

Result<std::vector<CryptoStore::OlmSessionPtr>> CryptoStore::get_sessions(
    const Context& ctx, std::string_view sender_key) {
  std::lock_guard lock(olm_mu_);
  TANDRIL_ASSIGN(auto records, read_sessions(ctx, sender_key));
  auto& held = olm_sessions_[std::string(sender_key)];
  std::vector<OlmSessionPtr> out;
  out.reserve(records.size());
  for (auto& rec : records) {
    auto it = std::find_if(held.begin(), held.end(),
                           [&](const OlmSessionPtr& s) { return s->session_id == rec.session_id; });
    if (it != held.end()) {
      out.push_back(*it);
      continue;
    }
    TANDRIL_ASSIGN(auto session, olm::Session::unpickle(rec.pickle, key_bytes()));
    rec.session = std::move(session);
    out.push_back(std::make_shared<OlmSessionRecord>(std::move(rec)));
  }
  sort_by_last_decrypted(out);
  held = out;
  return out;
}

Result<CryptoStore::OlmSessionPtr> CryptoStore::get_latest_session(const Context& ctx,
                                                                   std::string_view sender_key) {
  TANDRIL_ASSIGN(auto sessions, get_sessions(ctx, sender_key));
  if (sessions.empty()) return OlmSessionPtr();
  return sessions.front();
}

Result<std::optional<TimePoint>> CryptoStore::newest_session_creation(const Context& ctx,
                                                                      std::string_view sender_key) {
  TANDRIL_ASSIGN(auto rows, db_.query(db_ctx(ctx),
                                      "SELECT created_at FROM crypto_olm_session "
                                      "WHERE account_id = ?1 AND sender_key = ?2",
                                      {account_id_, sender_key}));
  std::optional<TimePoint> newest;
  TANDRIL_TRY(each_row(rows, [&](const RowReader& r) -> Result<void> {
    TANDRIL_ASSIGN(TimePoint t, r.timestamp(0));
    if (!newest || t > *newest) newest = t;
    return {};
  }));
  return newest;
}

Result<void> CryptoStore::add_session(const Context& ctx, const OlmSessionPtr& session) {
  std::lock_guard lock(olm_mu_);
  if (session->session) session->pickle = session->session->pickle(key_bytes());
  TANDRIL_TRY(db_.exec(
      db_ctx(ctx),
      "INSERT INTO crypto_olm_session (session_id, sender_key, session, "
      "created_at, last_decrypted, last_encrypted, account_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {session->session_id, session->sender_key, Blob(session->pickle),
       Timestamp{session->created_at, Zone::local}, Timestamp{session->last_decrypted, Zone::local},
       Timestamp{session->last_encrypted, Zone::local}, account_id_}));
  auto& held = olm_sessions_[session->sender_key];
  held.push_back(session);
  sort_by_last_decrypted(held);
  return {};
}

Result<void> CryptoStore::update_session(const Context& ctx, const OlmSessionRecord& session) {
  std::string fresh;
  const std::string_view pickle = pickled(session, fresh);
  TANDRIL_TRY(
      db_.exec(db_ctx(ctx),
               "UPDATE crypto_olm_session SET session = ?1, last_encrypted = ?2, "
               "last_decrypted = ?3 WHERE account_id = ?4 AND session_id = ?5",
               {Blob(pickle), Timestamp{session.last_encrypted, Zone::local},
                Timestamp{session.last_decrypted, Zone::local}, account_id_, session.session_id}));
  std::lock_guard lock(olm_mu_);
  auto it = olm_sessions_.find(session.sender_key);
  if (it == olm_sessions_.end()) return {};
  for (auto& held : it->second) {
    if (held->session_id == session.session_id && held.get() != &session) *held = session;
  }
  sort_by_last_decrypted(it->second);
  return {};
}

Result<void> CryptoStore::delete_session(const Context& ctx, std::string_view sender_key,
                                         std::string_view session_id) {
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "DELETE FROM crypto_olm_session WHERE account_id = ?1 AND session_id = ?2",
                       {account_id_, session_id}));
  std::lock_guard lock(olm_mu_);
  auto it = olm_sessions_.find(std::string(sender_key));
  if (it != olm_sessions_.end()) {
    std::erase_if(it->second, [&](const OlmSessionPtr& s) { return s->session_id == session_id; });
  }
  return {};
}

Result<std::vector<CryptoStore::OlmSessionPtr>> CryptoStore::sessions_for_decryption(
    const Context& ctx, std::string_view sender_key) {
  constexpr std::size_t kMaxSessions = 10;
  constexpr std::size_t kKeptSessions = 5;
  TANDRIL_ASSIGN(auto sessions, get_sessions(ctx, sender_key));
  if (sessions.size() <= kMaxSessions) return sessions;
  const logging::Logger& log = logging::logger_for(ctx, log_);
  log.warn()
      .i64("session_count", static_cast<std::int64_t>(sessions.size()))
      .str("newest_last_decrypted_at",
           format_timestamp(sessions.front()->last_decrypted, Zone::local))
      .str("oldest_last_decrypted_at",
           format_timestamp(sessions.back()->last_decrypted, Zone::local))
      .msg("Too many sessions, deleting old ones");
  for (std::size_t i = kKeptSessions; i < sessions.size(); ++i) {
    auto r = delete_session(ctx, sender_key, sessions[i]->session_id);
    if (r.ok()) {
      log.debug().str("session_id", sessions[i]->session_id).msg("Deleted olm session");
    } else {
      log.error()
          .err(r.error())
          .str("session_id", sessions[i]->session_id)
          .msg("Failed to delete olm session");
    }
  }
  sessions.resize(kKeptSessions);
  return sessions;
}

// --- Olm message hashes -------------------------------------------------------

Result<void> CryptoStore::put_olm_hash(const Context& ctx, std::string_view hash,
                                       TimePoint received_at) {
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "INSERT INTO crypto_olm_message_hash (account_id, received_at, "
                       "message_hash) VALUES (?1, ?2, ?3) ON CONFLICT (message_hash) DO NOTHING",
                       {account_id_, unix_millis(received_at), Blob(hash)}));
  return {};
}

Result<std::optional<TimePoint>> CryptoStore::get_olm_hash(const Context& ctx,
                                                           std::string_view hash) {
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT received_at FROM crypto_olm_message_hash "
                                         "WHERE message_hash = ?1",
                                         {Blob(hash)}));
  if (!row) return std::optional<TimePoint>();
  return std::optional<TimePoint>(from_unix_millis(row->int64(0)));
}

Result<std::int64_t> CryptoStore::delete_old_olm_hashes(const Context& ctx, TimePoint before) {
  return db_.exec(db_ctx(ctx),
                  "DELETE FROM crypto_olm_message_hash WHERE account_id = ?1 AND received_at < ?2",
                  {account_id_, unix_millis(before)});
}

Result<void> OlmHashPruner::after_sync(CryptoStore& store, const Context& ctx, TimePoint now) {
  using std::chrono::seconds;
  if (!save_points_.empty() && now - save_points_.back() < seconds(60)) return {};
  save_points_.push_back(now);
  if (save_points_.size() <= 5) return {};
  const TimePoint dropped = save_points_.front();
  save_points_.erase(save_points_.begin());
  if (last_pruned_ && now - *last_pruned_ <= seconds(600)) return {};
  auto r = store.delete_old_olm_hashes(ctx, dropped);
  if (!r.ok()) {
    const logging::Logger& log = logging::logger_for(ctx, store.logger());
    log.error().err(r.error()).msg("Failed to delete old olm hashes");
    return std::move(r).error();
  }
  last_pruned_ = now;
  return {};
}

// --- inbound group sessions ---------------------------------------------------

Result<void> CryptoStore::put_group_session(const Context& ctx,
                                            const InboundGroupSessionRecord& s) {
  std::string ratchet_safety;
  try {
    ratchet_safety = s.ratchet_safety.to_json();
  } catch (const nlohmann::json::exception& e) {
    return Error::wrap("failed to marshal ratchet safety info", Error(e.what()));
  }
  // Text, not a byte string: keys joined with ",", the empty text for a key
  // received directly.
  const std::string chain = join(s.forwarding_chain, ',');
  std::string fresh;
  const std::string_view pickle = pickled(s, fresh);
  const auto max_age = none_if_zero(s.max_age_ms);
  const auto max_messages = none_if_zero(s.max_messages);
  std::optional<Timestamp> received;
  if (s.received_at) received = Timestamp{*s.received_at, Zone::utc};
  const Context c = db_ctx(ctx);
  const logging::Logger& log = logging::logger_for(c, log_);
  {
    auto e = log.debug();
    if (e.enabled()) {
      e.str("session_id", s.session_id)
          .str("account_id", account_id_)
          .str("sender_key", s.sender_key)
          .str("room_id", s.room_id);
      if (s.signing_key)
        e.str("signing_key", *s.signing_key);
      else
        e.null("signing_key");
      if (received)
        e.str("received_at", format_timestamp(received->time, Zone::utc));
      else
        e.null("received_at");
      if (max_age)
        e.i64("max_age", *max_age);
      else
        e.null("max_age");
      if (max_messages)
        e.i64("max_messages", *max_messages);
      else
        e.null("max_messages");
      e.boolean("is_scheduled", s.is_scheduled)
          .str("key_backup_version", s.key_backup_version)
          .msg("Upserting megolm inbound group session");
    }
  }
  TANDRIL_TRY(db_.exec(
      c,
      "INSERT INTO crypto_megolm_inbound_session (session_id, sender_key, signing_key, room_id, "
      "session, forwarding_chains, ratchet_safety, received_at, max_age, max_messages, "
      "is_scheduled, key_backup_version, account_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
      "ON CONFLICT (session_id, account_id) DO UPDATE SET withheld_code = NULL, "
      "withheld_reason = NULL, sender_key = excluded.sender_key, "
      "signing_key = excluded.signing_key, room_id = excluded.room_id, "
      "session = excluded.session, forwarding_chains = excluded.forwarding_chains, "
      "ratchet_safety = excluded.ratchet_safety, received_at = excluded.received_at, "
      "max_age = excluded.max_age, max_messages = excluded.max_messages, "
      "is_scheduled = excluded.is_scheduled, key_backup_version = excluded.key_backup_version",
      {s.session_id, s.sender_key, s.signing_key, s.room_id, Blob(pickle), chain,
       Blob(ratchet_safety), received, max_age, max_messages, s.is_scheduled, s.key_backup_version,
       account_id_}));
  return {};
}

Result<std::optional<InboundGroupSessionRecord>> CryptoStore::get_group_session(
    const Context& ctx, std::string_view room_id, std::string_view session_id) {
  TANDRIL_ASSIGN(auto row,
                 db_.query_row(db_ctx(ctx),
                               "SELECT sender_key, signing_key, session, forwarding_chains, "
                               "withheld_code, withheld_reason, ratchet_safety, received_at, "
                               "max_age, max_messages, is_scheduled, key_backup_version "
                               "FROM crypto_megolm_inbound_session "
                               "WHERE room_id = ?1 AND session_id = ?2 AND account_id = ?3",
                               {room_id, session_id, account_id_}));
  using Out = std::optional<InboundGroupSessionRecord>;
  if (!row) return Out();
  const RowReader& r = *row;
  if (!r.is_null(4)) return withheld_error(r.text(4), r.text(5));
  if (r.is_null(2)) return Out();
  InboundGroupSessionRecord s;
  s.session_id = std::string(session_id);
  s.room_id = std::string(room_id);
  s.sender_key = r.text(0);
  s.signing_key = r.opt_text(1);
  s.pickle = r.blob(2).value_or("");
  TANDRIL_ASSIGN(auto session, olm::InboundGroupSession::unpickle(s.pickle, key_bytes()));
  s.session = std::move(session);
  s.forwarding_chain = split(r.blob(3).value_or(""), ',');
  if (!r.is_null(6)) {
    auto rs = RatchetSafety::from_json(r.blob(6).value_or(""));
    if (!rs.ok()) return std::move(rs).error().wrapped("failed to unmarshal ratchet safety info");
    s.ratchet_safety = std::move(*rs);
  }
  if (!r.is_null(7)) {
    TANDRIL_ASSIGN(TimePoint t, r.timestamp(7));
    s.received_at = t;
  }
  if (!r.is_null(8)) s.max_age_ms = r.int64(8);
  if (!r.is_null(9)) s.max_messages = r.int64(9);
  s.is_scheduled = r.boolean(10);
  s.key_backup_version = r.text(11);
  return Out(std::move(s));
}

Result<std::optional<WithheldRecord>> CryptoStore::get_withheld(const Context& ctx,
                                                                std::string_view room_id,
                                                                std::string_view session_id) {
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT sender_key, withheld_code, withheld_reason "
                                         "FROM crypto_megolm_inbound_session WHERE room_id = ?1 "
                                         "AND session_id = ?2 AND account_id = ?3 "
                                         "AND withheld_code IS NOT NULL",
                                         {room_id, session_id, account_id_}));
  if (!row) return std::optional<WithheldRecord>();
  WithheldRecord w;
  w.room_id = std::string(room_id);
  w.algorithm = "m.megolm.v1.aes-sha2";
  w.session_id = std::string(session_id);
  w.sender_key = row->text(0);
  w.code = row->text(1);
  w.reason = row->text(2);
  return std::optional<WithheldRecord>(std::move(w));
}

Result<void> CryptoStore::put_withheld(const Context& ctx, const WithheldRecord& notice) {
  const Timestamp now{
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      Zone::utc};
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "INSERT INTO crypto_megolm_inbound_session (session_id, sender_key, "
                       "room_id, withheld_code, withheld_reason, received_at, account_id) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT DO NOTHING",
                       {notice.session_id, notice.sender_key, notice.room_id, notice.code,
                        notice.reason, now, account_id_}));
  return {};
}

Result<void> CryptoStore::redact_group_session(const Context& ctx, std::string_view session_id,
                                               std::string_view reason) {
  const std::string full_reason = "Session redacted: " + std::string(reason);
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "UPDATE crypto_megolm_inbound_session SET withheld_code = ?1, "
                       "withheld_reason = ?2, session = NULL, forwarding_chains = NULL "
                       "WHERE account_id = ?3 AND session_id = ?4 AND session IS NOT NULL",
                       {kRedactedCode, full_reason, account_id_, session_id}));
  return {};
}

Result<std::vector<std::string>> CryptoStore::redact_group_sessions(const Context& ctx,
                                                                    std::string_view room_id,
                                                                    std::string_view sender_key,
                                                                    std::string_view reason) {
  if (room_id.empty() && sender_key.empty())
    return Error("room ID or sender key must be provided for redacting sessions");
  const std::string full_reason = "Session redacted: " + std::string(reason);
  TANDRIL_ASSIGN(auto rows,
                 db_.query(db_ctx(ctx),
                           "UPDATE crypto_megolm_inbound_session SET withheld_code = ?1, "
                           "withheld_reason = ?2, session = NULL, forwarding_chains = NULL "
                           "WHERE account_id = ?3 AND session IS NOT NULL AND is_scheduled = false "
                           "AND received_at IS NOT NULL AND (?4 = '' OR room_id = ?4) "
                           "AND (?5 = '' OR sender_key = ?5) RETURNING session_id",
                           {kRedactedCode, full_reason, account_id_, room_id, sender_key}));
  std::vector<std::string> ids;
  TANDRIL_TRY(each_row(rows, [&](const RowReader& r) -> Result<void> {
    ids.push_back(r.text(0));
    return {};
  }));
  return ids;
}

Result<void> CryptoStore::record_decryption(const Context& ctx, InboundGroupSessionRecord& session,
                                            std::int64_t index) {
  const logging::Logger& log = logging::logger_for(ctx, log_);
  if (!session.ratchet_safety.record_decryption(index, session.received_at.has_value())) {
    log.debug().str("session_id", session.session_id).msg("Ratchet safety data didn't change");
    return {};
  }
  log.debug()
      .str("session_id", session.session_id)
      .msg("Ratchet safety data changed (ratchet state didn't change)");
  return put_group_session(ctx, session);
}

// --- outbound group sessions --------------------------------------------------

Result<void> CryptoStore::add_outbound_group_session(const Context& ctx,
                                                     const OutboundGroupSessionRecord& s) {
  std::string fresh;
  const std::string_view pickle = pickled(s, fresh);
  TANDRIL_TRY(
      db_.exec(db_ctx(ctx),
               "INSERT INTO crypto_megolm_outbound_session (room_id, session_id, session, shared, "
               "max_messages, message_count, max_age, created_at, last_used, account_id) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
               "ON CONFLICT (account_id, room_id) DO UPDATE SET session_id = excluded.session_id, "
               "session = excluded.session, shared = excluded.shared, "
               "max_messages = excluded.max_messages, message_count = excluded.message_count, "
               "max_age = excluded.max_age, created_at = excluded.created_at, "
               "last_used = excluded.last_used",
               {s.room_id, s.session_id, Blob(pickle), s.shared, s.max_messages, s.message_count,
                s.max_age_ms, Timestamp{s.created_at, Zone::local},
                Timestamp{s.last_used, Zone::local}, account_id_}));
  return {};
}

Result<void> CryptoStore::update_outbound_group_session(const Context& ctx,
                                                        const OutboundGroupSessionRecord& s) {
  std::string fresh;
  const std::string_view pickle = pickled(s, fresh);
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "UPDATE crypto_megolm_outbound_session SET session = ?1, "
                       "message_count = ?2, last_used = ?3 "
                       "WHERE account_id = ?4 AND room_id = ?5 AND session_id = ?6",
                       {Blob(pickle), s.message_count, Timestamp{s.last_used, Zone::local},
                        account_id_, s.room_id, s.session_id}));
  return {};
}

Result<std::optional<OutboundGroupSessionRecord>> CryptoStore::get_outbound_group_session(
    const Context& ctx, std::string_view room_id) {
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT session_id, session, shared, max_messages, "
                                         "message_count, max_age, created_at, last_used "
                                         "FROM crypto_megolm_outbound_session "
                                         "WHERE account_id = ?1 AND room_id = ?2",
                                         {account_id_, room_id}));
  if (!row) return std::optional<OutboundGroupSessionRecord>();
  OutboundGroupSessionRecord s;
  s.room_id = std::string(room_id);
  s.session_id = row->text(0);
  s.pickle = row->blob(1).value_or("");
  TANDRIL_ASSIGN(auto session, olm::OutboundGroupSession::unpickle(s.pickle, key_bytes()));
  s.session = std::move(session);
  s.shared = row->boolean(2);
  s.max_messages = row->int64(3);
  s.message_count = row->int64(4);
  s.max_age_ms = row->int64(5);
  TANDRIL_ASSIGN(s.created_at, row->timestamp(6));
  TANDRIL_ASSIGN(s.last_used, row->timestamp(7));
  return std::optional<OutboundGroupSessionRecord>(std::move(s));
}

Result<void> CryptoStore::remove_outbound_group_session(const Context& ctx,
                                                        std::string_view room_id) {
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "DELETE FROM crypto_megolm_outbound_session "
                       "WHERE account_id = ?1 AND room_id = ?2",
                       {account_id_, room_id}));
  return {};
}

Result<void> CryptoStore::mark_group_session_shared(const Context& ctx, std::string_view user_id,
                                                    std::string_view identity_key,
                                                    std::string_view session_id) {
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "INSERT INTO crypto_megolm_outbound_session_shared (user_id, "
                       "identity_key, session_id) VALUES (?1, ?2, ?3)",
                       {user_id, identity_key, session_id}));
  return {};
}

Result<bool> CryptoStore::is_group_session_shared(const Context& ctx, std::string_view user_id,
                                                  std::string_view identity_key,
                                                  std::string_view session_id) {
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT 1 FROM crypto_megolm_outbound_session_shared "
                                         "WHERE user_id = ?1 AND identity_key = ?2 "
                                         "AND session_id = ?3",
                                         {user_id, identity_key, session_id}));
  return row.has_value();
}

// --- message index --------------------------------------------------------------

Result<bool> CryptoStore::validate_message_index(const Context& ctx, std::string_view sender_key,
                                                 std::string_view session_id,
                                                 std::string_view event_id, std::int64_t index,
                                                 std::int64_t timestamp_ms) {
  // The no-op update makes an existing row come back through RETURNING
  // unchanged, so insert and read are one statement.
  const Context c = db_ctx(ctx);
  TANDRIL_ASSIGN(auto row,
                 db_.query_row(c,
                               "INSERT INTO crypto_message_index (sender_key, session_id, "
                               "\"index\", event_id, timestamp) VALUES (?1, ?2, ?3, ?4, ?5) "
                               "ON CONFLICT (sender_key, session_id, \"index\") DO UPDATE "
                               "SET sender_key = excluded.sender_key "
                               "RETURNING event_id, timestamp",
                               {sender_key, session_id, index, event_id, timestamp_ms}));
  if (!row) return Error("message index check returned no row");
  const std::string expected_event = row->text(0);
  const std::int64_t expected_ts = row->int64(1);
  if (expected_event == event_id && expected_ts == timestamp_ms) return true;
  const logging::Logger& log = logging::logger_for(c, log_);
  log.debug()
      .i64("message_index", index)
      .str("expected_event_id", expected_event)
      .i64("expected_timestamp", expected_ts)
      .i64("actual_timestamp", timestamp_ms)
      .msg("Rejecting different event with duplicate message index");
  return false;
}

// --- devices --------------------------------------------------------------------

Result<std::optional<std::map<std::string, DeviceRecord>>> CryptoStore::get_devices(
    const Context& ctx, std::string_view user_id) {
  using Out = std::optional<std::map<std::string, DeviceRecord>>;
  const Context c = db_ctx(ctx);
  TANDRIL_ASSIGN(
      auto tracked,
      db_.query_row(c, "SELECT 1 FROM crypto_tracked_user WHERE user_id = ?1", {user_id}));
  if (!tracked) return Out();
  TANDRIL_ASSIGN(auto rows, db_.query(c, kSelectLiveDevices, {user_id}));
  std::map<std::string, DeviceRecord> devices;
  TANDRIL_TRY(each_row(rows, [&](const RowReader& r) -> Result<void> {
    TANDRIL_ASSIGN(auto d, read_device(r, std::string(user_id)));
    devices.emplace(d.device_id, std::move(d));
    return {};
  }));
  return Out(std::move(devices));
}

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
      if (!inserted.ok())
        return std::move(inserted).error().wrapped("failed to insert new devices");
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
  }));

  const logging::Logger& log = logging::logger_for(c, log_);
  for (const auto& key : removed_keys) {
    auto ids = redact_group_sessions(c, "", key, "device removed");
    if (ids.ok()) {
      nlohmann::ordered_json list = *ids;
      log.info().json("session_ids", list).msg("Redacted megolm sessions from deleted device");
    } else {
      log.error().err(ids.error()).msg("Failed to redact megolm sessions from deleted device");
    }
  }
  return {};
}

Result<std::vector<std::string>> CryptoStore::filter_tracked_users(
    const Context& ctx, const std::vector<std::string>& user_ids) {
  // Chunks stay well below SQLite's limit on bound parameters.
  constexpr std::size_t kPerStatement = 500;
  std::set<std::string> tracked;
  std::vector<Arg> args;
  for (std::size_t start = 0; start < user_ids.size(); start += kPerStatement) {
    const std::size_t n = std::min(kPerStatement, user_ids.size() - start);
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
  for (const auto& u : user_ids)
    if (tracked.count(u)) out.push_back(u);
  return out;
}

// --- cross-signing ----------------------------------------------------------------

Result<void> CryptoStore::put_cross_signing_key(const Context& ctx, std::string_view user_id,
                                                std::string_view usage, std::string_view key) {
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
    out[r.text(0)] = CrossSigningKey{r.text(1), r.text(2)};
    return {};
  }));
  return out;
}

Result<void> CryptoStore::put_signature(const Context& ctx, std::string_view signed_user_id,
                                        std::string_view signed_key,
                                        std::string_view signer_user_id,
                                        std::string_view signer_key, std::string_view signature) {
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
  return row.has_value();
}

Result<std::int64_t> CryptoStore::drop_signatures_by_key(const Context& ctx,
                                                         std::string_view signer_user_id,
                                                         std::string_view signer_key) {
  return db_.exec(db_ctx(ctx),
                  "DELETE FROM crypto_cross_signing_signatures WHERE signer_user_id = ?1 "
                  "AND signer_key = ?2",
                  {signer_user_id, signer_key});
}

// --- secrets ----------------------------------------------------------------------

Result<std::optional<std::string>> CryptoStore::get_secret_pickle(const Context& ctx,
                                                                  std::string_view name) {
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT secret FROM crypto_secrets "
                                         "WHERE account_id = ?1 AND name = ?2",
                                         {account_id_, name}));
  if (!row) return std::optional<std::string>();
  return row->blob(0);
}

Result<std::optional<Secret>> CryptoStore::get_secret(const Context& ctx, std::string_view name) {
  TANDRIL_ASSIGN(auto stored, get_secret_pickle(ctx, name));
  if (!stored) return std::optional<Secret>();
  TANDRIL_ASSIGN(auto plain, olm::decrypt_pickle(key_bytes(), *stored));
  return std::optional<Secret>(
      Secret(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())));
}

}  // namespace tandril::store
