// Test peers for the encryption machine: other devices with real Olm
// accounts, and a homeserver that answers key queries and claims from them
// and records every to-device request. A Machine under test runs on a real
// crypto store in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "matrix/capture.h"
#include "matrix/crypto/machine.h"
#include "matrix/fakes.h"
#include "matrix/machine_bed.h"
#include "matrix/test_server.h"
#include "olm/account.h"
#include "olm/base64.h"
#include "olm/inbound_group_session.h"
#include "olm/session.h"
#include "store/crypto_store.h"
#include "store/database.h"

namespace tandril::matrix::testing {

using nlohmann::json;

// Signs `obj` (canonical JSON without signatures and unsigned) with the
// account's Ed25519 key under signatures.<user>.<key_id>.
inline void sign_object(json& obj, const olm::Account& account, const std::string& user,
                        const std::string& key_id) {
  json copy = obj;
  copy.erase("signatures");
  copy.erase("unsigned");
  obj["signatures"][user][key_id] = account.sign(olm::as_bytes(copy.dump()));
}

// Another device: its Olm account, the device keys it publishes, the
// one-time keys it hands out, and the Olm sessions it decrypts with.
struct PeerDevice {
  std::string user;
  std::string device;
  olm::Account account = olm::Account::create();
  std::vector<olm::Session> sessions;
  bool has_one_time_keys = true;

  PeerDevice(std::string u, std::string d) : user(std::move(u)), device(std::move(d)) {}

  std::string ed25519() const { return olm::base64_encode(account.ed25519_key()); }
  std::string curve25519() const { return olm::base64_encode(account.curve25519_key()); }

  json device_keys() const {
    json k = {{"user_id", user},
              {"device_id", device},
              {"algorithms", {"m.megolm.v1.aes-sha2", "m.olm.v1.curve25519-aes-sha2"}},
              {"keys", {{"curve25519:" + device, curve25519()}, {"ed25519:" + device, ed25519()}}},
              {"unsigned", {{"device_display_name", device + " phone"}}}};
    sign_object(k, account, user, "ed25519:" + device);
    return k;
  }

  // One new signed one-time key as a claim reply gives it: {"signed_curve25519:<id>": {...}}.
  json claim_key() {
    account.generate_one_time_keys(1);
    auto [id, key] = account.unpublished_one_time_keys().front();
    account.mark_keys_as_published();
    json k = {{"key", key}};
    sign_object(k, account, user, "ed25519:" + device);
    return {{"signed_curve25519:" + id, k}};
  }

  // Decrypts Olm-encrypted to-device content addressed to this device and
  // returns the parsed plaintext.
  json decrypt(const json& content) {
    const json& c = content.at("ciphertext").at(curve25519());
    const int type = c.at("type").get<int>();
    const std::string body = c.at("body").get<std::string>();
    for (auto& s : sessions) {
      if (type == olm::kPreKeyMessageType && !s.matches_inbound_session(body)) continue;
      if (auto p = s.decrypt(type, body); p.ok()) return json::parse(*p);
    }
    EXPECT_EQ(type, olm::kPreKeyMessageType) << "no session for a normal message";
    auto s = account.create_inbound_session(body);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    EXPECT_TRUE(account.remove_one_time_keys(*s).ok());
    auto p = s->decrypt(type, body);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
    sessions.push_back(std::move(s).value());
    return json::parse(*p);
  }
};

// Olm-encrypts a payload from `peer` to the machine's device the way a
// client sends it, over `session` (a session the peer made towards it), and
// returns the to-device event object.
inline json olm_event(PeerDevice& peer, olm::Session& session, const std::string& to_user,
                      const std::string& to_ed25519, const std::string& to_curve25519,
                      const std::string& type, const json& content) {
  json plaintext = {{"sender", peer.user},
                    {"sender_device", peer.device},
                    {"keys", {{"ed25519", peer.ed25519()}}},
                    {"recipient", to_user},
                    {"recipient_keys", {{"ed25519", to_ed25519}}},
                    {"type", type},
                    {"content", content}};
  const std::string text = plaintext.dump();
  auto m = session.encrypt(olm::as_bytes(text));
  EXPECT_TRUE(m.ok());
  return {{"type", "m.room.encrypted"},
          {"sender", peer.user},
          {"content",
           {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
            {"sender_key", peer.curve25519()},
            {"ciphertext", {{to_curve25519, {{"type", m->type}, {"body", m->body}}}}}}}};
}

// One PUT /sendToDevice request.
struct ToDevice {
  std::string type;
  json messages;
};

// A homeserver for the machine's key traffic: keys/query answered from the
// peers (and `query_rewrite` when set), keys/claim from their one-time keys,
// keys/upload counted, sendToDevice and room sends recorded.
class KeyServer {
 public:
  explicit KeyServer(TestServer& s) : server(s) {
    server.set_handler([this](const RecordedRequest& r) {
      CannedResponse c = handle(r);
      std::lock_guard lock(mu);
      if (hold && hold(r)) c.hold = true;
      return c;
    });
  }
  // A request that a stopped client gave up on may still be in the server's
  // hands: the server ends before the handler's state goes.
  ~KeyServer() { server.stop(); }
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  PeerDevice& add_peer(const std::string& user, const std::string& device) {
    std::lock_guard lock(mu);
    peers.push_back(std::make_unique<PeerDevice>(user, device));
    return *peers.back();
  }
  PeerDevice* peer(const std::string& user, const std::string& device) {
    for (auto& p : peers)
      if (p->user == user && p->device == device) return p.get();
    return nullptr;
  }
  std::vector<ToDevice> to_device() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::vector<ToDevice> to_device(const std::string& type) {
    std::vector<ToDevice> out;
    for (auto& t : to_device())
      if (t.type == type) out.push_back(t);
    return out;
  }
  std::vector<json> bodies_to(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : server.requests())
      if (r.target == "/_matrix/client/v3/" + path) out.push_back(json::parse(r.body));
    return out;
  }

