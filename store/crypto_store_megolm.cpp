// The crypto store: inbound Megolm sessions, withheld notices and redaction,
// the ratchet-safety record, outbound Megolm sessions with their shared
// marks, and the message-index records.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "store/crypto_store.h"
#include "store/crypto_store_internal.h"

namespace tandril::store {

using detail::each_row;

namespace {

// No separator is written before the first part, so an empty list gives an empty text, which
// split() turns back into an empty list. Nothing is escaped: a part that held sep itself would
// come back from split() as two parts.
std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Inverse of join() for the forwarding chain. Empty pieces are kept: "a,,b" gives three parts and
// "a," gives "a" and an empty one. The empty text is handled first, because the loop would
// otherwise return one empty part instead of none.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    // At the last piece pos is npos, which substr takes as "up to the end"; npos - start would be
    // wrong only in meaning, so the case is passed through as it is.
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Zero and absent both become NULL in the table, so a record written with a limit of 0 is read
// back with no limit set.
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

// The reason goes into the text only for a code outside the standard list: code "x" with reason
// "y" ends in "x (y)", while "m.no_olm" stands alone. The code is also set on the error itself, so
// a caller need not parse the text.
Error withheld_error(const std::string& code, const std::string& reason) {
  std::string text = "group session has been withheld: " + code;
  if (!is_standard_withheld_code(code)) text += " (" + reason + ")";
  Error e(kGroupSessionWithheld, std::move(text));
  e.set_code(code);
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// Ratchet-safety record

bool RatchetSafety::record_decryption(std::int64_t index, bool has_receive_time) {
  // Each list keeps its newest kMaxIndices entries: a sender that jumps the
  // index far ahead must not grow one stored row without bound. Of a jump
  // only the newest kMaxIndices + 10 skipped indices can survive that (the
  // last 10 stay missed, the rest move to lost), so no more are made.
  constexpr std::size_t kMaxIndices = 1000;
  // Distance behind next_index up to which a gap still counts as missed; the bound is inclusive,
  // so exactly 10 behind is kept.
  constexpr std::int64_t kKeptNearNext = 10;
  bool changed = false;
  // The index lies ahead of the expected one, so each index between them becomes a gap. With
  // next_index 5 and index 8, the indices 5, 6 and 7 are added and next_index becomes 9.
  if (index > next_index) {
    // For a short jump this is just next_index. With next_index 0 and index 5000 it is 3990, so
    // 1010 entries are made instead of 5000.
    const std::int64_t from =
        std::max(next_index, index - static_cast<std::int64_t>(kMaxIndices) - kKeptNearNext);
    if (from > next_index) missed_indices.clear();  // all older than what survives
    // Each value appended is at least the old next_index and so larger than the gaps recorded
    // before it. That keeps missed_indices ascending, which the binary search and the prefix split
    // below depend on.
    for (std::int64_t i = from; i < index; ++i) missed_indices.push_back(i);
    next_index = index + 1;
    changed = true;
  } else if (index == next_index) {
    next_index = index + 1;
    changed = true;
  } else {
    // A late message fills its gap. An index that was decrypted before, or that has already moved
    // to lost_indices, is not found here and leaves both lists as they are; nothing is ever taken
    // back out of lost_indices at this point.
    auto it = std::lower_bound(missed_indices.begin(), missed_indices.end(), index);
    if (it != missed_indices.end() && *it == index) {
      missed_indices.erase(it);
      changed = true;
    }
  }
  if (has_receive_time) {
    // As the list is ascending, the entries too far behind form a prefix that ends at first_kept.
    // With next_index 21 and gaps 3, 10, 11 and 12, the distances are 18, 11, 10 and 9: 3 and 10
    // move to lost, 11 and 12 stay.
    auto first_kept = std::find_if(missed_indices.begin(), missed_indices.end(),
                                   [&](std::int64_t i) { return next_index - i <= kKeptNearNext; });
    if (first_kept != missed_indices.begin()) {
      // The copy has to come before the erase, which invalidates the iterators into
      // missed_indices, first_kept included.
      lost_indices.insert(lost_indices.end(), missed_indices.begin(), first_kept);
      missed_indices.erase(missed_indices.begin(), first_kept);
      changed = true;
    }
  }
  // The cut takes entries from the front, where the older ones are. It runs on every call, so a
  // stored record with overlong lists is shortened, and reported as changed, even when the index
  // itself changed nothing.
  for (auto* list : {&missed_indices, &lost_indices}) {
    if (list->size() > kMaxIndices) {
      list->erase(list->begin(), list->end() - static_cast<std::ptrdiff_t>(kMaxIndices));
      changed = true;
    }
  }
  // True means the stored row is out of date; CryptoStore::record_decryption writes it only then.
  return changed;
}

// Empty lists are left out of the text, and from_json() reads a missing list as empty, so the
// round trip holds. The ordered JSON type keeps the keys in the order they are set here.
std::string RatchetSafety::to_json() const {
  nlohmann::ordered_json j;
  j["next_index"] = next_index;
  if (!missed_indices.empty()) j["missed_indices"] = missed_indices;
  if (!lost_indices.empty()) j["lost_indices"] = lost_indices;
  return j.dump();
}

Result<RatchetSafety> RatchetSafety::from_json(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line turns
  // into an error together with valid JSON that is not an object.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Error("invalid ratchet safety JSON");
  RatchetSafety rs;
  auto read_int = [](const nlohmann::json& v, std::int64_t& out) {
    // Only JSON integers pass: 3.0 and "3" are refused instead of being converted.
    if (!v.is_number_integer()) return false;
    out = v.get<std::int64_t>();
    return true;
  };
  auto read_list = [&](const char* name, std::vector<std::int64_t>& out) -> Result<void> {
    auto it = j.find(name);
    // A list that is missing or null counts as empty. The check for next_index below is stricter:
    // it may be missing, which leaves the default in place, but null is an error.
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
  // record_decryption() searches missed_indices by bisection and splits it at a prefix, so the
  // order is restored here and not taken on faith from the stored text. lost_indices is only
  // appended to and cut, and needs no search order.
  std::sort(rs.missed_indices.begin(), rs.missed_indices.end());
  return rs;
}

// --- inbound group sessions ---------------------------------------------------

Result<void> CryptoStore::put_group_session(const Context& ctx,
                                            const InboundGroupSessionRecord& s) {
  // Serialised before any statement runs, so a failure leaves the stored row as it was. The
  // library reports by exception, which is turned into an Error here because callers expect a
  // Result.
  std::string ratchet_safety;
  try {
    ratchet_safety = s.ratchet_safety.to_json();
  } catch (const nlohmann::json::exception& e) {
    return Error::wrap("failed to marshal ratchet safety info", Error(e.what()));
  }
  // Text, not a byte string: keys joined with ",", the empty text for a key
  // received directly.
  const std::string chain = join(s.forwarding_chain, ',');
  // Declared ahead of the view so that a view into this buffer stays valid until the statement has
  // run.
  std::string fresh;
  const std::string_view pickle = pickled(s, fresh);
  const auto max_age = none_if_zero(s.max_age_ms);
  const auto max_messages = none_if_zero(s.max_messages);
  std::optional<Timestamp> received;
  if (s.received_at) received = Timestamp{*s.received_at, Zone::utc};
  const Context c = db_ctx(ctx);
  const logging::Logger& log = logging::logger_for(c, log_);
  {
    // The inner scope ends the log event before the statement runs, and the enabled() check spares
    // formatting the fields when debug logging is off. Absent values are logged as explicit nulls.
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
  // The upsert replaces the whole record and clears the withheld columns. A key that arrives after
  // a withheld notice, or after a redaction, thus makes the session readable again; if the code
  // stayed set, get_group_session() would go on returning the withheld error despite the stored
  // key.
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
  {
    MutexLock lock(inbound_mu_);
    if (auto it = inbound_.find(s.session_id);
        it != inbound_.end() && it->second.pickle == s.pickle)
      s.session = it->second.session;
  }
  if (!s.session) {
    TANDRIL_ASSIGN(auto session, olm::InboundGroupSession::unpickle(s.pickle, key_bytes()));
    hold_inbound(s.session_id, s.pickle, session);
    s.session = std::move(session);
  }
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

// Finds both notices stored by put_withheld() and sessions blanked by the redact methods, since
// all of them set withheld_code. An empty result does not tell an unknown session from one whose
// key is held. The algorithm is not read from the row but filled in as a constant.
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

Result<std::optional<GroupSessionOwner>> CryptoStore::get_group_session_owner(
    const Context& ctx, std::string_view session_id) {
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT room_id, sender_key, session IS NOT NULL "
                                         "FROM crypto_megolm_inbound_session "
                                         "WHERE session_id = ?1 AND account_id = ?2",
                                         {session_id, account_id_}));
  if (!row) return std::optional<GroupSessionOwner>();
  return std::optional<GroupSessionOwner>(
      GroupSessionOwner{row->text(0), row->text(1), row->boolean(2)});
}

Result<void> CryptoStore::put_withheld(const Context& ctx, const WithheldRecord& notice) {
  // The tick of system_clock differs between standard libraries, so the time is converted to
  // nanoseconds explicitly. It is the moment of storing, not a time taken from the notice.
  const Timestamp now{
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      Zone::utc};
  // An existing row wins: a notice never overwrites a session already held, and a second notice
  // for the same session leaves the first code and reason in place. The call succeeds in these
  // cases too.
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "INSERT INTO crypto_megolm_inbound_session (session_id, sender_key, "
                       "room_id, withheld_code, withheld_reason, received_at, account_id) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT DO NOTHING",
                       {notice.session_id, notice.sender_key, notice.room_id, notice.code,
                        notice.reason, now, account_id_}));
  return {};
}

// Drops the key material but keeps the row, so that later lookups get the withheld error with this
// reason instead of "not found".
Result<void> CryptoStore::redact_group_session(const Context& ctx, std::string_view session_id,
                                               std::string_view reason) {
  const std::string full_reason = "Session redacted: " + std::string(reason);
  // The condition on session leaves rows without a key alone: a peer's withheld notice keeps its
  // own code, and a second redaction does not replace the first reason. Matching no row is not an
  // error.
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "UPDATE crypto_megolm_inbound_session SET withheld_code = ?1, "
                       "withheld_reason = ?2, session = NULL, forwarding_chains = NULL "
                       "WHERE account_id = ?3 AND session_id = ?4 AND session IS NOT NULL",
                       {kRedactedCode, full_reason, account_id_, session_id}));
  return {};
}

