// Megolm's signature check (olm::ed25519_verify_cached: per-key tables,
// built once a key is used often enough) against libsodium's
// crypto_sign_verify_detached (olm::ed25519_verify) on the same signed
// messages, in one run.
//
// Each row verifies one message per iteration, walking round-robin over the
// messages of its senders, each sender with its own key:
//   busy_session      one sender, every message under the same key;
//   rotation:<K>      K senders taking turns, one message each (33 is one
//                     more key than the table cache holds, so a cache that
//                     always builds evicts every table before its next use);
//   bursts:<K>        K senders taking turns, each with a burst of one message
//                     more than the build threshold: every burst builds a
//                     table and uses it once before the rotation evicts it,
//                     the dearest pattern for the threshold.
// Every row runs twice, "sodium/<row>" and "cached/<row>", on the same
// messages; each row has its own keys, so no row finds tables of another. At
// the end the program prints, per row, both times and the ratio
// cached / sodium (below 1: the cached check is faster).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "olm/ed25519_tables.h"
#include "olm/primitives.h"

namespace {

using namespace tandril::olm;

// About a short text message's Megolm signed part.
constexpr std::size_t kMessageBytes = 256;

struct Signed {
  Ed25519PublicKey key;
  std::vector<std::uint8_t> message;
  Ed25519Signature sig;
};

// The messages of one row in the order they are checked.
std::vector<Signed> make_messages(std::size_t senders, std::size_t burst) {
  std::vector<Signed> senders_keys;
  std::vector<std::vector<std::uint8_t>> secret(senders, std::vector<std::uint8_t>(64));
  for (std::size_t i = 0; i < senders; ++i) {
    Signed s;
    crypto_sign_keypair(s.key.data(), secret[i].data());
    senders_keys.push_back(s);
  }
  std::vector<Signed> out;
  for (std::size_t i = 0; i < senders; ++i) {
    for (std::size_t b = 0; b < burst; ++b) {
      Signed s = senders_keys[i];
      s.message.resize(kMessageBytes);
      randombytes_buf(s.message.data(), s.message.size());
      crypto_sign_detached(s.sig.data(), nullptr, s.message.data(), s.message.size(),
                           secret[i].data());
      out.push_back(std::move(s));
    }
  }
  return out;
}

template <bool kCached>
void verify_row(benchmark::State& state, std::size_t senders, std::size_t burst) {
  const std::vector<Signed> messages = make_messages(senders, burst);
  std::size_t next = 0;
  for (auto _ : state) {
    const Signed& s = messages[next];
    next = next + 1 == messages.size() ? 0 : next + 1;
    const bool ok = kCached ? ed25519_verify_cached(s.key, Bytes(s.message), s.sig)
                            : ed25519_verify(s.key, Bytes(s.message), s.sig);
    if (!ok) {
      state.SkipWithError("signature refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

struct Row {
  std::string name;
  std::size_t senders, burst;
};

std::vector<Row> rows() {
  const std::size_t threshold_burst = kVerifyTableThreshold + 1;
  return {{"busy_session", 1, 1},
          {"rotation:33", 33, 1},
          {"rotation:100", 100, 1},
          {"rotation:1000", 1000, 1},
          {"bursts:33", 33, threshold_burst},
          {"bursts:100", 100, threshold_burst}};
}

// Keeps each benchmark's time per item (the median with repetitions).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds_per_item;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto items = r.counters.find("items_per_second");
      // The row's own name, without the "/min_time:..." Benchmark adds.
      std::string name = r.run_name.str();
      name = name.substr(0, name.find("/min_time"));
      if (items != r.counters.end() && items->second.value > 0)
        seconds_per_item[name] = 1.0 / items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // Each row's two sides one after the other, so that a load change on a
  // shared machine touches both alike.
  for (const Row& row : rows()) {
    benchmark::RegisterBenchmark(("sodium/" + row.name).c_str(), verify_row<false>, row.senders,
                                 row.burst)
        ->MinTime(0.5);
    benchmark::RegisterBenchmark(("cached/" + row.name).c_str(), verify_row<true>, row.senders,
                                 row.burst)
        ->MinTime(0.5);
  }
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& s = reporter.seconds_per_item;
  std::printf("\n%-15s %12s %12s %16s\n", "row", "sodium us", "cached us", "cached/sodium");
  for (const Row& row : rows()) {
    auto a = s.find("sodium/" + row.name), b = s.find("cached/" + row.name);
    if (a == s.end() || b == s.end()) continue;
    std::printf("%-15s %12.2f %12.2f %16.3f\n", row.name.c_str(), a->second * 1e6, b->second * 1e6,
                b->second / a->second);
  }
  std::printf("(build threshold: %zu checks; table cache: %zu keys)\n", kVerifyTableThreshold,
              kVerifyKeyCacheSize);
  // GOAL <name> <figure> <reference> <ratio> <what>: read by bench/scale.
  // A busy session's check keeps its tables (far below libsodium's time);
  // senders in rotation and in bursts cost at most 1.2 of libsodium's.
  for (const Row& row : rows()) {
    auto a = s.find("sodium/" + row.name), b = s.find("cached/" + row.name);
    if (a == s.end() || b == s.end()) continue;
    std::string name = "signature_check_" + row.name;
    std::replace(name.begin(), name.end(), ':', '_');
    std::printf("GOAL %s %.3f %.3f %.3f us per check against libsodium's (%s)\n", name.c_str(),
                b->second * 1e6, a->second * 1e6, b->second / a->second,
                row.senders == 1 ? "one busy session: the tables pay" : "at most 1.2");
  }
  return 0;
}
