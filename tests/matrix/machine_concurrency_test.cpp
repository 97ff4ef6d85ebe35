// The encryption machine used from two threads at once, as the program uses
// it: the sync task hands it sync responses and room events while the main
// thread encrypts what is typed. Real peers on both sides (Olm accounts and
// Megolm sessions, a key server answering from them); the outcomes are
// checked, never timings. The test run also builds these under
// ThreadSanitizer, which reports any unsynchronised access the interleaving
// reaches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "matrix/crypto_peers.h"
#include "olm/inbound_group_session.h"
#include "olm/outbound_group_session.h"

namespace tandril::matrix::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::IsEmpty;

constexpr const char* kShared = "!shared:ex.org";  // the bot, alice, bob and the senders
constexpr const char* kOther = "!other:ex.org";    // the bot, carol and the senders
constexpr const char* kAlice = "@alice:ex.org";
constexpr const char* kBob = "@bob:ex.org";
constexpr const char* kCarol = "@carol:ex.org";
constexpr const char* kDave = "@dave:ex.org";
constexpr const char* kMallory = "@mallory:ex.org";
constexpr const char* kSender = "@sender:ex.org";
// The machine's pool of background workers.
constexpr std::size_t kPoolWorkers = 4;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A Megolm session of a sender device, its room, and one event of it as the
// dispatcher hands it over.
struct IncomingSession {
  std::string room;
  olm::OutboundGroupSession megolm = olm::OutboundGroupSession::create();
  std::string session_key = megolm.session_key();  // from the index of `event` on
  Event event;
};

class MachineConcurrencyTest : public MachineFixture {
 protected:
  // --- what the tests ask of the machine beyond its door methods ----------
  // (set-up, the room-event handler, the decrypted events, idleness); the
  // only calls into its parts are here.
  void SetUp() override {
    MachineFixture::SetUp();
    bot_ed25519_ = machine_->ed25519_key();
    bot_curve25519_ = machine_->curve25519_key();
    client_->dispatcher().on("m.room.message", EventClass::message,
                             [this](const Context&, const Event& ev) {
                               {
                                 std::lock_guard lock(mu_);
                                 dispatched_.push_back(ev.event_id);
                               }
                               wake();
                             });
    sink_->on_line([this](const std::string&) { wake(); });
  }
  void TearDown() override {
    MachineFixture::TearDown();
    sink_->on_line({});
  }
  // An Olm session of each peer towards the machine's device, over one-time
  // keys of its account as a claim hands them out.
  std::vector<olm::Session> sessions_to_bot(const std::vector<PeerDevice*>& peers) {
    auto keys = parts(*machine_).account().with_account([&](olm::Account& a) {
      a.generate_one_time_keys(peers.size());
      auto k = a.unpublished_one_time_keys();
      a.mark_keys_as_published();
      return k;
    });
    const auto identity = olm::decode_key32(bot_curve25519_).value();
    std::vector<olm::Session> out;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const auto& one_time = keys[keys.size() - peers.size() + i].second;
      out.push_back(
          peers[i]
              ->account.create_outbound_session(identity, olm::decode_key32(one_time).value())
              .value());
    }
    return out;
  }
  // A synced room event through the "m.room.encrypted" handler.
  void room_event(const Event& ev) { machine_->handle_room_event(Context(), ev); }
  // Waits until no background work of the machine is left.
  void wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (parts(*machine_).tasks().running() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "background work still running";
      std::this_thread::yield();
    }
  }
  // -------------------------------------------------------------------------

  // Waits (at most a minute) until `done` holds; it is checked on every
  // decrypted event and every log line, with wake_mu_ held so that none of
  // them can slip in between a check and the wait.
  bool await(const std::function<bool()>& done) {
    std::unique_lock lock(wake_mu_);
    return wake_cv_.wait_for(lock, 60s, done);
  }
  void wake() {
    { std::lock_guard lock(wake_mu_); }
    wake_cv_.notify_all();
  }
  std::vector<std::string> dispatched() {
    std::lock_guard lock(mu_);
    return dispatched_;
  }

  json to_bot(PeerDevice& peer, olm::Session& session, const std::string& type,
              const json& content) {
    return olm_event(peer, session, kBot, bot_ed25519_, bot_curve25519_, type, content);
  }
  // A new Megolm session of `device` in `room` with one event of it.
  IncomingSession incoming(const PeerDevice& device, const std::string& room,
                           const std::string& event_id) {
    IncomingSession s;
    s.room = room;
    const json plaintext = {{"room_id", room},
                            {"type", "m.room.message"},
                            {"content", {{"msgtype", "m.text"}, {"body", event_id}}}};
    Event& ev = s.event;
    ev.type = "m.room.encrypted";
    ev.room_id = room;
    ev.section = RoomSection::join;
    ev.sender = device.user;
    ev.event_id = event_id;
    ev.origin_server_ts = 1000;
    ev.raw = {{"algorithm", "m.megolm.v1.aes-sha2"},
              {"sender_key", device.curve25519()},
              {"device_id", device.device},
              {"session_id", s.megolm.session_id()},
              {"ciphertext", s.megolm.encrypt(olm::as_bytes(plaintext.dump()))}};
    auto parsed = parse_content(ev.type, ev.cls, ev.raw);
    EXPECT_TRUE(parsed.ok());
    if (parsed.ok()) ev.content = std::move(parsed).value();
    return s;
  }
  static json room_key(const IncomingSession& s) {
    return {{"algorithm", "m.megolm.v1.aes-sha2"},
            {"room_id", s.room},
            {"session_id", s.megolm.session_id()},
            {"session_key", s.session_key}};
  }
  static json key_request(const std::string& user, const std::string& device,
                          const std::string& room, const std::string& sender_key,
                          const std::string& session_id, const std::string& request_id) {
    return {{"type", "m.room_key_request"},
            {"sender", user},
            {"content",
             {{"action", "request"},
              {"body",
               {{"algorithm", "m.megolm.v1.aes-sha2"},
                {"room_id", room},
                {"sender_key", sender_key},
                {"session_id", session_id}}},
              {"request_id", request_id},
              {"requesting_device_id", device}}}};
  }

  // The Megolm sessions `device` received from the machine, by session ID,
  // from every Olm-encrypted to-device message sent to it, in order.
  std::map<std::string, olm::InboundGroupSession> room_keys_of(PeerDevice& device) {
    std::map<std::string, olm::InboundGroupSession> out;
    for (const ToDevice& t : keys_.to_device("m.room.encrypted")) {
      if (!t.messages.contains(device.user) || !t.messages[device.user].contains(device.device))
        continue;
      const json payload = device.decrypt(t.messages[device.user][device.device]);
      if (payload.value("type", "") != "m.room_key") continue;
      const json& c = payload["content"];
      auto s = olm::InboundGroupSession::from_session_key(c["session_key"].get<std::string>());
      EXPECT_TRUE(s.ok());
      if (s.ok()) out.emplace(c["session_id"].get<std::string>(), std::move(s).value());
    }
    return out;
  }

  std::string bot_ed25519_, bot_curve25519_;
  std::mutex mu_;                        // guards dispatched_
  std::vector<std::string> dispatched_;  // event IDs of the decrypted events, in order
  std::mutex wake_mu_;  // held by await() while it checks; wake() takes it with nothing held
  std::condition_variable wake_cv_;
};

