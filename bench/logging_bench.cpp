// How much a log call costs when its level is off, measured against a bare
// loop doing the same work around it, and for reference when it is on.
//
// Every benchmark reports "allocs/iter": the heap allocations per iteration,
// counted by the replaced global operator new below. A disabled entry must
// show 0, and a time close to the bare loop's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "logging/console_writer.h"
#include "logging/logger.h"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

// The standard replacement pair: operator new on malloc, operator delete on
// free. g++ cannot see that they match once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tandril::logging {
namespace {

// A sink that drops records after looking at them, so an enabled entry costs
// building the record and nothing more.
class DropSink : public Sink {
 public:
  void write(const Record& record) noexcept override { benchmark::DoNotOptimize(&record); }
};

// An Output that drops lines, for the cost of rendering.
class DropOutput : public Output {
 public:
  Result<std::size_t> write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return line.size();
  }
};

void report_allocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                     benchmark::Counter::kAvgIterations);
}

const std::string kEventId = "$Kx3uC0e7yM1rWlQv2ZsTn5Gd9bHf4aJp8oLiE6cYtR";

// The same loop without the log call: the values are kept alive the same way.
void BM_BareLoop(benchmark::State& state) {
  std::int64_t i = 0;
  auto before = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kEventId.data());
    benchmark::DoNotOptimize(++i);
    benchmark::ClobberMemory();
  }
  report_allocs(state, before);
}
BENCHMARK(BM_BareLoop);

void BM_DisabledEntry(benchmark::State& state) {
  Logger log = Logger(std::make_shared<DropSink>(), Level::info).with_hook(timestamp_hook());
  std::int64_t i = 0;
  auto before = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kEventId.data());
    benchmark::DoNotOptimize(++i);
    // The logger is re-read every time, as a call from elsewhere would.
    benchmark::DoNotOptimize(&log);
    log.debug().str("event_id", kEventId).i64("n", i).boolean("ok", true).msg("Event sent");
    benchmark::ClobberMemory();
  }
  report_allocs(state, before);
}
BENCHMARK(BM_DisabledEntry);

void BM_EnabledEntryDropped(benchmark::State& state) {
  Logger log = Logger(std::make_shared<DropSink>(), Level::info).with_hook(timestamp_hook());
  std::int64_t i = 0;
  auto before = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&log);
    log.info().str("event_id", kEventId).i64("n", ++i).boolean("ok", true).msg("Event sent");
  }
  report_allocs(state, before);
}
BENCHMARK(BM_EnabledEntryDropped);

void BM_EnabledEntryRendered(benchmark::State& state) {
  auto writer = std::make_shared<ConsoleWriter>(std::make_shared<DropOutput>());
  Logger log = Logger(writer, Level::info).with_hook(timestamp_hook());
  std::int64_t i = 0;
  auto before = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&log);
    log.info().str("event_id", kEventId).i64("n", ++i).boolean("ok", true).msg("Event sent");
  }
  report_allocs(state, before);
}
BENCHMARK(BM_EnabledEntryRendered);

// A request log line's structured body, rendered: the JSON text goes
// through the dump that stops keeping text at the value limit.
void BM_EnabledJsonEntryRendered(benchmark::State& state) {
  auto writer = std::make_shared<ConsoleWriter>(std::make_shared<DropOutput>());
  Logger log = Logger(writer, Level::info).with_hook(timestamp_hook());
  const nlohmann::ordered_json body = {{"msgtype", "m.text"}, {"body", "hello there"}};
  auto before = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&log);
    log.info().str("method", "PUT").json("req_body", body).msg("Request completed");
  }
  report_allocs(state, before);
}
BENCHMARK(BM_EnabledJsonEntryRendered);

// A hostile 50 MB message body, logged and rendered: what it costs is
// bounded by the value limit, not by the body.
void BM_HugeBodyRendered(benchmark::State& state) {
  auto writer = std::make_shared<ConsoleWriter>(std::make_shared<DropOutput>());
  Logger log = Logger(writer, Level::info).with_hook(timestamp_hook());
  const std::string body(50 << 20, 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(&log);
    log.info().str("body", body).msg("Received message");
  }
}
BENCHMARK(BM_HugeBodyRendered)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tandril::logging

BENCHMARK_MAIN();
