// Connections, statement cache, binding, result sets, transactions, the
// query log and the watchdog of long transactions.
#include "store/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <unordered_map>

#include "util/hex.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace tandril::store {

namespace {

using Clock = std::chrono::steady_clock;

Error sqlite_error(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error e(kSqliteError, text);
  e.set_number(db != nullptr ? sqlite3_extended_errcode(db) : rc);
  return e;
}

Error closed_error() { return Error("database is closed"); }

std::string random_id() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string id(12, ' ');
  for (char& c : id) c = kAlphabet[pick(rng)];
  return id;
}

// The statement text with every run of white space made one blank, trimmed.
std::string fold_whitespace(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool space = false;
  for (char c : sql) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The arguments as logged: texts and numbers as they are, byte strings only
// by their length (they hold pickles and hashes), and so are texts that are
// not valid UTF-8, which JSON cannot hold.
nlohmann::ordered_json args_json(Args args) {
  auto out = nlohmann::ordered_json::array();
  for (const Arg& a : args) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            out.push_back(nullptr);
          } else if constexpr (std::is_same_v<V, std::string_view> ||
                               std::is_same_v<V, std::string>) {
            if (utf8::valid(v))
              out.push_back(std::string(v));
            else
              out.push_back("<" + std::to_string(v.size()) + " bytes of text>");
          } else if constexpr (std::is_same_v<V, Blob>) {
            if (v.present)
              out.push_back("<" + std::to_string(v.data.size()) + " bytes>");
            else
              out.push_back(nullptr);
          } else {
            out.push_back(v);
          }
        },
        a.value());
  }
  return out;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

int sqlite_code(const Error& e) {
  const Error* s = e.find(kSqliteError);
  return s != nullptr && s->number() ? static_cast<int>(*s->number()) : 0;
}

bool is_database_unavailable(const Error& e) {
  switch (sqlite_code(e) & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

// A prepared statement, either owned by a connection's cache (reused while
// not in use) or made for one use because the cached one was busy.
struct StatementSlot {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  bool cached = false;
  // The text it was prepared from: the cache's key, or `own_sql` for a
  // statement made for one use. Kept for the query log.
  std::string_view sql;
  std::string own_sql;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { (void)close(); }

  sqlite3* db() const { return db_; }

  // A statement for `sql`, marked in use: the cached one when free.
  Result<StatementSlot*> prepare(std::string_view sql) {
    std::lock_guard lock(mu_);
    // Most texts are literals passed again and again from the same address;
    // a hit on that address (confirmed by comparing the text, since another
    // text may later live there) spares hashing the whole statement.
    Recent& recent = recent_[recent_index(sql)];
    if (recent.slot != nullptr && recent.data == sql.data() && recent.slot->sql == sql &&
        !recent.slot->in_use) {
      recent.slot->in_use = true;
      return recent.slot;
    }
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second->in_use) {
      it->second->in_use = true;
      recent = {sql.data(), it->second.get()};
      return it->second.get();
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) {
      Error e = sqlite_error(db_, rc);
      sqlite3_finalize(stmt);
      return e;
    }
    if (stmt == nullptr) return Error("empty statement");
    // SQLite compiles only the first statement; a second one would be
    // dropped without a word.
    for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
      if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
        sqlite3_finalize(stmt);
        return Error("more than one statement in one call");
      }
    }
    auto slot = std::make_unique<StatementSlot>();
    slot->stmt = stmt;
    slot->in_use = true;
    StatementSlot* raw = slot.get();
    if (it == cache_.end()) {
      slot->cached = true;
      auto [pos, inserted] = cache_.emplace(std::string(sql), std::move(slot));
      raw->sql = pos->first;
      recent = {sql.data(), raw};
    } else {
      raw->own_sql = std::string(sql);
      raw->sql = raw->own_sql;
      slot.release();  // freed by give_back()
    }
    return raw;
  }

  void give_back(StatementSlot* slot) {
    sqlite3_reset(slot->stmt);
    sqlite3_clear_bindings(slot->stmt);
    if (!slot->cached) {
      sqlite3_finalize(slot->stmt);
      delete slot;
      return;
    }
    std::lock_guard lock(mu_);
    slot->in_use = false;
  }

  // Runs a statement without parameters or results (BEGIN IMMEDIATE, COMMIT,
  // ROLLBACK) from the cache, so that it is compiled once per connection.
  Result<void> run(std::string_view sql) {
    TANDRIL_ASSIGN(StatementSlot * slot, prepare(sql));
    int rc;
    while ((rc = sqlite3_step(slot->stmt)) == SQLITE_ROW) {
    }
    Result<void> r;
    if (rc != SQLITE_DONE) r = sqlite_error(db_, rc);
    give_back(slot);
    return r;
  }

  // Finalizes the cached statements and closes; SQLite's error, if any.
  Result<void> close() {
    if (db_ == nullptr) return {};
    {
      std::lock_guard lock(mu_);
      for (auto& [sql, slot] : cache_) sqlite3_finalize(slot->stmt);
      cache_.clear();
      recent_.fill({});
    }
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      Error e = sqlite_error(db_, rc);
      sqlite3_close_v2(db_);  // closes once the last statement is gone
      db_ = nullptr;
      return e;
    }
    db_ = nullptr;
    return {};
  }

 private:
  struct Recent {
    const char* data = nullptr;
    StatementSlot* slot = nullptr;  // a cached slot
  };
  static std::size_t recent_index(std::string_view sql) {
    const auto p = reinterpret_cast<std::uintptr_t>(sql.data());
    return ((p >> 3) ^ (p >> 11) ^ sql.size()) % kRecent;
  }
  static constexpr std::size_t kRecent = 64;

  sqlite3* db_;
  std::mutex mu_;  // guards cache_, recent_ and the in_use flags of the cached slots
  std::array<Recent, kRecent> recent_{};
  std::unordered_map<std::string, std::unique_ptr<StatementSlot>, StringHash, std::equal_to<>>
      cache_;
};

