/*
 * Runs the schema upgrade on real database files and compares what it leaves behind: the log
 * lines, the recorded version row and the schema. Most tests first write a version table in some
 * state by raw SQL, then call the upgrade with a small table of steps and read the file back
 * through the same connection. The cases cover a fresh file, a file part of the way, files newer
 * than the code, and steps that fail with and without a transaction.
 */
#include "store/upgrade.h"

#include <gtest/gtest.h>

#include "state_test_support.h"

namespace tandril::store {
namespace {

using state_testing::CapturedLog;
using state_testing::rows;
using state_testing::schema;
using state_testing::sql;
using state_testing::TempDir;

// A store of three versions: 0 -> 3 in one go, 1 -> 2 empty, 2 -> 3 adding
// a column. `fail` makes the 2 -> 3 step fail after it has changed things.
UpgradeTable test_table(const bool* fail = nullptr) {
  // The index is the version a step starts from; the step names its target, then the oldest
  // version it stays compatible with, 0 standing for the target itself. t[1] stays
  // default-constructed, which marks it as empty.
  UpgradeTable t(3);
  // Creates both columns at once, the shape a file at version 2 reaches through the step below, so
  // old and new files end alike.
  t[0] = {3, 2, "Latest revision", TxnMode::on, [](Database& db, const Context& ctx) {
            return db.exec_script(ctx, "CREATE TABLE thing (a TEXT, b TEXT)");
          }};
  // The lambda keeps the pointer, not the value, so the bool must outlive the table. The column is
  // added before the failure is raised; otherwise a rollback would have nothing to undo.
  t[2] = {3, 0, "Add b", TxnMode::on, [fail](Database& db, const Context& ctx) -> Result<void> {
            TANDRIL_TRY(db.exec(ctx, "ALTER TABLE thing ADD COLUMN b TEXT"));
            if (fail != nullptr && *fail) return Error("boom");
            return {};
          }};
  return t;
}

// Member order matters: db opens a file inside dir and logs through cap, so it is declared last
// and destroyed first, before the directory is removed. Level info keeps lower entries out of the
// lines that tests compare whole.
struct UpgradeFixture : ::testing::Test {
  TempDir dir;
  CapturedLog cap{logging::Level::info};
  Database db{dir.file("t.db"), cap.log};

  // Reads all rows, not just the first, so a version row inserted twice instead of replaced would
  // show up as a second element.
  std::vector<std::string> version() { return rows(db, "SELECT version, compat FROM v"); }
};

TEST_F(UpgradeFixture, FreshFileRunsTheLatestRevisionStep) {
  Result<void> r = upgrade(db, Context(), "v", test_table(), cap.log);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(cap.lines->take(),
            (std::vector<std::string>{
                "info Preparing to update database schema current_version=0 "
                "oldest_compatible_version=0 latest_known_version=3",
                "info Upgrading database from=0 to=3 txn_mode=on description=Latest revision"}));
  EXPECT_EQ(version(), std::vector<std::string>{"3|2"});
  // The version table comes first because rows are listed in creation order and it has to exist
  // before a step can be recorded.
  EXPECT_EQ(schema(db),
            (std::vector<std::string>{"table v: CREATE TABLE v (version INTEGER, compat INTEGER)",
                                      "table thing: CREATE TABLE thing (a TEXT, b TEXT)"}));

  // The earlier take() emptied the sink, so only the second run's line is left. The file is at 3,
  // the latest known version, and no step runs.
  ASSERT_TRUE(upgrade(db, Context(), "v", test_table(), cap.log).ok());
  EXPECT_EQ(cap.lines->take(),
            std::vector<std::string>{"info Database is up to date current_version=3 "
                                     "oldest_compatible_version=2 latest_known_version=3"});
}

// From version 1 the empty t[1] leads on to t[2], which goes to 3. The log therefore says from=1,
// not from=2, and there is one "Upgrading database" line, not two.
TEST_F(UpgradeFixture, EmptyIndexIsPassedOverAndFromIsTheRecordedVersion) {
  sql(db,
      "CREATE TABLE v (version INTEGER, compat INTEGER); INSERT INTO v VALUES (1, 1);"
      "CREATE TABLE thing (a TEXT)");
  ASSERT_TRUE(upgrade(db, Context(), "v", test_table(), cap.log).ok());
  EXPECT_EQ(cap.lines->take(),
            (std::vector<std::string>{
                "info Preparing to update database schema current_version=1 "
                "oldest_compatible_version=1 latest_known_version=3",
                "info Upgrading database from=1 to=3 txn_mode=on description=Add b"}));
  EXPECT_EQ(version(), std::vector<std::string>{"3|3"});  // compat 0 means the target
}

TEST_F(UpgradeFixture, VersionTableWithoutCompatGetsTheColumn) {
  sql(db, "CREATE TABLE v (version INTEGER); INSERT INTO v VALUES (2); CREATE TABLE thing (a)");
  ASSERT_TRUE(upgrade(db, Context(), "v", test_table(), cap.log).ok());
  // With no compat recorded, the version itself is taken for it: 2 gives
  // oldest_compatible_version=2.
  EXPECT_EQ(cap.lines->take({"Preparing to update database schema"}),
            std::vector<std::string>{"info Preparing to update database schema current_version=2 "
                                     "oldest_compatible_version=2 latest_known_version=3"});
  EXPECT_EQ(schema(db)[0], "table v: CREATE TABLE v (version INTEGER, compat INTEGER)");
  EXPECT_EQ(version(), std::vector<std::string>{"3|3"});
}

TEST_F(UpgradeFixture, NewerButCompatibleFileIsUsedUnchanged) {
  // Version 9 is beyond the known 3, but compat 3 is not, so the file is accepted. This is the
  // last value that passes; the next test uses 4, the first that doesn't.
  sql(db, "CREATE TABLE v (version INTEGER, compat INTEGER); INSERT INTO v VALUES (9, 3)");
  ASSERT_TRUE(upgrade(db, Context(), "v", test_table(), cap.log).ok());
  EXPECT_EQ(cap.lines->take(),
            std::vector<std::string>{"info Database is up to date current_version=9 "
                                     "oldest_compatible_version=3 latest_known_version=3"});
  EXPECT_EQ(version(), std::vector<std::string>{"9|3"});
}

TEST_F(UpgradeFixture, FileNeedingNewerCodeIsRefusedUnchanged) {
  sql(db, "CREATE TABLE v (version INTEGER, compat INTEGER); INSERT INTO v VALUES (9, 4)");
  Result<void> r = upgrade(db, Context(), "v", test_table(), cap.log);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "unsupported database schema version: currently on v9 (compatible down to v4), "
            "latest known: v3");
  // Callers can recognise this case by its error kind instead of matching the text.
  EXPECT_TRUE(r.error().is(kUnsupportedSchema));
  // The refusal comes before either info line is written.
  EXPECT_EQ(cap.lines->take(), std::vector<std::string>{});
  EXPECT_EQ(version(), std::vector<std::string>{"9|4"});
}

TEST_F(UpgradeFixture, FailingStepInModeOnLeavesNoTrace) {
  // Starting at 2 makes the failing step the only one to run, so whatever changed afterwards would
  // be its doing.
  sql(db,
      "CREATE TABLE v (version INTEGER, compat INTEGER); INSERT INTO v VALUES (2, 2);"
      "CREATE TABLE thing (a TEXT)");
  const bool fail = true;
  Result<void> r = upgrade(db, Context(), "v", test_table(&fail), cap.log);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "failed to run upgrade v2->v3: boom");
  EXPECT_EQ(version(), std::vector<std::string>{"2|2"});
  // group_concat puts the column names into one row: "a" if the ALTER was rolled back, "a,b" if it
  // survived.
  EXPECT_EQ(rows(db, "SELECT group_concat(name) FROM pragma_table_info('thing')"),
            std::vector<std::string>{"a"});
}

