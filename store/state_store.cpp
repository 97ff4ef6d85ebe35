/*
 * Stores room members, encryption settings and power levels in SQLite and answers questions about
 * them. A setter builds a Write of string views; write() either holds it back in a pending list,
 * when the context carries a batch and no transaction, or applies it at once. A flush takes the
 * whole pending list, applies it in one transaction and reports each failure to the batch the
 * write came from. Outside a transaction, reads and direct writes flush first, so they come after
 * what was held. The upgrade steps here bring the tables to the layout that the statements expect.
 */
#include "store/state_store.h"

#include <algorithm>
#include <numeric>

#include "store/skeleton.h"

namespace tandril::store {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A column or index added here also needs a step in make_upgrades, for databases that already
// exist. SQLite accepts type names it does not know, such as membership, jsonb and bytea, and
// stores text or blobs in those columns as they were bound.
constexpr const char* kLatestSchema = R"(
CREATE TABLE mx_registrations (
	user_id TEXT PRIMARY KEY
);
CREATE TABLE mx_user_profile (
	room_id       TEXT,
	user_id       TEXT,
	membership    membership NOT NULL,
	displayname   TEXT NOT NULL DEFAULT '',
	avatar_url    TEXT NOT NULL DEFAULT '',
	name_skeleton bytea,
	PRIMARY KEY (room_id, user_id)
);
CREATE INDEX mx_user_profile_membership_idx ON mx_user_profile (room_id, membership);
CREATE INDEX mx_user_profile_name_skeleton_idx ON mx_user_profile (room_id, name_skeleton);
CREATE TABLE mx_room_state (
	room_id         TEXT PRIMARY KEY,
	power_levels    jsonb,
	encryption      jsonb,
	members_fetched BOOLEAN NOT NULL DEFAULT false
);
)";

// Stops at the first failure. The statements before it stay in force unless the transaction in
// `ctx` is rolled back.
Result<void> exec_all(Database& db, const Context& ctx, std::initializer_list<const char*> sqls) {
  for (const char* sql : sqls) TANDRIL_TRY(db.exec(ctx, sql));
  return {};
}

