// Sending into encrypted rooms: sharing a room key with N devices that
// already have Olm sessions (payloads built and Olm-encrypted, sessions and
// recipient records stored, the one to-device request built and sent to a
// local stub homeserver), per device; and encrypting one message with a live
// session through the encrypt operation (store read and write included)
// against the bare Megolm encryption of the same plaintext. Sessions are
// discarded the way a membership change does it, so that the held copy goes
// as well. At the end it prints GOAL lines (name, figure, reference, ratio,
// what they are) that bench/scale collects: the encrypt operation against
// bare Megolm, and the CPU per device of a share to 1,000 devices against
// the bare Olm encryption of one room key.
//
//   build/bench/group_sessions_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "olm/account.h"
#include "olm/base64.h"
#include "olm/outbound_group_session.h"
#include "tests/matrix/machine_bed.h"

namespace tandril {
namespace {

using nlohmann::json;

// The bed's machine with an Olm session towards each of `n` devices (n / 10
// users, at least one), talking to a stub homeserver that accepts every
// request.
struct Bed : matrix::testing::MachineBed {
  explicit Bed(int n) {
    server.set_handler([](const matrix::testing::RecordedRequest&) {
      return matrix::testing::CannedResponse{200, "{}"};
    });
    std::vector<std::string> users;
    const int user_count = std::max(1, n / 10);
    const int per_user = n / user_count;
    for (int u = 0; u < user_count; ++u) {
      const std::string user = "@user" + std::to_string(u) + ":ex.org";
      users.push_back(user);
      std::vector<store::DeviceRecord> devices;
      for (int d = 0; d < per_user; ++d) {
        auto identity = olm::Curve25519KeyPair::generate();
        auto one_time = olm::Curve25519KeyPair::generate();
        auto signing = olm::Ed25519KeyPair::generate();
        store::DeviceRecord rec;
        rec.user_id = user;
        rec.device_id = "DEV" + std::to_string(d);
        rec.identity_key = olm::base64_encode(identity.public_key);
        rec.signing_key = olm::base64_encode(signing.public_key);
        devices.push_back(rec);
        auto session = parts(*machine).account().with_account([&](olm::Account& a) {
          return a.create_outbound_session(identity.public_key, one_time.public_key);
        });
        auto record = std::make_shared<store::OlmSessionRecord>();
        record->session_id = session->session_id();
        record->sender_key = rec.identity_key;
        record->session = std::move(session).value();
        (void)store->add_session(Context(), record);
      }
      (void)store->put_devices(Context(), user, devices);
    }
    users.push_back(kBot);
    state.encrypted_room("!r:ex.org", users);
  }
  const std::vector<std::string>& users() { return state.members["!r:ex.org"]; }
};

Bed& bed(int n) {
  static std::map<int, std::unique_ptr<Bed>> beds;
  auto& b = beds[n];
  if (!b) b = std::make_unique<Bed>(n);
  return *b;
}

void BM_ShareRoomKey(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  Bed& b = bed(n);
  for (auto _ : st) {
    st.PauseTiming();
    (void)parts(*b.machine).discards().discard(Context(), "!r:ex.org");
    st.ResumeTiming();
    auto r = parts(*b.machine).group_sessions().share(Context(), "!r:ex.org", b.users());
    if (!r.ok()) st.SkipWithError(r.error().text().c_str());
  }
  // How many devices the last share reached: the figure is only worth its
  // name when that is all of them.
  std::size_t reached = 0;
  auto requests = b.server.requests();
  for (auto it = requests.rbegin(); it != requests.rend(); ++it)
    if (it->target.find("/sendToDevice/m.room.encrypted/") != std::string::npos) {
      const json body = json::parse(it->body);
      for (const auto& [user, devices] : body["messages"].items()) reached += devices.size();
      break;
    }
  st.counters["devices_reached"] = static_cast<double>(reached);
  st.counters["us_per_device"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * n / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShareRoomKey)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

const nlohmann::ordered_json kMessage = {
    {"msgtype", "m.text"}, {"body", "A line typed at the prompt, of a usual length."}};

void BM_EncryptMessage(benchmark::State& st) {
  Bed& b = bed(10);
  (void)b.machine->encrypt(Context(), "!r:ex.org", "m.room.message", kMessage);  // shares once
  int sent = 0;
  for (auto _ : st) {
    if (++sent == 99) {  // stay within the session's 100 messages
      st.PauseTiming();
      (void)parts(*b.machine).discards().discard(Context(), "!r:ex.org");
      (void)b.machine->encrypt(Context(), "!r:ex.org", "m.room.message", kMessage);
      sent = 1;
      st.ResumeTiming();
    }
    auto r = b.machine->encrypt(Context(), "!r:ex.org", "m.room.message", kMessage);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EncryptMessage);

void BM_BareMegolmEncrypt(benchmark::State& st) {
  auto session = olm::OutboundGroupSession::create();
  const std::string plaintext = nlohmann::ordered_json{
      {"room_id", "!r:ex.org"},
      {"type", "m.room.message"},
      {"content", kMessage}}.dump();
  for (auto _ : st) benchmark::DoNotOptimize(session.encrypt(olm::as_bytes(plaintext)));
}
BENCHMARK(BM_BareMegolmEncrypt);

// The Olm encryption of one device's room-key payload (of the size a share
// builds), alone: what a share cannot do without per device.
void BM_BareOlmEncrypt(benchmark::State& st) {
  auto account = olm::Account::create();
  auto identity = olm::Curve25519KeyPair::generate();
  auto one_time = olm::Curve25519KeyPair::generate();
  auto session = account.create_outbound_session(identity.public_key, one_time.public_key);
  if (!session.ok()) {
    st.SkipWithError(session.error().text().c_str());
    return;
  }
  auto megolm = olm::OutboundGroupSession::create();
  const std::string plaintext =
      nlohmann::ordered_json{
          {"sender", "@bot:ex.org"},
          {"sender_device", "BOTDEVICE"},
          {"keys", {{"ed25519", std::string(43, 'k')}}},
          {"recipient", "@user0:ex.org"},
          {"recipient_keys", {{"ed25519", std::string(43, 'k')}}},
          {"type", "m.room_key"},
          {"content",
           {{"algorithm", "m.megolm.v1.aes-sha2"},
            {"room_id", "!r:ex.org"},
            {"session_id", megolm.session_id()},
            {"session_key", megolm.session_key()}}},
      }
          .dump();
  for (auto _ : st) benchmark::DoNotOptimize(session->encrypt(olm::as_bytes(plaintext)));
}
BENCHMARK(BM_BareOlmEncrypt);

// Keeps each run's CPU time per iteration (in microseconds) for the goals.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  GoalReporter() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> cpu_us;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred)
        cpu_us[r.benchmark_name()] =
            r.GetAdjustedCPUTime() * 1e6 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace tandril

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tandril::GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.cpu_us;
  // GOAL <name> <figure> <reference> <ratio> <what>: read by bench/scale.
  auto goal = [](const char* name, double figure, double reference, const char* what) {
    std::printf("GOAL %s %.3f %.3f %.3f %s\n", name, figure, reference, figure / reference, what);
  };
  if (t.count("BM_EncryptMessage") && t.count("BM_BareMegolmEncrypt"))
    goal("encrypt_vs_bare_megolm", t.at("BM_EncryptMessage"), t.at("BM_BareMegolmEncrypt"),
         "us of CPU per message: encrypt operation / bare Megolm encryption (goal ratio <= 1.3)");
  if (t.count("BM_ShareRoomKey/1000") && t.count("BM_BareOlmEncrypt"))
    goal("share_us_per_device_1000", t.at("BM_ShareRoomKey/1000") / 1000, t.at("BM_BareOlmEncrypt"),
         "us of CPU per device, share to 1,000 devices / bare Olm encryption of one room key "
         "(goal figure <= 15)");
  return 0;
}
