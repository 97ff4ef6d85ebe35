// The database handle: the one SQLite file that the state store and the
// crypto store share, with its pool of connections, cached prepared
// statements, transactions and the query log.
//
// Created by the encryption helper from the `database` path and shared by
// every task; the stores (state_store.h, crypto_store.h) and the upgrade
// mechanism (upgrade.h) run all their SQL through it.
//
// Connections. Opening a Database does no I/O; the first statement opens the
// first connection (creating the file if needed). A statement outside a
// transaction takes any idle connection, and a new one is opened when none is
// idle; nothing limits their number. Every connection is set up before first
// use: busy timeout 5000 ms, locking mode NORMAL, synchronous NORMAL, foreign
// keys ON, journal mode WAL, synchronous NORMAL, busy timeout 5000 ms.
// Each connection caches its prepared statements by SQL text, so a statement
// is compiled once per connection.
//
// One user of a file. Before the first connection opens, the handle takes an
// exclusive advisory lock (flock) on the companion file "<path>-lock" beside
// the database (symbolic links resolved), and holds it until the last
// connection has closed. Another process that opens the same file then fails
// at its first statement with `database file "<path>" is in use by another
// process` (the path in double quotes with backslash escapes; tag
// kDatabaseInUse) before it has read or written anything: two processes on
// one file would run as the same device. Handles within one process share
// the lock. The lock file is removed when the lock is given
// up. A companion file rather than the database itself: closing any
// descriptor of the database file would drop the POSIX locks that SQLite
// holds on it.
//
// Modes. The database file, when it does not exist yet, is created with
// mode 0600 before SQLite opens it: it holds the account's keys. SQLite gives
// the "-wal" and "-shm" files the mode of the database file, so they are
// 0600 as well, and so is a new lock file. An existing file keeps its mode.
//
// An empty path is refused ("database path must not be empty"): SQLite would
// open a temporary database that is lost at exit, and every start would be a
// new device.
//
// Transactions. transaction() begins with "BEGIN IMMEDIATE" on one
// connection, and hands the work a Context that carries the Transaction;
// every statement (and nested transaction() call) made with that Context, or
// a copy of it, runs on the transaction's connection. A failed work is rolled
// back and its error returned unchanged (a throwing one is rolled back and
// the exception passes on).
//
// Cancellation. Statements do not watch the Context's stop token: a write
// that has started runs to its end (or to the busy timeout), so a shutdown
// never leaves a half-made change behind.
//
// Logging. Statement entries go to logging::logger_for(ctx, <the logger
// given to the Database>): inside a transaction that is the transaction's,
// which has `db_txn_id`. A store with a logger of its own passes it down
// with `logging::with_logger_for`. Slow statements (at least
// Options::slow_query) log "Query" (trace) and "Query took long" (warn);
// transactions log their trace entries, "Transaction took long" after
// Options::slow_query and "Transaction still running" every
// Options::still_running_period while open.
//
// Values. Arg binds text, integers, booleans (1/0), doubles, blobs (an absent
// blob is NULL, an empty one a zero-length BLOB), NULL and points in time
// (timestamp.h). Reads are typed by the caller: Rows and Row give int64,
// boolean, text, blob and timestamp per column, plus the declared type.
//
// Thread safety: a Database may be used from any number of threads. A
// Transaction's connection is serialised by SQLite (serialized threading
// mode); statements of one transaction from several threads are allowed but
// run one at a time. Rows and Row are used by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "logging/logger.h"
#include "store/timestamp.h"
#include "util/context.h"
#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tandril::store {

// Tag of every error that comes from SQLite; the error's number() is the
// extended result code and its message SQLite's text.
inline constexpr ErrorTag kSqliteError{"sqlite"};

// Tag of the error that a second user of a locked database file gets.
inline constexpr ErrorTag kDatabaseInUse{"database in use"};