namespace {

// Runs a function when the scope ends (returning a leased connection).
template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

Result<void> bind_args(sqlite3* db, sqlite3_stmt* stmt, Args args, bool copy) {
  const int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size()))
    return Error("expected " + std::to_string(want) + " arguments, got " +
                 std::to_string(args.size()));
  auto dtor = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  int i = 0;
  for (const Arg& a : args) {
    ++i;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return sqlite3_bind_null(stmt, i);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            return sqlite3_bind_text64(stmt, i, v.data() != nullptr ? v.data() : "", v.size(), dtor,
                                       SQLITE_UTF8);
          } else if constexpr (std::is_same_v<V, std::string>) {
            // Owned by the Arg, which may die before a result set ends.
            return sqlite3_bind_text64(stmt, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(stmt, i, v);
          } else if constexpr (std::is_same_v<V, bool>) {
            return sqlite3_bind_int64(stmt, i, v ? 1 : 0);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(stmt, i, v);
          } else {
            if (!v.present) return sqlite3_bind_null(stmt, i);
            if (v.data.empty()) return sqlite3_bind_zeroblob(stmt, i, 0);
            return sqlite3_bind_blob64(stmt, i, v.data.data(), v.data.size(), dtor);
          }
        },
        a.value());
    if (rc != SQLITE_OK) return sqlite_error(db, rc);
  }
  return {};
}

// Runs a statement without parameters or results (BEGIN, COMMIT, ROLLBACK,
// the connection settings) straight on the connection.
Result<void> exec_plain(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return sqlite_error(db, rc);
  return {};
}

}  // namespace

// ---- Database: connections ----

Database::Database(std::string path, logging::Logger log)
    : Database(std::move(path), std::move(log), Options{}) {}

Database::Database(std::string path, logging::Logger log, Options options)
    : path_(std::move(path)), uri_(uri_for_path(path_)), log_(std::move(log)), options_(options) {}

