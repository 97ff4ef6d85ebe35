#include "matrix/crypto/group_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "matrix/crypto/wire.h"
#include "matrix/crypto_peers.h"
#include "olm/megolm.h"

namespace tandril::matrix::testing {
namespace {

using crypto::RotationLimits;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

const nlohmann::ordered_json kHello = {{"msgtype", "m.text"}, {"body", "hello"}};

// Adds one call that encrypts and two helpers that read the result as a receiver would: room_keys
// opens the Olm layer of a to-device request, and megolm_plaintext uses a key found there to open
// the room event.
class GroupSessionsTest : public MachineFixture {
 protected:
  Result<nlohmann::ordered_json> send(const std::string& room,
                                      const nlohmann::ordered_json& content = kHello) {
    return machine_->encrypt(Context(), room, "m.room.message", content);
  }
  // The room keys that the to-device request `n` carried, decrypted by each
  // receiving peer, by "user/device".
  std::map<std::string, json> room_keys(const ToDevice& request) {
    std::map<std::string, json> out;
    for (const auto& [user, devices] : request.messages.items())
      for (const auto& [device, content] : devices.items()) {
        PeerDevice* p = keys_.peer(user, device);
        // EXPECT is used because ASSERT returns without a value and so cannot be used in a
        // function that returns a map. The null check below keeps the loop going for the other
        // devices.
        EXPECT_NE(p, nullptr) << user << " " << device;
        if (p != nullptr) out[user + "/" + device] = p->decrypt(content);
      }
    return out;
  }
  // Decrypts a Megolm event content with a room key's session key.
  static json megolm_plaintext(const json& room_key, const nlohmann::ordered_json& encrypted) {
    // The session is built from the key as the peer received it, so a successful decryption proves
    // that the shared key fits the event, not merely that the session IDs agree.
    auto s = olm::InboundGroupSession::from_session_key(
        room_key["content"]["session_key"].get<std::string>());
    EXPECT_TRUE(s.ok());
    auto p = s->decrypt(encrypted["ciphertext"].get<std::string>());
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
    return json::parse(p->plaintext);
  }
};

TEST_F(GroupSessionsTest, FirstMessageSharesOneKeyWithEveryOtherDeviceAndEncrypts) {
  keys_.add_peer("@alice:ex.org", "A1");
  keys_.add_peer("@bob:ex.org", "B1");
  keys_.add_peer("@bob:ex.org", "B2");
  keys_.add_peer(kBot, "BOTOTHER");  // the bot's own other device
  state_.encrypted_room("!r:ex.org", {kBot, "@alice:ex.org", "@bob:ex.org"});

  auto out = send("!r:ex.org");
  ASSERT_TRUE(out.ok()) << out.error().text();

  // One query for the three untracked users, one claim, one to-device request.
  auto queries = keys_.bodies_to("keys/query");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], json::parse(R"({"device_keys":{"@bot:ex.org":[],"@alice:ex.org":[],
      "@bob:ex.org":[]},"timeout":10000})"));
  auto claims = keys_.bodies_to("keys/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0], json::parse(R"({"one_time_keys":{
      "@alice:ex.org":{"A1":"signed_curve25519"},
      "@bob:ex.org":{"B1":"signed_curve25519","B2":"signed_curve25519"},
      "@bot:ex.org":{"BOTOTHER":"signed_curve25519"}},"timeout":10000})"));
  auto requests = keys_.to_device();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, "m.room.encrypted");
  // On the wire: each user once, in the order of the members, each with
  // its devices once, in the order of the device lists.
  for (const auto& r : keys_.server.requests()) {
    if (r.target.find("/sendToDevice/m.room.encrypted/") == std::string::npos) continue;
    const auto body = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(body.dump(), r.body);  // a repeated key would be merged by the parse
    std::vector<std::string> order;
    for (const auto& [user, devices] : body["messages"].items())
      for (const auto& [device, content] : devices.items()) order.push_back(user + "/" + device);
    EXPECT_THAT(order, ElementsAre("@bot:ex.org/BOTOTHER", "@alice:ex.org/A1", "@bob:ex.org/B1",
                                   "@bob:ex.org/B2"));
  }

  auto keys = room_keys(requests[0]);
  ASSERT_EQ(keys.size(), 4u);  // never to the own device
  const std::string session_id = out->at("session_id");
  for (auto& [who, plain] : keys) {
    SCOPED_TRACE(who);
    PeerDevice* p = keys_.peer(plain["recipient"], who.substr(who.find('/') + 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plain["sender"], kBot);
    EXPECT_EQ(plain["sender_device"], kBotDevice);
    EXPECT_EQ(plain["keys"], json({{"ed25519", parts(*machine_).account().ed25519_key()}}));
    EXPECT_EQ(plain["recipient_keys"], json({{"ed25519", p->ed25519()}}));
    EXPECT_EQ(plain["type"], "m.room_key");
    EXPECT_EQ(plain["content"]["algorithm"], "m.megolm.v1.aes-sha2");
    EXPECT_EQ(plain["content"]["room_id"], "!r:ex.org");
    EXPECT_EQ(plain["content"]["session_id"], session_id);
    EXPECT_EQ(plain["content"]["com.strelm.max_age_ms"], 0);
    EXPECT_EQ(plain["content"]["com.strelm.max_messages"], 0);
    EXPECT_EQ(plain["content"]["com.strelm.is_scheduled"], false);
    EXPECT_EQ(megolm_plaintext(plain, *out),
              json::parse(R"({"room_id":"!r:ex.org","type":"m.room.message",
                  "content":{"msgtype":"m.text","body":"hello"}})"));
  }
  std::vector<std::string> fields;
  for (auto& [k, v] : out->items()) fields.push_back(k);
  EXPECT_THAT(fields,
              ElementsAre("algorithm", "sender_key", "device_id", "session_id", "ciphertext"));
  EXPECT_EQ(out->at("sender_key"), parts(*machine_).account().curve25519_key());
  EXPECT_EQ(out->at("device_id"), kBotDevice);

  // Key sharing records for every device that got the key, and the own
  // inbound copy under the own keys.
  for (auto& p : keys_.peers) {
    auto shared = store_->is_group_session_shared(Context(), p->user, p->curve25519(), session_id);
    EXPECT_TRUE(shared.ok() && *shared) << p->device;
  }
  auto own = store_->get_group_session(Context(), "!r:ex.org", session_id);
  ASSERT_TRUE(own.ok() && *own);
  EXPECT_EQ((*own)->sender_key, parts(*machine_).account().curve25519_key());
  EXPECT_EQ((*own)->signing_key, parts(*machine_).account().ed25519_key());
  EXPECT_EQ((*own)->max_messages, 100);

  // The next message needs no new key: same session, next index, no requests.
  const auto before = keys_.server.requests().size();
  auto second = send("!r:ex.org");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->at("session_id"), session_id);
  EXPECT_EQ(keys_.server.requests().size(), before);
  EXPECT_EQ(olm::megolm_message_index(second->at("ciphertext").get<std::string>()).value(), 1u);
}