// Gives each encrypted portal room a marker as its encryption content, unless the room already has
// some. Without a portal table there is nothing to mark and the step succeeds.
Result<void> mark_portals_for_resync(Database& db, const Context& ctx) {
  Result<std::optional<Row>> exists = db.query_row(
      ctx, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'portal')");
  if (!exists.ok())
    return Error::wrap("failed to check if portal table exists", std::move(exists).error());
  // SELECT EXISTS gives exactly one row, 0 or 1, so the optional holds a row whenever the query
  // succeeded.
  if ((*exists)->int64(0) == 0) return {};
  // The marker is cast to BLOB because apply() binds encryption as a blob too, and in SQLite a
  // text never equals a blob. The SELECT needs its WHERE clause in any case: without one SQLite
  // would read ON CONFLICT as a join condition.
  TANDRIL_TRY(db.exec(ctx, R"(
    INSERT INTO mx_room_state (room_id, encryption)
    SELECT portal.mxid, CAST('{"resync":true}' AS BLOB) FROM portal
    WHERE portal.encrypted = true AND portal.mxid IS NOT NULL
    ON CONFLICT (room_id) DO UPDATE SET encryption = excluded.encryption
    WHERE mx_room_state.encryption IS NULL)"));
  return {};
}

// Adds the column, then fills it for the rows already there. Rows with an empty display name keep
// NULL, which is also what apply() stores for them. A name whose skeleton cannot be computed fails
// the whole step.
Result<void> add_name_skeletons(Database& db, const Context& ctx) {
  TANDRIL_TRY(exec_all(db, ctx,
                       {"ALTER TABLE mx_user_profile ADD COLUMN name_skeleton bytea",
                        "CREATE INDEX mx_user_profile_membership_idx ON mx_user_profile "
                        "(room_id, membership)",
                        "CREATE INDEX mx_user_profile_name_skeleton_idx ON mx_user_profile "
                        "(room_id, name_skeleton)"}));
  constexpr int kPage = 1000;
  struct Member {
    std::string room_id, user_id, displayname;
  };
  // Ordered by the primary key so that pages neither overlap nor skip rows.
  for (int offset = 0;; offset += kPage) {
    // The updates below change neither the key nor the display name, so the rows that match and
    // their order stay the same from one OFFSET to the next.
    std::vector<Member> page;
    {
      // The page is copied out and the result set closed before the first update, so the table is
      // not changed under an open read.
      TANDRIL_ASSIGN(Rows rows, db.query(ctx,
                                         "SELECT room_id, user_id, displayname FROM "
                                         "mx_user_profile WHERE displayname <> '' "
                                         "ORDER BY room_id, user_id LIMIT ? OFFSET ?",
                                         {kPage, offset}));
      for (;;) {
        TANDRIL_ASSIGN(bool more, rows.next());
        if (!more) break;
        page.push_back({rows.text(0), rows.text(1), rows.text(2)});
      }
      TANDRIL_TRY(rows.close());
    }
    for (const Member& m : page) {
      TANDRIL_ASSIGN(NameSkeleton skel, name_skeleton(m.displayname));
      TANDRIL_TRY(db.exec(
          ctx, "UPDATE mx_user_profile SET name_skeleton = ? WHERE room_id = ? AND user_id = ?",
          {Blob(std::span<const std::uint8_t>(skel)), m.room_id, m.user_id}));
    }
    // A short page is the last one. With 2500 names the pages hold 1000, 1000 and 500; with 2000
    // the third page is empty and ends the loop.
    if (page.size() < static_cast<std::size_t>(kPage)) return {};
  }
}

// For a version whose change does not concern SQLite; the step only lets the version number move
// on.
Result<void> nothing(Database&, const Context&) { return {}; }

// The index is the version a step starts from and the first number the version it reaches: t[3]
// leads from 3 to 4, while t[0] creates the latest tables and goes straight to 7. A new version
// needs a larger table, its own step and a new target in t[0].
UpgradeTable make_upgrades() {
  UpgradeTable t(7);
  t[0] = {7, 3, "Latest revision", TxnMode::on,
          [](Database& db, const Context& ctx) { return db.exec_script(ctx, kLatestSchema); }};
  t[1] = {2, 2, "Use enum for membership field on Postgres", TxnMode::on, nothing};
  t[2] = {
      3, 3, "Disable nulls in mx_user_profile", TxnMode::on, [](Database& db, const Context& ctx) {
        return exec_all(db, ctx,
                        {"UPDATE mx_user_profile SET displayname = '' WHERE displayname IS NULL",
                         "UPDATE mx_user_profile SET avatar_url = '' WHERE avatar_url IS NULL"});
      }};
  t[3] = {4, 4, "Store room encryption configuration", TxnMode::on,
          [](Database& db, const Context& ctx) {
            return exec_all(db, ctx, {"ALTER TABLE mx_room_state ADD COLUMN encryption jsonb"});
          }};
  // Has to follow the step before it, which adds the encryption column that this one writes.
  t[4] = {5, 5, "Mark rooms that need crypto state event resynced", TxnMode::on,
          mark_portals_for_resync};
  t[5] = {6, 3, "Add disambiguation column for user profiles", TxnMode::on, add_name_skeletons};
  t[6] = {7, 3, "Add flag for whether the full member list has been fetched", TxnMode::on,
          [](Database& db, const Context& ctx) {
            return exec_all(db, ctx,
                            {"ALTER TABLE mx_room_state ADD COLUMN members_fetched BOOLEAN NOT "
                             "NULL DEFAULT false"});
          }};
  return t;
}

Error marshal_error(std::string detail) {
  return Error::wrap("failed to marshal content JSON", Error(std::move(detail)));
}

// A content's stored form as compact JSON, refusing texts that are not
// valid UTF-8.
Result<std::string> dump(const ordered_json& j) {
  try {
    // ordered_json keeps keys in insertion order, so contents built in the same way give the same
    // bytes. The comparison in apply() relies on this to leave an unchanged row alone.
    return j.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return marshal_error(e.what());
  }
}

Error parse_error(std::string detail) {
  return Error::wrap("failed to parse content JSON", Error(std::move(detail)));
}

}  // namespace

// log_ is passed down with each statement's context, so that the entries for this store's SQL
// carry db_section.
StateStore::StateStore(Database& db, const logging::Logger& log)
    : db_(db), log_(log.with_str("db_section", "matrix_state")) {}

const UpgradeTable& StateStore::upgrades() {
  static const UpgradeTable table = make_upgrades();
  return table;
}

Result<void> StateStore::upgrade(const Context& ctx) {
  return store::upgrade(db_, ctx, "mx_version", upgrades(), log_);
}

