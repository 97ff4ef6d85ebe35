/*
 * Runs a StateStore against real SQLite files in temporary directories and compares whole rows,
 * schema texts and log lines with literal expectations. One group of tests builds files at older
 * schema versions, calls upgrade() and checks the steps taken and the data left behind. Another
 * group calls the setters and getters on an upgraded store and reads the tables back with raw SQL,
 * so that the stored form is checked as well as the answer. The last two tests attach a
 * StateWriteBatch to the Context and look at when held-back writes reach the tables. The fixture
 * opens the store without upgrading it, so a test first prepares its file if it needs an old one,
 * then upgrades, then uses the store.
 */
#include "store/state_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "state_test_support.h"
#include "store/skeleton.h"

namespace tandril::store {
namespace {

using state_testing::CapturedLog;
using state_testing::rows;
using state_testing::sql;
using state_testing::TempDir;

// Entries come in creation order, as "type name: SQL", so a comparison fails on a changed order as
// well as on a changed text. The name pattern leaves out a bridge's `portal` table and the indexes
// SQLite makes itself for primary keys, whose names start with "sqlite_".
std::vector<std::string> state_schema(Database& db) {
  return rows(db,
              "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master "
              "WHERE name LIKE 'mx_%' ORDER BY rowid");
}

// Formats the bytes as an SQL blob literal with lowercase digits: the byte 0xd0 becomes "d0", high
// half first. The same text serves two ways: state_file_at() pastes it into a statement, and the
// tests expect it where rows() prints a blob column. A change of case or prefix here would break
// those comparisons.
std::string hex(const NameSkeleton& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "x'";
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out + "'";
}

// Computes the expected skeleton with the real name_skeleton(), so these tests check which name a
// row's skeleton was made from and leave the hash itself to the skeleton tests.
std::string skeleton_hex(std::string_view name) {
  Result<NameSkeleton> s = name_skeleton(name);
  EXPECT_TRUE(s.ok());
  return hex(*s);
}

// Content with only the named fields set (aggregate initialisers that leave
// fields out draw -Wmissing-field-initializers).
template <class T, class Fill>
T content(Fill fill) {
  T c;
  fill(c);
  return c;
}

// The lambda captures the parameters by reference and moves out of them. That works because
// content() runs it before this function returns. Left-out texts are empty, which the store keeps
// as '' with a NULL skeleton.
matrix::MemberContent member(std::string membership, std::string displayname = "",
                             std::string avatar_url = "") {
  return content<matrix::MemberContent>([&](auto& c) {
    c.membership = std::move(membership);
    c.displayname = std::move(displayname);
    c.avatar_url = std::move(avatar_url);
  });
}

// A period left out is nullopt, which is a different input from 0, although the store writes
// neither of them to the column. Tests pass both to show that they end up the same.
matrix::EncryptionContent encryption(std::string algorithm,
                                     std::optional<std::int64_t> rotation_period_ms = {},
                                     std::optional<std::int64_t> rotation_period_msgs = {}) {
  return content<matrix::EncryptionContent>([&](auto& c) {
    c.algorithm = std::move(algorithm);
    c.rotation_period_ms = rotation_period_ms;
    c.rotation_period_msgs = rotation_period_msgs;
  });
}

using PowerLevels = matrix::PowerLevelsContent;

// The order of the members matters. `db` needs the directory and the logger built before it, and
// `store` needs `db`. Destruction runs the other way, so the store and the database go before the
// directory that holds their file. `helper_log` adds the component=crypto field that the expected
// log lines contain.
struct StateStoreFixture : ::testing::Test {
  TempDir dir;
  CapturedLog cap{logging::Level::info};
  logging::Logger helper_log = cap.log.with_str("component", "crypto");
  Database db{dir.file("tandril.db"), helper_log};
  StateStore store{db, helper_log};