TEST_F(UpgradeFixture, ModeOffRunsWithoutTransactionAndKeepsEarlierSteps) {
  // 0 -> 1 and 1 -> 2 in mode off; the second fails after its own change.
  UpgradeTable t(2);
  // A null transaction in the context shows that the step really runs outside one.
  t[0] = {1, 0, "One", TxnMode::off, [](Database& db, const Context& ctx) -> Result<void> {
            EXPECT_EQ(ctx.transaction(), nullptr);
            return db.exec_script(ctx, "CREATE TABLE one (x)");
          }};
  t[1] = {2, 0, "Unsupported version", TxnMode::off,
          [](Database& db, const Context& ctx) -> Result<void> {
            TANDRIL_TRY(db.exec_script(ctx, "CREATE TABLE half (x)"));
            return Error("no longer supported");
          }};
  Result<void> r = upgrade(db, Context(), "v", t, cap.log);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "failed to run upgrade v1->v2: no longer supported");
  EXPECT_EQ(cap.lines->take({"Upgrading database"}),
            (std::vector<std::string>{
                "info Upgrading database from=0 to=1 txn_mode=off description=One",
                "info Upgrading database from=1 to=2 txn_mode=off description=Unsupported "
                "version"}));
  // The first step's version was recorded before the second began, so its failure leaves 1, with
  // compat 0 stored as 1. The table "half" stays as well, since nothing rolls it back: a step in
  // mode off may meet its own leftovers when run again.
  EXPECT_EQ(version(), std::vector<std::string>{"1|1"});
  EXPECT_EQ(rows(db, "SELECT count(*) FROM sqlite_master WHERE name = 'half'"),
            std::vector<std::string>{"1"});
}

TEST_F(UpgradeFixture, VersionTableErrorsNameTheirStage) {
  // A view of that name is no table: creating the table then fails.
  sql(db, "CREATE VIEW v AS SELECT 1 AS version");
  Result<void> r = upgrade(db, Context(), "v", test_table(), cap.log);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "failed to create version table: view v already exists");

  // SQLite creates a missing file but not missing directories. The failure surfaces in the first
  // stage that needs the database, not at construction.
  Database missing(dir.file("no/such/dir.db"), cap.log);
  r = upgrade(missing, Context(), "v", test_table(), cap.log);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "failed to check if version table is up to date: unable to open database file");
}

}  // namespace
}  // namespace tandril::store
