// One large sync response through the whole receive path, against the
// same path over one parsed document of the body, in one run.
//
// The response holds --rooms=N joined rooms (500 by default, about 8 MB;
// 3139 make about 50 MB), each with 20 member state events and 50 text
// messages in its timeline. Every mode starts from a copy of the body bytes,
// as the HTTP layer holds them. "pipeline" indexes the body
// (matrix/sync_response.h) and dispatches it as the sync loop does, with the
// program's three handlers and the state-store updater, logging at info
// level to a sink that drops every line; "pipeline_sql" does the same with
// the SQL state store on a temporary file, its writes batched per response;
// "pipeline_sql_unbatched" without the batch (a commit per state event).
// "pipeline_sql" repeats the response into the database the first pass
// filled, so its state writes find their rows unchanged (an incremental sync
// that repeats state); "pipeline_sql_first" empties the tables before each
// pass (outside the timing), so every pass is a first sync writing every row.
// "document" is the reference: nlohmann's parse of the whole body into one
// document, then the same events through the same handlers (the walk of
// tests/support/document_dispatch.h); "parse_only" is that parse alone. At
// the end the program prints events per second, the memory that processing
// one response takes in each mode, and GOAL lines (name, figure, reference,
// ratio, what they are) that bench/scale collects.
//
// Memory. Building the response as a JSON tree takes far more than the
// processing of its bytes, and malloc keeps what is freed, so the response is
// built in a child process and written to a temporary file, which this
// process reads back. Each mode's memory is the growth of the resident set
// while it processes the response once, from its set-up done to the peak (the
// peak reset through /proc/self/clear_refs), measured in a child process of
// its own before any benchmark runs, so that no heap freed by an earlier run
// is reused unseen.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "bench/proc_status.h"
#include "logging/logger.h"
#include "matrix/dispatcher.h"
#include "matrix/state_updater.h"
#include "matrix/stores.h"
#include "store/database.h"
#include "store/state_store.h"
#include "tandril/handlers.h"
#include "tandril/line_editor.h"
#include "tests/support/document_dispatch.h"

namespace {

using namespace tandril;
using nlohmann::json;

int kRooms = 500;  // --rooms
constexpr int kTimeline = 50;
constexpr int kMembers = 20;
std::int64_t kEvents = 0;

// A room ID of letters, from a fixed pseudo-random sequence, so that the
// response lists its rooms in no particular order of their IDs, as a
// homeserver's response does (8 letters keep the body's size that of the
// earlier "!room<number>" IDs).
std::string room_id(int r) {
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(r + 1);
  std::string id = "!";
  for (int i = 0; i < 8; ++i) {
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 32;
    id += static_cast<char>((x % 2 == 0 ? 'a' : 'A') + (x >> 1) % 26);
  }
  return id + ":bench.example.org";
}

std::string make_response() {
  // Ordered: the rooms stay in the order made, not sorted by their IDs.
  nlohmann::ordered_json rooms = nlohmann::ordered_json::object();
  for (int r = 0; r < kRooms; ++r) {
    const std::string room = room_id(r);
    json state = json::array();
    for (int m = 0; m < kMembers; ++m) {
      const std::string user = "@user" + std::to_string(m) + ":bench.example.org";
      state.push_back(
          {{"type", "m.room.member"},
           {"state_key", user},
           {"sender", user},
           {"event_id", "$m" + std::to_string(r) + "_" + std::to_string(m)},
           {"origin_server_ts", 1700000000000 + m},
           {"content", {{"membership", "join"}, {"displayname", "User " + std::to_string(m)}}},
           {"unsigned", {{"age", 1234}}}});
    }
    json timeline = json::array();
    for (int t = 0; t < kTimeline; ++t) {
      timeline.push_back(
          {{"type", "m.room.message"},
           {"sender", "@user" + std::to_string(t % kMembers) + ":bench.example.org"},
           {"event_id", "$t" + std::to_string(r) + "_" + std::to_string(t)},
           {"origin_server_ts", 1700000001000 + t},
           {"content",
            {{"msgtype", "m.text"},
             {"body", "message number " + std::to_string(t) + " with a little text in it"}}},
           {"unsigned", {{"age", 99}}}});
    }
    rooms[room] = {{"state", {{"events", state}}},
                   {"timeline", {{"events", timeline}, {"limited", false}}},
                   {"ephemeral", {{"events", json::array()}}},
                   {"account_data", {{"events", json::array()}}}};
  }
  return nlohmann::ordered_json{{"next_batch", "s123_456"}, {"rooms", {{"join", rooms}}}}.dump();
}

// The response's bytes, read from the file that write_response_file() made.
std::string g_response;

const std::string& response_bytes() { return g_response; }

// Builds the response in a child process and writes it to `path`, so that
// building it leaves nothing in this process. False on a failure.
bool write_response_file(const std::filesystem::path& path) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::ofstream out(path, std::ios::binary);
    out << make_response();
    out.close();
    ::_exit(out ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads the file in one allocation of its size, so that no freed buffer is
// left in the heap for a measurement to reuse.
bool read_response_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return false;
  std::ifstream in(path, std::ios::binary);
  g_response.resize(size);
  return static_cast<bool>(in.read(g_response.data(), static_cast<std::streamsize>(size)));
}

class NullSink : public logging::Sink {
 public:
  void write(const logging::Record&) noexcept override {}
};

class NullLineEditor : public app::LineEditor {
 public:
  Result<std::string> read_line() override { return Error("no input"); }
  std::string interrupted_text() const override { return {}; }
  void set_prompt(std::string prompt) override { prompt_ = std::move(prompt); }
  std::shared_ptr<logging::Output> output() override { return nullptr; }
  void close() override {}
  bool interactive() const override { return false; }