  // Gives one "version|compat" text per row, so "7|3" is version 7, compatible down to 3. An empty
  // version table gives an empty list. The query names `compat`, so it can't be used on a file
  // whose version table still lacks that column.
  std::vector<std::string> version() { return rows(db, "SELECT version, compat FROM mx_version"); }
  // Returns void because ASSERT_TRUE can only stand in a function that does. Tests call it after
  // preparing an old file, or at once for a fresh one.
  void upgraded() {
    Result<void> r = store.upgrade(Context());
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
};

// SQLite keeps the text of a CREATE statement, so the tabs, padding and line breaks here are part
// of the comparison: even a change of white space in the store's schema shows up. A file upgraded
// from an older version has the same columns but not the same text, which is why
// UpgradeFromVersion2 has its own list. Type names such as `membership` and `jsonb` are not SQLite
// types. SQLite accepts any name there and still stores 'join' as text.
const std::vector<std::string> kFreshSchema = {
    "table mx_version: CREATE TABLE mx_version (version INTEGER, compat INTEGER)",
    "table mx_registrations: CREATE TABLE mx_registrations (\n\tuser_id TEXT PRIMARY KEY\n)",
    "table mx_user_profile: CREATE TABLE mx_user_profile (\n"
    "\troom_id       TEXT,\n"
    "\tuser_id       TEXT,\n"
    "\tmembership    membership NOT NULL,\n"
    "\tdisplayname   TEXT NOT NULL DEFAULT '',\n"
    "\tavatar_url    TEXT NOT NULL DEFAULT '',\n"
    "\tname_skeleton bytea,\n"
    "\tPRIMARY KEY (room_id, user_id)\n"
    ")",
    "index mx_user_profile_membership_idx: CREATE INDEX mx_user_profile_membership_idx ON "
    "mx_user_profile (room_id, membership)",
    "index mx_user_profile_name_skeleton_idx: CREATE INDEX mx_user_profile_name_skeleton_idx ON "
    "mx_user_profile (room_id, name_skeleton)",
    "table mx_room_state: CREATE TABLE mx_room_state (\n"
    "\troom_id         TEXT PRIMARY KEY,\n"
    "\tpower_levels    jsonb,\n"
    "\tencryption      jsonb,\n"
    "\tmembers_fetched BOOLEAN NOT NULL DEFAULT false\n"
    ")",
};

// A fresh file goes from 0 to 7 in one step and doesn't pass through the versions between, so this
// is the test that covers the full schema's own text. The row then reads 7|3: code that knows
// version 3 or later may still open the file.
TEST_F(StateStoreFixture, FreshFileGetsTheLatestSchemaAndLogsIt) {
  upgraded();
  EXPECT_EQ(cap.lines->take(),
            (std::vector<std::string>{
                "info Preparing to update database schema component=crypto "
                "db_section=matrix_state current_version=0 oldest_compatible_version=0 "
                "latest_known_version=7",
                "info Upgrading database component=crypto db_section=matrix_state from=0 to=7 "
                "txn_mode=on description=Latest revision"}));
  EXPECT_EQ(version(), std::vector<std::string>{"7|3"});
  EXPECT_EQ(state_schema(db), kFreshSchema);
  EXPECT_EQ(rows(db,
                 "SELECT (SELECT count(*) FROM mx_registrations) + (SELECT count(*) FROM "
                 "mx_user_profile) + (SELECT count(*) FROM mx_room_state)"),
            std::vector<std::string>{"0"});

  // The take() above emptied the recorded lines, so what is compared here comes from the second
  // upgrade alone. On a current file it logs one line and neither prepares nor runs a step.
  upgraded();
  EXPECT_EQ(cap.lines->take(),
            std::vector<std::string>{"info Database is up to date component=crypto "
                                     "db_section=matrix_state current_version=7 "
                                     "oldest_compatible_version=3 latest_known_version=7"});
}

// Version 2 as its steps imply it: no compat column, nullable profile texts,
// no encryption column, no skeletons; plus a bridge's `portal` table.
constexpr const char* kVersion2 = R"(
CREATE TABLE mx_version (version INTEGER);
INSERT INTO mx_version VALUES (2);
CREATE TABLE mx_registrations (user_id TEXT PRIMARY KEY);
CREATE TABLE mx_user_profile (room_id TEXT, user_id TEXT, membership membership NOT NULL,
  displayname TEXT, avatar_url TEXT, PRIMARY KEY (room_id, user_id));
CREATE TABLE mx_room_state (room_id TEXT PRIMARY KEY, power_levels jsonb);
CREATE TABLE portal (mxid TEXT, encrypted BOOLEAN);
INSERT INTO mx_user_profile VALUES
  ('!r:x', '@a:x', 'join', NULL, NULL),
  ('!r:x', '@b:x', 'leave', 'Bob', 'mxc://x/b'),
  ('!s:x', '@c:x', 'invite', 'Аlice', NULL);
INSERT INTO mx_room_state VALUES ('!r:x', '{"ban":50}'), ('!e:x', NULL);
INSERT INTO portal VALUES ('!r:x', true), ('!new:x', 1), ('!plain:x', false), (NULL, true),
  ('!e:x', true);
)";

// Walks one file through five steps, each with its own log line, and checks what each leaves in
// the data. The version table starts without `compat`, so the upgrade also has to add that column
// before it can store 7|3.
TEST_F(StateStoreFixture, UpgradeFromVersion2) {
  sql(db, kVersion2);
  upgraded();
  EXPECT_EQ(cap.lines->take({"Upgrading database"}),
            (std::vector<std::string>{
                "info Upgrading database component=crypto db_section=matrix_state from=2 to=3 "
                "txn_mode=on description=Disable nulls in mx_user_profile",
                "info Upgrading database component=crypto db_section=matrix_state from=3 to=4 "
                "txn_mode=on description=Store room encryption configuration",
                "info Upgrading database component=crypto db_section=matrix_state from=4 to=5 "
                "txn_mode=on description=Mark rooms that need crypto state event resynced",
                "info Upgrading database component=crypto db_section=matrix_state from=5 to=6 "
                "txn_mode=on description=Add disambiguation column for user profiles",
                "info Upgrading database component=crypto db_section=matrix_state from=6 to=7 "
                "txn_mode=on description=Add flag for whether the full member list has been "
                "fetched"}));
  EXPECT_EQ(version(), std::vector<std::string>{"7|3"});
  // The old tables keep their own text, even the line break before `displayname`, with the new
  // columns placed after the last old one. The profile texts remain nullable here, unlike in a
  // fresh file: the step to version 3 replaced the NULL values but left the column definitions
  // alone. The indexes come last because the step to version 6 creates them after the tables.
  EXPECT_EQ(state_schema(db),
            (std::vector<std::string>{
                "table mx_version: CREATE TABLE mx_version (version INTEGER, compat INTEGER)",
                "table mx_registrations: CREATE TABLE mx_registrations (user_id TEXT PRIMARY KEY)",
                "table mx_user_profile: CREATE TABLE mx_user_profile (room_id TEXT, user_id TEXT, "
                "membership membership NOT NULL,\n  displayname TEXT, avatar_url TEXT, "
                "name_skeleton bytea, PRIMARY KEY (room_id, user_id))",
                "table mx_room_state: CREATE TABLE mx_room_state (room_id TEXT PRIMARY KEY, "
                "power_levels jsonb, encryption jsonb, members_fetched BOOLEAN NOT NULL DEFAULT "
                "false)",
                "index mx_user_profile_membership_idx: CREATE INDEX "
                "mx_user_profile_membership_idx ON mx_user_profile (room_id, membership)",
                "index mx_user_profile_name_skeleton_idx: CREATE INDEX "
                "mx_user_profile_name_skeleton_idx ON mx_user_profile (room_id, name_skeleton)"}));
  // The two NULL texts of @a:x have become empty, and an empty name gets no skeleton. The name of
  // @c:x starts with a Cyrillic letter, is stored unchanged, and has the same skeleton as the
  // Latin "Alice", which shows that the backfill goes through the confusable mapping.
  EXPECT_EQ(rows(db, "SELECT * FROM mx_user_profile ORDER BY room_id, user_id"),
            (std::vector<std::string>{"!r:x|@a:x|join|||NULL",
                                      "!r:x|@b:x|leave|Bob|mxc://x/b|" + skeleton_hex("Bob"),
                                      "!s:x|@c:x|invite|Аlice||" + skeleton_hex("Alice")}));
  // Of the five portal rows, three leave a mark. !r:x and !e:x already had a state row with no
  // encryption and get the resync content, and !new:x gets a new row. !plain:x is not encrypted
  // and the row with a NULL mxid names no room, so neither appears. The cast is there because the
  // column holds a blob, which rows() would print as hex.
  EXPECT_EQ(rows(db,
                 "SELECT room_id, power_levels, CAST(encryption AS TEXT), typeof(encryption), "
                 "members_fetched FROM mx_room_state ORDER BY room_id"),
            (std::vector<std::string>{"!e:x|NULL|{\"resync\":true}|blob|0",
                                      "!new:x|NULL|{\"resync\":true}|blob|0",
                                      "!r:x|{\"ban\":50}|{\"resync\":true}|blob|0"}));
}

// A file at state version `v` (1..6) in the shape the steps imply: nullable
// profile texts (NULLs only before version 3), `encryption` from version 4,
// the skeleton column and its two indexes from version 6.
std::string state_file_at(int v) {
  // Indexed by version, with a filler at 0, so `v` must stay within 1 to 6. Up to version 5 a file
  // is compatible with its own version only. Version 6 drops back to 3, so state_file_at(6) writes
  // the row (6, 3).
  static const int kCompat[] = {0, 1, 2, 3, 4, 5, 3};
  std::string s =
      "CREATE TABLE mx_version (version INTEGER, compat INTEGER);\n"
      "INSERT INTO mx_version VALUES (" +
      std::to_string(v) + ", " + std::to_string(kCompat[v]) +
      ");\n"
      "CREATE TABLE mx_registrations (user_id TEXT PRIMARY KEY);\n"
      "CREATE TABLE mx_user_profile (room_id TEXT, user_id TEXT, membership membership "
      "NOT NULL, displayname TEXT, avatar_url TEXT, ";
  // The column has to come before the PRIMARY KEY clause, since SQLite wants table constraints
  // after the last column. Being the last column also gives `SELECT *` the same order as in a file
  // that gained it through the upgrade.
  if (v >= 6) s += "name_skeleton bytea, ";
  s += "PRIMARY KEY (room_id, user_id));\n";
  // These belong in a version 6 file only. The step from 5 to 6 creates them itself and fails if
  // one is already there, as FailingStepLeavesNoTraceAndEarlierStepsStayDone shows.
  if (v >= 6)
    s += "CREATE INDEX mx_user_profile_membership_idx ON mx_user_profile (room_id, membership);\n"
         "CREATE INDEX mx_user_profile_name_skeleton_idx ON mx_user_profile "
         "(room_id, name_skeleton);\n";
  s += "CREATE TABLE mx_room_state (room_id TEXT PRIMARY KEY, power_levels jsonb";
  s += v >= 4 ? ", encryption jsonb);\n" : ");\n";
  // From version 3 on the insert names its columns, because a version 6 table has a sixth one that
  // it leaves NULL. The older tables have exactly five, so plain VALUES fit. Their NULL texts give
  // the step from 2 to 3 something to replace.
  s += v >= 3 ? "INSERT INTO mx_user_profile (room_id, user_id, membership, displayname, "
                "avatar_url) VALUES ('!r:x', '@a:x', 'join', '', ''), "
                "('!r:x', '@b:x', 'leave', 'Bob', 'mxc://x/b');\n"
              : "INSERT INTO mx_user_profile VALUES ('!r:x', '@a:x', 'join', NULL, NULL), "
                "('!r:x', '@b:x', 'leave', 'Bob', 'mxc://x/b');\n";
  // A version 6 file is past the step that fills skeletons, so the value must already be in place
  // for the final rows to match those of the other versions. @a:x has an empty name and keeps its
  // NULL.
  if (v >= 6)
    s += "UPDATE mx_user_profile SET name_skeleton = " + skeleton_hex("Bob") +
         " WHERE user_id = '@b:x';\n";
  // Leaves `encryption` out, where the table has it, so it is NULL. With no `portal` table in
  // these files, the step from 4 to 5 has no rooms to mark and the value is still NULL after the
  // upgrade.
  s += "INSERT INTO mx_room_state (room_id, power_levels) VALUES ('!r:x', '{\"ban\":50}');\n";
  return s;
}

// Each version gets its own directory, file and store, so no round sees the tables of another. The
// log sink is shared between the rounds, hence the take() that drops earlier lines before each
// upgrade.
TEST_F(StateStoreFixture, EveryIntermediateVersionUpgradesToTheLatest) {
  for (int v = 1; v <= 6; ++v) {
    SCOPED_TRACE("from version " + std::to_string(v));
    TempDir d;
    Database file(d.file("t.db"), helper_log);
    StateStore s(file, helper_log);
    sql(file, state_file_at(v));
    cap.lines->take();
    Result<void> r = s.upgrade(Context());
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> steps;
    // Steps go one version at a time: a file at 5 must log "from=5 to=6" and then "from=6 to=7",
    // and a file at 6 the second one alone.
    for (int from = v; from < 7; ++from)
      steps.push_back("from=" + std::to_string(from) + " to=" + std::to_string(from + 1));
    std::vector<std::string> logged;
    // Cuts each line down to the part from "from=" up to the space before "txn_mode", such as
    // "from=5 to=6". The descriptions are left to the tests that compare whole lines.
    for (const auto& line : cap.lines->take({"Upgrading database"})) {
      const auto at = line.find("from=");
      logged.push_back(line.substr(at, line.find(" txn_mode") - at));
    }
    EXPECT_EQ(logged, steps);
    EXPECT_EQ(rows(file, "SELECT version, compat FROM mx_version"),
              std::vector<std::string>{"7|3"});
    // The pattern asks for at least one more character after "mx_user_profile_", so the table
    // itself doesn't match and the two indexes do.
    EXPECT_EQ(rows(file,
                   "SELECT name FROM sqlite_master WHERE name LIKE 'mx_user_profile_%' "
                   "ORDER BY name"),
              (std::vector<std::string>{"mx_user_profile_membership_idx",
                                        "mx_user_profile_name_skeleton_idx"}));
    EXPECT_EQ(rows(file, "SELECT * FROM mx_user_profile ORDER BY user_id"),
              (std::vector<std::string>{"!r:x|@a:x|join|||NULL",
                                        "!r:x|@b:x|leave|Bob|mxc://x/b|" + skeleton_hex("Bob")}));
    EXPECT_EQ(rows(file, "SELECT * FROM mx_room_state"),
              std::vector<std::string>{"!r:x|{\"ban\":50}|NULL|0"});

    // Used like a fresh file.
    const Context ctx;
    // Writes and reads through the store after the upgrade, because its statements must also fit
    // tables that were altered step by step. @a:x joined and @c:x is invited, so both are listed,
    // while @b:x has left and is not. The list is sorted first, so the test doesn't depend on the
    // order the store returns.
    ASSERT_TRUE(s.set_member(ctx, "!r:x", "@c:x", member("invite", "Carol")).ok());
    ASSERT_TRUE(s.set_encryption(ctx, "!r:x", encryption("m.megolm.v1.aes-sha2")).ok());
    auto members = s.get_joined_or_invited_members(ctx, "!r:x");
    ASSERT_TRUE(members.ok());
    std::sort(members->begin(), members->end());
    EXPECT_EQ(*members, (std::vector<std::string>{"@a:x", "@c:x"}));
    auto encrypted = s.is_encrypted(ctx, "!r:x");
    ASSERT_TRUE(encrypted.ok());
    EXPECT_TRUE(*encrypted);
  }
}

// Here !e:x is marked as encrypted in `portal` and already has real settings. The step from 4 to 5
// must keep them, since overwriting them with the resync content would lose the algorithm. In
// UpgradeFromVersion2 the same room has a NULL column and does get the resync content.
TEST_F(StateStoreFixture, PortalStepKeepsExistingEncryptionSettings) {
  sql(db, R"(
    CREATE TABLE mx_version (version INTEGER, compat INTEGER); INSERT INTO mx_version VALUES (4, 4);
    CREATE TABLE mx_user_profile (room_id TEXT, user_id TEXT, membership membership NOT NULL,
      displayname TEXT, avatar_url TEXT, PRIMARY KEY (room_id, user_id));
    CREATE TABLE mx_room_state (room_id TEXT PRIMARY KEY, power_levels jsonb, encryption jsonb);
    INSERT INTO mx_room_state VALUES ('!e:x', NULL, CAST('{"algorithm":"m.megolm.v1.aes-sha2"}' AS BLOB));
    CREATE TABLE portal (mxid TEXT, encrypted BOOLEAN); INSERT INTO portal VALUES ('!e:x', 1);)");
  upgraded();
  EXPECT_EQ(rows(db, "SELECT room_id, CAST(encryption AS TEXT) FROM mx_room_state"),
            std::vector<std::string>{"!e:x|{\"algorithm\":\"m.megolm.v1.aes-sha2\"}"});
}

// Version 5 with more members than one backfill page.
constexpr const char* kVersion5 = R"(
CREATE TABLE mx_version (version INTEGER, compat INTEGER);
INSERT INTO mx_version VALUES (5, 5);
CREATE TABLE mx_registrations (user_id TEXT PRIMARY KEY);
CREATE TABLE mx_user_profile (room_id TEXT, user_id TEXT, membership membership NOT NULL,
  displayname TEXT, avatar_url TEXT, PRIMARY KEY (room_id, user_id));
CREATE TABLE mx_room_state (room_id TEXT PRIMARY KEY, power_levels jsonb, encryption jsonb);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499)
INSERT INTO mx_user_profile
  SELECT '!r' || (i % 7) || ':x', '@u' || i || ':x', 'join',
         CASE WHEN i % 10 = 0 THEN '' ELSE 'User ' || i END, '' FROM n;
)";

