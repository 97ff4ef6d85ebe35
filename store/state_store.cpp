/*
 * Keeps room members, power levels and encryption settings in SQLite tables, and builds the list
 * of steps that creates or upgrades those tables. A caller runs upgrade() first, since the other
 * queries need the tables it makes. Each setter is one upsert that leaves the columns it does not
 * name as they were; room settings become JSON before the write and are parsed and type-checked on
 * the way back. The name skeleton is derived from the display name both in an upgrade step and in
 * set_member(), and both leave it NULL for an empty name.
 */
#include "store/state_store.h"

#include "store/skeleton.h"

namespace tandril::store {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Must describe the same columns and indexes that the single steps lead to, because a new file
// gets only this script. SQLite accepts type names it does not know, such as membership or jsonb.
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

// Stops at the first statement that fails. Those before it have already run, so the callers depend
// on the step's transaction to undo them.
Result<void> exec_all(Database& db, const Context& ctx, std::initializer_list<const char*> sqls) {
  for (const char* sql : sqls) TANDRIL_TRY(db.exec(ctx, sql));
  return {};
}

// Gives encrypted portal rooms a placeholder in `encryption`, so that the column is no longer
// NULL: find_shared_rooms() then counts the room, while is_encrypted() still says no because the
// placeholder has no algorithm.
Result<void> mark_portals_for_resync(Database& db, const Context& ctx) {
  Result<std::optional<Row>> exists = db.query_row(
      ctx, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'portal')");
  if (!exists.ok())
    return Error::wrap("failed to check if portal table exists", std::move(exists).error());
  if ((*exists)->int64(0) == 0) return {};
  // The last WHERE protects settings already stored: on a conflict only a NULL `encryption` is
  // overwritten.
  TANDRIL_TRY(db.exec(ctx, R"(
    INSERT INTO mx_room_state (room_id, encryption)
    SELECT portal.mxid, CAST('{"resync":true}' AS BLOB) FROM portal
    WHERE portal.encrypted = true AND portal.mxid IS NOT NULL
    ON CONFLICT (room_id) DO UPDATE SET encryption = excluded.encryption
    WHERE mx_room_state.encryption IS NULL)"));
  return {};
}

Result<void> add_name_skeletons(Database& db, const Context& ctx) {
  TANDRIL_TRY(exec_all(db, ctx,
                       {"ALTER TABLE mx_user_profile ADD COLUMN name_skeleton bytea",
                        "CREATE INDEX mx_user_profile_membership_idx ON mx_user_profile "
                        "(room_id, membership)",
                        "CREATE INDEX mx_user_profile_name_skeleton_idx ON mx_user_profile "
                        "(room_id, name_skeleton)"}));
  // At most this many members are held in memory at once. With 2500 named members the queries use
  // offsets 0, 1000 and 2000, and the third page of 500 ends the loop; with exactly 2000 the third
  // page is empty and ends it too.
  constexpr int kPage = 1000;
  struct Member {
    std::string room_id, user_id, displayname;
  };
  // Ordered by the primary key so that pages neither overlap nor skip rows.
  for (int offset = 0;; offset += kPage) {
    std::vector<Member> page;
    {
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
      // Only name_skeleton changes here. The query filters on displayname and sorts by the key, so
      // the offsets of later pages still count the same rows.
      TANDRIL_TRY(db.exec(
          ctx, "UPDATE mx_user_profile SET name_skeleton = ? WHERE room_id = ? AND user_id = ?",
          {Blob(std::span<const std::uint8_t>(skel)), m.room_id, m.user_id}));
    }
    if (page.size() < static_cast<std::size_t>(kPage)) return {};
  }
}

// Stands in for an action so that the step is not empty: upgrade() passes over an empty step
// without recording its version.
Result<void> nothing(Database&, const Context&) { return {}; }

// A new version needs a larger table, one more step, and a new target for t[0] together with its
// script. A file at version 4 runs t[4], t[5] and t[6], each in its own transaction.
UpgradeTable make_upgrades() {
  UpgradeTable t(7);
  // A new file starts at version 0 and goes straight to 7, so no other step runs for it. The 3 is
  // the compat value: code whose latest known version is 3 or higher still opens the file.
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
  t[4] = {5, 5, "Mark rooms that need crypto state event resynced", TxnMode::on,
          mark_portals_for_resync};
  // Compat drops back to 3 after the 5 of the step before; the version row is replaced, so the
  // lower value is what counts from then on.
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
    return j.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return marshal_error(e.what());
  }
}

Error parse_error(std::string detail) {
  return Error::wrap("failed to parse content JSON", Error(std::move(detail)));
}

}  // namespace

StateStore::StateStore(Database& db, const logging::Logger& log)
    : db_(db), log_(log.with_str("db_section", "matrix_state")) {}

const UpgradeTable& StateStore::upgrades() {
  static const UpgradeTable table = make_upgrades();
  return table;
}

Result<void> StateStore::upgrade(const Context& ctx) {
  // The qualified name is needed: plain upgrade would find this member and not the free function
  // that runs the steps.
  return store::upgrade(db_, ctx, "mx_version", upgrades(), log_);
}

Result<void> StateStore::set_membership(const Context& ctx, std::string_view room_id,
                                        std::string_view user_id, std::string_view membership) {
  TANDRIL_TRY(db_.exec(logging::with_logger_for(ctx, log_), R"(
    INSERT INTO mx_user_profile (room_id, user_id, membership, displayname, avatar_url)
    VALUES (?, ?, ?, '', '')
    ON CONFLICT (room_id, user_id) DO UPDATE SET membership = excluded.membership)",
                       {room_id, user_id, membership}));
  return {};
}

