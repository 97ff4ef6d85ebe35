// One large sync response through the whole receive path, against parsing
// the same bytes alone, in one run.
//
// The response holds 500 joined rooms, each with 20 member state events and
// 50 text messages in its timeline (35000 events). "pipeline" parses it,
// runs the dispatcher with the program's three handlers and the state-store
// updater, logging at info level to a sink that drops every line;
// "pipeline_sql" does the same with the SQL state store on a temporary file.
// "parse_only" is nlohmann's parse of the same bytes. At the end the program
// prints events per second, the ratios to parse_only and the peak RSS.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "logging/logger.h"
#include "matrix/dispatcher.h"
#include "matrix/state_updater.h"
#include "matrix/stores.h"
#include "store/database.h"
#include "store/state_store.h"
#include "tandril/handlers.h"
#include "tandril/line_editor.h"

namespace {

using namespace tandril;
using nlohmann::json;

constexpr int kRooms = 500;
constexpr int kTimeline = 50;
constexpr int kMembers = 20;
constexpr std::int64_t kEvents = kRooms * (kTimeline + kMembers);

std::string make_response() {
  json rooms = json::object();
  for (int r = 0; r < kRooms; ++r) {
    const std::string room = "!room" + std::to_string(r) + ":bench.example.org";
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
  return json{{"next_batch", "s123_456"}, {"rooms", {{"join", rooms}}}}.dump();
}

const std::string& response_bytes() {
  static const std::string bytes = make_response();
  return bytes;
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
    return s_.set_member(ctx, room, user, {m.membership, m.displayname, m.avatar_url});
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
  void run(benchmark::State& st) {
    for (auto _ : st) {
      json resp = json::parse(response_bytes());
      auto go = dispatcher.run_sync_listeners(Context(), resp, "s1");
      auto r = dispatcher.dispatch_response(Context(), resp, "s1");
      if (!go.ok() || !r.ok()) st.SkipWithError("dispatch failed");
      benchmark::DoNotOptimize(resp);
    }
    st.SetItemsProcessed(st.iterations() * kEvents);
  }

  logging::Logger log;
  NullLineEditor editor;
  app::RoomInUse room;
  app::Handlers handlers;
  matrix::Dispatcher dispatcher;
};

void parse_only(benchmark::State& st) {
  for (auto _ : st) {
    json resp = json::parse(response_bytes());
    benchmark::DoNotOptimize(resp);
  }
  st.SetItemsProcessed(st.iterations() * kEvents);
}

void pipeline(benchmark::State& st) {
  MapStateStore state;
  Pipeline p(state);
  p.run(st);
}

void pipeline_sql(benchmark::State& st) {
  auto path = std::filesystem::temp_directory_path() /
              ("tandril-sync-bench-" + std::to_string(::getpid()) + ".db");
  {
    store::Database db(path.string(), logging::Logger());
    store::StateStore sql(db, logging::Logger());
    if (!sql.upgrade(Context()).ok()) {
      st.SkipWithError("state store upgrade failed");
      return;
    }
    SqlStateStore state(sql);
    Pipeline p(state);
    p.run(st);
    (void)db.close();
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

BENCHMARK(parse_only)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(pipeline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(pipeline_sql)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
  std::printf("sync response: %zu bytes, %lld events\n", response_bytes().size(),
              static_cast<long long>(kEvents));
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& s = reporter.seconds;
  auto parse = s.find("parse_only");
  for (const char* name : {"parse_only", "pipeline", "pipeline_sql"}) {
    auto it = s.find(name);
    if (it == s.end()) continue;
    std::printf("%-13s %10.0f events/s", name, kEvents / it->second);
    if (parse != s.end()) std::printf("  ratio to parse_only %.2f", it->second / parse->second);
    std::printf("\n");
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS: %.1f MiB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
