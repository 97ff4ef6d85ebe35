// The crypto store's hot operations through CryptoStore against a bare loop
// of the same statements on the SQLite C API (prepared once, on a connection
// set up with the same pragmas), each variant on its own fresh file in the
// same directory:
//   - the message-index check (one INSERT ... RETURNING per decrypted event),
//   - the Olm session update after an encryption or decryption,
//   - the replacement of a 100-device list (one transaction: tracked-user
//     upsert, marking the old devices, twenty 5-device upserts).
// Both variants produce the same bound values, timestamps included (their
// text form is part of what any writer of these columns has to build). After
// the Google Benchmark table, prints the medians and our layer's overhead.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "olm/account.h"
#include "olm/base64.h"
#include "olm/session.h"
#include "store/crypto_store.h"
#include "store/database.h"

namespace {

using namespace tandril;
using namespace tandril::store;

// Both sides need the same key: session_pickle() encrypts with it, and each CryptoStore is given
// it to work with that pickle.
constexpr const char* kPickleKey = "bench pickle key";
// 43 characters is the length of 32 bytes in unpadded base64 (256 bits at 6 per character, rounded
// up), so the made-up ids are as long as real keys.
const std::string kSenderKey(43, 'K');
const std::string kSessionId(43, 'S');

// Gives a path that no earlier call has returned. Google Benchmark enters a benchmark function
// several times (finding the iteration count, then repetitions), and each entry has to start from
// a new file. The directory is made once, by the first call; mkdtemp() writes the final name into
// t itself.
std::string fresh_file(const char* name) {
  static const std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "crypto_bench_XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  // Shared by all names: a first call for "bare_index" gives bare_index1.db, and a following one
  // for "ours_index" gives ours_index2.db.
  static int n = 0;
  return dir + "/" + name + std::to_string(++n) + ".db";
}

// A real Olm session pickle, so that the blob has its usual size.
const std::string& session_pickle() {
  static const std::string p = [] {
    olm::Account a = olm::Account::create();
    olm::Account b = olm::Account::create();
    // An outbound session is made against the peer's identity key and one of its one-time keys, so
    // b needs one before a can start.
    b.generate_one_time_keys(1);
    auto otk = olm::decode_key32(b.unpublished_one_time_keys().at(0).second);
    auto s = a.create_outbound_session(b.curve25519_key(), *otk);
    if (!otk.ok() || !s.ok()) std::abort();
    return s->pickle(olm::as_bytes(kPickleKey));
  }();
  return p;
}

// Members are destroyed in reverse order, so the store goes before the database it was built on;
// keep db first. The database sits on the heap, so its address stays the same when a StoreFile is
// moved.
struct StoreFile {
  std::unique_ptr<Database> db;
  std::unique_ptr<CryptoStore> store;
};

// A crypto store file at version 17 with one Olm session, through our layer.
StoreFile new_store_file(const std::string& path) {
  StoreFile f;
  f.db = std::make_unique<Database>(path, logging::Logger());
  f.store = std::make_unique<CryptoStore>(*f.db, logging::Logger(), kPickleKey);
  // Brings the new file to the current schema; add_session() below needs the tables.
  if (!f.store->upgrade(Context()).ok()) std::abort();
  auto s = std::make_shared<OlmSessionRecord>();
  // The row is filed under the made-up id, not the one inside the pickle. The bare UPDATE looks it
  // up by this same constant.
  s->session_id = kSessionId;
  s->sender_key = kSenderKey;
  s->pickle = session_pickle();
  if (!f.store->add_session(Context(), s).ok()) std::abort();
  return f;
}

// Takes the results of every kind of call used here: SQLITE_OK from open, prepare and exec,
// SQLITE_ROW or SQLITE_DONE from a step. Anything else ends the program, so no figures come from a
// failed run.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// A bare connection to a fresh store file, set up like ours.
sqlite3* bare_connection(const char* name) {
  const std::string path = fresh_file(name);
  {
    StoreFile f = new_store_file(path);
    // The store goes before its database is closed, and the close comes before the bare open, so
    // the measured connection has the file to itself.
    f.store.reset();
    if (!f.db->close().ok()) std::abort();
  }
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(
            Database::uri_for_path(path).c_str(), &db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
            nullptr),
        db);
  // Apart from the WAL mode, which is recorded in the file, these settings belong to a connection
  // and have to be made again here. With WAL and synchronous = NORMAL a commit does not wait for a
  // disk sync, so a difference here would swamp the layer's own cost.
  for (const char* p :
       {"PRAGMA busy_timeout = 5000", "PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL",
        "PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
        "PRAGMA busy_timeout = 5000"})
    check(sqlite3_exec(db, p, nullptr, nullptr, nullptr), db);
  return db;
}