// The extended SQLite result code anywhere in `e`'s chain, or 0 if none.
int sqlite_code(const Error& e);
// Whether `e` says that the database itself could not do the work (disk
// full, I/O error, read-only or corrupt file, locked, out of memory), as
// opposed to a statement refusing what it was given: the same work may
// succeed once the cause is mended.
bool is_database_unavailable(const Error& e);

// A byte string to bind. A default-constructed (absent) Blob binds NULL; an
// empty but present one binds a BLOB of length 0. Does not own the bytes.
struct Blob {
  Blob() = default;
  explicit Blob(std::string_view bytes) : data(bytes), present(true) {}
  explicit Blob(std::span<const std::uint8_t> bytes)
      : data(reinterpret_cast<const char*>(bytes.data()), bytes.size()), present(true) {}
  std::string_view data;
  bool present = false;
};

struct Null {};

// One bound parameter. Text and blobs are not copied: they must outlive the
// call that binds them (a braced list of arguments at the call site does).
class Arg {
 public:
  Arg() = default;  // NULL
  Arg(Null) {}      // NOLINT: implicit by design, here and below
  Arg(std::nullopt_t) {}
  Arg(const char* text) : v_(std::string_view(text)) {}
  Arg(std::string_view text) : v_(text) {}
  Arg(const std::string& text) : v_(std::string_view(text)) {}
  Arg(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Arg(I i) : v_(static_cast<std::int64_t>(i)) {}
  Arg(double d) : v_(d) {}
  Arg(Blob b) : v_(b) {}
  // Formatted at once; the Arg owns the text.
  Arg(Timestamp t) : v_(format_timestamp(t.time, t.zone)) {}
  template <class T>
  Arg(const std::optional<T>& o) {
    if (o) *this = Arg(*o);
  }

  using Value =
      std::variant<std::monostate, std::string_view, std::int64_t, bool, double, Blob, std::string>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// The parameters of one statement: a braced list at the call site
// (`{room_id, user_id}`), or a span/vector built by the caller (for
// statements with a variable number of rows).
class Args {
 public:
  Args() = default;
// The braced list's array lives until the end of the full expression of the
// call, which is as long as Args is used.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  Args(std::initializer_list<Arg> list) : data_(list.begin()), size_(list.size()) {}  // NOLINT
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  Args(std::span<const Arg> span) : data_(span.data()), size_(span.size()) {}  // NOLINT
  Args(const std::vector<Arg>& v) : data_(v.data()), size_(v.size()) {}        // NOLINT
  const Arg* begin() const { return data_; }
  const Arg* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }

 private:
  const Arg* data_ = nullptr;
  std::size_t size_ = 0;
};

class Database;
class Connection;
struct StatementSlot;

// One value read from a column, owned: NULL, INTEGER, REAL, TEXT or BLOB.
struct BlobValue {
  std::string bytes;
};
using ColumnValue = std::variant<std::monostate, std::int64_t, double, std::string, BlobValue>;

// Typed reads shared by Rows (the current row) and Row (one copied row).
// Column indexes start at 0. Reading a column as a kind it does not hold
// converts as SQLite does (NULL reads as 0 / empty text).
class RowReader {
 public:
  virtual ~RowReader() = default;
  virtual int column_count() const = 0;
  virtual bool is_null(int i) const = 0;
  virtual std::int64_t int64(int i) const = 0;
  virtual double float64(int i) const = 0;
  virtual std::string text(int i) const = 0;
  // The bytes of a BLOB or TEXT value; nullopt for NULL.
  virtual std::optional<std::string> blob(int i) const = 0;
  // The declared type of the column ("" for an expression).
  virtual std::string decltype_of(int i) const = 0;

  bool boolean(int i) const { return int64(i) != 0; }
  std::optional<std::string> opt_text(int i) const {
    return is_null(i) ? std::nullopt : std::optional<std::string>(text(i));
  }
  // A point in time; NULL is an error ("invalid timestamp \"\"").
  Result<TimePoint> timestamp(int i) const { return parse_timestamp(text(i)); }
};

// A result set being read. Holds its connection (when outside a transaction)
// until destroyed or closed. Movable, not copyable.
class Rows final : public RowReader {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows() override;