// Redacts by room, by sender key or by both, and returns the IDs of the sessions this call
// changed. Sessions that are scheduled or have no receive time are skipped here, although
// redact_group_session() would redact them by ID.
Result<std::vector<std::string>> CryptoStore::redact_group_sessions(const Context& ctx,
                                                                    std::string_view room_id,
                                                                    std::string_view sender_key,
                                                                    std::string_view reason) {
  // An empty argument switches its filter off in the statement below. With both empty, the
  // statement would cover the sessions of every room and sender in the account.
  if (room_id.empty() && sender_key.empty())
    return Error("room ID or sender key must be provided for redacting sessions");
  const std::string full_reason = "Session redacted: " + std::string(reason);
  // RETURNING reports the affected IDs from the update itself, so no separate query could see a
  // different set of rows. When both arguments are given, a row has to match both.
  TANDRIL_ASSIGN(auto rows,
                 db_.query(db_ctx(ctx),
                           "UPDATE crypto_megolm_inbound_session SET withheld_code = ?1, "
                           "withheld_reason = ?2, session = NULL, forwarding_chains = NULL "
                           "WHERE account_id = ?3 AND session IS NOT NULL AND is_scheduled = false "
                           "AND received_at IS NOT NULL AND (?4 = '' OR room_id = ?4) "
                           "AND (?5 = '' OR sender_key = ?5) RETURNING session_id",
                           {kRedactedCode, full_reason, account_id_, room_id, sender_key}));
  std::vector<std::string> ids;
  // An error while reading or closing the result set is returned in place of a partial list.
  TANDRIL_TRY(each_row(rows, [&](const RowReader& r) -> Result<void> {
    ids.push_back(r.text(0));
    return {};
  }));
  return ids;
}