  TestServer& server;
  std::mutex mu;  // guards everything below against the server threads
  std::vector<std::unique_ptr<PeerDevice>> peers;
  std::vector<ToDevice> sent;
  std::function<void(json&)> query_rewrite;  // changes a keys/query reply before it goes out
  std::string fail_prefix;                   // requests whose path starts with it get a 500
  // A request for which it returns true is answered only after
  // server.release(); called after the request was handled.
  std::function<bool(const RecordedRequest&)> hold;

 private:
  CannedResponse handle(const RecordedRequest& r) {
    std::lock_guard lock(mu);
    json body = r.body.empty() ? json::object() : json::parse(r.body);
    const std::string base = "/_matrix/client/v3/";
    if (!fail_prefix.empty() && r.target.starts_with(base + fail_prefix))
      return {500, R"({"errcode":"M_UNKNOWN","error":"boom"})"};
    if (r.target == base + "keys/query") {
      json reply = {{"device_keys", json::object()}, {"failures", json::object()}};
      for (const auto& [user, _] : body["device_keys"].items()) {
        json devices = json::object();
        for (auto& p : peers)
          if (p->user == user) devices[p->device] = p->device_keys();
        if (!devices.empty()) reply["device_keys"][user] = devices;
      }
      if (query_rewrite) query_rewrite(reply);
      return {200, reply.dump()};
    }
    if (r.target == base + "keys/claim") {
      json reply = {{"one_time_keys", json::object()}, {"failures", json::object()}};
      for (const auto& [user, devices] : body["one_time_keys"].items())
        for (const auto& [device, _] : devices.items())
          if (PeerDevice* p = peer(user, device); p != nullptr && p->has_one_time_keys)
            reply["one_time_keys"][user][device] = p->claim_key();
      return {200, reply.dump()};
    }
    if (r.target == base + "keys/upload")
      return {200, json{{"one_time_key_counts", {{"signed_curve25519", 50}}}}.dump()};
    if (r.target.starts_with(base + "sendToDevice/")) {
      std::string rest = r.target.substr(base.size() + 13);
      sent.push_back({rest.substr(0, rest.find('/')), body["messages"]});
      return {200, "{}"};
    }
    return {404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})"};
  }
};

// The machine of the bed (see machine_bed.h), talking to a KeyServer, its
// log lines captured.
class MachineFixture : public ::testing::Test {
 protected:
  static constexpr const char* kBot = "@bot:ex.org";
  static constexpr const char* kBotDevice = "BOTDEV";

  void SetUp() override {
    ASSERT_TRUE(bed_.ok);
    sink_->clear();
  }
  // The machine's tasks end before the key server goes, and so do the
  // server's threads: a request that a cancelled task had already sent may
  // still be in a handler, which uses the key server.
  void TearDown() override {
    machine_.reset();
    bed_.server.stop();
  }

  olm::Curve25519PublicKey bot_one_time_key() { return bed_.bot_one_time_key(); }
  olm::Session session_to_bot(PeerDevice& peer) { return bed_.session_to_bot(peer.account); }
  // Runs one sync response carrying `events` as to-device events.
  void deliver(const std::vector<json>& events) {
    Result<bool> r = machine_->process_sync(
        Context(), json{{"to_device", {{"events", events}}},
                        {"device_one_time_keys_count", {{"signed_curve25519", 50}}}});
    EXPECT_TRUE(r.ok()) << r.error().text();
  }
  json to_bot(PeerDevice& peer, olm::Session& session, const std::string& type,
              const json& content) {
    return olm_event(peer, session, kBot, parts(*machine_).account().ed25519_key(),
                     parts(*machine_).account().curve25519_key(), type, content);
  }

  // The log lines whose message is `message`.
  std::vector<std::string> lines_with(const std::string& message) {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines()) {
      auto space = l.find(' ');
      if (l.compare(space + 1, message.size(), message) == 0 &&
          (l.size() == space + 1 + message.size() || l[space + 1 + message.size()] == ' '))
        out.push_back(l);
    }
    return out;
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  MachineBed bed_{logging::Logger(sink_, logging::Level::trace)};
  KeyServer keys_{bed_.server};
  RoomStateStore& state_ = bed_.state;
  std::unique_ptr<Client>& client_ = bed_.client;
  std::unique_ptr<store::Database>& db_ = bed_.db;
  std::unique_ptr<store::CryptoStore>& store_ = bed_.store;
  std::unique_ptr<crypto::Machine>& machine_ = bed_.machine;
};

}  // namespace tandril::matrix::testing