TEST_F(GroupSessionsTest, AloneInTheRoomStillSendsOneEmptyToDeviceRequest) {
  // The key query lists the own device, as a homeserver does: it needs no
  // Olm session, so none of its one-time keys is claimed.
  keys_.add_peer(kBot, kBotDevice);
  state_.encrypted_room("!alone:ex.org", {kBot});
  auto out = send("!alone:ex.org");
  ASSERT_TRUE(out.ok()) << out.error().text();
  auto requests = keys_.to_device();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, "m.room.encrypted");
  // The request is sent although nobody is to receive the key, and the message is still encrypted
  // afterwards.
  EXPECT_EQ(requests[0].messages, json::object());
  EXPECT_TRUE(keys_.bodies_to("keys/claim").empty());
  EXPECT_EQ(out->at("algorithm"), "m.megolm.v1.aes-sha2");
}

// The relation must stay readable outside the ciphertext, because the server needs it to group
// threads and cannot decrypt the event.
TEST_F(GroupSessionsTest, RelatesToIsCopiedInTheClear) {
  state_.encrypted_room("!r:ex.org", {kBot});
  nlohmann::ordered_json content = kHello;
  content["m.relates_to"] = {{"rel_type", "m.thread"}, {"event_id", "$root"}};
  auto out = send("!r:ex.org", content);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->at("m.relates_to"), content["m.relates_to"]);
}

// The share writes IDs and keys into its request body as JSON text: each
// must read exactly as the JSON library would write it.
TEST(ShareBodyText, StringsAreWrittenAsADumpWritesThem) {
  const std::vector<std::string> cases = {"",
                                          "@bob:ex.org",
                                          "DEV\"1",
                                          "back\\slash",
                                          "tab\there",
                                          std::string("nul\0x", 5),
                                          "del\x7f",
                                          "caf\xc3\xa9",
                                          "\xf0\x9f\x94\x91 key"};
  for (const std::string& s : cases) {
    std::string out = "x";
    crypto::append_json_string(out, s);
    EXPECT_EQ(out, "x" + nlohmann::ordered_json(s).dump()) << s;
  }
}