Result<void> CryptoStore::record_decryption(const Context& ctx, InboundGroupSessionRecord& session,
                                            std::int64_t index) {
  const std::int64_t indices[] = {index};
  TANDRIL_ASSIGN(bool hold, write_decryption(ctx, session, indices));
  if (hold) hold_inbound(session.session_id, session.pickle, *session.session);
  return {};
}

Result<bool> CryptoStore::write_decryption(const Context& ctx, InboundGroupSessionRecord& session,
                                           std::span<const std::int64_t> indices) {
  const logging::Logger& log = logging::logger_for(ctx, log_);
  bool changed = false;
  for (std::int64_t index : indices)
    changed |= session.ratchet_safety.record_decryption(index, session.received_at.has_value());
  if (!changed) {
    log.debug().str("session_id", session.session_id).msg("Ratchet safety data didn't change");
    return false;
  }
  log.debug()
      .str("session_id", session.session_id)
      .msg("Ratchet safety data changed (ratchet state didn't change)");
  if (!session.session) {
    TANDRIL_TRY(put_group_session(ctx, session));
    return false;
  }
  // The record is written with a fresh pickle of the moved-on object, which
  // is then kept for that pickle: the next decryption skips unpickling. The
  // record's own copy is dropped for the pickle text it wrote.
  std::string fresh = session.session->pickle(key_bytes());
  std::optional<olm::InboundGroupSession> object = std::move(session.session);
  session.session.reset();
  session.pickle = std::move(fresh);
  Result<void> put = put_group_session(ctx, session);
  session.session = std::move(object);
  TANDRIL_TRY(put);
  return true;
}