// Writes out what is still held if finish() was not called; its failures are dropped. Held writes
// keep a bare pointer to their batch and the batch keeps bare pointers to its stores, so the
// stores must outlive the batch. The lock is released first because finish() takes it again.
StateWriteBatch::~StateWriteBatch() {
  bool open = false;
  {
    MutexLock lock(mu_);
    open = !stores_.empty();
  }
  if (open) (void)finish(Context());
}

// Called for every write that may be held, so a store already listed is not added again and
// finish() flushes it once.
void StateWriteBatch::joined(StateStore* store) {
  MutexLock lock(mu_);
  for (StateStore* s : stores_)
    if (s == store) return;
  stores_.push_back(store);
}

// May run on the thread of another batch: a flush applies all that the store holds, whichever
// batch it came from.
void StateWriteBatch::failed(const Origin& origin, Error error) {
  MutexLock lock(mu_);
  failures_.push_back(Failure{origin, std::move(error)});
}

std::vector<StateWriteBatch::Failure> StateWriteBatch::finish(const Context& ctx) {
  std::vector<StateStore*> stores;
  {
    MutexLock lock(mu_);
    // Taken out under the lock and flushed without it: flush() calls failed(), which locks mu_ and
    // would otherwise deadlock.
    stores.swap(stores_);
  }
  // A flush of one of these stores under way on another thread is waited
  // for, so its failures are in by the time they are taken below.
  for (StateStore* s : stores) s->flush(ctx);
  MutexLock lock(mu_);
  std::vector<Failure> out;
  out.swap(failures_);
  return out;
}

// The lock is not held while the skeleton is computed, so a slow name does not hold up other
// threads. Two threads may compute the same name; emplace then keeps the first result, which
// equals the second. Returned by value, since clearing the cache destroys its entries. Errors are
// not cached.
Result<NameSkeleton> StateStore::skeleton_of(const std::string& name) {
  {
    MutexLock lock(skeleton_mu_);
    if (auto it = skeletons_.find(name); it != skeletons_.end()) return it->second;
  }
  TANDRIL_ASSIGN(NameSkeleton skel, name_skeleton(name));
  MutexLock lock(skeleton_mu_);
  if (skeletons_.size() >= 4096) skeletons_.clear();  // bounded whatever names come
  skeletons_.emplace(name, skel);
  return skel;
}

// Returns an offset and a length rather than a pointer, because the arena may move its bytes as it
// grows. Both fit in 32 bits thanks to the check in add().
StateStore::PendingList::Text StateStore::PendingList::put(std::string_view s) {
  const Text t{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(s.size())};
  arena_.append(s);
  return t;
}

// Copies every text, as the views in `w` point into memory of the caller that may be gone before
// the flush. Returns false, with nothing added, when the write is too large to hold.
bool StateStore::PendingList::add(const Write& w, StateWriteBatch* batch,
                                  const StateWriteBatch::Origin& origin) {
  // Counts the room ID and event type in full even when they end up shared with the previous
  // write, so this is an upper bound on what the arena grows by.
  const std::size_t texts = w.room_id.size() + w.user_id.size() + w.membership.size() +
                            w.displayname.size() + w.avatar_url.size() + w.json.size() +
                            w.skeleton.size() + origin.event_id.size() + origin.event_type.size();
  if (texts > kFlushBytes || arena_.size() + texts > UINT32_MAX) return false;
  // Valid only until the push_back below, which may move the elements.
  const Held* last = held_.empty() ? nullptr : &held_.back();
  Held h;
  h.kind = w.kind;
  // Shared with the write just before and no earlier one: rooms A, A, B store two IDs, but A, B, A
  // store three.
  h.room_id = last != nullptr && view(last->room_id) == w.room_id ? last->room_id : put(w.room_id);
  h.user_id = put(w.user_id);
  h.membership = put(w.membership);
  h.displayname = put(w.displayname);
  h.avatar_url = put(w.avatar_url);
  h.json = put(w.json);
  h.skeleton =
      put(std::string_view(reinterpret_cast<const char*>(w.skeleton.data()), w.skeleton.size()));
  h.event_id = put(origin.event_id);
  h.event_type = last != nullptr && view(last->event_type) == origin.event_type
                     ? last->event_type
                     : put(origin.event_type);
  h.logger = origin.logger;
  h.batch = batch;
  held_.push_back(h);
  return true;
}