// Ages are held between an hour and a year, message counts between 1 and 10000. A count of 0 is
// the exception: it means not given and becomes the default of 100, while -1 is raised to 1.
TEST(RotationLimits, RoomValuesAreClamped) {
  struct Case {
    std::optional<std::int64_t> ms, msgs;
    std::int64_t want_age, want_msgs;
  };
  // Milliseconds: a year comes to 31536000000, which does not fit in 32 bits, hence the 64-bit
  // type.
  const std::int64_t hour = 3600000, year = 365 * 24 * hour;
  for (const Case& c : std::vector<Case>{
           {{}, {}, 7 * 24 * hour, 100},
           {60000, {}, hour, 100},  // a minute becomes an hour
           {2 * hour, 5, 2 * hour, 5},
           {10 * year, 20000, year, 10000},
           {-5, -1, hour, 1},
           {{}, 0, 7 * 24 * hour, 100},  // no count given
       }) {
    auto l = RotationLimits::from(EncryptionContent{"m.megolm.v1.aes-sha2", c.ms, c.msgs});
    EXPECT_EQ(l.max_age_ms, c.want_age);
    EXPECT_EQ(l.max_messages, c.want_msgs);
  }
  // A room with no encryption content at all gets the same default as one that leaves the count
  // out.
  EXPECT_EQ(RotationLimits::from(std::nullopt).max_messages, 100);
}

// The room allows two messages per session, so the third send has to create and share a new one.
TEST_F(GroupSessionsTest, UsedUpSessionIsReplacedBeforeTheNextMessage) {
  keys_.add_peer("@alice:ex.org", "A1");
  state_.encrypted_room("!r:ex.org", {kBot, "@alice:ex.org"}, 60000, 2);
  auto first = send("!r:ex.org");
  ASSERT_TRUE(first.ok());
  auto stored = store_->get_outbound_group_session(Context(), "!r:ex.org");
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->max_age_ms, 3600000);  // an hour, not a minute
  // Second and last message of the first session; it triggers no sharing itself, and the expiry is
  // noticed on the next send.
  ASSERT_TRUE(send("!r:ex.org").ok());
  auto third = send("!r:ex.org");
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->at("session_id"), first->at("session_id"));
  auto requests = keys_.to_device("m.room.encrypted");
  // One room key request for the first message and one for the third.
  ASSERT_EQ(requests.size(), 2u);
  // The second key goes over the Olm session made for the first: no new claim.
  EXPECT_EQ(keys_.bodies_to("keys/claim").size(), 1u);
  EXPECT_EQ(room_keys(requests[1]).at("@alice:ex.org/A1")["content"]["session_id"],
            third->at("session_id"));
  // Both shares start from a failed attempt to encrypt: the first send finds no session, the third
  // finds an expired one. The second send adds no line.
  EXPECT_THAT(lines_with("Got session error while encrypting event, sharing group session and "
                         "trying again"),
              ElementsAre(::testing::HasSubstr("error=no group session created"),
                          ::testing::HasSubstr("error=session has expired")));
}

TEST_F(GroupSessionsTest, DeviceWithoutOneTimeKeyGetsNeitherKeyNorNotice) {
  keys_.add_peer("@alice:ex.org", "A1");
  // The peer still appears in the device query, but a claim for it yields no key, so no Olm
  // session can be made to carry the room key.
  keys_.add_peer("@alice:ex.org", "NOKEY").has_one_time_keys = false;
  state_.encrypted_room("!r:ex.org", {kBot, "@alice:ex.org"});
  auto out = send("!r:ex.org");
  ASSERT_TRUE(out.ok()) << out.error().text();
  auto requests = keys_.to_device();
  ASSERT_EQ(requests.size(), 1u);  // no withheld notices
  // One device failing to get a key does not fail the send; A1 is still served.
  EXPECT_EQ(room_keys(requests[0]).size(), 1u);
  EXPECT_TRUE(requests[0].messages["@alice:ex.org"].contains("A1"));
}

TEST_F(GroupSessionsTest, ClaimReplyIsCheckedKeyByKey) {
  PeerDevice& a = keys_.add_peer("@alice:ex.org", "A1");
  PeerDevice other("@alice:ex.org", "A1");  // same IDs, another account
  crypto::DeviceMap asked;
  store::DeviceRecord d;
  d.user_id = "@alice:ex.org";
  d.device_id = "A1";
  d.identity_key = a.curve25519();
  d.signing_key = a.ed25519();
  asked["A1"] = d;
  std::map<std::string, crypto::DeviceMap> by_user = {{"@alice:ex.org", asked}};
  json good = a.claim_key();
  json forged = {{"signed_curve25519:FORGED", other.claim_key().begin().value()}};
  json wrong_alg = {{"curve25519:AAAAAQ", good.begin().value()}};
  json reply = {{"one_time_keys",
                 {{"@alice:ex.org", {{"A1", json::object()}, {"A9", a.claim_key()}}},
                  {"@mallory:ex.org", {{"M1", a.claim_key()}}}}}};
  reply["one_time_keys"]["@alice:ex.org"]["A1"].update(forged);
  reply["one_time_keys"]["@alice:ex.org"]["A1"].update(wrong_alg);
  reply["one_time_keys"]["@alice:ex.org"]["A1"].update(good);
  parts(*machine_).olm().apply_claim_reply(Context(), by_user, reply);

  auto sessions = store_->get_sessions(Context(), a.curve25519());
  ASSERT_TRUE(sessions.ok());
  EXPECT_EQ(sessions->size(), 1u);  // only from the good key; A9 and M1 were never asked for
  EXPECT_EQ(lines_with("Unexpected key ID algorithm in one-time key response").size(), 1u);
  EXPECT_EQ(lines_with("One-time key has invalid signature from device").size(), 1u);
  EXPECT_EQ(lines_with("Created new Olm session").size(), 1u);
  // Garbage never crashes and stores nothing.
  for (const char* bad :
       {R"([])", R"({"one_time_keys":[]})", R"({"one_time_keys":{"@alice:ex.org":7}})",
        R"({"one_time_keys":{"@alice:ex.org":{"A1":{"signed_curve25519:x":"k"}}}})",
        R"({"one_time_keys":{"@alice:ex.org":{"A1":{"signed_curve25519:x":{"key":5}}}}})"})
    parts(*machine_).olm().apply_claim_reply(Context(), by_user, json::parse(bad));
  EXPECT_EQ(store_->get_sessions(Context(), a.curve25519())->size(), 1u);
}