Database::~Database() {
  (void)close();
  unlock_file();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watch_cv_.notify_all();
    watcher_.join();
  }
}

std::string Database::uri_for_path(std::string_view path) {
  std::string out = path.starts_with('/') ? "file://" : path.starts_with(':') ? "file:./" : "file:";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c >= 0x7F) {
      hex::append_percent_escape(out, c);
    } else {
      out += ch;
    }
  }
  out += "?_txlock=immediate";
  return out;
}

std::string Database::lock_path_for(std::string_view path) {
  std::error_code ec;
  std::filesystem::path resolved =
      std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  return (ec ? std::string(path) : resolved.string()) + "-lock";
}

namespace {

// The lock files this process holds, by path, with the number of handles
// that use each. Handles in one process share the lock (SQLite serialises
// their connections like any others); only other processes are kept out.
struct HeldLock {
  int fd = -1;
  int users = 0;
};
std::mutex g_held_mu;  // guards g_held
std::map<std::string, HeldLock> g_held;

Error lock_failure(const std::string& path, int err) {
  return Error("failed to lock database file " + quote(path) + ": " + std::strerror(err));
}

// Takes the lock on `lock_path` for one more handle of the database at
// `path`. A missing directory gives ENOENT as the error's number.
Result<void> acquire_lock(const std::string& path, const std::string& lock_path) {
  std::lock_guard guard(g_held_mu);
  if (auto it = g_held.find(lock_path); it != g_held.end()) {
    ++it->second.users;
    return {};
  }
  for (;;) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      Error e = lock_failure(path, errno);
      e.set_number(errno);
      return e;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK)
        return Error(kDatabaseInUse,
                     "database file " + quote(path) + " is in use by another process");
      return lock_failure(path, err);
    }
    // The holder before us removes the file when it gives the lock up; if it
    // did so after we opened it, our lock is on a file nobody else will see.
    struct stat held = {};
    struct stat named = {};
    if (::fstat(fd, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      g_held[lock_path] = HeldLock{fd, 1};
      return {};
    }
    ::close(fd);
  }
}

// Gives up one handle's share; the last one removes the file while it still
// holds the lock, so a process about to take it next either locks this file
// before it goes (and then sees it gone) or a new one.
void release_lock(const std::string& lock_path) {
  std::lock_guard guard(g_held_mu);
  auto it = g_held.find(lock_path);
  if (it == g_held.end() || --it->second.users > 0) return;
  ::unlink(lock_path.c_str());
  ::close(it->second.fd);
  g_held.erase(it);
}

}  // namespace

// Takes the lock once, before the first connection exists. A lock file whose
// directory is missing is not an error here: the database cannot be opened
// either, and opening it reports that in SQLite's own words.
Result<void> Database::lock_file() {
  std::lock_guard guard(file_lock_mu_);
  if (holds_file_lock_) return {};
  {
    std::lock_guard pool(pool_mu_);
    if (closed_) return closed_error();
  }
  std::string lock_path = lock_path_for(path_);
  if (Result<void> r = acquire_lock(path_, lock_path); !r.ok()) {
    if (r.error().number() == ENOENT) return {};
    return r;
  }
  holds_file_lock_ = true;
  file_lock_path_ = std::move(lock_path);
  // A new database file holds keys: readable by its owner only. An existing
  // one keeps its mode; SQLite gives its companions the same mode.
  if (const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
    ::close(fd);
  return {};
}

void Database::unlock_file() {
  std::lock_guard guard(file_lock_mu_);
  if (!holds_file_lock_) return;
  release_lock(file_lock_path_);
  holds_file_lock_ = false;
}

Result<Connection*> Database::open_connection() {
  // SQLite opens a temporary database for the empty path, lost at exit.
  if (path_.empty()) return Error("database path must not be empty");
  TANDRIL_TRY(lock_file());
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      uri_.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
      nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(raw, rc);
    sqlite3_close(raw);
    return e;
  }
  {
    // Opened without the lock only when the lock file's directory was
    // missing, which should have made this open fail as well.
    std::lock_guard guard(file_lock_mu_);
    if (!holds_file_lock_) {
      sqlite3_close(raw);
      return lock_failure(path_, ENOENT);
    }
  }
  auto conn = std::make_unique<Connection>(raw);
  static constexpr const char* kSetup[] = {
      "PRAGMA busy_timeout = 5000", "PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL",
      "PRAGMA foreign_keys = ON",   "PRAGMA journal_mode = WAL",    "PRAGMA synchronous = NORMAL",
      "PRAGMA busy_timeout = 5000",
  };
  for (const char* sql : kSetup) TANDRIL_TRY(exec_plain(raw, sql));

  std::lock_guard lock(pool_mu_);
  if (closed_) return closed_error();  // conn closes as it goes out of scope
  all_.push_back(std::move(conn));
  return all_.back().get();
}