// The views point into this list's arena, so the Write is good only while the list lives and is
// not added to.
StateStore::Write StateStore::PendingList::write(std::size_t i) const {
  const Held& h = held_[i];
  Write w;
  w.kind = h.kind;
  w.room_id = view(h.room_id);
  w.user_id = view(h.user_id);
  w.membership = view(h.membership);
  w.displayname = view(h.displayname);
  w.avatar_url = view(h.avatar_url);
  w.json = view(h.json);
  const std::string_view skel = view(h.skeleton);
  w.skeleton = {reinterpret_cast<const std::uint8_t*>(skel.data()), skel.size()};
  return w;
}

// Copies the texts, unlike write(), because a reported failure outlives the list.
StateWriteBatch::Origin StateStore::PendingList::origin(std::size_t i) const {
  const Held& h = held_[i];
  return {std::string(view(h.event_id)), std::string(view(h.event_type)), h.logger};
}

// True means the write is held and any failure will reach the batch; false means that the caller
// must apply it itself.
bool StateStore::hold_back(const Context& ctx, const Write& w) {
  StateWriteBatch* batch = ctx.state_batch();
  // Inside a transaction of the caller's, the write joins that instead.
  if (batch == nullptr || ctx.transaction() != nullptr) return false;
  // Done before the write is added, so that finish() knows of each store that holds something. If
  // add() then refuses the write, the only cost is a flush with perhaps nothing to do.
  batch->joined(this);
  bool full = false;
  {
    MutexLock lock(pending_mu_);
    if (!pending_.add(w, batch, batch->origin())) return false;
    full = pending_.bytes() >= kFlushBytes;
  }
  // Outside the block above because flush() locks pending_mu_ itself. Its failures go to the
  // batches, so this write still counts as held.
  if (full) flush(ctx);
  return true;
}

// flush_mu_ is held to the end, so a second caller waits until writes already taken by the first
// are applied or reported. pending_mu_ is held just for the swap, and other threads can go on
// holding back writes while the SQL runs.
void StateStore::flush(const Context& ctx) {
  MutexLock flushing(flush_mu_);
  PendingList writes;
  {
    MutexLock lock(pending_mu_);
    writes.swap(pending_);
  }
  if (writes.empty()) return;
  // Without the caller's transaction, db_.transaction begins and commits its own instead of
  // joining, so success below means that the writes are committed.
  const Context c = logging::with_logger_for(ctx.with_transaction(nullptr), log_);
  // Applied in the order of the rows they change: the pages of the tables
  // and of their indexes (all led by the room) are then visited in order
  // rather than at random, as the rooms of a response come. Writes of
  // different rows, or of different kinds (different columns of a room's
  // state row), do not touch the same value, and the writes of one kind to
  // one row keep their order (a stable sort), so what is stored is the same.
  std::vector<std::uint32_t> order(writes.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  // Held writes for rows B, A, B have indexes 0, 1, 2 and are applied as 1, 0, 2: A first, then
  // both for B with the later one last.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return writes.row(a) < writes.row(b); });
  // size() is no valid index, so if it is still there after a failure, no single write was to
  // blame.
  std::size_t refused = writes.size();  // the write that failed the transaction, if one did
  Result<void> all = db_.transaction(c, [&](const Context& tx) -> Result<void> {
    for (std::uint32_t i : order) {
      // The first refusal ends the loop, and returning its error makes the transaction roll back.
      if (Result<void> r = apply(tx, writes.write(i)); !r.ok()) {
        refused = i;
        return r;
      }
    }
    return {};
  });
  if (all.ok()) return;
  if (refused == writes.size()) {
    // The transaction itself could not begin or commit: nothing was written.
    for (std::size_t i = 0; i < writes.size(); ++i)
      writes.batch(i)->failed(writes.origin(i), all.error());
    return;
  }
  // One write was refused and everything rolled back: each write on its
  // own, as without a batch, so that only the refused ones fail.
  for (std::size_t i = 0; i < writes.size(); ++i)
    if (Result<void> r = apply(c, writes.write(i)); !r.ok())
      writes.batch(i)->failed(writes.origin(i), std::move(r).error());
}

// Within a transaction, held writes therefore stay pending and a read made there does not see
// them.
void StateStore::flush_before(const Context& ctx) {
  // Inside the caller's transaction a flush could wait on the write lock
  // that the caller itself holds.
  if (ctx.transaction() == nullptr) flush(ctx);
}

// Success may mean only that the write is held. One that is not held is applied after the earlier
// held ones, so that an older value does not later overwrite it.
Result<void> StateStore::write(const Context& ctx, const Write& w) {
  if (hold_back(ctx, w)) return {};
  flush_before(ctx);
  return apply(logging::with_logger_for(ctx, log_), w);
}

// Each kind is an upsert on its own columns, so an encryption write leaves the power levels of the
// same room as they are, and the other way round.
Result<void> StateStore::apply(const Context& ctx, const Write& w) {
  switch (w.kind) {
    case Kind::member: {
      Blob skel_blob;  // NULL for an empty display name
      if (!w.skeleton.empty()) skel_blob = Blob(w.skeleton);
      TANDRIL_TRY(
          db_.exec(ctx, kMemberUpsertSql,
                   {w.room_id, w.user_id, w.membership, w.displayname, w.avatar_url, skel_blob}));
      return {};
    }
    case Kind::encryption:
      // The final WHERE skips the update when the value is unchanged. It uses IS NOT because `<>`
      // against a stored NULL gives NULL, and a room without encryption content would then never
      // get any.
      TANDRIL_TRY(db_.exec(ctx, R"(
    INSERT INTO mx_room_state (room_id, encryption) VALUES (?, ?)
    ON CONFLICT (room_id) DO UPDATE SET encryption = excluded.encryption
    WHERE encryption IS NOT excluded.encryption)",
                           {w.room_id, Blob(w.json)}));
      return {};
    case Kind::power_levels:
      // Power levels are bound as text, encryption as a blob. Changing either would make every
      // stored value differ from an equal new one, since the comparison also sees the type.
      TANDRIL_TRY(db_.exec(ctx, R"(
    INSERT INTO mx_room_state (room_id, power_levels) VALUES (?, ?)
    ON CONFLICT (room_id) DO UPDATE SET power_levels = excluded.power_levels
    WHERE power_levels IS NOT excluded.power_levels)",
                           {w.room_id, w.json}));
      return {};
  }
  return {};
}