TEST_F(GroupSessionsTest, BlacklistedDeviceGetsWithheldNoticesLegacyFirst) {
  keys_.add_peer("@alice:ex.org", "A1");
  keys_.add_peer("@alice:ex.org", "BAD");
  state_.encrypted_room("!r:ex.org", {kBot, "@alice:ex.org"});
  ASSERT_TRUE(parts(*machine_).devices().query_keys(Context(), {"@alice:ex.org"}).ok());
  auto bad = store_->get_device(Context(), "@alice:ex.org", "BAD");
  ASSERT_TRUE(bad.ok() && *bad);
  (*bad)->trust = store::TrustState::blacklisted;
  ASSERT_TRUE(store_->put_device(Context(), **bad).ok());

  auto out = send("!r:ex.org");
  ASSERT_TRUE(out.ok()) << out.error().text();
  auto requests = keys_.to_device();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].type, "m.room.encrypted");
  EXPECT_FALSE(requests[0].messages["@alice:ex.org"].contains("BAD"));
  EXPECT_EQ(requests[1].type, "org.matrix.room_key.withheld");
  EXPECT_EQ(requests[2].type, "m.room_key.withheld");
  const json notice = {{"room_id", "!r:ex.org"},
                       {"algorithm", "m.megolm.v1.aes-sha2"},
                       {"session_id", out->at("session_id")},
                       {"sender_key", parts(*machine_).account().curve25519_key()},
                       {"code", "m.blacklisted"},
                       {"reason", "Device is blacklisted"}};
  EXPECT_EQ(requests[1].messages, json({{"@alice:ex.org", {{"BAD", notice}}}}));
  EXPECT_EQ(requests[2].messages, requests[1].messages);
}

TEST_F(GroupSessionsTest, LiveSharedSessionIsNeverSharedAgain) {
  state_.encrypted_room("!r:ex.org", {kBot});
  ASSERT_TRUE(send("!r:ex.org").ok());
  auto r = parts(*machine_).group_sessions().share(Context(), "!r:ex.org", {kBot});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "group session already shared");
}

// The session is held in memory between messages; before a message
// leaves, the stored row's ratchet is past its index (one write covers
// kWriteAhead messages). A crash then goes on past every index handed out,
// skipping the rest of the covered ones; a clean shutdown writes the row
// back exactly, and the next start goes on at the next index. Either way
// with the same session.
TEST_F(GroupSessionsTest, NoIndexIsUsedTwiceAcrossARestartOrACrash) {
  keys_.add_peer("@alice:ex.org", "A1");
  state_.encrypted_room("!r:ex.org", {kBot, "@alice:ex.org"});
  auto index_of = [](const nlohmann::ordered_json& encrypted) {
    return olm::megolm_message_index(encrypted["ciphertext"].get<std::string>()).value();
  };
  auto stored = [&] {
    auto row = store_->get_outbound_group_session(Context(), "!r:ex.org");
    EXPECT_TRUE(row.ok() && *row);
    return std::move(**row);
  };
  auto restart = [&](bool clean) {
    if (clean) machine_->shutdown();
    machine_.reset();
    machine_ =
        make_machine(*client_, logging::Logger(sink_, logging::Level::trace), *store_, state_);
    ASSERT_TRUE(machine_->load_account(Context()).ok());
  };
  std::string session_id;
  std::uint32_t next = 0;
  auto send_some = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) {
      auto out = send("!r:ex.org");
      ASSERT_TRUE(out.ok()) << out.error().text();
      EXPECT_EQ(index_of(*out), next);
      if (session_id.empty()) session_id = out->at("session_id");
      EXPECT_EQ(out->at("session_id"), session_id);
      const auto row = stored();
      EXPECT_GT(row.session->message_index(), next);
      EXPECT_LE(row.session->message_index(), next + crypto::kWriteAhead);
      EXPECT_GT(row.message_count, static_cast<std::int64_t>(next));
    }
  };
  send_some(3);
  EXPECT_EQ(stored().session->message_index(), crypto::kWriteAhead);  // one write so far
  restart(/*clean=*/false);
  next = crypto::kWriteAhead;          // the covered indices are skipped
  send_some(crypto::kWriteAhead + 2);  // runs past the first covered stretch
  restart(/*clean=*/true);
  EXPECT_EQ(stored().session->message_index(), next);
  // The crash counted the skipped indices as used.
  EXPECT_EQ(stored().message_count, crypto::kWriteAhead + crypto::kWriteAhead + 2);
  send_some(1);
  EXPECT_EQ(keys_.to_device("m.room.encrypted").size(), 1u);  // shared once
}