// The file holds 2500 members, numbered 0 to 2499 and spread over seven rooms, so a page boundary
// can fall inside a room. A backfill that skipped or repeated its position between pages would
// leave a named row without its skeleton, and the loop below looks at each row to find that.
TEST_F(StateStoreFixture, UpgradeFromVersion5FillsSkeletonsInPages) {
  sql(db, kVersion5);
  upgraded();
  EXPECT_EQ(version(), std::vector<std::string>{"7|3"});
  Result<Rows> r = db.query(Context(), "SELECT displayname, name_skeleton FROM mx_user_profile");
  ASSERT_TRUE(r.ok());
  int named = 0, unnamed = 0;
  // The star takes the bool out of the Result, and the loop ends when next() reports no further
  // row.
  while (*r->next()) {
    const std::string name = r->text(0);
    if (name.empty()) {
      EXPECT_TRUE(r->is_null(1));
      ++unnamed;
      continue;
    }
    ++named;
    Result<NameSkeleton> want = name_skeleton(name);
    ASSERT_EQ(r->blob(1), std::string(want->begin(), want->end())) << name;
  }
  // Every tenth number, starting with 0, has an empty name: 250 of 2500, which leaves 2250 named.
  // The counts make sure that the loop saw the whole table and not just a part that happened to
  // match.
  EXPECT_EQ(named, 2250);
  EXPECT_EQ(unnamed, 250);
}