// For an existing row only the membership changes; the names, avatar and skeleton stay. A new row
// gets empty texts and a NULL skeleton.
Result<void> StateStore::set_membership(const Context& ctx, std::string_view room_id,
                                        std::string_view user_id, std::string_view membership) {
  // Made at once (the caller reports its failure), after what is held back.
  flush_before(ctx);
  TANDRIL_TRY(db_.exec(logging::with_logger_for(ctx, log_), R"(
    INSERT INTO mx_user_profile (room_id, user_id, membership, displayname, avatar_url)
    VALUES (?, ?, ?, '', '')
    ON CONFLICT (room_id, user_id) DO UPDATE SET membership = excluded.membership)",
                       {room_id, user_id, membership}));
  return {};
}

Result<void> StateStore::set_member(const Context& ctx, std::string_view room_id,
                                    std::string_view user_id, const matrix::MemberContent& member) {
  Write w;
  w.kind = Kind::member;
  w.room_id = room_id;
  w.user_id = user_id;
  w.membership = member.membership;
  w.displayname = member.displayname;
  w.avatar_url = member.avatar_url;
  // Declared outside the block because w.skeleton only refers to it: it must live until write()
  // has copied or bound the bytes.
  NameSkeleton skel;
  if (!member.displayname.empty()) {
    TANDRIL_ASSIGN(skel, skeleton_of(member.displayname));
    w.skeleton = skel;
  }
  return write(ctx, w);
}

Result<void> StateStore::set_encryption(const Context& ctx, std::string_view room_id,
                                        const matrix::EncryptionContent& content) {
  // Serialised before anything is held, so a content that cannot be stored fails this call and not
  // the batch later. The string must outlive write(), as `w` only views it.
  TANDRIL_ASSIGN(const std::string json, dump(content.to_json()));
  Write w;
  w.kind = Kind::encryption;
  w.room_id = room_id;
  w.json = json;
  return write(ctx, w);
}

Result<void> StateStore::set_power_levels(const Context& ctx, std::string_view room_id,
                                          const matrix::PowerLevelsContent& content) {
  TANDRIL_ASSIGN(const std::string json, dump(content.to_json()));
  Write w;
  w.kind = Kind::power_levels;
  w.room_id = room_id;
  w.json = json;
  return write(ctx, w);
}