// A discard drops the copy held in memory too: the next message goes out
// with a new session, shared anew.
TEST_F(GroupSessionsTest, DiscardedSessionIsNotUsedFromMemory) {
  keys_.add_peer("@alice:ex.org", "A1");
  state_.encrypted_room("!r:ex.org", {kBot, "@alice:ex.org"});
  auto first = send("!r:ex.org");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(parts(*machine_).discards().discard(Context(), "!r:ex.org").ok());
  auto second = send("!r:ex.org");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->at("session_id"), first->at("session_id"));
  auto requests = keys_.to_device("m.room.encrypted");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(room_keys(requests[1]).at("@alice:ex.org/A1")["content"]["session_id"],
            second->at("session_id"));
}

TEST_F(GroupSessionsTest, FailuresOfTheShareReachTheSender) {
  state_.encrypted_room("!r:ex.org", {kBot});
  // The fake store fails its reads as well as its writes, so the send breaks off before any device
  // is looked up.
  state_.fail_with = "disk on fire";
  auto r = send("!r:ex.org");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "failed to get room member list: disk on fire");
  state_.fail_with.reset();

  // A refused to-device request: the session is not stored, so the next
  // send starts over.
  keys_.fail_prefix = "sendToDevice/";
  r = send("!r:ex.org");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "failed to share group session: failed to share group session: M_UNKNOWN (HTTP 500): "
            "boom");
  auto stored = store_->get_outbound_group_session(Context(), "!r:ex.org");
  ASSERT_TRUE(stored.ok());
  // The lookup succeeds but finds nothing. Had the session been stored, later messages would be
  // encrypted with a key that no device received.
  EXPECT_FALSE(*stored);
  keys_.fail_prefix.clear();
  // Shows that the failed attempt leaves nothing behind that blocks a new share.
  EXPECT_TRUE(send("!r:ex.org").ok());
}

// Which membership changes in an encrypted room discard its outbound session.
TEST_F(GroupSessionsTest, MembershipChangesThatDiscardTheSession) {
  // A missing prev stands for an event without prev_content. The session survives when access does
  // not change: an invited user already counts as a recipient, so joining adds nobody, and moves
  // between leave and ban involve someone who is already out. It is discarded when someone gains
  // or loses access.
  struct Case {
    std::optional<std::string> prev;
    std::string now;
    bool discards;
  };
  state_.encrypted_room("!r:ex.org", {kBot});
  for (const Case& c : std::vector<Case>{
           {"invite", "join", false},
           {"ban", "leave", false},
           {"leave", "ban", false},
           {"join", "join", false},
           {"join", "leave", true},
           {"join", "ban", true},
           {"invite", "leave", true},
           {"leave", "join", true},
           {"leave", "invite", true},
           {std::nullopt, "join", true},
           {std::nullopt, "invite", true},
       }) {
    SCOPED_TRACE((c.prev ? *c.prev : "(none)") + " -> " + c.now);
    // Gives every row a live session to test. After a row that discards, this creates a new one;
    // otherwise the existing one is used again.
    ASSERT_TRUE(send("!r:ex.org").ok());
    Event ev;
    ev.type = "m.room.member";
    ev.cls = EventClass::state;
    ev.room_id = "!r:ex.org";
    ev.state_key = "@x:ex.org";
    MemberContent member;
    member.membership = c.now;
    ev.content = member;
    // The earlier membership is read from the event's unsigned data, not from the state store.
    if (c.prev) ev.unsigned_data = {{"prev_content", {{"membership", *c.prev}}}};
    machine_->handle_member_event(Context(), ev);
    auto stored = store_->get_outbound_group_session(Context(), "!r:ex.org");
    ASSERT_TRUE(stored.ok());
    // No stored session means that the event discarded it.
    EXPECT_EQ(!stored->has_value(), c.discards);
  }
  // Rooms that are not encrypted are left alone.
  Event ev;
  ev.room_id = "!plain:ex.org";
  MemberContent leave;
  leave.membership = "leave";
  ev.content = leave;
  machine_->handle_member_event(Context(), ev);
  // The check for encryption must answer no without an error; a failed lookup would have logged
  // this line.
  EXPECT_THAT(lines_with("Failed to check if room is encrypted to handle member event"), IsEmpty());
}