// Versions 4 and 5 have the same tables, so setting the version row back to 4 is enough to make a
// valid version 4 file out of kVersion5. The added index has the name that the step from 5 to 6
// wants to use, though on other columns, and SQLite refuses the second one by its name.
TEST_F(StateStoreFixture, FailingStepLeavesNoTraceAndEarlierStepsStayDone) {
  sql(db, kVersion5);
  // Steps 4 -> 5 succeed; 5 -> 6 then finds its index already there.
  sql(db,
      "UPDATE mx_version SET version = 4, compat = 4;"
      "CREATE INDEX mx_user_profile_membership_idx ON mx_user_profile (membership)");
  Result<void> r = store.upgrade(Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "failed to run upgrade v5->v6: index mx_user_profile_membership_idx already exists");
  // The row stands at 5|5: the step from 4 to 5 was committed on its own, and the failed one was
  // rolled back together with its version change. The query below checks the same for the schema,
  // where the `name_skeleton` column must not remain. A later upgrade can therefore start again
  // from 5.
  EXPECT_EQ(version(), std::vector<std::string>{"5|5"});
  EXPECT_EQ(rows(db,
                 "SELECT count(*) FROM pragma_table_info('mx_user_profile') "
                 "WHERE name = 'name_skeleton'"),
            std::vector<std::string>{"0"});
}

// The stored `compat` decides whether a newer file is accepted, not its version. With 7 as the
// latest known version, 9|5 passes because 5 is not above 7, and 9|8 is refused because 8 is. A
// NULL `compat` counts as the file's own version, so 7|NULL is logged as compatible down to 7.
TEST_F(StateStoreFixture, VersionEdgeCases) {
  struct Case {
    const char* setup;
    std::string error;  // empty: accepted
    // The version rows expected afterwards. They equal what `setup` inserted in each case, since
    // neither accepting nor refusing a file may rewrite its row, not even to fill in a NULL.
    std::vector<std::string> version_after;
    // The one line expected among the two messages the loop asks for. Empty means neither was
    // logged, which is the case for a refused file.
    std::string log;
  };
  const Case cases[] = {
      {"CREATE TABLE mx_version (version INTEGER, compat INTEGER); "
       "INSERT INTO mx_version VALUES (9, 5)",
       "",
       {"9|5"},
       "info Database is up to date component=crypto db_section=matrix_state current_version=9 "
       "oldest_compatible_version=5 latest_known_version=7"},
      {"CREATE TABLE mx_version (version INTEGER, compat INTEGER); "
       "INSERT INTO mx_version VALUES (9, 8)",
       "unsupported database schema version: currently on v9 (compatible down to v8), latest "
       "known: v7",
       {"9|8"},
       ""},
      {"CREATE TABLE mx_version (version INTEGER, compat INTEGER); "
       "INSERT INTO mx_version VALUES (7, NULL)",
       "",
       {"7|NULL"},
       "info Database is up to date component=crypto db_section=matrix_state current_version=7 "
       "oldest_compatible_version=7 latest_known_version=7"},
  };
  for (const auto& c : cases) {
    TempDir d;
    Database file(d.file("t.db"), helper_log);
    StateStore s(file, helper_log);
    sql(file, c.setup);
    Result<void> r = s.upgrade(Context());
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.setup << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.setup;
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(rows(file, "SELECT version, compat FROM mx_version"), c.version_after);
    // Asking for the "Preparing" message too shows that no upgrade was begun. Taking the lines
    // also clears them for the next case.
    std::vector<std::string> lines =
        cap.lines->take({"Database is up to date", "Preparing to update database schema"});
    EXPECT_EQ(lines, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log})
        << c.setup;
  }
}