  // Steps to the next row: true when there is one, false at the end.
  Result<bool> next();
  // Ends reading and gives the connection back; logs the "EndRows" entry
  // when reading was slow. Also done by the destructor (error dropped).
  Result<void> close();
  std::size_t rows_read() const;

  int column_count() const override;
  bool is_null(int i) const override;
  std::int64_t int64(int i) const override;
  double float64(int i) const override;
  std::string text(int i) const override;
  std::optional<std::string> blob(int i) const override;
  std::string decltype_of(int i) const override;

 private:
  friend class Database;
  Rows() = default;
  struct State;
  std::unique_ptr<State> s_;
};

// One row copied out of a result set.
class Row final : public RowReader {
 public:
  int column_count() const override { return static_cast<int>(values_.size()); }
  bool is_null(int i) const override;
  std::int64_t int64(int i) const override;
  double float64(int i) const override;
  std::string text(int i) const override;
  std::optional<std::string> blob(int i) const override;
  std::string decltype_of(int i) const override { return decltypes_.at(i); }

 private:
  friend class Database;
  std::vector<ColumnValue> values_;
  std::vector<std::string> decltypes_;
};

// An open transaction, carried by Context::transaction(). Created only by
// Database::transaction(); valid while its work runs.
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Database& database() const { return *db_; }
  // 12 random letters and digits, logged as `db_txn_id`.
  const std::string& id() const { return id_; }
  // The calling context's logger (or the database's) with `db_txn_id`.
  const logging::Logger& logger() const { return log_; }

 private:
  friend class Database;
  Transaction() = default;
  // The `caller` field, rendered only when an entry needs it.
  std::string caller() const { return logging::render_caller(loc_); }

  Database* db_ = nullptr;
  Connection* conn_ = nullptr;
  std::string id_;
  logging::Logger log_;
  std::source_location loc_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_warning_;  // guarded by Database::watch_mu_
};

class Database {
 public:
  struct Options {
    // Statements, begins, commits and whole transactions that take at least
    // this long are logged as slow.
    std::chrono::nanoseconds slow_query = std::chrono::seconds(1);
    // Period of "Transaction still running".
    std::chrono::nanoseconds still_running_period = std::chrono::seconds(5);
  };

  // No I/O: the file is opened by the first statement. `log` is used where
  // the calling context carries no logger.
  Database(std::string path, logging::Logger log);
  Database(std::string path, logging::Logger log, Options options);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes what is still open (errors dropped).
  ~Database();

  // The URI that connections open: "file:", the path with "%", "?" and "#"
  // (and any byte outside printable ASCII) percent-escaped, so that exactly
  // the named file is opened, then "?_txlock=immediate". An absolute path is
  // written after "file://" (empty authority), so "//x" stays a path, and a
  // relative one that begins with ":" after "./", so ":memory:" names a file
  // and not SQLite's in-memory database.
  static std::string uri_for_path(std::string_view path);
  // The companion file whose lock marks the database as in use: the path
  // with symbolic links resolved, then "-lock".
  static std::string lock_path_for(std::string_view path);

  const std::string& path() const { return path_; }
  const logging::Logger& logger() const { return log_; }

  // Runs one statement (cached per connection) and returns the number of
  // rows it changed. Result rows, if any, are stepped through and dropped.
  // Text after the statement other than ";" and blanks fails with "more than
  // one statement in one call" (exec_script runs several). The same holds
  // for query() and query_row().
  Result<std::int64_t> exec(const Context& ctx, std::string_view sql, Args args = {},
                            std::source_location loc = std::source_location::current());
  // Runs several statements separated by ";" without parameters, uncached
  // (schema scripts).
  Result<void> exec_script(const Context& ctx, std::string_view sql,
                           std::source_location loc = std::source_location::current());
  // Starts reading a result set. Parameters are copied, so `args` need not
  // outlive the call.
  Result<Rows> query(const Context& ctx, std::string_view sql, Args args = {},
                     std::source_location loc = std::source_location::current());
  // Runs a statement and copies its first row; nullopt when it gives none.
  // The statement runs to its first row only (INSERT ... RETURNING has made
  // all its changes by then).
  Result<std::optional<Row>> query_row(const Context& ctx, std::string_view sql, Args args = {},
                                       std::source_location loc = std::source_location::current());