 private:
  std::string prompt_;
};

// A state store kept in maps, so the pipeline measures the client layer.
class MapStateStore : public matrix::StateStore {
 public:
  Result<void> record_membership(const Context&, const std::string& room, const std::string& user,
                                 const std::string& m) override {
    std::lock_guard lock(mu_);
    members_[room + "|" + user] = m;
    return {};
  }
  Result<void> record_member(const Context&, const std::string& room, const std::string& user,
                             const matrix::MemberContent& m) override {
    std::lock_guard lock(mu_);
    members_[room + "|" + user] = m.membership + "|" + m.displayname;
    return {};
  }
  Result<void> record_encryption(const Context&, const std::string&,
                                 const matrix::EncryptionContent&) override {
    return {};
  }
  Result<void> record_power_levels(const Context&, const std::string&,
                                   const matrix::PowerLevelsContent&) override {
    return {};
  }
  Result<bool> is_encrypted(const Context&, const std::string&) override { return false; }
  Result<std::optional<matrix::EncryptionContent>> encryption(const Context&,
                                                              const std::string&) override {
    return std::optional<matrix::EncryptionContent>();
  }
  Result<std::vector<std::string>> joined_or_invited_members(const Context&,
                                                             const std::string&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> shared_rooms(const Context&, const std::string&) override {
    return std::vector<std::string>{};
  }

 private:
  std::mutex mu_;  // guards members_
  std::map<std::string, std::string> members_;
};

// The SQL state store through the same adapter shape the helper uses.
class SqlStateStore : public MapStateStore {
 public:
  explicit SqlStateStore(store::StateStore& s) : s_(s) {}
  Result<void> record_member(const Context& ctx, const std::string& room, const std::string& user,
                             const matrix::MemberContent& m) override {
    return s_.set_member(ctx, room, user, m);
  }

 private:
  store::StateStore& s_;
};

struct Pipeline {
  explicit Pipeline(matrix::StateStore& state)
      : log(std::make_shared<NullSink>(), logging::Level::info),
        room(editor),
        handlers(
            room, log, [](const Context&, const std::string&) -> Result<void> { return {}; },
            [] { return std::string("@bot:bench.example.org"); }) {
    app::register_handlers(dispatcher, handlers);
    dispatcher.on_event(matrix::state_store_updater(state));
  }
  // Processes the response once as the sync loop does; false when the
  // dispatch fails.
  bool once(bool batched = true) {
    auto resp = matrix::SyncResponse::parse(std::string(response_bytes()));
    if (!resp.ok()) return false;
    auto go = dispatcher.run_sync_listeners(Context(), resp->listener_view(), "s1");
    auto r = batched ? matrix::dispatch_with_state_batch(dispatcher, Context(), *resp, "s1")
                     : dispatcher.dispatch_response(Context(), *resp, "s1");
    return go.ok() && r.ok();
  }
  // The same events over one document of the whole body.
  bool once_document() {
    std::string body(response_bytes());
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) return false;
    auto go = dispatcher.run_sync_listeners(Context(), doc, "s1");
    testing::document_dispatch(
        doc, [this](const matrix::Event& ev) { dispatcher.dispatch_event(Context(), ev); });
    return go.ok();
  }

