// A key-query reply of 1000 devices of one user through the device checks
// and the device-list store, against one Ed25519 verification, in one run.
//
// The devices carry real keys and signatures. "process_reply" hands the
// reply to Devices::process_query_reply() on a crypto store on a temporary
// file (the list is already stored, so each run checks every device against
// its stored row and rewrites the list in one transaction);
// "process_reply_cross_signed" does the same with every device also signed
// by the user's self-signing key (a second verification and a stored
// signature per device). "verify_signed_json" is the canonical JSON and
// signature check of one device object, "ed25519_verify" one bare
// verification of the same canonical bytes. At the end the program prints
// the time per device and its ratio to one verification.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "matrix/crypto/devices.h"
#include "matrix/crypto/wire.h"
#include "olm/base64.h"
#include "olm/primitives.h"
#include "tests/matrix/machine_bed.h"

namespace {

using namespace tandril;
using nlohmann::json;

constexpr int kDevices = 1000;
const std::string kUser = "@bench:bench.example.org";

void sign(json& obj, const olm::Ed25519KeyPair& key, const std::string& key_id) {
  json copy = obj;
  copy.erase("signatures");
  copy.erase("unsigned");
  olm::Ed25519Signature sig = key.sign(olm::as_bytes(copy.dump()));
  obj["signatures"][kUser][key_id] = olm::base64_encode(olm::Bytes(sig.data(), sig.size()));
}

// The reply, and the user's self-signing key when the devices are
// cross-signed.
json make_reply(bool cross_signed) {
  olm::Ed25519KeyPair master = olm::Ed25519KeyPair::generate();
  olm::Ed25519KeyPair ssk = olm::Ed25519KeyPair::generate();
  const std::string master_pub = olm::base64_encode(master.public_key);
  const std::string ssk_pub = olm::base64_encode(ssk.public_key);
  json devices = json::object();
  for (int i = 0; i < kDevices; ++i) {
    const std::string id = "DEVICE" + std::to_string(i);
    olm::Ed25519KeyPair key = olm::Ed25519KeyPair::generate();
    json d = {
        {"user_id", kUser},
        {"device_id", id},
        {"algorithms", {"m.megolm.v1.aes-sha2", "m.olm.v1.curve25519-aes-sha2"}},
        {"keys",
         {{"curve25519:" + id, olm::base64_encode(olm::Curve25519KeyPair::generate().public_key)},
          {"ed25519:" + id, olm::base64_encode(key.public_key)}}},
        {"unsigned", {{"device_display_name", "Device number " + std::to_string(i)}}}};
    sign(d, key, "ed25519:" + id);
    if (cross_signed) sign(d, ssk, "ed25519:" + ssk_pub);
    devices[id] = std::move(d);
  }
  json reply = {{"device_keys", {{kUser, std::move(devices)}}}, {"failures", json::object()}};
  if (cross_signed) {
    json m = {{"user_id", kUser},
              {"usage", {"master"}},
              {"keys", {{"ed25519:" + master_pub, master_pub}}}};
    json s = {{"user_id", kUser},
              {"usage", {"self_signing"}},
              {"keys", {{"ed25519:" + ssk_pub, ssk_pub}}}};
    sign(s, master, "ed25519:" + master_pub);
    reply["master_keys"] = {{kUser, m}};
    reply["self_signing_keys"] = {{kUser, s}};
  }
  return reply;
}

class NullSink : public logging::Sink {
 public:
  void write(const logging::Record&) noexcept override {}
};

// The machine's test bed with no rooms; its lines are formatted at info level
// and dropped, as a program without -debug would.
struct World : matrix::testing::MachineBed {
  World() : MachineBed(logging::Logger(std::make_shared<NullSink>(), logging::Level::info)) {}
  matrix::crypto::Devices& devices() { return parts(*machine).devices(); }
};

void run_reply(benchmark::State& st, bool cross_signed) {
  World w;
  if (!w.ok) {
    st.SkipWithError("set-up failed");
    return;
  }
  const json reply = make_reply(cross_signed);
  const std::vector<std::string> users = {kUser};
  // The first run stores the list; the measured runs find it stored.
  if (w.devices().process_query_reply(Context(), users, reply)[kUser].size() != kDevices) {
    st.SkipWithError("devices refused");
    return;
  }
  for (auto _ : st) {
    auto got = w.devices().process_query_reply(Context(), users, reply);
    if (got[kUser].size() != kDevices) st.SkipWithError("devices refused");
    benchmark::DoNotOptimize(got);
  }
  st.SetItemsProcessed(st.iterations() * kDevices);
}

void process_reply(benchmark::State& st) { run_reply(st, false); }
void process_reply_cross_signed(benchmark::State& st) { run_reply(st, true); }

const json& one_device() {
  static const json d = make_reply(false)["device_keys"][kUser]["DEVICE0"];
  return d;
}

void verify_signed_json(benchmark::State& st) {
  const json& d = one_device();
  const std::string key = d["keys"]["ed25519:DEVICE0"];
  for (auto _ : st) {
    auto ok = matrix::crypto::verify_signed_json(d, kUser, "ed25519:DEVICE0", key);
    if (!ok.ok() || !*ok) st.SkipWithError("signature refused");
  }
  st.SetItemsProcessed(st.iterations());
}

void ed25519_verify(benchmark::State& st) {
  const json& d = one_device();
  json copy = d;
  copy.erase("signatures");
  copy.erase("unsigned");
  const std::string text = copy.dump();
  auto key = olm::decode_key32(d["keys"]["ed25519:DEVICE0"].get<std::string>());
  auto raw = olm::base64_decode(d["signatures"][kUser]["ed25519:DEVICE0"].get<std::string>());
  if (!key.ok() || !raw.ok() || raw->size() != 64) {
    st.SkipWithError("bad fixture");
    return;
  }
  olm::Ed25519Signature sig;
  std::copy(raw->begin(), raw->end(), sig.begin());
  for (auto _ : st) {
    bool ok = olm::ed25519_verify(*key, olm::as_bytes(text), sig);
    if (!ok) st.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(ed25519_verify)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(verify_signed_json)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(process_reply)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(process_reply_cross_signed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each benchmark's time per item (the median with repetitions) for
// the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds_per_item;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // With repetitions, the median stands for the run.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto items = r.counters.find("items_per_second");
      std::string name = r.benchmark_name();
      if (items != r.counters.end() && items->second.value > 0)
        seconds_per_item[name.substr(0, name.find('/'))] = 1.0 / items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& s = reporter.seconds_per_item;
  auto verify = s.find("ed25519_verify");
  for (const char* name :
       {"ed25519_verify", "verify_signed_json", "process_reply", "process_reply_cross_signed"}) {
    auto it = s.find(name);
    if (it == s.end()) continue;
    std::printf("%-27s %9.2f us per device", name, it->second * 1e6);
    if (verify != s.end())
      std::printf("  = %.2f Ed25519 verifications", it->second / verify->second);
    std::printf("\n");
  }
  return 0;
}