void CryptoStore::hold_inbound(const std::string& session_id, std::string pickle,
                               const olm::InboundGroupSession& session) {
  MutexLock lock(inbound_mu_);
  auto it = inbound_.find(session_id);
  if (it == inbound_.end()) {
    if (inbound_.size() >= kHeldInbound) inbound_.erase(inbound_.begin());
    inbound_.emplace(session_id, HeldInbound{std::move(pickle), session});
    return;
  }
  it->second.pickle = std::move(pickle);
  it->second.session = session;
}

// --- outbound group sessions --------------------------------------------------

Result<void> CryptoStore::add_outbound_group_session(const Context& ctx,
                                                     const OutboundGroupSessionRecord& s) {
  std::string fresh;
  const std::string_view pickle = pickled(s, fresh);
  // An account has at most one outbound session per room, as the conflict key shows. Adding
  // another replaces every field of the old one, its session ID, counters and shared flag
  // included.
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
                                                        const OutboundGroupSessionRecord& s,
                                                        std::uint32_t ahead) {
  std::string fresh;
  std::string_view pickle;
  if (ahead > 0 && s.session) {
    fresh = s.session->pickle_ahead(ahead, pickle_keys_);
    pickle = fresh;
  } else {
    ahead = 0;
    pickle = pickled(s, fresh);
  }
  TANDRIL_TRY(
      db_.exec(db_ctx(ctx),
               "UPDATE crypto_megolm_outbound_session SET session = ?1, "
               "message_count = ?2, last_used = ?3 "
               "WHERE account_id = ?4 AND room_id = ?5 AND session_id = ?6",
               {Blob(pickle), s.message_count + static_cast<std::int64_t>(ahead),
                Timestamp{s.last_used, Zone::local}, account_id_, s.room_id, s.session_id}));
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
  // Having no outbound session for the room is a normal result, kept apart from a database or
  // unpickling error.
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

// Removing a session that does not exist succeeds, because the number of deleted rows is not
// looked at.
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
  // Marks are tied to the session ID, not to the room, so a new session ID for the same room
  // starts without marks. Unlike the other inserts here, this one has no conflict clause.
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "INSERT INTO crypto_megolm_outbound_session_shared (user_id, "
                       "identity_key, session_id) VALUES (?1, ?2, ?3)",
                       {user_id, identity_key, session_id}));
  return {};
}