  logging::Logger log;
  NullLineEditor editor;
  app::RoomInUse room;
  app::Handlers handlers;
  matrix::Dispatcher dispatcher;
};

// One processing of the response; false on a failure.
using Pass = std::function<bool()>;
// What a mode does before each pass, outside the timing (may be empty).
using Reset = std::function<void()>;

constexpr const char* kModes[] = {"parse_only",   "document",           "pipeline",
                                  "pipeline_sql", "pipeline_sql_first", "pipeline_sql_unbatched"};

// Sets `mode` up and hands `use` its pass and its reset; tears the set-up
// down afterwards.
void with_mode(std::string_view mode, const std::function<void(const Pass&, const Reset&)>& use) {
  if (mode == "parse_only") {
    use(
        [] {
          std::string body(response_bytes());
          json resp = json::parse(body);
          benchmark::DoNotOptimize(resp);
          return true;
        },
        {});
  } else if (mode == "document") {
    MapStateStore state;
    Pipeline p(state);
    use([&p] { return p.once_document(); }, {});
  } else if (mode == "pipeline") {
    MapStateStore state;
    Pipeline p(state);
    use([&p] { return p.once(); }, {});
  } else {
    const bool batched = mode != "pipeline_sql_unbatched";
    const bool first = mode == "pipeline_sql_first";
    auto path = std::filesystem::temp_directory_path() /
                ("tandril-sync-bench-" + std::to_string(::getpid()) + ".db");
    {
      store::Database db(path.string(), logging::Logger());
      store::StateStore sql(db, logging::Logger());
      if (!sql.upgrade(Context()).ok()) {
        use([] { return false; }, {});
      } else {
        SqlStateStore state(sql);
        Pipeline p(state);
        Reset empty_tables;
        if (first)
          empty_tables = [&db] {
            (void)db.exec(Context(), "DELETE FROM mx_user_profile");
            (void)db.exec(Context(), "DELETE FROM mx_room_state");
            // The deletions' pages go into the file now, not during the pass.
            (void)db.exec(Context(), "PRAGMA wal_checkpoint(TRUNCATE)");
          };
        use([&p, batched] { return p.once(batched); }, empty_tables);
      }
      (void)db.close();
    }
    for (const char* suffix : {"", "-wal", "-shm", "-lock"})
      std::filesystem::remove(path.string() + suffix);
  }
}

void run_mode(benchmark::State& st, const char* mode) {
  with_mode(mode, [&st](const Pass& pass, const Reset& reset) {
    for (auto _ : st) {
      if (reset) {
        st.PauseTiming();
        reset();
        st.ResumeTiming();
      }
      if (!pass()) {
        st.SkipWithError("processing failed");
        break;
      }
    }
    st.SetItemsProcessed(st.iterations() * kEvents);
  });
}

// How far the resident set grows, in KiB, while `mode` processes the response
// once, measured in a child process; unset when it cannot be measured.
std::optional<long> processing_growth_kib(const char* mode) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    long growth = -1;
    with_mode(mode, [&growth](const Pass& pass, const Reset&) {
      const bool reset = bench::reset_peak_rss();
      const std::optional<long> before = bench::proc_status("VmRSS");
      const bool ok = pass();
      const std::optional<long> peak = bench::proc_status("VmHWM");
      if (reset && ok && before && peak) growth = *peak - *before;
    });
    const bool written = ::write(fds[1], &growth, sizeof growth) == sizeof growth;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  long growth = -1;
  const bool got = ::read(fds[0], &growth, sizeof growth) == sizeof growth;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got || growth < 0) return std::nullopt;
  return growth;
}