Result<Connection*> Database::acquire(const Context& ctx, bool& leased) {
  if (Transaction* t = ctx.transaction(); t != nullptr && t->db_ == this) {
    leased = false;
    return t->conn_;
  }
  leased = true;
  {
    std::lock_guard lock(pool_mu_);
    if (closed_) return closed_error();
    if (!idle_.empty()) {
      Connection* c = idle_.back();
      idle_.pop_back();
      return c;
    }
  }
  return open_connection();
}

void Database::release(Connection* conn) {
  std::unique_ptr<Connection> doomed;
  bool last = false;
  {
    std::lock_guard lock(pool_mu_);
    if (!closed_) {
      idle_.push_back(conn);
      return;
    }
    auto it = std::find_if(all_.begin(), all_.end(), [&](auto& c) { return c.get() == conn; });
    if (it != all_.end()) {
      doomed = std::move(*it);
      all_.erase(it);
    }
    last = all_.empty();
  }
  // The file is given up only once its last connection has closed.
  doomed.reset();
  if (last) unlock_file();
}

Result<void> Database::close() {
  std::vector<Connection*> idle;
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(pool_mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    for (Connection* c : idle) {
      auto it = std::find_if(all_.begin(), all_.end(), [&](auto& p) { return p.get() == c; });
      closing.push_back(std::move(*it));
      all_.erase(it);
    }
  }
  Result<void> first;
  for (auto& c : closing) {
    Result<void> r = c->close();
    if (!r.ok() && first.ok()) first = std::move(r);
  }
  bool last;
  {
    std::lock_guard lock(pool_mu_);
    last = all_.empty();
  }
  if (last) unlock_file();
  return first;
}

std::size_t Database::connection_count() const {
  std::lock_guard lock(pool_mu_);
  return all_.size();
}

const logging::Logger& Database::logger_for(const Context& ctx) const {
  return logging::logger_for(ctx, log_);
}

// ---- the query log ----

void Database::log_query(const logging::Logger& log, const char* method, std::string_view sql,
                         Args args, std::chrono::nanoseconds took, const Error* error,
                         std::optional<std::size_t> rows, const std::string& caller) const {
  if (took < options_.slow_query) return;
  const std::string query = fold_whitespace(sql);
  if (log.enabled(logging::Level::trace)) {
    auto e = log.trace();
    if (error != nullptr) e.err(*error);
    e.i64("duration_µs", std::chrono::duration_cast<std::chrono::microseconds>(took).count())
        .str("method", method)
        .str("query", query)
        .json("query_args", args_json(args));
    if (rows) e.u64("rows", *rows);
    e.msg("Query");
  }
  log.warn()
      .f64("duration_seconds", std::chrono::duration<double>(took).count())
      .str("method", method)
      .str("query", query)
      .str("caller", caller)
      .msg("Query took long");
}

// ---- statements ----

