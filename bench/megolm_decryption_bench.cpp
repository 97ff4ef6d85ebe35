// Decrypting room events through MegolmDecryption::decrypt with their
// sessions stored, on the machine's test bed (tests/matrix/machine_bed.h: a
// crypto store on a file): session read (its object unpickled or held),
// Megolm decryption, plaintext parse and checks, message-index record,
// ratchet-safety update and session write in one transaction, trust of the
// stored sending device. Against the bare
// Megolm decryption (olm::InboundGroupSession::decrypt) of the same
// ciphertexts, in one run: 10,000 events of one session, and 10,000 events of
// 100 sessions taken in turn. Each iteration starts from the same stored
// state. After the Google Benchmark table, prints events per second (wall
// clock) and the ratio to the bare rate, and the goal line of bench/scale
// for one busy session.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "events/events.h"
#include "matrix/crypto/machine.h"
#include "olm/account.h"
#include "olm/base64.h"
#include "olm/inbound_group_session.h"
#include "olm/outbound_group_session.h"
#include "store/crypto_store.h"
#include "tests/matrix/machine_bed.h"

namespace {

using namespace tandril;
using namespace tandril::matrix;
using nlohmann::json;

constexpr int kEvents = 10'000;
constexpr const char* kPeer = "@alice:ex.org";
constexpr const char* kRoom = "!room:ex.org";

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

// The machine's bed (no lines logged, as the program runs without its debug
// flag), a peer device stored for the sender, and the events of `sessions`
// sessions of that device.
struct Bed : testing::MachineBed {
  olm::Account peer = olm::Account::create();
  std::vector<std::string> session_keys;  // each at index 0
  std::vector<Event> events;
  std::vector<std::size_t> session_of;  // per event

  explicit Bed(int sessions) {
    require(ok, "machine");
    const std::string curve = olm::base64_encode(peer.curve25519_key());
    const std::string ed = olm::base64_encode(peer.ed25519_key());
    store::DeviceRecord device{kPeer, "ALICEDEV", curve, ed, store::TrustState::unverified,
                               false, "phone"};
    require(store->put_devices(Context(), kPeer, {device}).ok(), "device");

    std::vector<olm::OutboundGroupSession> outs;
    for (int i = 0; i < sessions; ++i) {
      outs.push_back(olm::OutboundGroupSession::create());
      session_keys.push_back(outs.back().session_key());
    }
    for (int n = 0; n < kEvents; ++n) {
      const std::size_t i = static_cast<std::size_t>(n % sessions);
      const json plaintext = {
          {"room_id", kRoom},
          {"type", "m.room.message"},
          {"content", {{"msgtype", "m.text"}, {"body", "message number " + std::to_string(n)}}}};
      json content = {{"algorithm", "m.megolm.v1.aes-sha2"},
                      {"sender_key", curve},
                      {"device_id", "ALICEDEV"},
                      {"session_id", outs[i].session_id()},
                      {"ciphertext", outs[i].encrypt(olm::as_bytes(plaintext.dump()))}};
      Event ev;
      ev.type = "m.room.encrypted";
      ev.room_id = kRoom;
      ev.sender = kPeer;
      ev.event_id = "$event" + std::to_string(n);
      ev.origin_server_ts = 1'700'000'000'000 + n;
      ev.raw = std::move(content);
      ev.content = parse_content(ev.type, ev.cls, ev.raw).value();
      events.push_back(std::move(ev));
      session_of.push_back(i);
    }
  }

