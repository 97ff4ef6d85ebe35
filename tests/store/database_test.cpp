/*
 * Exercises the SQLite wrapper against real files in temporary directories, from how a path is
 * turned into a URI to what is left on disk after close. Tests build a handle with a capturing
 * logger, run statements through it, and compare rows, error texts, connection counts and log
 * lines exactly. Statements called with a plain Context take an idle connection or open another
 * one, while those given a transaction's Context run on that transaction's connection. Log tests
 * empty the captured lines after their setup, so that later counts cover just the statements under
 * test. Several tests depend on what is still open at a given step: an unfinished result set, a
 * lock or a transaction changes what the next call may do.
 */
#include "store/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "state_test_support.h"

namespace tandril::store {
namespace {

using namespace std::chrono_literals;
using state_testing::CapturedLog;
using state_testing::re_quote;
using state_testing::rows;
using state_testing::sql;
using state_testing::TempDir;

// Compares the built URI as text, without opening a file. The wanted result is a URI that SQLite
// decodes back to the very same path, with the one query parameter that makes transactions take
// the write lock at their start.
TEST(DatabaseUri, EscapesWhatSqliteWouldReadAsQueryFragmentOrEscape) {
  struct Case {
    std::string path, uri;
  };
  const Case cases[] = {
      {"corvane-example.db", "file:corvane-example.db?_txlock=immediate"},
      {"/var/lib/t.db", "file:///var/lib/t.db?_txlock=immediate"},
      {"/tmp/a?b#c%41.db", "file:///tmp/a%3Fb%23c%2541.db?_txlock=immediate"},
      {"//srv/x.db", "file:////srv/x.db?_txlock=immediate"},
      {"sp ace/\xc3\xa9.db", "file:sp%20ace/%C3%A9.db?_txlock=immediate"},
      // SQLite reads "file::memory:" as its in-memory database.
      {":memory:", "file:./:memory:?_txlock=immediate"},
  };
  for (const auto& c : cases) EXPECT_EQ(Database::uri_for_path(c.path), c.uri) << c.path;
}

// Checks the escaping end to end. If the "?" reached SQLite unescaped, the file name would end
// there and a file called "a" would appear instead.
TEST(Database, PathWithUriCharactersOpensExactlyThatFile) {
  TempDir dir;
  const std::string name = "a?b#c%41.db";
  CapturedLog cap;
  Database db(dir.file(name), cap.log);
  sql(db, "CREATE TABLE t (x INTEGER)");
  ASSERT_TRUE(db.close().ok());

  // The listing has to follow the close: while the handle is open, the write-ahead log, its shared
  // memory file and the lock file lie in the same directory and would be listed too.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, std::vector<std::string>{name});
}

// Constructing the handle touches nothing on disk, so a wrong path cannot fail there; errors come
// from the first statement. The file appears with that first statement, even one that reads no
// table.
TEST(Database, NoIoUntilTheFirstStatement) {
  TempDir dir;
  CapturedLog cap;
  Database db(dir.file("lazy.db"), cap.log);
  EXPECT_FALSE(std::filesystem::exists(dir.file("lazy.db")));
  EXPECT_EQ(db.connection_count(), 0u);
  sql(db, "SELECT 1");
  EXPECT_TRUE(std::filesystem::exists(dir.file("lazy.db")));
  sql(db, "CREATE TABLE t (x)");
  EXPECT_TRUE(std::filesystem::exists(dir.file("lazy.db-wal")));
}

// Opening creates the database file but not its parent directories. The failed connection must not
// be counted, hence the zero at the end.
TEST(Database, MissingDirectoryFailsAtTheFirstStatementWithSqlitesText) {
  TempDir dir;
  CapturedLog cap;
  Database db(dir.file("missing/sub/t.db"), cap.log);
  Result<std::int64_t> r = db.exec(Context(), "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unable to open database file");
  EXPECT_EQ(sqlite_code(r.error()), SQLITE_CANTOPEN);
  EXPECT_EQ(db.connection_count(), 0u);
}

// SQLite itself accepts an empty name and opens a private temporary database that vanishes on
// close. The wrapper refuses it with a text of its own, so data cannot be lost that way unnoticed.
TEST(Database, EmptyPathIsRefused) {
  CapturedLog cap;
  Database db("", cap.log);
  Result<std::int64_t> r = db.exec(Context(), "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "database path must not be empty");
  EXPECT_EQ(db.connection_count(), 0u);
}

// Takes the lock file's lock through a descriptor of its own, as another
// process would; -1 when the lock is held elsewhere.
int lock_as_another_process(const std::string& lock_path) {
  // The caller owns the returned descriptor, and closing it gives the lock up. O_CREAT makes the
  // lock file when it is missing, so a call made only to probe the lock can leave a file behind.
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // An flock lock belongs to the open file description, not to the process, so a second open
  // within this process conflicts just as one from another process would. LOCK_NB turns the wait
  // into an immediate failure.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Follows the lock through its life: held by someone else, taken by the first statement, shared
// between handles of this process, and given up by the last close.
TEST(Database, OneProcessAtATime) {
  TempDir dir;
  CapturedLog cap;
  const std::string path = dir.file("t.db");
  const std::string lock_path = Database::lock_path_for(path);
  // The directory part is made canonical because the temporary folder may itself be reached
  // through a symbolic link; a lock path built from the plain spelling could then differ from the
  // expected one.
  EXPECT_EQ(lock_path, (std::filesystem::canonical(dir.path()) / "t.db").string() + "-lock");

  {
    SCOPED_TRACE("another process holds the file: refused before anything is written");
    const int other = lock_as_another_process(lock_path);
    ASSERT_GE(other, 0);
    Database db(path, cap.log);
    Result<std::int64_t> r = db.exec(Context(), "CREATE TABLE t (x)");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kDatabaseInUse));
    EXPECT_EQ(r.error().text(), "database file \"" + path + "\" is in use by another process");
    // The lock is taken before SQLite opens the file, so a refused handle does not even leave an
    // empty database behind.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(db.connection_count(), 0u);
    // Gives the lock back; without this the handle below would be refused as well.
    close(other);
  }

  Database db(path, cap.log);
  sql(db, "CREATE TABLE t (x)");
  {
    SCOPED_TRACE("held from the first statement until close, also through a symbolic link");
    EXPECT_EQ(lock_as_another_process(lock_path), -1);
    // Two names for one database must lead to one lock file, or two processes could each hold
    // "their" lock on the same data. The link is resolved to its target before "-lock" is added.
    const std::string link = dir.file("link.db");
    std::filesystem::create_symlink(path, link);
    EXPECT_EQ(Database::lock_path_for(link), lock_path);
  }
  {
    SCOPED_TRACE("a second handle in the same process shares the lock");
    Database same(path, cap.log);
    EXPECT_EQ(rows(same, "SELECT count(*) FROM t"), std::vector<std::string>{"0"});
    // Closing one of two handles must not release the lock, so it is held for as long as at least
    // one handle of this process uses the file.
    ASSERT_TRUE(same.close().ok());
    EXPECT_EQ(lock_as_another_process(lock_path), -1);  // db still holds it
  }
  ASSERT_TRUE(db.close().ok());
  // This check must come before the next call, which creates the lock file again in order to lock
  // it.
  EXPECT_FALSE(std::filesystem::exists(lock_path));
  const int after = lock_as_another_process(lock_path);
  EXPECT_GE(after, 0);
  if (after >= 0) close(after);
}

// The file and its companions hold keys: created readable by the owner only.
TEST(Database, NewFilesAreCreatedOwnerOnly) {
  TempDir dir;
  CapturedLog cap;
  // Under this mask a file created with mode 0644 stays readable by group and others, so the
  // owner-only result below has to come from the mode the store asks for. The mask belongs to the
  // whole process, which is why the old value is kept.
  const mode_t old_umask = umask(022);
  auto mode = [](const std::string& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::mask;
  };
  using std::filesystem::perms;
  const std::string path = dir.file("new.db");
  {
    Database db(path, cap.log);
    sql(db, "CREATE TABLE t (x)");
    // Looked at while the handle is open, since the three companion files are removed by the last
    // close.
    for (const std::string& p : {path, path + "-wal", path + "-shm", path + "-lock"}) {
      SCOPED_TRACE(p);
      ASSERT_TRUE(std::filesystem::exists(p));
      EXPECT_EQ(mode(p), perms::owner_read | perms::owner_write);
    }
  }
  {
    SCOPED_TRACE("an existing file keeps its mode");
    const std::string existing = dir.file("existing.db");
    { std::ofstream create(existing); }
    // Mode 0640 differs from the 0600 given to new files, so a store that tightened existing files
    // would be caught here.
    std::filesystem::permissions(existing,
                                 perms::owner_read | perms::owner_write | perms::group_read);
    Database db(existing, cap.log);
    sql(db, "CREATE TABLE t (x)");
    EXPECT_EQ(mode(existing), perms::owner_read | perms::owner_write | perms::group_read);
  }
  umask(old_umask);
}

TEST(Database, ConnectionSettings) {
  TempDir dir;
  CapturedLog cap;
  Database db(dir.file("t.db"), cap.log);
  EXPECT_EQ(rows(db,
                 "SELECT * FROM pragma_journal_mode, pragma_foreign_keys, pragma_synchronous, "
                 "pragma_busy_timeout, pragma_locking_mode"),
            std::vector<std::string>{"wal|1|1|5000|normal"});
}

// Overwrites `n` bytes at `offset` of `path` with 0xA5.
void damage(const std::string& path, std::streamoff offset, std::size_t n) {
  // Opening for both reading and writing keeps the existing content; with the out flag alone the
  // stream would truncate the file. The stream's destructor flushes the bytes, so the damage is on
  // disk when the function returns.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  std::string junk(n, '\xA5');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// Damages copies of one healthy file in two places, because the error shows up at different calls:
// a bad header fails the statement at once, a bad table page only while rows are being read.
TEST(Database, DamagedFileGivesAClearError) {
  TempDir dir;
  CapturedLog cap;
  const std::string path = dir.file("t.db");
  {
    Database db(path, cap.log);
    // The truncating checkpoints move the log's content into the main file, so that copying the
    // ".db" file alone gives a complete database.
    sql(db, "CREATE TABLE t (x TEXT); PRAGMA wal_checkpoint(TRUNCATE);");
    std::string script = "INSERT INTO t VALUES ";
    // Each row holds 128 hex characters, so 500 rows make 64,000 bytes of text, too much for a
    // single 4096-byte page. The ternary leaves the comma out before the first row.
    for (int i = 0; i < 500; ++i) script += std::string(i ? "," : "") + "(hex(randomblob(64)))";
    sql(db, script + "; PRAGMA wal_checkpoint(TRUNCATE);");
    ASSERT_TRUE(db.close().ok());
  }
  {  // The header: the file is no database at all.
    const std::string copy = dir.file("header.db");
    std::filesystem::copy_file(path, copy);
    // The first 100 bytes are SQLite's database header, including the magic string by which it
    // recognises its files.
    damage(copy, 0, 100);
    Database db(copy, cap.log);
    Result<std::int64_t> r = db.exec(Context(), "SELECT count(*) FROM t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "file is not a database");
  }
  {  // A data page: the table is unreadable.
    const std::string copy = dir.file("page.db");
    std::filesystem::copy_file(path, copy);
    // With 4096-byte pages this starts 8 bytes into the second page and ends at byte 8104, before
    // the third page begins at 8192. The first page, with header and schema, stays intact, so the
    // query can still be prepared.
    damage(copy, 4096 + 8, 4000);
    Database db(copy, cap.log);
    Result<Rows> r = db.query(Context(), "SELECT x FROM t");
    ASSERT_TRUE(r.ok()) << r.error().text();
    Result<bool> more = true;
    while (more.ok() && *more) more = r->next();
    ASSERT_FALSE(more.ok());
    EXPECT_EQ(more.error().text(), "database disk image is malformed");
    // The failure sticks to the result set: close reports it too, so a caller that checks only
    // close still learns that the rows were incomplete.
    EXPECT_FALSE(r->close().ok());
  }
}

// Takes values through a full round trip. SQLite's own typeof first shows how they were stored,
// then the row accessors show how they are read back, so a mistake in binding cannot be hidden by
// a matching one in reading.
TEST(Database, BindsAndReadsEveryValueKind) {
  TempDir dir;
  CapturedLog cap;
  Database db(dir.file("t.db"), cap.log);
  sql(db,
      "CREATE TABLE v (t TEXT, i INTEGER, b BOOLEAN, blob bytea, absent bytea, empty bytea, "
      "ts timestamp, opt TEXT, d REAL)");
  const TimePoint when =
      std::chrono::sys_days(std::chrono::year(2025) / 4 / 10) + 7h + 45min + 3s + 500ms;
  std::optional<std::string> none;
  // The length 2 is given explicitly because the first byte is NUL and would end a C string. A
  // default Blob binds NULL while one made from an empty view binds a zero-length blob, and the
  // two must stay distinct. The integer, -1099511627776, does not fit in 32 bits.
  ASSERT_TRUE(db.exec(Context(), "INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {"text", std::int64_t(-1) << 40, true, Blob(std::string_view("\0\1", 2)),
                       Blob(), Blob(std::string_view()), Timestamp{when, Zone::utc}, none, 0.25})
                  .ok());

  // The boolean is stored as the integer 1. The timestamp is stored as text with its offset, and
  // its fraction loses trailing zeros: 500 ms reads ".5".
  EXPECT_EQ(rows(db,
                 "SELECT typeof(t), typeof(i), b, typeof(blob), typeof(absent), typeof(empty), "
                 "length(empty), ts, typeof(opt), d FROM v"),
            std::vector<std::string>{
                "text|integer|1|blob|null|blob|0|2025-04-10 07:45:03.5+00:00|null|0.25"});

  Result<std::optional<Row>> row = db.query_row(Context(), "SELECT * FROM v");
  ASSERT_TRUE(row.ok() && row->has_value());
  const Row& r = **row;
  EXPECT_EQ(r.text(0), "text");
  EXPECT_EQ(r.int64(1), std::int64_t(-1) << 40);
  EXPECT_TRUE(r.boolean(2));
  EXPECT_EQ(r.blob(3), std::string("\0\1", 2));
  EXPECT_EQ(r.blob(4), std::nullopt);
  EXPECT_EQ(r.blob(5), std::string());
  ASSERT_TRUE(r.timestamp(6).ok());
  EXPECT_EQ(*r.timestamp(6), when);
  EXPECT_EQ(r.opt_text(7), std::nullopt);
  EXPECT_EQ(r.float64(8), 0.25);
  // The declared type comes back as the CREATE TABLE spelled it, even for names such as BOOLEAN
  // that are not SQLite storage classes.
  EXPECT_EQ(r.decltype_of(2), "BOOLEAN");
  EXPECT_EQ(r.decltype_of(6), "timestamp");

  // Finding no row is a success with an empty optional, so callers must test both levels before
  // using the row.
  Result<std::optional<Row>> nothing = db.query_row(Context(), "SELECT * FROM v WHERE 0");
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());

  // SQLite would quietly read an unbound parameter as NULL, so the wrapper compares the counts
  // itself and reports the mismatch.
  Result<std::int64_t> wrong = db.exec(Context(), "SELECT ?, ?", {1});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "expected 2 arguments, got 1");
}

TEST(Database, ExecCountsChangedRowsAndReportsSqliteErrors) {
  TempDir dir;
  CapturedLog cap;
  Database db(dir.file("t.db"), cap.log);
  sql(db, "CREATE TABLE t (k TEXT PRIMARY KEY); INSERT INTO t VALUES ('a'), ('b'), ('c')");
  // Removes "a" and "c", hence a count of 2, and leaves "b" in place for the duplicate insert that
  // follows.
  Result<std::int64_t> n = db.exec(Context(), "DELETE FROM t WHERE k <> ?", {"b"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  Result<std::int64_t> dup = db.exec(Context(), "INSERT INTO t VALUES (?)", {"b"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.k");
  // The code is SQLite's extended one, which tells a primary key conflict from other constraint
  // failures; the plain SQLITE_CONSTRAINT would not compare equal.
  EXPECT_EQ(sqlite_code(dup.error()), SQLITE_CONSTRAINT_PRIMARYKEY);
  // One call runs one statement. Refusing the rest with an error keeps a second statement from
  // being dropped silently, while a trailing semicolon with whitespace, as in the next call, is
  // accepted.
  Result<std::int64_t> two = db.exec(Context(), "DELETE FROM t; DELETE FROM t");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().text(), "more than one statement in one call");
  EXPECT_TRUE(db.exec(Context(), "SELECT 1;  \n").ok());
  Result<std::int64_t> bad = db.exec(Context(), "SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "near \"SELEC\": syntax error");
}

TEST(Database, StatementsOutsideATransactionShareIdleConnections) {
  TempDir dir;
  CapturedLog cap;
  Database db(dir.file("t.db"), cap.log);
  // Each statement gives its connection back when it finishes, so five in a row need just one.
  for (int i = 0; i < 5; ++i) sql(db, "SELECT 1");
  EXPECT_EQ(db.connection_count(), 1u);
  // An unfinished result set keeps its connection; the next statement opens
  // another, set up the same way.
  Result<Rows> open = db.query(Context(), "SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(open.ok());
  // Only the first of two rows is read, so the result set is still in progress and its connection
  // cannot be lent to the next statement.
  ASSERT_TRUE(*open->next());
  EXPECT_EQ(rows(db, "SELECT * FROM pragma_journal_mode, pragma_foreign_keys"),
            std::vector<std::string>{"wal|1"});
  EXPECT_EQ(db.connection_count(), 2u);
  EXPECT_EQ(open->rows_read(), 1u);
  ASSERT_TRUE(open->close().ok());
  // Closing the result set makes its connection idle rather than closing it, so the count stays at
  // 2.
  EXPECT_EQ(db.connection_count(), 2u);
}

// Runs the same SQL text nested inside itself. If both result sets shared one prepared statement,
// starting the inner one would reset the outer one's position, and the pairs 11, 12, 21, 22 would
// not come out in full.
TEST(Database, SameStatementTwiceAtOnceOnOneConnection) {
  TempDir dir;
  CapturedLog cap;
  Database db(dir.file("t.db"), cap.log);
  sql(db, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)");
  // Inside a transaction both result sets run on its connection; the second
  // cannot use the cached statement that the first is stepping.
  Result<void> r = db.transaction(Context(), [&](const Context& ctx) -> Result<void> {
    const char* q = "SELECT x FROM t ORDER BY x";
    TANDRIL_ASSIGN(Rows outer, db.query(ctx, q));
    std::vector<std::string> seen;
    for (;;) {
      TANDRIL_ASSIGN(bool more, outer.next());
      if (!more) break;
      TANDRIL_ASSIGN(Rows inner, db.query(ctx, q));
      while (*inner.next()) seen.push_back(outer.text(0) + inner.text(0));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"11", "12", "21", "22"}));
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Still one connection: the two result sets needed separate statements, not separate
  // connections.
  EXPECT_EQ(db.connection_count(), 1u);
}

TEST(DatabaseTransaction, CommitsJoinsAndRollsBack) {
  TempDir dir;
  CapturedLog cap;
  Database db(dir.file("t.db"), cap.log);
  sql(db, "CREATE TABLE t (x INTEGER)");
  // Drops the lines logged by the setup, so the count of three below covers the transaction alone.
  cap.lines->take();

  Result<void> ok = db.transaction(Context(), [&](const Context& ctx) -> Result<void> {
    EXPECT_NE(ctx.transaction(), nullptr);
    TANDRIL_TRY(db.exec(ctx, "INSERT INTO t VALUES (1)"));
    // A nested request joins; its statements see the uncommitted row.
    return db.transaction(ctx, [&](const Context& inner) -> Result<void> {
      // Joining means sharing the same transaction object, so a nested call neither commits nor
      // rolls back by itself; the outermost call decides.
      EXPECT_EQ(inner.transaction(), ctx.transaction());
      // This read does not go through the transaction's Context, so it runs on another connection
      // and sees only committed data, which is 0 rows. The next query passes the inner Context and
      // sees the new row.
      EXPECT_EQ(rows(db, "SELECT count(*) FROM t"), std::vector<std::string>{"0"});
      Result<std::optional<Row>> n = db.query_row(inner, "SELECT count(*) FROM t");
      EXPECT_EQ((*n)->int64(0), 1);
      return {};
    });
  });
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  std::vector<std::string> lines = cap.lines->take();
  // Start, join and one commit. A second commit line would mean the nested call had ended the
  // transaction early.
  ASSERT_EQ(lines.size(), 3u);
  const std::regex started("trace Transaction started db_txn_id=([A-Za-z0-9]{12})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, started)) << lines[0];
  const std::string id = m[1];
  EXPECT_EQ(lines[1], "trace Already in a transaction, not creating a new one db_txn_id=" + id);
  EXPECT_EQ(lines[2], "trace Commit successful db_txn_id=" + id);
  EXPECT_EQ(rows(db, "SELECT x FROM t"), std::vector<std::string>{"1"});

  Result<void> failed = db.transaction(Context(), [&](const Context& ctx) -> Result<void> {
    TANDRIL_TRY(db.exec(ctx, "INSERT INTO t VALUES (2)"));
    // Returning an error is how work asks for a rollback. The caller gets that error unchanged,
    // without the "transaction:" prefix that marks failures of begin and commit.
    return Error("work failed");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "work failed");
  lines = cap.lines->take();
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_TRUE(std::regex_match(lines[0], m, started)) << lines[0];
  EXPECT_EQ(lines[1], "trace Database transaction failed, rolling back db_txn_id=" +
                          std::string(m[1]) + " error=work failed");
  EXPECT_EQ(lines[2], "trace Rollback successful db_txn_id=" + std::string(m[1]));
  EXPECT_EQ(rows(db, "SELECT x FROM t"), std::vector<std::string>{"1"});
}

TEST(DatabaseTransaction, BeginAndCommitFailuresReadAsTheirPhase) {
  TempDir dir;
  CapturedLog cap;
  Database db(dir.file("t.db"), cap.log);
  // Because the foreign key is deferred, inserting 42 succeeds although p has no such row, and the
  // violation surfaces only at COMMIT. An immediate key would fail inside the work instead and
  // never reach the commit phase.
  sql(db,
      "CREATE TABLE p (id INTEGER PRIMARY KEY);"
      "CREATE TABLE c (p INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)");

  // A deferred foreign key is checked at COMMIT, which then fails.
  Result<void> r = db.transaction(Context(), [&](const Context& ctx) -> Result<void> {
    TANDRIL_TRY(db.exec(ctx, "INSERT INTO c VALUES (42)"));
    return {};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "transaction: commit: FOREIGN KEY constraint failed");
  EXPECT_EQ(cap.lines->take({"Commit failed"}).size(), 1u);
  // The failed transaction was ended: nothing stays, the connection is usable.
  EXPECT_EQ(rows(db, "SELECT count(*) FROM c"), std::vector<std::string>{"0"});
  sql(db, "INSERT INTO p VALUES (1)");

  // A closed handle is a simple way to make the begin fail. The returned error names the phase,
  // while the log line's error field holds just the cause, since its message already names the
  // phase.
  ASSERT_TRUE(db.close().ok());
  r = db.transaction(Context(), [&](const Context&) -> Result<void> { return {}; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "transaction: begin: database is closed");
  std::vector<std::string> lines = cap.lines->take({"Failed to begin transaction"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("trace Failed to begin transaction "
                                                    "db_txn_id=[A-Za-z0-9]{12} "
                                                    "error=database is closed")))
      << lines[0];
}

// An exception leaves the work without a result to inspect. The transaction has to be rolled back
// on the way out and the exception still has to reach the caller.
TEST(DatabaseTransaction, WorkThatThrowsStillEndsTheTransaction) {
  TempDir dir;
  CapturedLog cap;
  Database db(dir.file("t.db"), cap.log);
  sql(db, "CREATE TABLE t (x INTEGER)");
  EXPECT_THROW((void)db.transaction(Context(),
                                    [&](const Context& ctx) -> Result<void> {
                                      TANDRIL_TRY(db.exec(ctx, "INSERT INTO t VALUES (1)"));
                                      throw std::runtime_error("handler bug");
                                    }),
               std::runtime_error);
  // Rolled back, and the write lock is free for the next transaction.
  EXPECT_EQ(rows(db, "SELECT count(*) FROM t"), std::vector<std::string>{"0"});
  ASSERT_TRUE(db.transaction(Context(), [&](const Context& ctx) -> Result<void> {
                  TANDRIL_TRY(db.exec(ctx, "INSERT INTO t VALUES (2)"));
                  return {};
                }).ok());
  EXPECT_EQ(rows(db, "SELECT x FROM t"), std::vector<std::string>{"2"});
}

TEST(DatabaseTransaction, TwoConnectionsContendForTheWriteLock) {
  TempDir dir;
  CapturedLog cap;
  const std::string path = dir.file("t.db");
  Database a(path, cap.log);
  Database b(path, cap.log);
  sql(a, "CREATE TABLE t (who TEXT)");

  // The two promises fix the order of the threads: the first says that a's write lock is held, the
  // second lets a commit. Without them, b could begin first and the test would prove nothing.
  std::promise<void> a_holds;
  std::promise<void> a_may_commit;
  std::thread holder([&] {
    Result<void> r = a.transaction(Context(), [&](const Context& ctx) -> Result<void> {
      TANDRIL_TRY(a.exec(ctx, "INSERT INTO t VALUES ('a')"));
      a_holds.set_value();
      a_may_commit.get_future().wait();
      return {};
    });
    EXPECT_TRUE(r.ok()) << r.error().text();
  });
  a_holds.get_future().wait();

  // b's BEGIN IMMEDIATE waits on the busy timeout while a holds the lock,
  // and goes through once a commits.
  auto waiter = std::async(std::launch::async, [&] {
    return b.transaction(Context(), [&](const Context& ctx) -> Result<void> {
      TANDRIL_TRY(b.exec(ctx, "INSERT INTO t VALUES ('b')"));
      return {};
    });
  });
  // Still waiting after 200 ms, far below the 5000 ms busy timeout, shows that b is blocked rather
  // than refused.
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  // Readers are not blocked by the writer (write-ahead log).
  EXPECT_EQ(rows(b, "SELECT count(*) FROM t"), std::vector<std::string>{"0"});
  // Must come before the join: the holder thread waits for this promise and would otherwise never
  // finish.
  a_may_commit.set_value();
  holder.join();
  Result<void> r = waiter.get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Ordering by rowid gives the order of insertion, so a's row coming first confirms that b wrote
  // after a's commit.
  EXPECT_EQ(rows(a, "SELECT who FROM t ORDER BY rowid"), (std::vector<std::string>{"a", "b"}));
}

TEST(DatabaseTransaction, WriteLockHeldPastTheBusyTimeoutFailsTheBegin) {
  TempDir dir;
  CapturedLog cap;
  const std::string path = dir.file("t.db");
  Database a(path, cap.log);
  Database b(path, cap.log);
  sql(a, "CREATE TABLE t (x INTEGER)");
  Result<void> outer = a.transaction(Context(), [&](const Context& ctx) -> Result<void> {
    TANDRIL_TRY(a.exec(ctx, "INSERT INTO t VALUES (1)"));
    // Runs on the same thread inside a's transaction, so a cannot commit while b waits. The begin
    // therefore sits out the full busy timeout and then fails with SQLITE_BUSY.
    Result<void> r = b.transaction(Context(), [](const Context&) -> Result<void> { return {}; });
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), "transaction: begin: database is locked");
      EXPECT_EQ(sqlite_code(r.error()), SQLITE_BUSY);
    }
    // A write outside a transaction meets the same lock, but its error has no phase prefix because
    // no begin was asked for. It waits out the timeout as well, so the test takes about ten
    // seconds.
    Result<std::int64_t> w = b.exec(Context(), "INSERT INTO t VALUES (2)");
    EXPECT_FALSE(w.ok());
    if (!w.ok()) {
      EXPECT_EQ(w.error().text(), "database is locked");
    }
    return {};
  });
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(rows(b, "SELECT x FROM t"), std::vector<std::string>{"1"});
}

TEST(DatabaseLog, SlowStatementsAreLoggedWithFoldedQueryAndCaller) {
  TempDir dir;
  CapturedLog cap;
  Database::Options opts;
  opts.slow_query = 0ns;  // everything counts as slow
  Database db(dir.file("t.db"), cap.log, opts);
  sql(db, "CREATE TABLE t (x TEXT, y bytea)");
  cap.lines->take();

  // The logged caller is the line of the call, so this must stay directly above it; a line
  // inserted between the two breaks the expected text.
  const int line = __LINE__ + 1;
  // The uneven spacing is deliberate: the log must show the query with its ends trimmed and each
  // run of spaces, tabs and newlines folded into one space. The blob argument is logged as its
  // size, not its content.
  Result<std::int64_t> r = db.exec(Context(), "  INSERT INTO t\n\t  VALUES (?,   ?)  ",
                                   {"v", Blob(std::string_view("abc"))});
  ASSERT_TRUE(r.ok());
  std::vector<std::string> lines = cap.lines->take();
  // The same statement gives a trace line with its arguments and, being over the threshold, a
  // warning that names the caller instead.
  ASSERT_EQ(lines.size(), 2u);
  const std::string caller = "database_test.cpp:" + std::to_string(line) + ":TestBody()";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(trace Query duration_µs=\d+ method=Exec )"
                                                    R"(query=INSERT INTO t VALUES \(\?, \?\) )"
                                                    R"(query_args=\["v","<3 bytes>"\])")))
      << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(R"(warn Query took long duration_seconds=[0-9.e-]+ )"
                                            R"(method=Exec query=INSERT INTO t VALUES \(\?, \?\) )"
                                            "caller=" +
                                            re_quote(caller))))
      << lines[1];

  // A result set read to its end is logged as EndRows with the rows counted,
  // and an error rides along in its field.
  {
    Result<Rows> q = db.query(Context(), "SELECT x FROM t WHERE x = ?", {"v"});
    ASSERT_TRUE(q.ok());
    while (*q->next()) {
    }
    ASSERT_TRUE(q->close().ok());
  }
  lines = cap.lines->take({"Query"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(trace Query duration_µs=\d+ )"
                                                    R"(method=EndRows query=SELECT x FROM t WHERE )"
                                                    R"(x = \? query_args=\["v"\] rows=1)")))
      << lines[0];
  ASSERT_FALSE(db.exec(Context(), "INSERT INTO nowhere VALUES (1)").ok());
  lines = cap.lines->take({"Query"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("trace Query error=no such table: nowhere duration_µs="))
      << lines[0];
}

// A text argument that is not valid UTF-8 (a stray byte, an overlong form, a
// UTF-16 surrogate) is logged by its length, as JSON cannot hold it.
TEST(DatabaseLog, TextArgumentsThatAreNotUtf8AreLoggedByLength) {
  TempDir dir;
  CapturedLog cap;
  Database::Options opts;
  opts.slow_query = 0ns;
  Database db(dir.file("t.db"), cap.log, opts);
  // Only the first and last arguments are valid UTF-8, and the empty string counts as valid, so it
  // appears as "" rather than as a length. The others are 1, 2 and 3 bytes long, which the
  // expected text repeats.
  ASSERT_TRUE(db.exec(Context(), "SELECT ?, ?, ?, ?, ?",
                      {"caf\xC3\xA9", "\xFF", "\xC0\xAF", "\xED\xA0\x80", ""})
                  .ok());
  const std::vector<std::string> lines = cap.lines->take({"Query"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("query_args=[\"caf\xC3\xA9\",\"<1 bytes of text>\","
                          R"("<2 bytes of text>","<3 bytes of text>",""])"),
            std::string::npos)
      << lines[0];
}

TEST(DatabaseLog, FastStatementsLogNothingAndContextLoggerWins) {
  TempDir dir;
  CapturedLog store_log;
  CapturedLog call_log;
  Database::Options opts;
  opts.slow_query = 0ns;
  Database db(dir.file("t.db"), store_log.log, opts);
  sql(db, "SELECT 1");
  EXPECT_EQ(store_log.lines->take({"Query"}).size(), 1u);
  // A logger in the call's Context replaces the handle's own for that call: the line must appear
  // there, and nothing at all may reach the store's log.
  ASSERT_TRUE(db.exec(Context().with_logger(&call_log.log), "SELECT 1").ok());
  EXPECT_EQ(store_log.lines->take().size(), 0u);
  EXPECT_EQ(call_log.lines->take({"Query"}).size(), 1u);

  // With the default threshold these quick statements stay silent, both alone and within a
  // transaction.
  Database quiet(dir.file("q.db"), store_log.log);  // the default threshold of 1 s
  sql(quiet, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  ASSERT_TRUE(quiet
                  .transaction(Context(),
                               [&](const Context& c) {
                                 return quiet.exec(c, "SELECT 1").ok() ? Result<void>()
                                                                       : Error("x");
                               })
                  .ok());
  EXPECT_EQ(store_log.lines->take({"Query", "Query took long", "Transaction took long"}).size(),
            0u);
}

// The transaction stays open until the watchdog has warned twice, so it lasts
// at least two periods, longer than the slow threshold.
TEST(DatabaseLog, LongTransactionsAreWarnedAboutWhileOpenAndAtTheEnd) {
  TempDir dir;
  CapturedLog cap(logging::Level::warn);
  Database::Options opts;
  // Two warnings at a period of 20 ms keep the transaction open for at least 40 ms, which passes
  // the 30 ms threshold, so the slow lines at its end must appear as well.
  opts.slow_query = 30ms;
  opts.still_running_period = 20ms;
  Database db(dir.file("t.db"), cap.log, opts);
  sql(db, "SELECT 1");
  cap.lines->take();
  bool warned = false;
  // As with the other caller check, this has to stay on the line directly above the transaction
  // call.
  const int line = __LINE__ + 1;
  Result<void> r = db.transaction(Context(), [&](const Context&) -> Result<void> {
    // Waits for the warnings instead of sleeping for a fixed time, so a slow machine only takes
    // longer; the 60 s are a limit for giving up.
    warned = cap.lines->wait_for("Transaction still running", 2, 60s);
    return {};
  });
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(warned) << "no two warnings while the transaction was open";
  const std::string caller = "database_test.cpp:" + std::to_string(line) + ":TestBody()";
  // A slow machine may add slow-statement lines for BEGIN or COMMIT, and a
  // warning the watchdog took before the end may be written after it; the
  // end's own lines are checked in their order, the warnings apart.
  std::vector<std::string> running, end_lines;
  const std::vector<std::string> lines = cap.lines->take();
  for (const std::string& l : lines) {
    if (l.find("method=Begin") != std::string::npos || l.find("method=Commit") != std::string::npos)
      continue;
    (l.starts_with("warn Transaction still running ") ? running : end_lines).push_back(l);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("warn Transaction still running ")) << lines[0];
  ASSERT_GE(running.size(), 2u);
  std::smatch m;
  const std::regex running_re(
      "warn Transaction still running db_txn_id=([A-Za-z0-9]{12}) "
      "duration_seconds=[0-9.e-]+ caller=" +
      re_quote(caller));
  ASSERT_TRUE(std::regex_match(running[0], m, running_re)) << running[0];
  // The id from the first warning is required in the other lines too, which ties the warnings and
  // the closing lines to one transaction.
  const std::string id = m[1];
  for (const std::string& l : running)
    EXPECT_TRUE(l.starts_with("warn Transaction still running db_txn_id=" + id + " ") &&
                std::regex_match(l, running_re))
        << l;
  // At its end a slow transaction is reported twice: first as a query with the method
  // "<Transaction>" and an empty query text, then as a transaction.
  ASSERT_EQ(end_lines.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(end_lines[0], std::regex("warn Query took long db_txn_id=" + id +
                                                " duration_seconds=[0-9.e-]+ method=<Transaction> "
                                                "query= caller=" +
                                                re_quote(caller))))
      << end_lines[0];
  EXPECT_TRUE(std::regex_match(
      end_lines[1], std::regex("warn Transaction took long db_txn_id=" + id +
                               " duration_seconds=[0-9.e-]+ caller=" + re_quote(caller))))
      << end_lines[1];
}

// A transaction that begins while the watchdog sleeps with nothing to watch
// is warned about all the same. The period is long beside the few steps from
// seeing the watchdog idle to the transaction's start, so the transaction
// begins within that idle sleep.
TEST(DatabaseLog, TransactionBegunWhileTheWatchdogIdlesIsWarnedAboutToo) {
  TempDir dir;
  CapturedLog cap(logging::Level::warn);
  Database::Options opts;
  // So high a threshold keeps slow-statement and slow-transaction lines out, which lets the final
  // loop demand that every line is a watchdog warning.
  opts.slow_query = 1h;  // only the watchdog's lines
  opts.still_running_period = 50ms;
  Database db(dir.file("t.db"), cap.log, opts);
  // A short transaction starts the watchdog, which then idles.
  ASSERT_TRUE(db.transaction(Context(), [](const Context&) -> Result<void> { return {}; }).ok());
  const auto limit = std::chrono::steady_clock::now() + 60s;
  bool idle = false;
  // The assignment inside the condition keeps the last answer, so the assertion after the loop can
  // tell an idle watchdog from a wait that ran out of time.
  while (!(idle = db.watchdog_idles()) && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  ASSERT_TRUE(idle);
  std::string id;
  bool warned = false;
  Result<void> r = db.transaction(Context(), [&](const Context& ctx) -> Result<void> {
    id = ctx.transaction()->id();
    warned = cap.lines->wait_for("Transaction still running", 2, 60s);
    return {};
  });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(warned) << "no two warnings while the transaction was open";
  const std::vector<std::string> lines = cap.lines->take();
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& l : lines)
    EXPECT_TRUE(l.starts_with("warn Transaction still running db_txn_id=" + id + " ")) << l;
}

TEST(Database, CloseClosesEveryConnection) {
  TempDir dir;
  CapturedLog cap;
  const std::string path = dir.file("t.db");
  Database db(path, cap.log);
  sql(db, "CREATE TABLE t (x)");
  // Left open on purpose: it holds its connection, so the insert below needs a second one.
  Result<Rows> open = db.query(Context(), "SELECT 1");
  ASSERT_TRUE(open.ok());
  sql(db, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(db.connection_count(), 2u);
  // Closing the handle closes its idle connection at once but leaves the one in use to its result
  // set, which closes it when it ends. Rows already being read thus stay usable.
  ASSERT_TRUE(db.close().ok());
  EXPECT_EQ(db.connection_count(), 1u);  // the one still reading
  ASSERT_TRUE(open->close().ok());
  EXPECT_EQ(db.connection_count(), 0u);
  // The last connection's close checkpoints and removes the companions.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  // Once closed, a handle stays closed; a new statement gets an error and does not reopen the
  // file.
  Result<std::int64_t> after = db.exec(Context(), "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "database is closed");
}

}  // namespace
}  // namespace tandril::store