Result<std::int64_t> Database::exec(const Context& ctx, std::string_view sql, Args args,
                                    std::source_location loc) {
  const auto start = Clock::now();
  bool leased = false;
  Result<std::int64_t> result = [&]() -> Result<std::int64_t> {
    TANDRIL_ASSIGN(Connection * conn, acquire(ctx, leased));
    const OnExit give_back{[&] {
      if (leased) release(conn);
    }};
    TANDRIL_ASSIGN(StatementSlot * slot, conn->prepare(sql));
    Result<std::int64_t> r = [&]() -> Result<std::int64_t> {
      TANDRIL_TRY(bind_args(conn->db(), slot->stmt, args, false));
      int rc;
      while ((rc = sqlite3_step(slot->stmt)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return sqlite_error(conn->db(), rc);
      return static_cast<std::int64_t>(sqlite3_changes64(conn->db()));
    }();
    conn->give_back(slot);
    return r;
  }();
  const auto took = Clock::now() - start;
  if (took >= options_.slow_query)
    log_query(logger_for(ctx), "Exec", sql, args, took, result.ok() ? nullptr : &result.error(),
              std::nullopt, logging::render_caller(loc));
  return result;
}

Result<void> Database::exec_script(const Context& ctx, std::string_view sql,
                                   std::source_location loc) {
  const auto start = Clock::now();
  bool leased = false;
  Result<void> result = [&]() -> Result<void> {
    TANDRIL_ASSIGN(Connection * conn, acquire(ctx, leased));
    const std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(conn->db(), text.c_str(), nullptr, nullptr, &msg);
    sqlite3_free(msg);
    Result<void> r;
    if (rc != SQLITE_OK) r = sqlite_error(conn->db(), rc);
    if (leased) release(conn);
    return r;
  }();
  const auto took = Clock::now() - start;
  if (took >= options_.slow_query)
    log_query(logger_for(ctx), "Exec", sql, {}, took, result.ok() ? nullptr : &result.error(),
              std::nullopt, logging::render_caller(loc));
  return result;
}

struct Rows::State {
  Database* db = nullptr;
  Connection* conn = nullptr;
  bool leased = false;
  StatementSlot* slot = nullptr;
  std::source_location loc;
  logging::Logger own_log;  // a copy: the context's logger may not outlive the result set
  nlohmann::ordered_json args;
  Clock::time_point start;
  std::size_t rows = 0;
  bool closed = false;
  std::optional<Error> error;

  Result<void> finish() {
    if (closed) return {};
    closed = true;
    const auto took = Clock::now() - start;
    const bool slow = took >= db->options_.slow_query;
    // The text lives in the slot, which another statement may take once given back.
    const std::string query = slow ? fold_whitespace(slot->sql) : std::string();
    conn->give_back(slot);
    if (leased) db->release(conn);
    if (slow) {
      // The arguments were copied into `args` already; log them from there.
      if (own_log.enabled(logging::Level::trace)) {
        auto e = own_log.trace();
        if (error) e.err(*error);
        e.i64("duration_µs", std::chrono::duration_cast<std::chrono::microseconds>(took).count())
            .str("method", "EndRows")
            .str("query", query)
            .json("query_args", args)
            .u64("rows", rows)
            .msg("Query");
      }
      own_log.warn()
          .f64("duration_seconds", std::chrono::duration<double>(took).count())
          .str("method", "EndRows")
          .str("query", query)
          .str("caller", logging::render_caller(loc))
          .msg("Query took long");
    }
    if (error) return *error;
    return {};
  }
  ~State() { (void)finish(); }
};

Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

Result<bool> Rows::next() {
  if (!s_ || s_->closed) return false;
  int rc = sqlite3_step(s_->slot->stmt);
  if (rc == SQLITE_ROW) {
    ++s_->rows;
    return true;
  }
  if (rc == SQLITE_DONE) return false;
  Error e = sqlite_error(s_->conn->db(), rc);
  s_->error = e;
  return e;
}

std::size_t Rows::rows_read() const { return s_ ? s_->rows : 0; }

Result<void> Rows::close() {
  if (!s_) return {};
  return s_->finish();
}

int Rows::column_count() const { return sqlite3_column_count(s_->slot->stmt); }
bool Rows::is_null(int i) const { return sqlite3_column_type(s_->slot->stmt, i) == SQLITE_NULL; }
std::int64_t Rows::int64(int i) const { return sqlite3_column_int64(s_->slot->stmt, i); }
double Rows::float64(int i) const { return sqlite3_column_double(s_->slot->stmt, i); }
std::string Rows::text(int i) const {
  const auto* p = sqlite3_column_text(s_->slot->stmt, i);
  const int n = sqlite3_column_bytes(s_->slot->stmt, i);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}
std::optional<std::string> Rows::blob(int i) const {
  sqlite3_stmt* st = s_->slot->stmt;
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  const void* p = sqlite3_column_blob(st, i);
  const int n = sqlite3_column_bytes(st, i);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}
std::string Rows::decltype_of(int i) const {
  const char* d = sqlite3_column_decltype(s_->slot->stmt, i);
  return d == nullptr ? std::string() : std::string(d);
}

Result<Rows> Database::query(const Context& ctx, std::string_view sql, Args args,
                             std::source_location loc) {
  const auto start = Clock::now();
  bool leased = false;
  TANDRIL_ASSIGN(Connection * conn, acquire(ctx, leased));
  Result<StatementSlot*> slot = conn->prepare(sql);
  if (!slot.ok()) {
    if (leased) release(conn);
    return std::move(slot).error();
  }
  if (Result<void> b = bind_args(conn->db(), (*slot)->stmt, args, true); !b.ok()) {
    conn->give_back(*slot);
    if (leased) release(conn);
    return std::move(b).error();
  }
  Rows rows;
  rows.s_ = std::make_unique<Rows::State>();
  Rows::State& s = *rows.s_;
  s.db = this;
  s.conn = conn;
  s.leased = leased;
  s.slot = *slot;
  s.loc = loc;
  s.own_log = logger_for(ctx);
  if (s.own_log.enabled(logging::Level::trace)) s.args = args_json(args);
  s.start = start;
  return rows;
}

bool Row::is_null(int i) const { return std::holds_alternative<std::monostate>(values_.at(i)); }
std::int64_t Row::int64(int i) const {
  const ColumnValue& v = values_.at(i);
  if (auto* p = std::get_if<std::int64_t>(&v)) return *p;
  if (auto* p = std::get_if<double>(&v)) return static_cast<std::int64_t>(*p);
  if (auto* p = std::get_if<std::string>(&v)) return std::strtoll(p->c_str(), nullptr, 10);
  return 0;
}
double Row::float64(int i) const {
  const ColumnValue& v = values_.at(i);
  if (auto* p = std::get_if<double>(&v)) return *p;
  if (auto* p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
  if (auto* p = std::get_if<std::string>(&v)) return std::strtod(p->c_str(), nullptr);
  return 0;
}
std::string Row::text(int i) const {
  const ColumnValue& v = values_.at(i);
  if (auto* p = std::get_if<std::string>(&v)) return *p;
  if (auto* p = std::get_if<BlobValue>(&v)) return p->bytes;
  if (auto* p = std::get_if<std::int64_t>(&v)) return std::to_string(*p);
  if (auto* p = std::get_if<double>(&v)) {
    char buf[32];  // the form SQLite gives a REAL read as text
    std::snprintf(buf, sizeof buf, "%.15g", *p);
    return buf;
  }
  return {};
}
std::optional<std::string> Row::blob(int i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}

Result<std::optional<Row>> Database::query_row(const Context& ctx, std::string_view sql, Args args,
                                               std::source_location loc) {
  const auto start = Clock::now();
  bool leased = false;
  Result<std::optional<Row>> result = [&]() -> Result<std::optional<Row>> {
    TANDRIL_ASSIGN(Connection * conn, acquire(ctx, leased));
    const OnExit give_back{[&] {
      if (leased) release(conn);
    }};
    TANDRIL_ASSIGN(StatementSlot * slot, conn->prepare(sql));
    Result<std::optional<Row>> r = [&]() -> Result<std::optional<Row>> {
      TANDRIL_TRY(bind_args(conn->db(), slot->stmt, args, false));
      sqlite3_stmt* st = slot->stmt;
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return std::optional<Row>();
      if (rc != SQLITE_ROW) return sqlite_error(conn->db(), rc);
      Row row;
      const int n = sqlite3_column_count(st);
      row.values_.reserve(n);
      row.decltypes_.reserve(n);
      for (int i = 0; i < n; ++i) {
        const char* d = sqlite3_column_decltype(st, i);
        row.decltypes_.emplace_back(d == nullptr ? "" : d);
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER:
            row.values_.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
            break;
          case SQLITE_FLOAT:
            row.values_.emplace_back(sqlite3_column_double(st, i));
            break;
          case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            row.values_.emplace_back(std::string(p, sqlite3_column_bytes(st, i)));
            break;
          }
          case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
            const int len = sqlite3_column_bytes(st, i);
            row.values_.emplace_back(BlobValue{p == nullptr ? std::string() : std::string(p, len)});
            break;
          }
          default:
            row.values_.emplace_back(std::monostate{});
        }
      }
      return std::optional<Row>(std::move(row));
    }();
    conn->give_back(slot);
    return r;
  }();
  const auto took = Clock::now() - start;
  if (took >= options_.slow_query)
    log_query(logger_for(ctx), "QueryRow", sql, args, took, result.ok() ? nullptr : &result.error(),
              std::nullopt, logging::render_caller(loc));
  return result;
}