// A membership event of `user` in `room` changing from `prev` to `now`.
Event member_event(const std::string& room, const std::string& user, const std::string& prev,
                   const std::string& now) {
  Event ev;
  ev.type = "m.room.member";
  ev.cls = EventClass::state;
  ev.room_id = room;
  ev.state_key = user;
  MemberContent member;
  member.membership = now;
  ev.content = member;
  ev.unsigned_data = {{"prev_content", {{"membership", prev}}}};
  return ev;
}

// A discard that comes while a share waits for its room-key request is not
// undone when the share ends: that session is dropped, the share starts over
// with the room as it is now, and the line goes out in a session that the
// newcomer has. The discard itself never waits for the share.
class DiscardWhileSharing : public GroupSessionsTest {
 protected:
  // Sends a first line into a room of the bot and alice (device A1), holds
  // its room-key request, runs `change` (what the sync task does) meanwhile,
  // and checks that `newcomer` ("user/device") can read that line and the
  // next one.
  void check(const std::string& newcomer, const std::function<void()>& change) {
    keys_.add_peer("@alice:ex.org", "A1");
    state_.encrypted_room("!r:ex.org", {kBot, "@alice:ex.org"});
    std::promise<void> held;
    bool holding = false;  // guarded by the key server's lock
    keys_.hold = [&](const RecordedRequest& r) {
      if (holding || !r.target.starts_with("/_matrix/client/v3/sendToDevice/m.room.encrypted/"))
        return false;
      holding = true;
      held.set_value();
      return true;
    };
    Result<nlohmann::ordered_json> first = Error("not sent");
    std::thread sender([&] { first = send("!r:ex.org"); });
    held.get_future().wait();
    auto changed = std::async(std::launch::async, change);
    // The share is still held: the change must finish all the same. The
    // deadline only keeps a faulty build from hanging here.
    const bool waited_for_share = changed.wait_for(60s) != std::future_status::ready;
    keys_.server.release();
    changed.wait();
    sender.join();
    EXPECT_FALSE(waited_for_share) << "the discard waited for the share";

    ASSERT_TRUE(first.ok()) << first.error().text();
    auto shares = keys_.to_device("m.room.encrypted");
    ASSERT_EQ(shares.size(), 2u);  // the held one, then one for the room as it is now
    EXPECT_NE(room_keys(shares[0]).at("@alice:ex.org/A1")["content"]["session_id"],
              first->at("session_id"));
    auto keys = room_keys(shares[1]);
    ASSERT_TRUE(keys.contains(newcomer));
    EXPECT_EQ(keys[newcomer]["content"]["session_id"], first->at("session_id"));
    EXPECT_EQ(megolm_plaintext(keys[newcomer], *first)["content"]["body"], "hello");

    // The next line stays in that session.
    auto second = send("!r:ex.org");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->at("session_id"), first->at("session_id"));
    EXPECT_EQ(keys_.to_device("m.room.encrypted").size(), 2u);
  }
};

TEST_F(DiscardWhileSharing, NewDeviceOfAMember) {
  check("@alice:ex.org/A2", [this] {
    keys_.add_peer("@alice:ex.org", "A2");
    EXPECT_TRUE(
        machine_
            ->process_sync(Context(),
                           json{{"device_lists", {{"changed", {"@alice:ex.org"}}}},
                                {"device_one_time_keys_count", {{"signed_curve25519", 50}}}})
            .ok());
  });
}

TEST_F(DiscardWhileSharing, NewMember) {
  check("@bob:ex.org/B1", [this] {
    keys_.add_peer("@bob:ex.org", "B1");
    state_.members["!r:ex.org"].push_back("@bob:ex.org");
    machine_->handle_member_event(Context(),
                                  member_event("!r:ex.org", "@bob:ex.org", "leave", "join"));
  });
}