// Gives nullopt both for an unknown room and for one whose encryption is NULL. Stored content that
// is malformed is an error, not an absence.
Result<std::optional<matrix::EncryptionContent>> StateStore::get_encryption(
    const Context& ctx, std::string_view room_id) {
  flush_before(ctx);
  TANDRIL_ASSIGN(
      std::optional<Row> row,
      db_.query_row(logging::with_logger_for(ctx, log_),
                    "SELECT encryption FROM mx_room_state WHERE room_id = ?", {room_id}));
  if (!row || row->is_null(0)) return std::optional<matrix::EncryptionContent>();
  // blob() returns the bytes of a TEXT value as well as of a BLOB, and the NULL check above means
  // that it holds a value.
  const std::string text = *row->blob(0);
  json j;
  try {  // nlohmann reports parse failures only by exception; kept to this spot
    j = json::parse(text);
  } catch (const json::exception& e) {
    return parse_error(e.what());
  }
  if (!j.is_object()) return parse_error("encryption content is not an object");
  matrix::EncryptionContent c;
  // A missing or null algorithm is accepted and leaves the field at its default; the resync marker
  // from the upgrade is read this way.
  if (j.contains("algorithm") && !j["algorithm"].is_null()) {
    if (!j["algorithm"].is_string()) return parse_error("algorithm is not a text");
    c.algorithm = j["algorithm"].get<std::string>();
  }
  for (auto [name, field] : {std::pair{"rotation_period_ms", &c.rotation_period_ms},
                             std::pair{"rotation_period_msgs", &c.rotation_period_msgs}}) {
    if (!j.contains(name) || j[name].is_null()) continue;
    if (!j[name].is_number_integer()) return parse_error(std::string(name) + " is not an integer");
    // A stored 0 is treated like a missing key and leaves the default in place. A number written
    // as 1.0 parses as floating point and is refused above.
    if (const auto v = j[name].get<std::int64_t>(); v != 0) *field = v;
  }
  return std::optional<matrix::EncryptionContent>(std::move(c));
}

// Content with an algorithm other than Megolm counts as not encrypted here, although
// find_shared_rooms would still list the room.
Result<bool> StateStore::is_encrypted(const Context& ctx, std::string_view room_id) {
  TANDRIL_ASSIGN(std::optional<matrix::EncryptionContent> c, get_encryption(ctx, room_id));
  return c.has_value() && c->algorithm == matrix::kMegolmAlgorithm;
}

namespace {

// `sql` must take exactly one parameter. `loc` is handed in so that the query is logged under the
// public method and not under this helper.
Result<std::vector<std::string>> first_column(Database& db, const Context& ctx,
                                              std::string_view sql, std::string_view arg,
                                              std::source_location loc) {
  TANDRIL_ASSIGN(Rows rows, db.query(ctx, sql, {arg}, loc));
  std::vector<std::string> out;
  for (;;) {
    TANDRIL_ASSIGN(bool more, rows.next());
    if (!more) break;
    out.push_back(rows.text(0));
  }
  // Closed by hand because the destructor would drop the error.
  TANDRIL_TRY(rows.close());
  return out;
}

}  // namespace

// Users with another membership, such as those who left or were banned, are not returned. The
// order is unspecified.
Result<std::vector<std::string>> StateStore::get_joined_or_invited_members(
    const Context& ctx, std::string_view room_id) {
  flush_before(ctx);
  return first_column(db_, logging::with_logger_for(ctx, log_),
                      "SELECT user_id FROM mx_user_profile "
                      "WHERE room_id = ? AND (membership = 'join' OR membership = 'invite')",
                      room_id, std::source_location::current());
}

// Lists rooms that have some encryption content, the resync marker included. The user's membership
// is not looked at, so a room counts as long as the user has a row in it.
Result<std::vector<std::string>> StateStore::find_shared_rooms(const Context& ctx,
                                                               std::string_view user_id) {
  flush_before(ctx);
  return first_column(db_, logging::with_logger_for(ctx, log_),
                      "SELECT room_id FROM mx_user_profile WHERE user_id = ? AND EXISTS("
                      "SELECT 1 FROM mx_room_state WHERE mx_room_state.room_id = "
                      "mx_user_profile.room_id AND mx_room_state.encryption IS NOT NULL)",
                      user_id, std::source_location::current());
}

}  // namespace tandril::store
