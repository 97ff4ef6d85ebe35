// A flood of key requests: one sync response carrying 5,000
// "m.room_key_request" events from one device of another user, for sessions
// this device never shared with them, through the machine's sync listener on
// the machine's test bed (tests/matrix/machine_bed.h), against a local stub
// homeserver that knows the requesting device (keys/query; with
// --unknown-device it does not, so that every answer needs a key query) and
// accepts every to-device send. Each request is answered (or dropped) in the background;
// the run ends once no background task is left.
//
// Prints, per round: the threads of the process at their peak and before the
// sync (sampled every millisecond from /proc/self/status), the peak resident
// set (VmHWM) and the one before, the time from the start of the sync
// listener to the end of the last background task, the keys/query requests
// the homeserver saw, and the requests answered (a withheld notice sent).
//
//   build/bench/bench/key_request_flood_bench [--requests N] [--rounds N] [--unknown-device]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_status.h"
#include "olm/account.h"
#include "olm/base64.h"
#include "tests/matrix/machine_bed.h"

namespace {

using namespace tandril;
using namespace tandril::matrix;
using nlohmann::json;
using steady = std::chrono::steady_clock;

constexpr const char* kMallory = "@mallory:ex.org";
constexpr const char* kMalloryDevice = "MALDEV";

// A value of /proc/self/status ("Threads", "VmRSS", "VmHWM"), in its own
// unit (kB for sizes); -1 when missing.
long status_value(const char* name) { return bench::proc_status(name).value_or(-1); }

// The requesting device's signed keys, as the homeserver hands them out.
json device_keys(const olm::Account& account) {
  json k = {
      {"user_id", kMallory},
      {"device_id", kMalloryDevice},
      {"algorithms", {"m.megolm.v1.aes-sha2", "m.olm.v1.curve25519-aes-sha2"}},
      {"keys",
       {{std::string("curve25519:") + kMalloryDevice, olm::base64_encode(account.curve25519_key())},
        {std::string("ed25519:") + kMalloryDevice, olm::base64_encode(account.ed25519_key())}}}};
  const std::string text = k.dump();
  k["signatures"][kMallory][std::string("ed25519:") + kMalloryDevice] =
      account.sign(olm::as_bytes(text));
  return k;
}

struct Round {
  long threads_before = 0, threads_peak = 0;
  long rss_before_kb = 0, hwm_kb = 0;
  double drain_s = 0;
  int queries = 0, withheld = 0;
  bool survived = false;
};

Round run(int requests, bool unknown_device) {
  Round out;
  olm::Account mallory = olm::Account::create();
  const json keys_reply =
      unknown_device ? json{{"device_keys", json::object()}, {"failures", json::object()}}
                     : json{{"device_keys", {{kMallory, {{kMalloryDevice, device_keys(mallory)}}}}},
                            {"failures", json::object()}};
  std::atomic<int> queries{0}, withheld{0};
  testing::MachineBed bed;
  if (!bed.ok) {
    std::fprintf(stderr, "bench setup failed\n");
    std::exit(1);
  }
  bed.server.set_handler([&](const testing::RecordedRequest& r) {
    if (r.target == "/_matrix/client/v3/keys/query") {
      ++queries;
      return testing::CannedResponse{200, keys_reply.dump()};
    }
    if (r.target.starts_with("/_matrix/client/v3/sendToDevice/m.room_key.withheld/")) ++withheld;
    return testing::CannedResponse{200, "{}"};
  });

  json events = json::array();
  for (int i = 0; i < requests; ++i)
    events.push_back({{"type", "m.room_key_request"},
                      {"sender", kMallory},
                      {"content",
                       {{"action", "request"},
                        {"body",
                         {{"algorithm", "m.megolm.v1.aes-sha2"},
                          {"room_id", "!room:ex.org"},
                          {"sender_key", "SENDERKEY"},
                          {"session_id", "SESSION" + std::to_string(i)}}},
                        {"request_id", "req" + std::to_string(i)},
                        {"requesting_device_id", kMalloryDevice}}}});
  const json response = {{"to_device", {{"events", std::move(events)}}}};

  out.threads_before = status_value("Threads");
  out.rss_before_kb = status_value("VmRSS");
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{out.threads_before};
  std::thread sampler([&] {
    while (sampling) {
      const long t = status_value("Threads");
      if (t > peak) peak = t;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  const auto start = steady::now();
  try {
    (void)bed.machine->process_sync(Context(), response);
    while (parts(*bed.machine).tasks().running() != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    out.survived = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync listener threw: %s\n", e.what());
  }
  out.drain_s = std::chrono::duration<double>(steady::now() - start).count();
  sampling = false;
  sampler.join();
  out.threads_peak = peak;
  out.hwm_kb = status_value("VmHWM");
  bed.machine->shutdown();
  out.queries = queries;
  out.withheld = withheld;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a round that aborts keeps the lines before it
  int requests = 5000, rounds = 1;
  bool unknown_device = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unknown-device") == 0) unknown_device = true;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  std::printf("%d key requests from one %s device in one sync response\n", requests,
              unknown_device ? "unknown" : "known");
  std::printf("%-6s %10s %10s %12s %12s %9s %8s %9s\n", "round", "threads0", "threads^", "rss0 MB",
              "rss^ MB", "drain s", "queries", "answered");
  for (int r = 1; r <= rounds; ++r) {
    const Round x = run(requests, unknown_device);
    std::printf("%-6d %10ld %10ld %12.1f %12.1f %9.3f %8d %9d%s\n", r, x.threads_before,
                x.threads_peak, x.rss_before_kb / 1024.0, x.hwm_kb / 1024.0, x.drain_s, x.queries,
                x.withheld, x.survived ? "" : "  (sync listener failed)");
  }
  return 0;
}