// The sync task floods the machine (room keys over Olm from four devices,
// key requests from twenty devices that got the room's key and from thirty
// that did not, a broken Olm message that starts a session repair, device
// list changes that discard the room's session, and room events, some of
// which wait for keys of a later response) while the main thread encrypts in
// two rooms, a few messages per response. Every message is encrypted and a
// member's device decrypts it; every room key is stored and every room event
// decrypted once; nothing but the broken message is logged as an error.
TEST_F(MachineConcurrencyTest, SyncFloodWhileMainThreadEncrypts) {
  constexpr int kResponses = 8, kKeysPerSender = 3, kMessagesPerResponse = 12;
  constexpr int kWaitingResponse = 3;  // its room events wait for the keys of the next one
  PeerDevice& alice = keys_.add_peer(kAlice, "A1");
  std::vector<PeerDevice*> requesters;
  for (int i = 2; i <= 20; ++i)
    requesters.push_back(&keys_.add_peer(kAlice, "A" + std::to_string(i)));
  for (int i = 1; i <= 30; ++i) keys_.add_peer(kMallory, "M" + std::to_string(i));
  keys_.add_peer(kBob, "B0");
  PeerDevice& carol = keys_.add_peer(kCarol, "C1");
  PeerDevice& dave = keys_.add_peer(kDave, "D1");
  std::vector<PeerDevice*> senders;
  for (int i = 1; i <= 4; ++i) senders.push_back(&keys_.add_peer(kSender, "S" + std::to_string(i)));
  state_.encrypted_room(kShared, {kBot, kAlice, kBob, kSender});
  state_.encrypted_room(kOther, {kBot, kCarol, kSender});

  // What each response brings, made up front: room keys over Olm, and the
  // room events of those sessions.
  std::vector<olm::Session> olm_sessions = sessions_to_bot(senders);
  std::vector<std::vector<IncomingSession>> sessions(kResponses);
  std::vector<std::vector<json>> room_keys(kResponses);
  for (int r = 0; r < kResponses; ++r)
    for (std::size_t s = 0; s < senders.size(); ++s)
      for (int k = 0; k < kKeysPerSender; ++k) {
        const std::string id =
            "$r" + std::to_string(r) + "s" + std::to_string(s) + "k" + std::to_string(k);
        sessions[r].push_back(incoming(*senders[s], k % 2 ? kOther : kShared, id));
        room_keys[r].push_back(
            to_bot(*senders[s], olm_sessions[s], "m.room_key", room_key(sessions[r].back())));
      }
  // Olm from dave over a session the machine never had: a repair in the
  // background (key query, claim, a dummy sent).
  olm::Session broken = session_to_bot(dave);
  json broken_event = to_bot(dave, broken, "m.dummy", json::object());
  broken_event["content"]["ciphertext"][bot_curve25519_] = {
      {"type", 1}, {"body", "AwoQbm90IGFuIG9sbSBtZXNzYWdl"}};

  std::mutex shared_mu;
  std::string last_shared_session;  // of kShared, as the main thread last encrypted with it
  std::condition_variable progress;
  int responses_done = 0;
  bool sync_done = false;
  std::vector<std::string> sync_failures;

  std::thread sync([&] {
    for (int r = 0; r < kResponses; ++r) {
      std::vector<json> events = room_keys[r];
      std::string session;
      {
        std::lock_guard lock(shared_mu);
        session = last_shared_session;
      }
      if (!session.empty()) {
        int n = 0;
        for (PeerDevice* d : requesters)
          events.push_back(key_request(kAlice, d->device, kShared, bot_curve25519_, session,
                                       "a" + std::to_string(r) + "-" + std::to_string(n++)));
        for (int i = 1; i <= 30; ++i)
          events.push_back(key_request(kMallory, "M" + std::to_string(i), kShared, bot_curve25519_,
                                       session, "m" + std::to_string(r) + "-" + std::to_string(i)));
      }
      events.push_back(broken_event);
      json body = {{"to_device", {{"events", events}}},
                   {"device_one_time_keys_count", {{"signed_curve25519", 50}}}};
      if (r % 3 == 1) {
        // Bob has a new device: the next key query finds it.
        keys_.add_peer(kBob, "B" + std::to_string(r));
        body["device_lists"] = {{"changed", {kBob}}};
      }
      Result<bool> res = machine_->process_sync(Context(), body);
      if (!res.ok()) sync_failures.push_back(res.error().text());
      if (r != kWaitingResponse + 1)  // those came with the response before
        for (const IncomingSession& s : sessions[r]) room_event(s.event);
      if (r == kWaitingResponse)
        for (const IncomingSession& s : sessions[r + 1]) room_event(s.event);
      {
        std::lock_guard lock(shared_mu);
        ++responses_done;
      }
      progress.notify_all();
    }
    std::lock_guard lock(shared_mu);
    sync_done = true;
    progress.notify_all();
  });

  struct Sent {
    std::string room, body;
    ordered_json content;
  };
  std::vector<Sent> sent;
  std::vector<std::string> encrypt_failures;
  for (int i = 0;; ++i) {
    {
      std::unique_lock lock(shared_mu);
      progress.wait(lock,
                    [&] { return sync_done || i < kMessagesPerResponse * (responses_done + 1); });
      if (i >= kMessagesPerResponse * kResponses) break;
    }
    const std::string room = i % 2 ? kOther : kShared;
    const std::string body = "message " + std::to_string(i);
    auto out = machine_->encrypt(Context(), room, "m.room.message",
                                 ordered_json{{"msgtype", "m.text"}, {"body", body}});
    if (!out.ok()) {
      encrypt_failures.push_back(out.error().text());
      continue;
    }
    if (room == kShared) {
      std::lock_guard lock(shared_mu);
      last_shared_session = (*out)["session_id"].get<std::string>();
    }
    sent.push_back({room, body, *out});
  }
  sync.join();
  EXPECT_THAT(sync_failures, IsEmpty());
  EXPECT_THAT(encrypt_failures, IsEmpty());

  // Every room event decrypted once, the waiting ones by their long waits.
  std::multiset<std::string> expected;
  for (const auto& response : sessions)
    for (const IncomingSession& s : response) expected.insert(s.event.event_id);
  ASSERT_TRUE(await([&] { return dispatched().size() >= expected.size(); }))
      << dispatched().size() << " of " << expected.size() << " room events decrypted";
  wait_idle();
  const auto got = dispatched();
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), expected);

  // Every room key stored.
  for (const auto& response : sessions)
    for (const IncomingSession& s : response) {
      auto stored = store_->get_group_session(Context(), s.room, s.megolm.session_id());
      ASSERT_TRUE(stored.ok()) << stored.error().text();
      EXPECT_TRUE(stored->has_value()) << s.event.event_id;
    }

  // A member's device decrypts every message of its room.
  std::map<std::string, std::map<std::string, olm::InboundGroupSession>> keys_of;
  keys_of[kShared] = room_keys_of(alice);
  keys_of[kOther] = room_keys_of(carol);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kMessagesPerResponse * kResponses));
  for (const Sent& s : sent) {
    const std::string session_id = s.content["session_id"].get<std::string>();
    auto it = keys_of[s.room].find(session_id);
    ASSERT_NE(it, keys_of[s.room].end()) << s.body << ": no room key for " << session_id;
    auto plain = it->second.decrypt(s.content["ciphertext"].get<std::string>());
    ASSERT_TRUE(plain.ok()) << s.body << ": " << plain.error().text();
    const json event = json::parse(plain->plaintext);
    EXPECT_EQ(event["room_id"], s.room);
    EXPECT_EQ(event["content"]["body"], s.body);
  }

  // Errors: the broken message only.
  std::vector<std::string> errors;
  for (const std::string& l : sink_->lines())
    if (l.starts_with("error ") && !(l.starts_with("error Failed to decrypt to-device event ") &&
                                     l.find("sender=" + std::string(kDave)) != std::string::npos))
      errors.push_back(l);
  EXPECT_THAT(errors, IsEmpty());
  EXPECT_FALSE(lines_with("Failed to decrypt to-device event").empty());
}

