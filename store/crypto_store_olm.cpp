// The crypto store: Olm sessions (with the sessions held in memory) and Olm
// message hashes.
#include <algorithm>
#include <utility>

#include "store/crypto_store.h"
#include "store/crypto_store_internal.h"

namespace tandril::store {

using detail::each_row;
using detail::from_unix_millis;
using detail::unix_millis;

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

using Held = detail::HeldOlmSession;

// Most recently decrypted first, by the times the store was given (not by
// the objects' fields, which their users change under their own lock). The
// stored texts carry the zone offset they were taken in, so the order is
// decided on the parsed instants, not on the texts.
void sort_by_last_decrypted(std::vector<Held>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Held& a, const Held& b) {
    return a.last_decrypted > b.last_decrypted;
  });
}

std::vector<CryptoStore::OlmSessionPtr> pointers(const std::vector<Held>& v) {
  std::vector<CryptoStore::OlmSessionPtr> out;
  out.reserve(v.size());
  for (const Held& h : v) out.push_back(h.session);
  return out;
}

const Held* find_held(const std::vector<Held>& v, std::string_view session_id) {
  for (const Held& h : v)
    if (h.session->session_id == session_id) return &h;
  return nullptr;
}

}  // namespace

Result<bool> CryptoStore::has_session(const Context& ctx, std::string_view sender_key) {
  {
    MutexLock lock(olm_mu_);
    auto it = olm_sessions_.find(std::string(sender_key));
    if (it != olm_sessions_.end() && !it->second.sessions.empty()) return true;
  }
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT 1 FROM crypto_olm_session WHERE account_id = ?1 "
                                         "AND sender_key = ?2 LIMIT 1",
                                         {account_id_, sender_key}));
  return row.has_value();
}

Result<std::vector<CryptoStore::OlmSessionPtr>> CryptoStore::get_sessions(
    const Context& ctx, std::string_view sender_key) {
  const std::string key(sender_key);
  while (true) {
    // What is held before the rows are read: the sessions added in this run
    // keep their objects, and a change after this point makes the load
    // start over.
    std::uint64_t changes = 0;
    std::vector<Held> known;
    {
      MutexLock lock(olm_mu_);
      HeldSessions& held = olm_sessions_[key];
      if (held.loaded) return pointers(held.sessions);
      changes = held.changes;
      known = held.sessions;
    }

    // The statement and the unpickling run without the lock.
    TANDRIL_ASSIGN(auto records, read_sessions(ctx, sender_key));
    std::vector<Held> loaded;
    loaded.reserve(records.size());
    for (auto& rec : records) {
      if (const Held* h = find_held(known, rec.session_id)) {
        loaded.push_back(Held{h->session, h->last_decrypted});
        continue;
      }
      TANDRIL_ASSIGN(auto session, olm::Session::unpickle(rec.pickle, key_bytes()));
      rec.session = std::move(session);
      const TimePoint last = rec.last_decrypted;
      loaded.push_back(Held{std::make_shared<OlmSessionRecord>(std::move(rec)), last});
    }
    // A session added in this run whose row the statement did not see (its
    // transaction on another connection has not committed yet) stays held.
    for (const Held& h : known)
      if (find_held(loaded, h.session->session_id) == nullptr) loaded.push_back(h);
    sort_by_last_decrypted(loaded);

    MutexLock lock(olm_mu_);
    HeldSessions& held = olm_sessions_[key];
    // Another load published first: its objects are the ones in use.
    if (held.loaded) return pointers(held.sessions);
    // A session was added or deleted after the snapshot: what was read may
    // miss it or still hold it.
    if (held.changes != changes) continue;
    held.sessions = std::move(loaded);
    held.loaded = true;
    return pointers(held.sessions);
  }
}

Result<CryptoStore::OlmSessionPtr> CryptoStore::get_latest_session(const Context& ctx,
                                                                   std::string_view sender_key) {
  {
    // Loaded already: the front is the latest, with no copy of the list.
    MutexLock lock(olm_mu_);
    auto it = olm_sessions_.find(std::string(sender_key));
    if (it != olm_sessions_.end() && it->second.loaded)
      return it->second.sessions.empty() ? OlmSessionPtr() : it->second.sessions.front().session;
  }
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
  // The caller's object is not shared yet: it is pickled and written
  // without the lock, then published.
  TANDRIL_TRY(insert_session(ctx, *session));
  publish_new_session(session);
  return {};
}