// The version table is replaced by one with a single column, while the other tables have the shape
// of version 5. The missing `compat` is taken to be the version itself, so the log shows 5 for
// both, and the upgrade adds the column, as the final 7|3 shows.
TEST_F(StateStoreFixture, VersionRowWithoutCompatRunsTheLastTwoSteps) {
  sql(db, kVersion5);
  sql(db,
      "DROP TABLE mx_version; CREATE TABLE mx_version (version INTEGER);"
      "INSERT INTO mx_version VALUES (5)");
  upgraded();
  EXPECT_EQ(cap.lines->take({"Preparing to update database schema", "Upgrading database"}),
            (std::vector<std::string>{
                "info Preparing to update database schema component=crypto "
                "db_section=matrix_state current_version=5 oldest_compatible_version=5 "
                "latest_known_version=7",
                "info Upgrading database component=crypto db_section=matrix_state from=5 to=6 "
                "txn_mode=on description=Add disambiguation column for user profiles",
                "info Upgrading database component=crypto db_section=matrix_state from=6 to=7 "
                "txn_mode=on description=Add flag for whether the full member list has been "
                "fetched"}));
  EXPECT_EQ(version(), std::vector<std::string>{"7|3"});
}

// No version row reads as version 0, so the upgrade tries to create the full schema over tables
// that exist and stops at the first clash. The whole step is undone: the schema is the same as
// before, and no version row has been added that would make the file look upgraded.
TEST_F(StateStoreFixture, EmptyVersionTableWithTablesPresentFailsWithoutTrace) {
  upgraded();
  sql(db, "DELETE FROM mx_version");
  const std::vector<std::string> before = state_schema(db);
  Result<void> r = store.upgrade(Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "failed to run upgrade v0->v7: table mx_registrations already exists");
  EXPECT_EQ(state_schema(db), before);
  EXPECT_EQ(version(), std::vector<std::string>{});
}

// Constructing a Database on a bad path or file reports nothing. The error appears at the first
// query, which for upgrade() is the version check, so both messages carry that prefix. In the
// first case the folder "missing" doesn't exist, and SQLite creates files but not folders.
TEST_F(StateStoreFixture, UnopenableAndDamagedFilesFailAtTheVersionCheck) {
  Database missing(dir.file("missing/t.db"), helper_log);
  Result<void> r = StateStore(missing, helper_log).upgrade(Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "failed to check if version table is up to date: unable to open database file");

  const std::string path = dir.file("junk.db");
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the database opens it. They don't start with SQLite's header, which makes the file
  // something other than a database.
  std::ofstream(path) << std::string(8192, 'x');
  Database junk(path, helper_log);
  r = StateStore(junk, helper_log).upgrade(Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "failed to check if version table is up to date: file is not a database");
}

// Shows how the two setters differ. set_member() replaces the whole profile, so the ban without a
// name clears "Alice", the avatar and the skeleton. set_membership() changes the one column and
// keeps the rest, and for a user with no row yet it adds one with empty texts, as in !s:x.
TEST_F(StateStoreFixture, MembershipAndMembersRoundTrip) {
  upgraded();
  const Context ctx;
  auto profile = [&] {
    return rows(db,
                "SELECT room_id, user_id, membership, displayname, avatar_url, name_skeleton "
                "FROM mx_user_profile ORDER BY room_id, user_id");
  };
  ASSERT_TRUE(store.set_member(ctx, "!r:x", "@a:x", member("join")).ok());
  EXPECT_EQ(profile(), std::vector<std::string>{"!r:x|@a:x|join|||NULL"});

  // What the event carries beyond membership and profile is not kept.
  matrix::MemberContent alice = member("join", "Alice", "mxc://x/a");
  alice.is_direct = true;
  alice.reason = "welcome";
  ASSERT_TRUE(store.set_member(ctx, "!r:x", "@a:x", alice).ok());
  EXPECT_EQ(profile(),
            std::vector<std::string>{"!r:x|@a:x|join|Alice|mxc://x/a|" + skeleton_hex("Alice")});
  // The own join afterwards changes only the membership.
  ASSERT_TRUE(store.set_membership(ctx, "!r:x", "@a:x", "leave").ok());
  EXPECT_EQ(profile(),
            std::vector<std::string>{"!r:x|@a:x|leave|Alice|mxc://x/a|" + skeleton_hex("Alice")});
  ASSERT_TRUE(store.set_membership(ctx, "!s:x", "@a:x", "join").ok());
  ASSERT_TRUE(store.set_member(ctx, "!r:x", "@a:x", member("ban")).ok());
  EXPECT_EQ(profile(), (std::vector<std::string>{"!r:x|@a:x|ban|||NULL", "!s:x|@a:x|join|||NULL"}));

  // Of these six users, those with "join" or "invite" are expected back. After sorting, @j2:x
  // stands before @j:x because the character '2' is lower than ':'.
  for (auto [user, membership] : {std::pair{"@j:x", "join"},
                                  {"@i:x", "invite"},
                                  {"@l:x", "leave"},
                                  {"@k:x", "knock"},
                                  {"@b:x", "ban"},
                                  {"@j2:x", "join"}})
    ASSERT_TRUE(store.set_membership(ctx, "!m:x", user, membership).ok());
  Result<std::vector<std::string>> members = store.get_joined_or_invited_members(ctx, "!m:x");
  ASSERT_TRUE(members.ok());
  std::sort(members->begin(), members->end());
  EXPECT_EQ(*members, (std::vector<std::string>{"@i:x", "@j2:x", "@j:x"}));
  // A room with no members is an empty list and not an error.
  members = store.get_joined_or_invited_members(ctx, "!none:x");
  ASSERT_TRUE(members.ok());
  EXPECT_TRUE(members->empty());
}