// ---- transactions ----

Result<void> Database::transaction(const Context& ctx, const Work& work, std::source_location loc) {
  if (Transaction* open = ctx.transaction(); open != nullptr && open->db_ == this) {
    open->log_.trace().msg("Already in a transaction, not creating a new one");
    return work(ctx);
  }

  Transaction txn;
  txn.db_ = this;
  txn.id_ = random_id();
  txn.log_ = logger_for(ctx).with_str("db_txn_id", txn.id_);
  txn.loc_ = loc;
  txn.start_ = Clock::now();

  bool leased = false;
  Result<Connection*> conn = acquire(ctx, leased);
  if (!conn.ok()) {
    txn.log_.trace().err(conn.error()).msg("Failed to begin transaction");
    return Error::wrap("transaction", Error::wrap("begin", std::move(conn).error()));
  }
  txn.conn_ = *conn;
  sqlite3* db = txn.conn_->db();

  // Runs BEGIN/COMMIT/ROLLBACK, logged like a statement when slow.
  auto control = [&](const char* method, const char* sql) -> Result<void> {
    const auto start = Clock::now();
    Result<void> r = txn.conn_->run(sql);
    const auto took = Clock::now() - start;
    if (took >= options_.slow_query)
      log_query(txn.log_, method, sql, {}, took, r.ok() ? nullptr : &r.error(), std::nullopt,
                txn.caller());
    return r;
  };

  if (Result<void> begun = control("Begin", "BEGIN IMMEDIATE"); !begun.ok()) {
    txn.log_.trace().err(begun.error()).msg("Failed to begin transaction");
    release(txn.conn_);
    return Error::wrap("transaction", Error::wrap("begin", std::move(begun).error()));
  }
  txn.log_.trace().msg("Transaction started");
  watch_start(&txn);
  // Should `work` throw (a handler bug), the transaction must still end:
  // roll back, leave the watchdog's list, give the connection back.
  struct Unwind {
    Database* self;
    Transaction* txn;
    bool armed = true;
    ~Unwind() {
      if (!armed) return;
      if (!sqlite3_get_autocommit(txn->conn_->db())) (void)exec_plain(txn->conn_->db(), "ROLLBACK");
      self->watch_end(txn);
      self->release(txn->conn_);
    }
  } unwind{this, &txn};

  Result<void> result = work(ctx.with_transaction(&txn).with_logger(&txn.log_));
  unwind.armed = false;
  if (!result.ok()) {
    txn.log_.trace().err(result.error()).msg("Database transaction failed, rolling back");
    if (Result<void> rb = control("Rollback", "ROLLBACK"); rb.ok())
      txn.log_.trace().msg("Rollback successful");
    else
      txn.log_.warn().err(rb.error()).msg("Rollback after transaction error failed");
  } else if (Result<void> committed = control("Commit", "COMMIT"); committed.ok()) {
    txn.log_.trace().msg("Commit successful");
  } else {
    txn.log_.trace().err(committed.error()).msg("Commit failed");
    // A failed COMMIT (busy readers, I/O) can leave the transaction open on
    // this connection; end it so the connection goes back to the pool clean.
    if (!sqlite3_get_autocommit(db)) (void)control("Rollback", "ROLLBACK");
    result = Error::wrap("transaction", Error::wrap("commit", std::move(committed).error()));
  }

  watch_end(&txn);
  release(txn.conn_);
  const auto took = Clock::now() - txn.start_;
  if (took >= options_.slow_query) {
    const std::string caller = txn.caller();
    log_query(txn.log_, "<Transaction>", "", {}, took, result.ok() ? nullptr : &result.error(),
              std::nullopt, caller);
    if (took > options_.slow_query)
      txn.log_.warn()
          .f64("duration_seconds", std::chrono::duration<double>(took).count())
          .str("caller", caller)
          .msg("Transaction took long");
  }
  return result;
}