  // Every session as a room key leaves it, no message index recorded.
  void reset() {
    require(db->exec(Context(), "DELETE FROM crypto_message_index").ok(), "reset");
    for (const std::string& key : session_keys) {
      store::InboundGroupSessionRecord r;
      r.session = olm::InboundGroupSession::from_session_key(key).value();
      r.session_id = r.session->session_id();
      r.sender_key = olm::base64_encode(peer.curve25519_key());
      r.signing_key = olm::base64_encode(peer.ed25519_key());
      r.room_id = kRoom;
      r.received_at = std::chrono::system_clock::now();
      require(store->put_group_session(Context(), r).ok(), "session");
    }
  }
};

Bed& bed(int sessions) {
  static std::map<int, std::unique_ptr<Bed>> beds;
  auto& b = beds[sessions];
  if (!b) b = std::make_unique<Bed>(sessions);
  return *b;
}

void BM_DecryptEvents(benchmark::State& state) {
  Bed& b = bed(static_cast<int>(state.range(0)));
  crypto::MegolmDecryption& megolm = parts(*b.machine).megolm();
  const Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
    for (const Event& ev : b.events) {
      auto out = megolm.decrypt(ctx, ev);
      if (!out.ok()) {
        std::fprintf(stderr, "decrypt: %s\n", out.error().text().c_str());
        std::abort();
      }
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// The handler as a sync response drives it: the dispatcher hands the
// machine each run of a room's timeline (here `run` events of the 10,000 in
// turn) before dispatching its events one by one; every event must come out
// decrypted through the decrypted handler.
void BM_HandleRuns(benchmark::State& state) {
  Bed& b = bed(static_cast<int>(state.range(0)));
  const auto run = static_cast<std::size_t>(state.range(1));
  crypto::Machine& machine = *b.machine;
  std::size_t decrypted = 0;
  machine.set_decrypted_handler([&](const Context&, const Event&) { ++decrypted; });
  const Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    b.reset();
    decrypted = 0;
    state.ResumeTiming();
    const std::span<const Event> all(b.events);
    for (std::size_t at = 0; at < all.size(); at += run) {
      const auto part = all.subspan(at, std::min(run, all.size() - at));
      machine.look_ahead(ctx, part);
      for (const Event& ev : part) machine.handle_room_event(ctx, ev);
      machine.look_ahead(ctx, {});
    }
    if (decrypted != all.size()) {
      std::fprintf(stderr, "handler: %zu of %zu decrypted\n", decrypted, all.size());
      std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_BareMegolmDecrypt(benchmark::State& state) {
  Bed& b = bed(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<olm::InboundGroupSession> sessions;
    for (const std::string& key : b.session_keys)
      sessions.push_back(olm::InboundGroupSession::from_session_key(key).value());
    state.ResumeTiming();
    for (std::size_t n = 0; n < b.events.size(); ++n) {
      auto out = sessions[b.session_of[n]].decrypt(
          b.events[n].raw["ciphertext"].get_ref<const std::string&>());
      if (!out.ok()) std::abort();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> per_second;  // by "function/argument"
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.aggregate_name == "median")
        per_second[r.run_name.function_name + "/" + r.run_name.args] =
            r.counters.at("items_per_second");
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_DecryptEvents)
    ->Arg(1)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// Runs of 50: the timeline of an incremental sync with the program's filter.
BENCHMARK(BM_HandleRuns)
    ->Args({1, 50})
    ->Args({100, 50})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareMegolmDecrypt)
    ->Arg(1)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  // Interleaved in random order, so that the load of a shared machine falls
  // on both sides alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nroom events decrypted, median events per second (ratio to bare Megolm):\n");
  for (const char* sessions : {"1", "100"}) {
    const std::string bare = std::string("BM_BareMegolmDecrypt/") + sessions;
    if (!reporter.per_second.count(bare)) continue;
    const double b = reporter.per_second[bare];
    const std::pair<std::string, const char*> ways[] = {
        {std::string("BM_DecryptEvents/") + sessions, "one at a time"},
        {std::string("BM_HandleRuns/") + sessions + "/50", "handler, runs of 50"}};
    for (const auto& [name, what] : ways) {
      if (!reporter.per_second.count(name)) continue;
      const double o = reporter.per_second[name];
      std::printf("  %3s session(s), %-20s %8.0f/s   bare %8.0f/s   ratio %5.3f\n", sessions, what,
                  o, b, o / b);
    }
    const std::string handler = std::string("BM_HandleRuns/") + sessions + "/50";
    if (std::string(sessions) == "1" && reporter.per_second.count(handler)) {
      const double o = reporter.per_second[handler];
      std::printf(
          "GOAL decrypt_handler_1session %.0f %.0f %.3f events/s of the handler (runs of 50, as a "
          "sync's timeline) against bare Megolm, one session (at least 0.6)\n",
          o, b, o / b);
    }
  }
  return 0;
}