  // Runs `work` in a transaction. When `ctx` already carries a transaction
  // of this database, `work` joins it (runs with `ctx`, no begin/commit).
  // Otherwise: "BEGIN IMMEDIATE" on a connection of its own, `work` with a
  // Context carrying the Transaction and its logger, then "COMMIT"; when
  // `work` fails, "ROLLBACK" and `work`'s error. Begin and commit failures
  // read "transaction: begin: <cause>" and "transaction: commit: <cause>" (a
  // failed commit is rolled back).
  using Work = std::function<Result<void>(const Context&)>;
  Result<void> transaction(const Context& ctx, const Work& work,
                           std::source_location loc = std::source_location::current());

  // Closes every connection and returns the first SQLite error. Statements
  // still being read are closed when they end. Later calls fail with
  // "database is closed".
  Result<void> close();

  // Number of open connections (for tests).
  std::size_t connection_count() const;

  // Whether the watchdog sleeps on a plan it made while no transaction was
  // open (for tests, which wait for this rather than for time to pass).
  bool watchdog_idles() const;

 private:
  friend class Rows;
  struct Lease;
  Result<Connection*> acquire(const Context& ctx, bool& leased);
  void release(Connection* conn);
  Result<Connection*> open_connection();
  Result<void> lock_file();
  void unlock_file();
  const logging::Logger& logger_for(const Context& ctx) const;
  void log_query(const logging::Logger& log, const char* method, std::string_view sql, Args args,
                 std::chrono::nanoseconds took, const Error* error, std::optional<std::size_t> rows,
                 const std::string& caller) const;
  void watch_start(Transaction* txn);
  void watch_end(Transaction* txn);
  void watch_loop(std::stop_token stop);

  const std::string path_;
  const std::string uri_;
  const logging::Logger log_;
  const Options options_;

  // The lock on lock_path_for(path_), taken before the first connection
  // opens. Lock order: file_lock_mu_ before pool_mu_.
  std::mutex file_lock_mu_;  // guards holds_file_lock_ and file_lock_path_
  bool holds_file_lock_ = false;
  std::string file_lock_path_;

  mutable std::mutex pool_mu_;  // guards all_, idle_, closed_
  std::vector<std::unique_ptr<Connection>> all_;
  std::vector<Connection*> idle_;
  bool closed_ = false;

  // The watchdog of "Transaction still running". Its thread sleeps until the
  // earliest warning due, or one period when no transaction is open, so a
  // transaction that starts never needs to wake it (its first warning is a
  // full period away, never before the watcher's planned wake-up) and one
  // that ends leaves it asleep (a wake-up that finds nothing due is harmless).
  // Starting and ending a transaction thus costs a lock and a list update,
  // without a thread switch.
  mutable std::mutex watch_mu_;  // guards open_txns_, watcher_, watch_wake_, watch_gen_,
                                 // watch_idle_ and every Transaction::next_warning_
  std::condition_variable_any watch_cv_;
  std::vector<Transaction*> open_txns_;
  std::chrono::steady_clock::time_point watch_wake_ = std::chrono::steady_clock::time_point::max();
  std::uint64_t watch_gen_ = 0;  // bumped to make the watcher plan anew
  bool watch_idle_ = false;      // the watcher sleeps on a plan made with no transaction open
  std::jthread watcher_;         // started with the first transaction
};

}  // namespace tandril::store