// Keeps each run's real time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      std::string name = r.benchmark_name();
      seconds[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime() / 1e3;  // ms -> s
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rooms=")) {
      kRooms = std::atoi(argv[i] + 8);
    } else {
      std::fprintf(stderr, "matrix_sync_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (kRooms <= 0) return 2;
  kEvents = static_cast<std::int64_t>(kRooms) * (kTimeline + kMembers);
  const auto body_path = std::filesystem::temp_directory_path() /
                         ("tandril-sync-bench-" + std::to_string(::getpid()) + ".json");
  const bool made = write_response_file(body_path) && read_response_file(body_path);
  std::filesystem::remove(body_path);
  if (!made) {
    std::fprintf(stderr, "matrix_sync_bench: could not write and read back the response\n");
    return 1;
  }
  const double body_mb = response_bytes().size() / 1e6;
  std::printf("sync response: %zu bytes (%.1f MB), %lld events\n", response_bytes().size(), body_mb,
              static_cast<long long>(kEvents));

  // Before any benchmark runs: see the comment at the top.
  std::map<std::string, std::optional<long>> growth;
  for (const char* mode : kModes) growth[mode] = processing_growth_kib(mode);

  for (const char* mode : kModes)
    benchmark::RegisterBenchmark(mode, run_mode, mode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& s = reporter.seconds;
  for (const char* name : kModes) {
    auto it = s.find(name);
    if (it == s.end()) continue;
    std::printf("%-23s %10.0f events/s  %8.1f ms\n", name, kEvents / it->second, it->second * 1e3);
  }
  std::printf(
      "memory to process one response (RSS growth from set-up to peak, body copy included):\n");
  for (const char* name : kModes) {
    if (const std::optional<long>& g = growth[name]; g)
      std::printf("%-23s %8.1f MiB  %5.2f MiB per MB of body\n", name, *g / 1024.0,
                  *g / 1024.0 / body_mb);
    else
      std::printf(
          "%-23s not measured (the pass failed, or /proc/self/clear_refs is not writable)\n", name);
  }
  // GOAL <name> <figure> <reference> <ratio> <what>: read by bench/scale.
  auto goal = [](const std::string& name, double figure, double reference, const char* what) {
    std::printf("GOAL %s %.3f %.3f %.3f %s\n", name.c_str(), figure, reference, figure / reference,
                what);
  };
  const std::string size = std::to_string(static_cast<int>(body_mb + 0.5)) + "MB";
  const auto& gp = growth["pipeline"];
  const auto& gd = growth["document"];
  if (gp && gd)
    goal("sync_rss_per_mb_" + size, *gp / 1024.0 / body_mb, *gd / 1024.0 / body_mb,
         "MiB of peak RSS per MB of body: indexed pipeline / one-document pipeline (goal <= 2 "
         "MiB/MB)");
  if (s.count("pipeline") && s.count("document"))
    goal("sync_time_" + size, s.at("pipeline") * 1e3, s.at("document") * 1e3,
         "ms per response: indexed pipeline / one-document pipeline (goal ratio <= 1)");
  if (s.count("pipeline_sql") && s.count("pipeline"))
    goal("sync_sql_" + size, s.at("pipeline_sql") * 1e3, s.at("pipeline") * 1e3,
         "ms per response: SQL state store on a file, rows already there / in memory (goal "
         "ratio <= 1.3)");
  if (s.count("pipeline_sql_first") && s.count("pipeline"))
    goal("sync_sql_first_" + size, s.at("pipeline_sql_first") * 1e3, s.at("pipeline") * 1e3,
         "ms per response: SQL state store on a file, every row new / in memory (goal ratio <= "
         "1.3)");
  if (s.count("pipeline_sql_unbatched") && s.count("pipeline"))
    goal("sync_sql_unbatched_" + size, s.at("pipeline_sql_unbatched") * 1e3, s.at("pipeline") * 1e3,
         "ms per response: SQL state store, a commit per state event / in memory (before)");
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS of the run (the %.1f MiB response included, its building not): %.1f MiB\n",
              response_bytes().size() / (1024.0 * 1024.0), ru.ru_maxrss / 1024.0);
  return 0;
}