// A room without a row and a room whose `encryption` is NULL both read as nullopt, and the second
// one also counts as not encrypted. Callers can't tell the two apart.
TEST_F(StateStoreFixture, EncryptionSettingsRoundTrip) {
  upgraded();
  const Context ctx;
  Result<std::optional<matrix::EncryptionContent>> none = store.get_encryption(ctx, "!r:x");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(
      store.set_power_levels(ctx, "!r:x", content<PowerLevels>([](auto& c) { c.ban = 50; })).ok());
  none = store.get_encryption(ctx, "!r:x");  // row present, column NULL
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(*store.is_encrypted(ctx, "!r:x"));

  ASSERT_TRUE(
      store.set_encryption(ctx, "!r:x", encryption("m.megolm.v1.aes-sha2", 604800000, 0)).ok());
  // The two JSON columns differ in storage: power levels are text and encryption is a blob, so a
  // query has to cast the latter to read it. The message period of 0 isn't written at all, which
  // is why it comes back below as nullopt and not as 0.
  EXPECT_EQ(rows(db,
                 "SELECT power_levels, typeof(power_levels), CAST(encryption AS TEXT), "
                 "typeof(encryption) FROM mx_room_state"),
            std::vector<std::string>{
                "{\"ban\":50}|text|{\"algorithm\":\"m.megolm.v1.aes-sha2\",\"rotation_period_ms\":"
                "604800000}|blob"});
  Result<std::optional<matrix::EncryptionContent>> got = store.get_encryption(ctx, "!r:x");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->algorithm, "m.megolm.v1.aes-sha2");
  EXPECT_EQ((*got)->rotation_period_ms, std::optional<std::int64_t>(604800000));
  EXPECT_EQ((*got)->rotation_period_msgs, std::nullopt);
  EXPECT_TRUE(*store.is_encrypted(ctx, "!r:x"));

  // Another algorithm is recorded, but the room does not count as encrypted.
  ASSERT_TRUE(store.set_encryption(ctx, "!o:x", encryption("m.olm.v1")).ok());
  EXPECT_FALSE(*store.is_encrypted(ctx, "!o:x"));
  EXPECT_EQ((*store.get_encryption(ctx, "!o:x"))->algorithm, "m.olm.v1");

  // The byte 0xFF can't be part of UTF-8, and it stands at index 1, after the 'a'. The content
  // fails while it is turned into JSON, before any statement runs, so the room keeps its earlier
  // settings.
  Result<void> bad = store.set_encryption(ctx, "!r:x", encryption("a\xff"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "failed to marshal content JSON: [json.exception.type_error.316] invalid UTF-8 byte "
            "at index 1: 0xFF");
  EXPECT_TRUE(*store.is_encrypted(ctx, "!r:x"));  // unchanged
}

// What get_encryption() makes of columns it did not write itself: rows of
// the resync step, zeros, nulls, and damage.
TEST_F(StateStoreFixture, EncryptionColumnsAreReadAsStored) {
  upgraded();
  const Context ctx;
  struct Case {
    std::string column;
    std::string want;  // "<algorithm> ms=<value or -> msgs=<value or ->", or the error
  };
  // The first two cases give a present but empty content, not nullopt: the algorithm is empty, so
  // the shown text begins with a space. In the third, a stored period of 0 reads as no period. A
  // value of the wrong type or broken JSON is an error. The last text is 13 characters long, so
  // the parser reports its end at column 14.
  const Case cases[] = {
      {R"({"resync":true})", " ms=- msgs=-"},
      {R"({"algorithm":null,"rotation_period_ms":null})", " ms=- msgs=-"},
      {R"({"algorithm":"m.megolm.v1.aes-sha2","rotation_period_ms":0,"rotation_period_msgs":7})",
       "m.megolm.v1.aes-sha2 ms=- msgs=7"},
      {R"({"algorithm":5})", "failed to parse content JSON: algorithm is not a text"},
      {R"({"algorithm":"a","rotation_period_msgs":"7"})",
       "failed to parse content JSON: rotation_period_msgs is not an integer"},
      {"[1]", "failed to parse content JSON: encryption content is not an object"},
      {R"({"algorithm":)",
       "failed to parse content JSON: [json.exception.parse_error.101] parse error at line 1, "
       "column 14: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
  };
  auto shown = [](const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("-");
  };
  for (const Case& c : cases) {
    // Each case inserts the same room with a plain INSERT, which would hit the primary key if the
    // previous row were still there. The insert bypasses set_encryption(), since the store
    // wouldn't write most of these texts.
    sql(db, "DELETE FROM mx_room_state");
    ASSERT_TRUE(db.exec(ctx, "INSERT INTO mx_room_state (room_id, encryption) VALUES (?, ?)",
                        {"!r:x", Blob(c.column)})
                    .ok());
    Result<std::optional<matrix::EncryptionContent>> got = store.get_encryption(ctx, "!r:x");
    std::string seen;
    if (!got.ok())
      seen = got.error().text();
    else if (!got->has_value())
      seen = "none";
    else
      seen = (*got)->algorithm + " ms=" + shown((*got)->rotation_period_ms) +
             " msgs=" + shown((*got)->rotation_period_msgs);
    EXPECT_EQ(seen, c.want) << c.column;
    // is_encrypted() has to fail on the same columns as get_encryption(). If it answered false for
    // damaged settings, an encrypted room would pass for a plain one.
    EXPECT_EQ(store.is_encrypted(ctx, "!r:x").ok(), got.ok()) << c.column;
  }
}

// The bytes of the JSON columns, which files already written hold: changing
// them would make the same content read differently from old and new rows.
TEST_F(StateStoreFixture, StoredJsonColumnsArePinned) {
  upgraded();
  const Context ctx;
  struct PowerLevelsCase {
    matrix::PowerLevelsContent content;
    std::string column;
  };
  // Keys of the maps are ordered by their bytes: "@B:x" comes before "@a:x" because 'B' is 0x42
  // and 'a' is 0x61, and the name starting with 0xc3 comes last. A `users_default` of 0 and an
  // empty `events` are left out, while `invite` and `kick` are written even when 0. The top-level
  // fields have a fixed order of their own that is not alphabetical.
  const PowerLevelsCase power_levels_cases[] = {
      {{}, "{}"},
      {{.users = {{"@z:x", 100}, {"@a:x", 50}, {"@\xc3\xa9:x", 1}, {"@B:x", 2}},
        .users_default = 0,
        .events = {},
        .events_default = 5,
        .notifications_room = 20,
        .state_default = 50,
        .invite = 0,
        .kick = 0,
        .ban = 50,
        .redact = 50},
       "{\"users\":{\"@B:x\":2,\"@a:x\":50,\"@z:x\":100,\"@\xc3\xa9:x\":1},\"events_default\":5,"
       "\"notifications\":{\"room\":20},\"state_default\":50,\"invite\":0,\"kick\":0,\"ban\":50,"
       "\"redact\":50}"},
      {content<PowerLevels>([](auto& c) {
         c.users_default = 10;
         c.events = {{"m.room.name", 50}, {"m.room.avatar", 40}};
       }),
       R"({"users_default":10,"events":{"m.room.avatar":40,"m.room.name":50}})"},
  };
  // The same room is written each time, so each case also shows that the new content replaces the
  // old column and isn't merged into it.
  for (const auto& c : power_levels_cases) {
    ASSERT_TRUE(store.set_power_levels(ctx, "!p:x", c.content).ok()) << c.column;
    EXPECT_EQ(rows(db,
                   "SELECT power_levels, typeof(power_levels) FROM mx_room_state "
                   "WHERE room_id = '!p:x'"),
              std::vector<std::string>{c.column + "|text"});
  }
  Result<void> bad = store.set_power_levels(ctx, "!p:x", content<PowerLevels>([](auto& c) {
                                              c.users = {{"@\xff:x", 1}};
                                            }));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "failed to marshal content JSON: [json.exception.type_error.316] invalid UTF-8 byte "
            "at index 1: 0xFF");

  struct EncryptionCase {
    matrix::EncryptionContent content;
    std::string column;
  };
  // `algorithm` is written even when empty. A period is left out when it is absent or 0, and other
  // values are kept as they are, so -1 does appear.
  const EncryptionCase encryption_cases[] = {
      {{}, R"({"algorithm":""})"},
      {encryption("m.megolm.v1.aes-sha2", std::nullopt, 100),
       R"({"algorithm":"m.megolm.v1.aes-sha2","rotation_period_msgs":100})"},
      {encryption("m.megolm.v1.aes-sha2", 0, 0), R"({"algorithm":"m.megolm.v1.aes-sha2"})"},
      {encryption("x", 3600000, -1),
       R"({"algorithm":"x","rotation_period_ms":3600000,"rotation_period_msgs":-1})"},
  };
  for (const auto& c : encryption_cases) {
    ASSERT_TRUE(store.set_encryption(ctx, "!e:x", c.content).ok()) << c.column;
    EXPECT_EQ(rows(db,
                   "SELECT CAST(encryption AS TEXT), typeof(encryption) FROM mx_room_state "
                   "WHERE room_id = '!e:x'"),
              std::vector<std::string>{c.column + "|blob"});
  }
}