// A share waits for its room-key request with no lock held: while the key
// server holds that request, a second line for the same room waits for the
// share and goes out in its session, a line for another room goes out, and
// the sync task decrypts to-device events.
class ShareInFlight : public GroupSessionsTest {
 protected:
  void SetUp() override {
    GroupSessionsTest::SetUp();
    keys_.add_peer("@alice:ex.org", "A1");
    bob_ = &keys_.add_peer("@bob:ex.org", "B1");
    state_.encrypted_room("!r:ex.org", {kBot, "@alice:ex.org"});
    state_.encrypted_room("!s:ex.org", {kBot, "@bob:ex.org"});
  }
  void TearDown() override {
    keys_.server.release();
    if (sender_.joinable()) sender_.join();
    GroupSessionsTest::TearDown();
  }
  // Holds the first to-device request of `type` and runs `send` on a thread
  // of its own until that request is held.
  void hold_first(const std::string& type, std::function<void()> send) {
    keys_.hold = [this, type](const RecordedRequest& r) {
      if (holding_ || !r.target.starts_with("/_matrix/client/v3/sendToDevice/" + type + "/"))
        return false;
      holding_ = true;
      held_.set_value();
      return true;
    };
    sender_ = std::thread(std::move(send));
    held_.get_future().wait();
  }
  // Runs `fn` while the request is held; false when it did not finish
  // before the request was released. The deadline only keeps a faulty build
  // from hanging here.
  bool finishes_while_held(const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, fn);
    const bool finished = done.wait_for(60s) == std::future_status::ready;
    keys_.server.release();
    done.wait();
    sender_.join();
    return finished;
  }
  // A room key from bob's device B1, Olm-encrypted to the bot.
  json room_key_from_bob(const olm::OutboundGroupSession& megolm) {
    olm_session_ = std::make_unique<olm::Session>(session_to_bot(*bob_));
    return to_bot(*bob_, *olm_session_, "m.room_key",
                  {{"algorithm", "m.megolm.v1.aes-sha2"},
                   {"room_id", "!s:ex.org"},
                   {"session_id", megolm.session_id()},
                   {"session_key", megolm.session_key()}});
  }
  bool stored(const olm::OutboundGroupSession& megolm) {
    auto s = store_->get_group_session(Context(), "!s:ex.org", megolm.session_id());
    return s.ok() && s->has_value();
  }

  PeerDevice* bob_ = nullptr;
  std::promise<void> held_;
  bool holding_ = false;  // guarded by the key server's lock
  std::thread sender_;
  std::unique_ptr<olm::Session> olm_session_;
};

TEST_F(ShareInFlight, SecondLineOfTheRoomWaitsAndUsesTheSharedSession) {
  Result<nlohmann::ordered_json> first = Error("not sent");
  hold_first("m.room.encrypted", [&] { first = send("!r:ex.org"); });
  Result<nlohmann::ordered_json> second = Error("not sent");
  std::thread waiter([&] { second = send("!r:ex.org"); });
  // The second line waits for the room's turn while the share is held.
  while (parts(*machine_).group_sessions().waiting_for_turn("!r:ex.org") == 0)
    std::this_thread::yield();
  keys_.server.release();
  sender_.join();
  waiter.join();

  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->at("session_id"), first->at("session_id"));
  EXPECT_EQ(keys_.to_device("m.room.encrypted").size(), 1u);  // one share
  EXPECT_EQ(keys_.bodies_to("keys/claim").size(), 1u);
}

TEST_F(ShareInFlight, AnotherRoomIsNotHeldUp) {
  Result<nlohmann::ordered_json> first = Error("not sent");
  hold_first("m.room.encrypted", [&] { first = send("!r:ex.org"); });
  Result<nlohmann::ordered_json> other = Error("not sent");
  EXPECT_TRUE(finishes_while_held([&] { other = send("!s:ex.org"); }));
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_NE(other->at("session_id"), first->at("session_id"));
}

// Two rooms shared with the same new device at once: the second share waits
// for the first one's claim of that device's one-time key instead of
// claiming another, and both room keys go out over the one session.
TEST_F(ShareInFlight, ADeviceIsClaimedOnceByTwoShares) {
  state_.encrypted_room("!s:ex.org", {kBot, "@alice:ex.org"});
  std::promise<void> held;
  keys_.hold = [&](const RecordedRequest& r) {
    if (holding_ || r.target != "/_matrix/client/v3/keys/claim") return false;
    holding_ = true;
    held.set_value();
    return true;
  };
  Result<nlohmann::ordered_json> first = Error("not sent");
  sender_ = std::thread([&] { first = send("!r:ex.org"); });
  held.get_future().wait();
  Result<nlohmann::ordered_json> second = Error("not sent");
  std::thread other([&] { second = send("!s:ex.org"); });
  // The second share has found no session for A1 and goes to claim one.
  while (lines_with("Didn't find olm session to encrypt group session").empty())
    std::this_thread::yield();
  keys_.server.release();
  sender_.join();
  other.join();

  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(keys_.bodies_to("keys/claim").size(), 1u);
  auto shares = keys_.to_device("m.room.encrypted");
  ASSERT_EQ(shares.size(), 2u);
  std::set<json> sessions;
  for (const auto& share : shares) {
    auto keys = room_keys(share);
    ASSERT_TRUE(keys.contains("@alice:ex.org/A1"));
    sessions.insert(keys["@alice:ex.org/A1"]["content"]["session_id"]);
  }
  EXPECT_EQ(sessions, (std::set<json>{first->at("session_id"), second->at("session_id")}));
}

// Neither a share's room-key send nor another Olm send keeps the sync task
// from decrypting a to-device event.
TEST_F(ShareInFlight, ToDeviceDecryptionIsNotHeldUpByAShare) {
  hold_first("m.room.encrypted", [&] { EXPECT_TRUE(send("!r:ex.org").ok()); });
  auto megolm = olm::OutboundGroupSession::create();
  const json ev = room_key_from_bob(megolm);
  EXPECT_TRUE(finishes_while_held([&] { deliver({ev}); }));
  EXPECT_TRUE(stored(megolm));
}