Result<void> StateStore::set_member(const Context& ctx, std::string_view room_id,
                                    std::string_view user_id, const matrix::MemberContent& member) {
  // Declared outside the if so that the bytes still exist when exec() binds the blob. The skeleton
  // is computed before the write, so a failure there leaves the row as it was.
  NameSkeleton skel{};
  Blob skel_blob;  // NULL for an empty display name
  if (!member.displayname.empty()) {
    TANDRIL_ASSIGN(skel, name_skeleton(member.displayname));
    skel_blob = Blob(std::span<const std::uint8_t>(skel));
  }
  TANDRIL_TRY(db_.exec(
      logging::with_logger_for(ctx, log_), R"(
    INSERT INTO mx_user_profile (room_id, user_id, membership, displayname, avatar_url, name_skeleton)
    VALUES (?, ?, ?, ?, ?, ?)
    ON CONFLICT (room_id, user_id) DO UPDATE SET
      membership = excluded.membership,
      displayname = excluded.displayname,
      avatar_url = excluded.avatar_url,
      name_skeleton = excluded.name_skeleton)",
      {room_id, user_id, member.membership, member.displayname, member.avatar_url, skel_blob}));
  return {};
}

Result<void> StateStore::set_encryption(const Context& ctx, std::string_view room_id,
                                        const matrix::EncryptionContent& content) {
  TANDRIL_ASSIGN(std::string text, dump(content.to_json()));
  TANDRIL_TRY(db_.exec(logging::with_logger_for(ctx, log_), R"(
    INSERT INTO mx_room_state (room_id, encryption) VALUES (?, ?)
    ON CONFLICT (room_id) DO UPDATE SET encryption = excluded.encryption)",
                       {room_id, Blob(text)}));
  return {};
}

Result<void> StateStore::set_power_levels(const Context& ctx, std::string_view room_id,
                                          const matrix::PowerLevelsContent& content) {
  TANDRIL_ASSIGN(std::string text, dump(content.to_json()));
  TANDRIL_TRY(db_.exec(logging::with_logger_for(ctx, log_), R"(
    INSERT INTO mx_room_state (room_id, power_levels) VALUES (?, ?)
    ON CONFLICT (room_id) DO UPDATE SET power_levels = excluded.power_levels)",
                       {room_id, text}));
  return {};
}

Result<std::optional<matrix::EncryptionContent>> StateStore::get_encryption(
    const Context& ctx, std::string_view room_id) {
  TANDRIL_ASSIGN(
      std::optional<Row> row,
      db_.query_row(logging::with_logger_for(ctx, log_),
                    "SELECT encryption FROM mx_room_state WHERE room_id = ?", {room_id}));
  if (!row || row->is_null(0)) return std::optional<matrix::EncryptionContent>();
  const std::string text = *row->blob(0);
  json j;
  try {  // nlohmann reports parse failures only by exception; kept to this spot
    j = json::parse(text);
  } catch (const json::exception& e) {
    return parse_error(e.what());
  }
  // contains() is false for anything but an object, so without this test a stored array would pass
  // as settings with nothing in them.
  if (!j.is_object()) return parse_error("encryption content is not an object");
  matrix::EncryptionContent c;
  if (j.contains("algorithm") && !j["algorithm"].is_null()) {
    // Types are tested by hand because get() throws on a mismatch and the try block above is
    // already left.
    if (!j["algorithm"].is_string()) return parse_error("algorithm is not a text");
    c.algorithm = j["algorithm"].get<std::string>();
  }
  // One loop reads both fields through pointers into c. With rotation_period_ms 0 and
  // rotation_period_msgs 100, the first stays unset and the second becomes 100.
  for (auto [name, field] : {std::pair{"rotation_period_ms", &c.rotation_period_ms},
                             std::pair{"rotation_period_msgs", &c.rotation_period_msgs}}) {
    if (!j.contains(name) || j[name].is_null()) continue;
    if (!j[name].is_number_integer()) return parse_error(std::string(name) + " is not an integer");
    if (const auto v = j[name].get<std::int64_t>(); v != 0) *field = v;
  }
  return std::optional<matrix::EncryptionContent>(std::move(c));
}

Result<bool> StateStore::is_encrypted(const Context& ctx, std::string_view room_id) {
  TANDRIL_ASSIGN(std::optional<matrix::EncryptionContent> c, get_encryption(ctx, room_id));
  return c.has_value() && c->algorithm == matrix::kMegolmAlgorithm;
}

namespace {

// `loc` is a parameter so that the query is given the calling method's place in the code and not
// this helper's.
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
  TANDRIL_TRY(rows.close());
  return out;
}

}  // namespace

Result<std::vector<std::string>> StateStore::get_joined_or_invited_members(
    const Context& ctx, std::string_view room_id) {
  // The brackets around the OR are needed: AND binds tighter, so without them invited members of
  // every room would match.
  return first_column(db_, logging::with_logger_for(ctx, log_),
                      "SELECT user_id FROM mx_user_profile "
                      "WHERE room_id = ? AND (membership = 'join' OR membership = 'invite')",
                      room_id, std::source_location::current());
}

Result<std::vector<std::string>> StateStore::find_shared_rooms(const Context& ctx,
                                                               std::string_view user_id) {
  // The primary key allows one row per room and user, so no room comes up twice. The EXISTS test
  // asks only for a non-NULL column, whatever the algorithm.
  return first_column(db_, logging::with_logger_for(ctx, log_),
                      "SELECT room_id FROM mx_user_profile WHERE user_id = ? AND EXISTS("
                      "SELECT 1 FROM mx_room_state WHERE mx_room_state.room_id = "
                      "mx_user_profile.room_id AND mx_room_state.encryption IS NOT NULL)",
                      user_id, std::source_location::current());
}

}  // namespace tandril::store