// The persistent flag tells SQLite that the statement will be kept and reused many times. The
// caller finalizes it.
sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr), db);
  return st;
}

// SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the text must stay alive and
// unchanged until the statement has been stepped and its bindings cleared. The length is passed,
// so no terminator is needed.
void bind_text(sqlite3_stmt* st, int i, std::string_view t) {
  sqlite3_bind_text(st, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
}

// Runs a statement to its end, dropping any rows. The result is checked before the reset so that
// the error message still belongs to the step. The reset makes the statement bindable again, and
// clearing lets go of pointers into the caller's strings.
void step_all(sqlite3* db, sqlite3_stmt* st) {
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  check(rc, db);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

// --- message index -----------------------------------------------------------

constexpr const char* kMessageIndexSql =
    "INSERT INTO crypto_message_index (sender_key, session_id, \"index\", event_id, timestamp) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (sender_key, session_id, \"index\") DO UPDATE "
    "SET sender_key = excluded.sender_key RETURNING event_id, timestamp";

std::string event_id(std::int64_t i) { return "$event" + std::to_string(i) + ":example.org"; }

// Since i starts at 0 on a fresh file and grows, each iteration inserts a new row and RETURNING
// gives back the values just bound. The conflict branch is not taken here; its assignment of
// sender_key to itself is there because DO NOTHING would return no row.
void BM_MessageIndexBareSqlite(benchmark::State& state) {
  sqlite3* db = bare_connection("bare_index");
  sqlite3_stmt* st = prepare(db, kMessageIndexSql);
  std::int64_t i = 0;
  for (auto _ : state) {
    // A named local, because the binding points into it until the bindings are cleared below.
    const std::string ev = event_id(i);
    bind_text(st, 1, kSenderKey);
    bind_text(st, 2, kSessionId);
    sqlite3_bind_int64(st, 3, i);
    bind_text(st, 4, ev);
    sqlite3_bind_int64(st, 5, 1'700'000'000'000 + i);
    if (sqlite3_step(st) != SQLITE_ROW) std::abort();
    const char* got = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // Must come before the reset, which invalidates the text that got points to.
    bool same = ev == got && sqlite3_column_int64(st, 1) == 1'700'000'000'000 + i;
    benchmark::DoNotOptimize(same);
    // Like our layer: the statement has made its change by its first row, and
    // the reset ends it (stepping on to the end costs a further round).
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    ++i;
  }
  // Statements go first: sqlite3_close() refuses to close a connection that still has unfinalized
  // ones.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_MessageIndexCryptoStore(benchmark::State& state) {
  StoreFile f = new_store_file(fresh_file("ours_index"));
  const Context ctx;
  std::int64_t i = 0;
  for (auto _ : state) {
    auto r = f.store->validate_message_index(ctx, kSenderKey, kSessionId, event_id(i), i,
                                             1'700'000'000'000 + i);
    // Each index is new to this file, so a false answer is as much a failure as an error.
    if (!r.ok() || !*r) std::abort();
    ++i;
  }
}

// --- Olm session update --------------------------------------------------------

constexpr const char* kSessionUpdateSql =
    "UPDATE crypto_olm_session SET session = ?1, last_encrypted = ?2, last_decrypted = ?3 "
    "WHERE account_id = ?4 AND session_id = ?5";

// The tick of system_clock depends on the standard library; the cast brings it to nanoseconds.
TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void BM_OlmSessionUpdateBareSqlite(benchmark::State& state) {
  sqlite3* db = bare_connection("bare_olm");
  sqlite3_stmt* st = prepare(db, kSessionUpdateSql);
  const std::string& pickle = session_pickle();
  for (auto _ : state) {
    const TimePoint t = now();
    // Two columns need two texts, so the formatting is paid for twice although both come from the
    // same t.
    const std::string enc = format_timestamp(t, Zone::local);
    const std::string dec = format_timestamp(t, Zone::local);
    sqlite3_bind_blob(st, 1, pickle.data(), static_cast<int>(pickle.size()), SQLITE_STATIC);
    bind_text(st, 2, enc);
    bind_text(st, 3, dec);
    bind_text(st, 4, "");
    // An UPDATE that matches no row also ends in SQLITE_DONE, so step_all() would not notice a
    // wrong id and the loop would time an empty update.
    bind_text(st, 5, kSessionId);
    step_all(db, st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_OlmSessionUpdateCryptoStore(benchmark::State& state) {
  StoreFile f = new_store_file(fresh_file("ours_olm"));
  const Context ctx;
  auto sessions = f.store->get_sessions(ctx, kSenderKey);
  if (!sessions.ok() || sessions->size() != 1) std::abort();
  // Refers to the record held through sessions, which has to outlive the loop.
  OlmSessionRecord& s = *sessions->front();
  s.session.reset();  // write the held text: pickling is the Olm layer's cost
  s.pickle = session_pickle();
  for (auto _ : state) {
    const TimePoint t = now();
    s.last_encrypted = t;
    s.last_decrypted = t;
    if (!f.store->update_session(ctx, s).ok()) std::abort();
  }
}

// --- device-list replacement -------------------------------------------------------

constexpr int kDevices = 100;
const std::string kUser = "@alice:example.org";

const std::vector<DeviceRecord>& device_list() {
  static const std::vector<DeviceRecord> list = [] {
    std::vector<DeviceRecord> v;
    for (int i = 0; i < kDevices; ++i) {
      DeviceRecord d;
      d.user_id = kUser;
      d.device_id = "DEVICE" + std::to_string(i);
      // 42 + 1 characters, again the length of a real key. The last letter repeats every 26
      // devices (0, 26, 52 and 78 end in A), so it is device_id that tells the rows apart.
      d.identity_key = std::string(42, 'I') + static_cast<char>('A' + i % 26);
      d.signing_key = std::string(42, 'E') + static_cast<char>('A' + i % 26);
      d.name = "Device number " + std::to_string(i);
      v.push_back(std::move(d));
    }
    return v;
  }();
  return list;
}

// Builds one INSERT with n rows of seven anonymous parameters, numbered from left to right: row k
// (from 0) owns k * 7 + 1 to k * 7 + 7, and n = 5 gives 35. n must be at least 1. On a conflict
// signing_key is not among the updated columns, so the stored one stays.
std::string upsert_sql(int n) {
  std::string sql =
      "INSERT INTO crypto_device (user_id, device_id, identity_key, signing_key, trust, deleted, "
      "name) VALUES ";
  for (int i = 0; i < n; ++i) sql += i ? ", (?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?)";
  return sql +
         " ON CONFLICT (user_id, device_id) DO UPDATE SET identity_key = excluded.identity_key, "
         "deleted = excluded.deleted, trust = excluded.trust, name = excluded.name";
}

// The first iteration on a file marks nothing and inserts 100 rows. Later ones mark those 100 as
// deleted and then update them, so the steady state writes each row twice per transaction.
void BM_DeviceListBareSqlite(benchmark::State& state) {
  sqlite3* db = bare_connection("bare_devices");
  // IMMEDIATE takes the write lock at the start, not at the first write.
  sqlite3_stmt* begin = prepare(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* commit = prepare(db, "COMMIT");
  sqlite3_stmt* tracked = prepare(db,
                                  "INSERT INTO crypto_tracked_user (user_id, devices_outdated) "
                                  "VALUES (?1, false) ON CONFLICT (user_id) DO UPDATE "
                                  "SET devices_outdated = false");
  sqlite3_stmt* mark = prepare(db,
                               "UPDATE crypto_device SET deleted = true WHERE user_id = ?1 "
                               "AND deleted = false RETURNING device_id, identity_key");
  sqlite3_stmt* upsert = prepare(db, upsert_sql(5));
  const auto& devices = device_list();
  for (auto _ : state) {
    step_all(db, begin);
    bind_text(tracked, 1, kUser);
    step_all(db, tracked);
    bind_text(mark, 1, kUser);
    std::vector<std::pair<std::string, std::string>> old;
    int rc;
    // Stepped by hand because the rows are wanted: each is copied into old before the next step
    // invalidates its column text.
    while ((rc = sqlite3_step(mark)) == SQLITE_ROW)
      old.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(mark, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(mark, 1)));
    check(rc, db);
    sqlite3_reset(mark);
    sqlite3_clear_bindings(mark);
    // kDevices has to be a multiple of 5, or the last round would index past the list. The 5 here,
    // in the inner loop and in upsert_sql(5) must change together.
    for (int start = 0; start < kDevices; start += 5) {
      for (int k = 0; k < 5; ++k) {
        const DeviceRecord& d = devices[start + k];
        // For k = 1 this is 7, so the second device fills parameters 8 to 14.
        const int b = k * 7;
        bind_text(upsert, b + 1, kUser);
        bind_text(upsert, b + 2, d.device_id);
        bind_text(upsert, b + 3, d.identity_key);
        bind_text(upsert, b + 4, d.signing_key);
        sqlite3_bind_int64(upsert, b + 5, 0);
        // Lifts the deleted mark that the earlier UPDATE set on this row.
        sqlite3_bind_int64(upsert, b + 6, 0);
        bind_text(upsert, b + 7, d.name);
      }
      step_all(db, upsert);
    }
    step_all(db, commit);
    benchmark::DoNotOptimize(old);
  }
  for (auto* st : {begin, commit, tracked, mark, upsert}) sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_DeviceListCryptoStore(benchmark::State& state) {
  StoreFile f = new_store_file(fresh_file("ours_devices"));
  const Context ctx;
  for (auto _ : state)
    if (!f.store->put_devices(ctx, kUser, device_list()).ok()) std::abort();
}

// Picks the medians out of the results on their way to the console table. The key is the bare
// function name, without suffixes such as the repetition count, so main() can look it up. The time
// comes in the benchmark's own unit, nanoseconds by default; giving a benchmark another Unit()
// would make the summary wrong.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.aggregate_name == "median") ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// The repetitions are what produce a median aggregate; without them MedianReporter would record
// nothing and main() would leave the pair out.
BENCHMARK(BM_MessageIndexBareSqlite)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_MessageIndexCryptoStore)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_OlmSessionUpdateBareSqlite)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_OlmSessionUpdateCryptoStore)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_DeviceListBareSqlite)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_DeviceListCryptoStore)->Repetitions(15)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  // The variants run interleaved in random order, so that the load of a
  // shared machine and the growth of the files fall on all of them alike.
  std::vector<char*> args(argv, argv + argc);
  // args holds a pointer into this string, so it has to live as long as args is used.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name and before the user's arguments, so that the same flag
  // given on the command line is parsed later and wins.
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ncrypto store, median ns per operation (ratio to the bare SQLite loop):\n");
  // These names must match the benchmark functions exactly; a misspelt one drops its pair from the
  // summary without a message.
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_MessageIndexBareSqlite", "BM_MessageIndexCryptoStore"},
      {"BM_OlmSessionUpdateBareSqlite", "BM_OlmSessionUpdateCryptoStore"},
      {"BM_DeviceListBareSqlite", "BM_DeviceListCryptoStore"},
  };
  for (const auto& [bare, ours] : pairs) {
    // A benchmark filter can leave out either half of a pair, and a ratio needs both and a divisor
    // above zero.
    if (!reporter.ns.count(bare) || !reporter.ns.count(ours) || reporter.ns[bare] <= 0) continue;
    const double b = reporter.ns[bare], o = reporter.ns[ours];
    // With 4000 ns bare and 4400 ns for the store, the second line ends in 1.100 (+10.0%).
    std::printf("  %-32s %10.0f ns\n  %-32s %10.0f ns  %5.3f (%+.1f%%)\n", bare, b, ours, o, o / b,
                (o / b - 1) * 100);
  }
  benchmark::Shutdown();
  return 0;
}