// Key requests from 300 devices and room events of 200 sessions whose keys
// never come, with every key query held by the homeserver: the work queues
// on the pool instead of starting threads, so the process's threads stay
// within a small constant of what it had before (the pool's workers, its
// timer, and the homeserver's thread for each connection they hold open),
// while everything waits and after it has been let go.
TEST_F(MachineConcurrencyTest, ThreadsStayBoundedUnderKeyRequestsAndWaitingEvents) {
  constexpr int kRequesters = 300, kWaitingSessions = 200;
  const std::size_t bound = 2 * kPoolWorkers + 2;
  PeerDevice& sender = keys_.add_peer(kSender, "S1");
  for (int i = 0; i < kRequesters; ++i) keys_.add_peer(kMallory, "M" + std::to_string(i));
  state_.encrypted_room(kShared, {kBot, kSender, kMallory});
  std::vector<IncomingSession> waiting;
  for (int i = 0; i < kWaitingSessions; ++i)
    waiting.push_back(incoming(sender, kShared, "$w" + std::to_string(i)));
  std::vector<json> requests;
  for (int i = 0; i < kRequesters; ++i)
    requests.push_back(key_request(kMallory, "M" + std::to_string(i), kShared, bot_curve25519_,
                                   "SESSION" + std::to_string(i), "req" + std::to_string(i)));
  {
    std::lock_guard lock(keys_.mu);
    keys_.hold = [](const RecordedRequest& r) {
      return r.target == "/_matrix/client/v3/keys/query";
    };
  }

  const std::size_t before = thread_count();
  deliver(requests);
  for (const IncomingSession& s : waiting) room_event(s.event);
  // All of it is queued, and the pool's workers are held by the key query.
  ASSERT_TRUE(await([&] { return !lines_with("Waiting for key query in flight").empty(); }));
  EXPECT_EQ(lines_with("Couldn't find session, requesting keys and waiting longer...").size(),
            static_cast<std::size_t>(kWaitingSessions));
  EXPECT_LE(thread_count(), before + bound);

  keys_.server.release();
  ASSERT_TRUE(await([&] {
    return lines_with("Sent key request").size() >= static_cast<std::size_t>(kWaitingSessions);
  }));
  ASSERT_TRUE(await([&] {
    return lines_with("Rejecting key request for unshared session").size() >=
           static_cast<std::size_t>(kRequesters);
  }));
  EXPECT_LE(thread_count(), before + bound);
  EXPECT_THAT(dispatched(), IsEmpty());
}

}  // namespace
}  // namespace tandril::matrix::testing
