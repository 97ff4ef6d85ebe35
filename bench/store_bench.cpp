// Member upsert: our layer (Database::exec with its pool and statement cache,
// and StateStore::set_member with the name skeleton) against a bare loop of
// the same statement on the SQLite C API, prepared once, on a connection set
// up with the same pragmas. Each variant writes to its own fresh file in the
// same directory. After the Google Benchmark table, prints the medians and
// the overhead of our layer over the bare loop. Run with
// --benchmark_enable_random_interleaving=true so that load from elsewhere
// on the machine falls on all variants alike.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/skeleton.h"
#include "store/state_store.h"

namespace {

using namespace tandril;
using namespace tandril::store;

// Both the bare loop and Database::exec run this one statement, so the difference in their times
// comes from the layer and not from the SQL.
constexpr const char* kUpsert = kMemberUpsertSql;

// The loops take i % 1000, so iteration 1000 writes member 0 again: past the first thousand, an
// upsert meets rows that are already there.
constexpr int kUsers = 1000;

struct Member {
  std::string user_id;
  std::string displayname;
  // Computed ahead, so the two loops that bind it do not pay for it; set_member gets no skeleton
  // from its caller and has that cost inside its time.
  NameSkeleton skeleton;
};

// Built on the first call and kept until the program ends, so references into it stay valid while
// SQLite holds pointers to the strings.
const std::vector<Member>& members() {
  static const std::vector<Member> all = [] {
    std::vector<Member> v;
    for (int i = 0; i < kUsers; ++i) {
      Member m{
          "@user" + std::to_string(i) + ":example.org", "User number " + std::to_string(i), {}};
      m.skeleton = *name_skeleton(m.displayname);
      v.push_back(std::move(m));
    }
    return v;
  }();
  return all;
}

// The directory is made once per process, and the counter gives each call a new name, such as
// bare1.db and then ours2.db. Google Benchmark may call a benchmark function several times, and
// each call must start from an empty table.
std::string fresh_file(const char* name) {
  static const std::string dir = [] {
    // TANDRIL_BENCH_DIR=/dev/shm takes the disk out of the figures, which
    // leaves the layer's own cost more visible.
    const char* base = std::getenv("TANDRIL_BENCH_DIR");
    const std::filesystem::path root = (base != nullptr && *base != '\0')
                                           ? std::filesystem::path(base)
                                           : std::filesystem::temp_directory_path();
    std::string t = (root / "store_bench_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    if (mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  static int n = 0;
  const std::string path = dir + "/" + name + std::to_string(++n) + ".db";
  return path;
}

// A state store file at version 7, through our layer.
std::unique_ptr<Database> new_store_file(const std::string& path) {
  auto db = std::make_unique<Database>(path, logging::Logger());
  // The store is needed only to create the tables. It refers to the database, which outlives it
  // and is handed to the caller.
  StateStore store(*db, logging::Logger());
  if (!store.upgrade(Context()).ok()) std::abort();
  return db;
}

// SQLITE_DONE counts as success because sqlite3_step returns it for a statement that yields no
// rows. Anything else ends the program, so no figure comes from a failed write.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

void BM_UpsertBareSqlite(benchmark::State& state) {
  const std::string path = fresh_file("bare");
  // Our layer creates the tables and closes the file before the bare connection opens it, so both
  // sides write to the same schema.
  new_store_file(path)->close().ok();
  sqlite3* db = nullptr;
  // SQLITE_OPEN_URI goes with uri_for_path: without it, SQLite could take the URI for a plain file
  // name.
  check(sqlite3_open_v2(
            Database::uri_for_path(path).c_str(), &db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
            nullptr),
        db);
  for (const char* p :
       {"PRAGMA busy_timeout = 5000", "PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL",
        "PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
        "PRAGMA busy_timeout = 5000"})
    check(sqlite3_exec(db, p, nullptr, nullptr, nullptr), db);
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v3(db, kUpsert, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr), db);
  const std::string room = "!room:example.org";
  std::size_t i = 0;
  for (auto _ : state) {
    const Member& m = members()[i++ % kUsers];
    // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds here because room
    // and the member outlive the step, and the bindings are cleared before the next round.
    sqlite3_bind_text(st, 1, room.data(), static_cast<int>(room.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, m.user_id.data(), static_cast<int>(m.user_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "join", 4, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, m.displayname.data(), static_cast<int>(m.displayname.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(st, 5, "", 0, SQLITE_STATIC);
    sqlite3_bind_blob(st, 6, m.skeleton.data(), 32, SQLITE_STATIC);
    // No transaction is open, so each step commits on its own.
    check(sqlite3_step(st), db);
    // A statement must be reset after a step before it can be bound again; otherwise the next
    // binds fail with SQLITE_MISUSE.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while one is still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_UpsertOurExec(benchmark::State& state) {
  auto db = new_store_file(fresh_file("ours"));
  const std::string room = "!room:example.org";
  const Context ctx;
  std::size_t i = 0;
  for (auto _ : state) {
    const Member& m = members()[i++ % kUsers];
    // The same six values in the same order as the bare loop binds them. The SQL text is passed on
    // every call, so finding the prepared statement is part of the measured time.
    Result<std::int64_t> r = db->exec(ctx, kUpsert,
                                      {room, m.user_id, "join", m.displayname, "",
                                       Blob(std::span<const std::uint8_t>(m.skeleton))});
    if (!r.ok()) std::abort();
  }
}

void BM_UpsertStateStoreSetMember(benchmark::State& state) {
  auto db = new_store_file(fresh_file("store"));
  StateStore store(*db, logging::Logger());
  const Context ctx;
  std::size_t i = 0;
  for (auto _ : state) {
    const Member& m = members()[i++ % kUsers];
    // Filling the content, with its string copies, is inside the timed loop and counts towards
    // set_member's figure.
    matrix::MemberContent content;
    content.membership = "join";
    content.displayname = m.displayname;
    if (!store.set_member(ctx, "!room:example.org", m.user_id, content).ok()) std::abort();
  }
}

void BM_NameSkeleton(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(name_skeleton(members()[i++ % kUsers].displayname));
}

// Collects the median of each benchmark besides the normal console output.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;      // real time
  std::map<std::string, double> cpu_ns;  // CPU time of the benchmark thread
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.aggregate_name == "median") {
        // Adjusted times are per iteration in the benchmark's time unit. That is nanoseconds by
        // default, so giving a benchmark another Unit would make these maps and the printed "ns"
        // wrong.
        ns[r.run_name.function_name] = r.GetAdjustedRealTime();
        cpu_ns[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    // The base class prints the normal table; without this call only the summary would appear.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// The repetitions are what produce a "median" run for MedianReporter, here the fourth of seven
// sorted values. Without them its maps stay empty and main prints no summary.
BENCHMARK(BM_UpsertBareSqlite)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_UpsertOurExec)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_UpsertStateStoreSetMember)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_NameSkeleton)->Repetitions(7)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark left out by a filter has no entry, and operator[] then yields 0. The check below
  // stops before anything is divided by it.
  const double bare = reporter.ns["BM_UpsertBareSqlite"];
  const double bare_cpu = reporter.cpu_ns["BM_UpsertBareSqlite"];
  if (bare <= 0 || bare_cpu <= 0) return 0;
  std::printf("\nmember upsert, medians per operation; ratio to the bare SQLite loop\n");
  std::printf("  %-30s %9s  %-16s %9s  %s\n", "", "real", "", "CPU", "");
  // With 10000 ns for the bare loop and 12000 ns for ours, a row shows 1.200 (+20.0%). CPU time
  // has its own bare figure as divisor.
  for (const char* name :
       {"BM_UpsertBareSqlite", "BM_UpsertOurExec", "BM_UpsertStateStoreSetMember"})
    if (reporter.ns.count(name))
      std::printf("  %-30s %9.0f ns  %5.3f (%+5.1f%%) %9.0f ns  %5.3f (%+5.1f%%)\n", name,
                  reporter.ns[name], reporter.ns[name] / bare, (reporter.ns[name] / bare - 1) * 100,
                  reporter.cpu_ns[name], reporter.cpu_ns[name] / bare_cpu,
                  (reporter.cpu_ns[name] / bare_cpu - 1) * 100);
  if (reporter.ns.count("BM_NameSkeleton"))
    std::printf("  %-30s %9.0f ns  (the skeleton alone, part of set_member)\n", "BM_NameSkeleton",
                reporter.ns["BM_NameSkeleton"]);
  benchmark::Shutdown();
  return 0;
}