// ---- the watchdog ----

void Database::watch_start(Transaction* txn) {
  std::lock_guard lock(watch_mu_);
  txn->next_warning_ = txn->start_ + options_.still_running_period;
  open_txns_.push_back(txn);
  if (!watcher_.joinable()) {
    watcher_ = std::jthread([this](std::stop_token stop) { watch_loop(std::move(stop)); });
    return;
  }
  // Only a watcher that plans to sleep past this warning needs waking; with
  // a fixed period that happens only before its first plan.
  if (txn->next_warning_ < watch_wake_) {
    ++watch_gen_;
    watch_cv_.notify_one();
  }
}

void Database::watch_end(Transaction* txn) {
  std::lock_guard lock(watch_mu_);
  open_txns_.erase(std::remove(open_txns_.begin(), open_txns_.end(), txn), open_txns_.end());
}

void Database::watch_loop(std::stop_token stop) {
  struct Due {
    logging::Logger log;
    double seconds;
    std::string caller;
  };
  std::vector<Due> due;
  std::unique_lock lock(watch_mu_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    auto wake = now + options_.still_running_period;
    for (Transaction* t : open_txns_) {
      if (t->next_warning_ <= now) {
        due.push_back(
            {t->log_, std::chrono::duration<double>(now - t->start_).count(), t->caller()});
        t->next_warning_ += options_.still_running_period;
      }
      wake = std::min(wake, t->next_warning_);
    }
    if (!due.empty()) {
      // Written without the lock, so that a slow console never holds up the
      // start or end of a transaction.
      lock.unlock();
      for (const Due& d : due)
        d.log.warn()
            .f64("duration_seconds", d.seconds)
            .str("caller", d.caller)
            .msg("Transaction still running");
      due.clear();
      lock.lock();
      continue;  // plan again: transactions may have come and gone meanwhile
    }
    watch_wake_ = wake;
    watch_idle_ = open_txns_.empty();
    const std::uint64_t gen = watch_gen_;
    watch_cv_.wait_until(lock, stop, wake, [&] { return watch_gen_ != gen; });
    watch_idle_ = false;
  }
}

bool Database::watchdog_idles() const {
  std::lock_guard lock(watch_mu_);
  return watch_idle_;
}

}  // namespace tandril::store