// Three rooms, each testing one condition. !enc:x has encryption settings and a row for @u:x, and
// counts although the user has left. !plain:x has a state row without encryption, and !other:x is
// encrypted but knows only @v:x.
TEST_F(StateStoreFixture, SharedRoomsAreThoseWithEncryptionSettings) {
  upgraded();
  const Context ctx;
  ASSERT_TRUE(store.set_membership(ctx, "!enc:x", "@u:x", "leave").ok());
  ASSERT_TRUE(store.set_membership(ctx, "!plain:x", "@u:x", "join").ok());
  ASSERT_TRUE(store.set_membership(ctx, "!other:x", "@v:x", "join").ok());
  ASSERT_TRUE(store.set_encryption(ctx, "!enc:x", encryption("m.megolm.v1.aes-sha2")).ok());
  ASSERT_TRUE(store.set_encryption(ctx, "!other:x", encryption("m.megolm.v1.aes-sha2")).ok());
  ASSERT_TRUE(
      store.set_power_levels(ctx, "!plain:x", content<PowerLevels>([](auto& c) { c.ban = 50; }))
          .ok());
  Result<std::vector<std::string>> shared = store.find_shared_rooms(ctx, "@u:x");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(*shared, std::vector<std::string>{"!enc:x"});
  // Power levels keep the encryption of the row, and the other way round.
  ASSERT_TRUE(
      store.set_power_levels(ctx, "!enc:x", content<PowerLevels>([](auto& c) { c.kick = 1; }))
          .ok());
  ASSERT_TRUE(store.set_encryption(ctx, "!plain:x", encryption("m.megolm.v1.aes-sha2")).ok());
  // Both setters write to the same row, so each must touch its own column alone. `members_fetched`
  // is still 0, which shows that neither of them resets or sets it.
  EXPECT_EQ(rows(db,
                 "SELECT room_id, power_levels, CAST(encryption AS TEXT), members_fetched "
                 "FROM mx_room_state ORDER BY room_id"),
            (std::vector<std::string>{
                "!enc:x|{\"kick\":1}|{\"algorithm\":\"m.megolm.v1.aes-sha2\"}|0",
                "!other:x|NULL|{\"algorithm\":\"m.megolm.v1.aes-sha2\"}|0",
                "!plain:x|{\"ban\":50}|{\"algorithm\":\"m.megolm.v1.aes-sha2\"}|0"}));
}

}  // namespace
}  // namespace tandril::store

namespace tandril::store {
namespace {

// Writes that come with a batch wait in memory; every read, a direct write
// and the end of the batch apply them, in the order written, and a write
// that fails when applied fails alone and is reported with its origin.
TEST_F(StateStoreFixture, BatchedWritesWaitForAReaderOrTheEndAndFailAlone) {
  upgraded();
  // Queries the database directly and not through the store, so looking at the table doesn't apply
  // the waiting writes. Without that, the test couldn't see that they wait.
  auto profile = [&] {
    return rows(db, "SELECT room_id, user_id, membership FROM mx_user_profile ORDER BY 1, 2");
  };
  StateWriteBatch batch;
  const Context ctx = Context().with_state_batch(&batch);
  // Sets the origin for the writes that follow, until the next call. The encryption write below
  // therefore still belongs to "$2".
  auto origin = [&](const char* id) { batch.set_origin({id, "m.room.member", nullptr}); };
  origin("$1");
  ASSERT_TRUE(store.set_member(ctx, "!r:x", "@a:x", member("join")).ok());
  origin("$2");
  ASSERT_TRUE(store.set_member(ctx, "!r:x", "@b:x", member("invite")).ok());
  matrix::EncryptionContent megolm;
  megolm.algorithm = std::string(matrix::kMegolmAlgorithm);
  ASSERT_TRUE(store.set_encryption(ctx, "!e:x", megolm).ok());
  EXPECT_TRUE(profile().empty());

  // A reader on another thread sees every write made before it asked.
  bool encrypted = false;
  // The Context here has no batch, and the answer still includes the waiting write: the store
  // itself has to know what is held back. Joining the thread before the check makes the result
  // visible here.
  std::thread([&] { encrypted = store.is_encrypted(Context(), "!e:x").value(); }).join();
  EXPECT_TRUE(encrypted);
  EXPECT_EQ(profile(), (std::vector<std::string>{"!r:x|@a:x|join", "!r:x|@b:x|invite"}));

  // A direct write comes after the held-back ones.
  origin("$3");
  ASSERT_TRUE(store.set_member(ctx, "!r:x", "@a:x", member("leave")).ok());
  // With the batch's "leave" applied first and this "join" second, the row reads "join". In the
  // other order the older write would win.
  ASSERT_TRUE(store.set_membership(Context(), "!r:x", "@a:x", "join").ok());
  EXPECT_EQ(profile(), (std::vector<std::string>{"!r:x|@a:x|join", "!r:x|@b:x|invite"}));

  // The trigger makes SQLite refuse inserts for one room, so a write that passes the store's own
  // checks fails later, when it is applied.
  state_testing::sql(db, R"(CREATE TRIGGER refuse BEFORE INSERT ON mx_user_profile
    WHEN NEW.room_id = '!bad:x' BEGIN SELECT RAISE(ABORT, 'refused'); END;)");
  origin("$4");
  ASSERT_TRUE(store.set_member(ctx, "!s:x", "@c:x", member("join")).ok());
  origin("$5");
  ASSERT_TRUE(store.set_member(ctx, "!bad:x", "@c:x", member("join")).ok());
  origin("$6");
  ASSERT_TRUE(store.set_member(ctx, "!s:x", "@d:x", member("join")).ok());
  // A check made before the write is held back still fails at once.
  matrix::EncryptionContent bad;
  bad.algorithm = "\xff";
  ASSERT_FALSE(store.set_encryption(ctx, "!e:x", bad).ok());
  // Still the two earlier rows: the three member writes since then are waiting, and the refused
  // encryption content caused no flush.
  EXPECT_EQ(profile().size(), 2u);
  // Just "$5" is reported. The invalid encryption content isn't in the list, because its caller
  // already got the error and it was never held back. "$4" and "$6", on either side of the
  // failure, are stored.
  std::vector<StateWriteBatch::Failure> failures = batch.finish(Context());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].origin.event_id, "$5");
  EXPECT_EQ(failures[0].origin.event_type, "m.room.member");
  EXPECT_NE(failures[0].error.text().find("refused"), std::string::npos)
      << failures[0].error.text();
  EXPECT_EQ(profile(), (std::vector<std::string>{"!r:x|@a:x|join", "!r:x|@b:x|invite",
                                                 "!s:x|@c:x|join", "!s:x|@d:x|join"}));
  // A second call finds nothing waiting and doesn't repeat the failure. The batch can go on being
  // used, as the writes below do.
  EXPECT_TRUE(batch.finish(Context()).empty());

