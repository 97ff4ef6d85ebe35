// Receiving a room key over Olm: one "m.room_key" to-device event through the
// machine's to-device handling (duplicate check, Olm decryption, payload
// checks, the room key stored, the Olm session and message hash stored),
// with 10 Olm sessions stored for the sender, against one bare Olm
// decryption of a message of the same size, in the same run.
//
//   build/bench/to_device_bench
#include <benchmark/benchmark.h>

#include <memory>

#include "olm/base64.h"
#include "olm/outbound_group_session.h"
#include "tests/matrix/machine_bed.h"

namespace tandril {
namespace {

using nlohmann::json;
constexpr int kMessages = 3000;

// The bed's machine with ten Olm sessions from one peer, each made known to
// it by a pre-key message; the last one made is the one the peer keeps using.
struct Bed : matrix::testing::MachineBed {
  Bed() {
    server.set_handler([](const matrix::testing::RecordedRequest&) {
      return matrix::testing::CannedResponse{200, "{}"};
    });
    bot_curve = parts(*machine).account().curve25519_key();
    bot_ed = parts(*machine).account().ed25519_key();
    for (int i = 0; i < 10; ++i) {
      session = std::make_unique<olm::Session>(session_to_bot(peer));
      deliver(event("m.dummy", json::object()));
    }
  }

  // The next to-device event from the peer over its current session.
  matrix::Event event(const std::string& type, const json& content) {
    json plaintext = {{"sender", "@peer:ex.org"},
                      {"sender_device", "P1"},
                      {"keys", {{"ed25519", olm::base64_encode(peer.ed25519_key())}}},
                      {"recipient", "@bot:ex.org"},
                      {"recipient_keys", {{"ed25519", bot_ed}}},
                      {"type", type},
                      {"content", content}};
    const std::string text = plaintext.dump();
    auto m = session->encrypt(olm::as_bytes(text)).value();
    json obj = {{"type", "m.room.encrypted"},
                {"sender", "@peer:ex.org"},
                {"content",
                 {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
                  {"sender_key", olm::base64_encode(peer.curve25519_key())},
                  {"ciphertext", {{bot_curve, {{"type", m.type}, {"body", m.body}}}}}}}};
    auto ev = matrix::event_from_json(std::move(obj), "", matrix::EventClass::to_device).value();
    ev.content = matrix::parse_content(ev.type, ev.cls, ev.raw).value();
    return ev;
  }
  void deliver(const matrix::Event& ev) {
    matrix::ToDeviceEvent entry;
    entry.event = ev;
    entry.type = ev.type;
    (void)parts(*machine).handle_to_device(Context(), entry);
  }

  olm::Account peer = olm::Account::create();
  std::unique_ptr<olm::Session> session;
  std::string bot_curve, bot_ed;
};

json room_key_content() {
  auto megolm = olm::OutboundGroupSession::create();
  return {{"algorithm", "m.megolm.v1.aes-sha2"}, {"room_id", "!r:ex.org"},
          {"session_id", megolm.session_id()},   {"session_key", megolm.session_key()},
          {"com.strelm.max_age_ms", 0},          {"com.strelm.max_messages", 0},
          {"com.strelm.is_scheduled", false}};
}

void BM_RoomKeyThroughTheMachine(benchmark::State& st) {
  static Bed bed;
  std::vector<matrix::Event> events;
  for (int i = 0; i < kMessages; ++i) events.push_back(bed.event("m.room_key", room_key_content()));
  std::size_t next = 0;
  for (auto _ : st) bed.deliver(events[next++]);
}
BENCHMARK(BM_RoomKeyThroughTheMachine)->Iterations(kMessages);

void BM_BareOlmDecrypt(benchmark::State& st) {
  olm::Account alice = olm::Account::create();
  olm::Account bob = olm::Account::create();
  bob.generate_one_time_keys(1);
  auto otk = olm::decode_key32(bob.unpublished_one_time_keys().front().second).value();
  olm::Session out = alice.create_outbound_session(bob.curve25519_key(), otk).value();
  const std::string text = json{
      {"sender", "@peer:ex.org"},
      {"sender_device", "P1"},
      {"keys", {{"ed25519", std::string(43, 'A')}}},
      {"recipient", "@bot:ex.org"},
      {"recipient_keys", {{"ed25519", std::string(43, 'B')}}},
      {"type", "m.room_key"},
      {"content",
       room_key_content()}}.dump();
  auto first = out.encrypt(olm::as_bytes(text)).value();
  olm::Session in = bob.create_inbound_session(first.body).value();
  (void)in.decrypt(first.type, first.body);
  std::vector<olm::OlmMessage> messages;
  for (int i = 0; i < kMessages; ++i) messages.push_back(out.encrypt(olm::as_bytes(text)).value());
  std::size_t next = 0;
  for (auto _ : st) {
    const auto& m = messages[next++];
    benchmark::DoNotOptimize(in.decrypt(m.type, m.body));
  }
}
BENCHMARK(BM_BareOlmDecrypt)->Iterations(kMessages);

}  // namespace
}  // namespace tandril

BENCHMARK_MAIN();