std::vector<std::pair<std::size_t, Error>> CryptoStore::mark_group_session_shared_with(
    const Context& ctx, std::string_view session_id, const std::vector<SharedWith>& recipients) {
  // 3 parameters a row, well within SQLite's limit of 32,766; the statement
  // texts of full chunks repeat, so they are prepared once per connection.
  constexpr std::size_t kRowsPerStatement = 250;
  std::vector<std::pair<std::size_t, Error>> failed;
  std::vector<Arg> args;
  std::string sql;
  for (std::size_t first = 0; first < recipients.size(); first += kRowsPerStatement) {
    const std::size_t n = std::min(kRowsPerStatement, recipients.size() - first);
    sql =
        "INSERT INTO crypto_megolm_outbound_session_shared (user_id, identity_key, session_id) "
        "VALUES ";
    args.clear();
    for (std::size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
      args.emplace_back(recipients[first + i].user_id);
      args.emplace_back(recipients[first + i].identity_key);
      args.emplace_back(session_id);
    }
    if (db_.exec(db_ctx(ctx), sql, args).ok()) continue;
    // A failed statement changed nothing: find the rows that fail.
    for (std::size_t i = first; i < first + n; ++i)
      if (Result<void> r = mark_group_session_shared(ctx, recipients[i].user_id,
                                                     recipients[i].identity_key, session_id);
          !r.ok())
        failed.emplace_back(i, std::move(r).error());
  }
  return failed;
}

Result<bool> CryptoStore::is_group_session_shared(const Context& ctx, std::string_view user_id,
                                                  std::string_view identity_key,
                                                  std::string_view session_id) {
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT 1 FROM crypto_megolm_outbound_session_shared "
                                         "WHERE user_id = ?1 AND identity_key = ?2 "
                                         "AND session_id = ?3",
                                         {user_id, identity_key, session_id}));
  // The row's existence is the whole answer; its content is a constant.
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
  // The first event seen for a sender key, session and index claims that slot. If "$a" at time
  // 1000 claims index 7, the same pair sent again returns its own values and passes; "$b" at index
  // 7 gets "$a" back and is refused, with the stored row unchanged.
  TANDRIL_ASSIGN(auto row,
                 db_.query_row(c,
                               "INSERT INTO crypto_message_index (sender_key, session_id, "
                               "\"index\", event_id, timestamp) VALUES (?1, ?2, ?3, ?4, ?5) "
                               "ON CONFLICT (sender_key, session_id, \"index\") DO UPDATE "
                               "SET sender_key = excluded.sender_key "
                               "RETURNING event_id, timestamp",
                               {sender_key, session_id, index, event_id, timestamp_ms}));
  // Both the insert and the conflict update return a row, so an empty result means the check
  // itself failed. It is reported as an error and not as a refusal.
  if (!row) return Error("message index check returned no row");
  const std::string expected_event = row->text(0);
  const std::int64_t expected_ts = row->int64(1);
  // Both values must match: the same event ID with a different timestamp is refused as well.
  if (expected_event == event_id && expected_ts == timestamp_ms) return true;
  const logging::Logger& log = logging::logger_for(c, log_);
  log.debug()
      .i64("message_index", index)
      .str("expected_event_id", expected_event)
      .i64("expected_timestamp", expected_ts)
      .i64("actual_timestamp", timestamp_ms)
      .msg("Rejecting different event with duplicate message index");
  // False means the index is already taken by another event; database failures come back as
  // errors, so callers can tell the two apart.
  return false;
}

}  // namespace tandril::store