  // Past the limit the writes go in without waiting for a reader: each of
  // these takes more than 1 KiB.
  auto big_rows = [&] {
    return std::stoul(rows(db, "SELECT count(*) FROM mx_user_profile WHERE room_id = '!big:x'")[0]);
  };
  // Each avatar URL has 8 + 1024 = 1032 bytes, so n writes add up to more than kFlushBytes and at
  // least one flush must happen on the way. How many rows are in by then depends on what else the
  // store counts, so the checks give a range and not a number.
  const std::size_t n = StateStore::kFlushBytes / 1024;
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_TRUE(store
                    .set_member(ctx, "!big:x", "@u" + std::to_string(i) + ":x",
                                member("join", "", "mxc://x/" + std::string(1024, 'a')))
                    .ok());
  EXPECT_GT(big_rows(), 0u);
  EXPECT_LE(big_rows(), n);
  // A write bigger than the limit does not wait, and goes in after those
  // that do.
  ASSERT_TRUE(store
                  .set_member(ctx, "!big:x", "@huge:x",
                              member("join", "", std::string(StateStore::kFlushBytes, 'h')))
                  .ok());
  // The avatar alone fills the limit. Its write pushes out whatever was still waiting, so the n
  // small rows and this one are all there before finish() is called.
  EXPECT_EQ(big_rows(), n + 1);
  EXPECT_TRUE(batch.finish(Context()).empty());
}

// A flush applies the held-back writes in the order of the rows they
// change, not in the order the rooms came: what is stored is the same as
// writing each at once, whatever the room order, also where one row is
// written several times and a room's state row by both kinds.
TEST_F(StateStoreFixture, HeldBackWritesStoreWhatDirectWritesWould) {
  upgraded();
  matrix::EncryptionContent megolm;
  megolm.algorithm = std::string(matrix::kMegolmAlgorithm);
  matrix::PowerLevelsContent levels;
  levels.users_default = 50;
  // Runs the same writes through whichever Context it is given, once direct and once batched. The
  // repeated rows make order visible: @u:x in !z:x must end as "ban" with the name "Z2", and @v:x
  // in !m:x loses its name because the last set_member() has none.
  auto write_all = [&](const Context& ctx) {
    ASSERT_TRUE(store.set_member(ctx, "!z:x", "@u:x", member("join", "Z1")).ok());
    ASSERT_TRUE(store.set_member(ctx, "!a:x", "@u:x", member("invite")).ok());
    ASSERT_TRUE(store.set_power_levels(ctx, "!z:x", levels).ok());
    ASSERT_TRUE(store.set_membership(ctx, "!z:x", "@u:x", "leave").ok());
    ASSERT_TRUE(store.set_member(ctx, "!m:x", "@v:x", member("join", "V")).ok());
    ASSERT_TRUE(store.set_encryption(ctx, "!z:x", megolm).ok());
    ASSERT_TRUE(store.set_member(ctx, "!z:x", "@u:x", member("ban", "Z2")).ok());
    ASSERT_TRUE(store.set_membership(ctx, "!a:x", "@u:x", "join").ok());
    ASSERT_TRUE(store.set_member(ctx, "!m:x", "@v:x", member("leave")).ok());
    // Enough writes of one row among others that an unstable sort would
    // mix them up.
    for (int i = 0; i < 64; ++i) {
      // The last round has i = 63, which is odd, so @w:x in !z:x must end as "join" with the name
      // "W63". Any two of these writes swapped at the end would leave another name.
      const std::string n = std::to_string(i);
      ASSERT_TRUE(
          store.set_member(ctx, "!z:x", "@w:x", member(i % 2 ? "join" : "leave", "W" + n)).ok());
      ASSERT_TRUE(store.set_member(ctx, "!r" + n + ":x", "@w:x", member("join")).ok());
    }
  };
  // Reads both tables directly in a fixed order, so two runs can be compared as plain lists
  // whatever order their rows were inserted in.
  auto stored = [&] {
    std::vector<std::string> all =
        rows(db, "SELECT * FROM mx_user_profile ORDER BY room_id, user_id");
    for (const std::string& r : rows(db,
                                     "SELECT room_id, CAST(power_levels AS TEXT), "
                                     "CAST(encryption AS TEXT) FROM mx_room_state ORDER BY 1"))
      all.push_back(r);
    return all;
  };
  write_all(Context());
  const std::vector<std::string> direct = stored();
  // 68 profile rows (@u:x in !z:x and !a:x, @v:x in !m:x, @w:x in !z:x and in 64 rooms of its own)
  // plus one state row for !z:x. The count guards against comparing two incomplete results that
  // happen to agree.
  ASSERT_EQ(direct.size(), 69u);
  // The batched run has to start from empty tables. Rows left by the direct run would hide a write
  // that the batch lost.
  state_testing::sql(db, "DELETE FROM mx_user_profile; DELETE FROM mx_room_state;");

  StateWriteBatch batch;
  write_all(Context().with_state_batch(&batch));
  // finish() must come before the comparison, since stored() goes past the store and wouldn't
  // apply the waiting writes itself.
  EXPECT_TRUE(batch.finish(Context()).empty());
  EXPECT_EQ(stored(), direct);
}

}  // namespace
}  // namespace tandril::store