TEST_F(ShareInFlight, ToDeviceDecryptionIsNotHeldUpByAnOlmSend) {
  auto alice = parts(*machine_).devices().get_or_fetch_device(Context(), "@alice:ex.org", "A1");
  ASSERT_TRUE(alice.ok() && *alice);
  hold_first("m.room.encrypted", [&, device = **alice] {
    EXPECT_TRUE(parts(*machine_)
                    .olm()
                    .send_encrypted(Context(), device, "m.dummy", nlohmann::ordered_json::object())
                    .ok());
  });
  auto megolm = olm::OutboundGroupSession::create();
  const json ev = room_key_from_bob(megolm);
  EXPECT_TRUE(finishes_while_held([&] { deliver({ev}); }));
  EXPECT_TRUE(stored(megolm));
}

// A discard that lands after the share has begun, up to the moment the
// fresh session is used, makes the send share again instead of dropping the
// line; a room whose session is discarded every time gives up after a
// bounded number of shares. The discard comes from the log line that the
// share or the encryption writes at that moment.
class DiscardBeforeFirstUse : public GroupSessionsTest {
 protected:
  static constexpr const char* kShared = "Group session successfully shared";
  static constexpr const char* kEncrypting = "Encrypting event...";
  static constexpr const char* kDiscardedSharing =
      "group session was discarded while it was being shared";
  static constexpr const char* kDiscardedEncrypting =
      "group session was discarded while encrypting";

  // Sends one line into a room of the bot and alice, discarding the room's
  // session at the first `times` lines with the message `at`.
  Result<nlohmann::ordered_json> send_discarding_at(const std::string& at, int times) {
    keys_.add_peer("@alice:ex.org", "A1");
    state_.encrypted_room("!r:ex.org", {kBot, "@alice:ex.org"});
    std::atomic<int> left = times;
    sink_->on_line([&](const std::string& line) {
      if (line.find(" " + at + " ") != std::string::npos && left.fetch_sub(1) > 0) {
        EXPECT_TRUE(parts(*machine_).discards().discard(Context(), "!r:ex.org").ok());
      }
    });
    auto out = send("!r:ex.org");
    sink_->on_line(nullptr);
    return out;
  }
  std::vector<std::string> retries() {
    return lines_with(
        "Got session error while encrypting event, sharing group session and trying again");
  }
  // The line went out in the second session, which alice got and which is
  // the room's stored one: the first one's write-back did not bring it back.
  void check_sent_in_second_session(const Result<nlohmann::ordered_json>& out,
                                    const std::string& second_error) {
    ASSERT_TRUE(out.ok()) << out.error().text();
    const auto shares = keys_.to_device("m.room.encrypted");
    ASSERT_EQ(shares.size(), 2u);
    const json key = room_keys(shares[1]).at("@alice:ex.org/A1");
    EXPECT_EQ(key["content"]["session_id"], out->at("session_id"));
    EXPECT_EQ(megolm_plaintext(key, *out)["content"]["body"], "hello");
    auto stored = store_->get_outbound_group_session(Context(), "!r:ex.org");
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ((*stored)->session_id, out->at("session_id").get<std::string>());
    EXPECT_EQ((*stored)->message_count, crypto::kWriteAhead);  // one message, written ahead
    ASSERT_EQ(retries().size(), 2u);
    EXPECT_THAT(retries()[1], ::testing::HasSubstr("error=" + second_error));
  }
  void check_gave_up(const Result<nlohmann::ordered_json>& out, const std::string& error) {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), error);
    EXPECT_EQ(keys_.to_device("m.room.encrypted").size(),
              static_cast<std::size_t>(crypto::kMaxShareRounds));
    EXPECT_EQ(retries().size(), static_cast<std::size_t>(crypto::kMaxShareRounds));
  }
};

TEST_F(DiscardBeforeFirstUse, AtTheEndOfTheShare) {
  check_sent_in_second_session(send_discarding_at(kShared, 1), kDiscardedSharing);
}

TEST_F(DiscardBeforeFirstUse, WhileEncrypting) {
  check_sent_in_second_session(send_discarding_at(kEncrypting, 1), kDiscardedEncrypting);
}

TEST_F(DiscardBeforeFirstUse, EveryShareGivesUpAfterTheLastRound) {
  check_gave_up(send_discarding_at(kShared, 1000),
                std::string("failed to share group session: ") + kDiscardedSharing);
}

TEST_F(DiscardBeforeFirstUse, EveryEncryptionGivesUpAfterTheLastRound) {
  check_gave_up(send_discarding_at(kEncrypting, 1000),
                std::string("failed to encrypt event after re-sharing group session: ") +
                    kDiscardedEncrypting);
}

}  // namespace
}  // namespace tandril::matrix::testing