Result<void> CryptoStore::insert_session(const Context& ctx, OlmSessionRecord& session) {
  if (session.session) session.pickle = session.session->pickle(pickle_keys_);
  TANDRIL_TRY(db_.exec(
      db_ctx(ctx),
      "INSERT INTO crypto_olm_session (session_id, sender_key, session, "
      "created_at, last_decrypted, last_encrypted, account_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {session.session_id, session.sender_key, Blob(session.pickle),
       Timestamp{session.created_at, Zone::local}, Timestamp{session.last_decrypted, Zone::local},
       Timestamp{session.last_encrypted, Zone::local}, account_id_}));
  return {};
}

void CryptoStore::publish_new_session(const OlmSessionPtr& session) {
  MutexLock lock(olm_mu_);
  HeldSessions& held = olm_sessions_[session->sender_key];
  ++held.changes;
  // A load that read the new row before this point has published its own
  // object for it, which may be in use already: that one stays.
  if (find_held(held.sessions, session->session_id) != nullptr) return;
  held.sessions.push_back(Held{session, session->last_decrypted});
  sort_by_last_decrypted(held.sessions);
}

Result<void> CryptoStore::update_session(const Context& ctx, const OlmSessionRecord& session) {
  std::string fresh;
  const std::string_view pickle = pickled(session, fresh);
  TANDRIL_TRY(update_session_row(ctx, session, pickle));
  publish_updated_session(session, pickle);
  return {};
}

namespace {

// The local-time text of `t`, kept for the next call with the same instant:
// the rows of one batch often carry one (a share's encryptions). One memo
// per column, so that the texts of one statement never share a slot.
class TimestampMemo {
 public:
  const std::string& text(TimePoint t) {
    if (!valid_ || t != time_) {
      text_ = format_timestamp(t, Zone::local);
      time_ = t;
      valid_ = true;
    }
    return text_;
  }

 private:
  bool valid_ = false;
  TimePoint time_{};
  std::string text_;
};

}  // namespace

Result<void> CryptoStore::update_session_row(const Context& ctx, const OlmSessionRecord& session,
                                             std::string_view pickle) {
  thread_local TimestampMemo encrypted_memo;
  thread_local TimestampMemo decrypted_memo;
  TANDRIL_TRY(
      db_.exec(db_ctx(ctx),
               "UPDATE crypto_olm_session SET session = ?1, last_encrypted = ?2, "
               "last_decrypted = ?3 WHERE account_id = ?4 AND session_id = ?5",
               {Blob(pickle), encrypted_memo.text(session.last_encrypted),
                decrypted_memo.text(session.last_decrypted), account_id_, session.session_id}));
  return {};
}

void CryptoStore::publish_updated_session(const OlmSessionRecord& session,
                                          std::string_view pickle) {
  MutexLock lock(olm_mu_);
  auto it = olm_sessions_.find(session.sender_key);
  if (it == olm_sessions_.end()) return;
  for (Held& held : it->second.sessions) {
    if (held.session->session_id != session.session_id) continue;
    held.last_decrypted = session.last_decrypted;
    // Another object of this session (a caller's copy): the held one takes
    // its state. Only the fields an update changes are written, so readers
    // of the IDs under the cache lock never race with this.
    if (OlmSessionRecord* target = held.session.get(); target != &session) {
      target->pickle = std::string(pickle);
      target->session = session.session;
      target->last_encrypted = session.last_encrypted;
      target->last_decrypted = session.last_decrypted;
    }
  }
  sort_by_last_decrypted(it->second.sessions);
}

void CryptoStore::drop_held_sessions(std::string_view sender_key) {
  MutexLock lock(olm_mu_);
  auto it = olm_sessions_.find(std::string(sender_key));
  if (it == olm_sessions_.end()) return;
  // A load running now read rows from before: it must not publish them.
  ++it->second.changes;
  it->second.sessions.clear();
  it->second.loaded = false;
}

Result<void> CryptoStore::delete_session(const Context& ctx, std::string_view sender_key,
                                         std::string_view session_id) {
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "DELETE FROM crypto_olm_session WHERE account_id = ?1 AND session_id = ?2",
                       {account_id_, session_id}));
  MutexLock lock(olm_mu_);
  HeldSessions& held = olm_sessions_[std::string(sender_key)];
  ++held.changes;
  std::erase_if(held.sessions, [&](const Held& h) { return h.session->session_id == session_id; });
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

}  // namespace tandril::store
