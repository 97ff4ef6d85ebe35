/*
 * Runs a machine's handling of room-key and secret requests against a recording server, a
 * database-backed store and a captured log. The usual path is: share a session, deliver a
 * to-device event, wait until the machine has no task running, then compare the recorded sends and
 * the log lines with exact expectations. Answers to room-key requests run on background tasks, so
 * the wait must come before the checks, while secret requests are answered within the call. Tests
 * that judge several cases note the number of sends first and look only at what came after. The
 * last tests cover the task group itself: its bounds under a flood and its behaviour when no
 * thread can be started.
 */
#include "matrix/crypto/key_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "matrix/crypto_peers.h"
#include "olm/pickle.h"

namespace tandril::matrix::crypto {

// Makes the task group's thread starts fail, as a system out of threads
// does.
class TaskGroupTestPeer {
 public:
  // Sets the counter under the group's own mutex, so that a thread start checked elsewhere does
  // not race with the write. The refused-thread test passes 1,000,000 so that its starts fail,
  // then 0 to let them succeed again.
  static void fail_starts(TaskGroup& g, int n) {
    MutexLock lock(g.mu_);
    g.fail_starts_ = n;
  }
};

}  // namespace tandril::matrix::crypto

namespace tandril::matrix::testing {
namespace {

using crypto::TaskGroup;
using crypto::TaskGroupTestPeer;

using nlohmann::ordered_json;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kAlice = "@alice:ex.org";
constexpr const char* kRoom = "!r:ex.org";
// expect_forwarded spells out this content and kRoom again in its JSON literal, so a change here
// has to be made there too.
const ordered_json kHello = {{"msgtype", "m.text"}, {"body", "hello"}};

// The refusal reasons are compared as part of whole serialised messages, so a single changed
// character fails the tests that use them.
constexpr const char* kUnauthorised =
    "You were not in the original recipient list for that session, or that session didn't "
    "originate from this device";
constexpr const char* kNotFound = "Requested session ID not found on this device";
// Expected when the look-up itself fails; a session that is merely absent or withheld gets
// kNotFound.
constexpr const char* kInternal =
    "An internal error occurred while trying to share the requested session";

// One PUT /sendToDevice as it went out, members in their order.
struct Sent {
  // The event type, taken from the request path and not from the body.
  std::string type;
  // Maps user ID to device ID to content. The ordered type keeps the order of the body, which the
  // comparisons of dump() depend on.
  ordered_json messages;
};

// Adds to the machine fixture what key-request tests need: a wait for background tasks, views of
// the recorded sends and log lines, and whole-message checks for the two possible answers, a
// forwarded key or a refusal.
class KeyRequestsTest : public MachineFixture {
 protected:
  crypto::KeyRequests& requests() { return parts(*machine_).key_requests(); }

  // Waits until every task of the machine has ended; a task that never ends
  // fails the test instead of hanging it.
  void wait_idle() {
    // A failed assertion here returns from this helper only, so after a timeout the calling test
    // still goes on to its own checks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // running() counts queued tasks as well as those on a thread: the refused-thread test sees 2
    // running with 0 threads. Zero therefore means that nothing is left to start either.
    while (parts(*machine_).tasks().running() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "tasks still running";
      std::this_thread::yield();
    }
  }

  // Every sendToDevice request the server received, failed ones included.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    const std::string prefix = "/_matrix/client/v3/sendToDevice/";
    for (const auto& r : keys_.server.requests()) {
      if (!r.target.starts_with(prefix)) continue;
      // For a target ending in "sendToDevice/m.room.encrypted/7", rest is "m.room.encrypted/7" and
      // the type is the part before the slash. Without a second slash find() returns npos and the
      // whole rest is the type.
      const std::string rest = r.target.substr(prefix.size());
      out.push_back({rest.substr(0, rest.find('/')), ordered_json::parse(r.body)["messages"]});
    }
    return out;
  }
  std::vector<Sent> sent_since(std::size_t n) {
    auto all = sent();
    // With 5 sends and n = 2 this returns the last 3. The min() keeps the start iterator within
    // the vector when n exceeds the count, which then gives an empty list.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
  }

  // Shares a new session of kRoom with `members` through the machine and
  // returns one message encrypted with it.
  ordered_json share(const std::vector<std::string>& members) {
    // The room's members have to be in the state store before encrypt() runs, since they decide
    // who gets the session. Devices that a test adds after this call are not among the recipients,
    // and the refusal cases depend on that.
    state_.encrypted_room(kRoom, members);
    auto out = machine_->encrypt(Context(), kRoom, "m.room.message", kHello);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
    return out.ok() ? *out : ordered_json::object();
  }

  // Builds a well-formed request. The sender key is the machine's own because the machine created
  // the session, and the session ID is passed in so that tests can ask for sessions that do not
  // exist.
  json key_request(const std::string& device, const std::string& session_id,
                   const std::string& request_id = "req1", const std::string& room = kRoom) {
    return {{"action", "request"},
            {"body",
             {{"algorithm", "m.megolm.v1.aes-sha2"},
              {"room_id", room},
              {"sender_key", parts(*machine_).account().curve25519_key()},
              {"session_id", session_id}}},
            {"request_id", request_id},
            {"requesting_device_id", device}};
  }
  // Delivers a to-device event through the machine's sync processing and
  // waits until the tasks it started have ended.
  void deliver_and_wait(const std::string& type, const std::string& sender, const json& content) {
    // deliver() returns once the listener has queued its tasks, so a count of zero afterwards
    // means that they have ended and not that they are yet to begin.
    deliver({json{{"type", type}, {"sender", sender}, {"content", content}}});
    wait_idle();
  }

  // The context fields of every line about one key request.
  static std::string request_fields(const std::string& request_id, const std::string& device,
                                    const std::string& session_id,
                                    const std::string& room = kRoom) {
    // Starts with a space so that it can be appended straight to a message text. The order of the
    // fields matters, because whole lines are compared: component, request, device, room, session.
    return " component=crypto request_id=" + request_id + " device_id=" + device +
           " room_id=" + room + " session_id=" + session_id;
  }
  // The lines that carry `field` (e.g. "request_id=req1").
  std::vector<std::string> lines_carrying(const std::string& field) {
    std::vector<std::string> out;
    // The space before the field and the space or line end after it make the match exact:
    // "request_id=req1" does not pick up a line with "request_id=req10".
    for (const auto& l : sink_->lines())
      if (l.find(" " + field + " ") != std::string::npos || l.ends_with(" " + field))
        out.push_back(l);
    return out;
  }

  // The Olm plaintext that `peer` decrypts from content the machine sent it,
  // members in their order.
  static ordered_json olm_plaintext(PeerDevice& peer, const ordered_json& content) {
    // An Olm event holds one ciphertext per recipient identity key. at() throws if the content was
    // not encrypted for this peer, which fails the test.
    const auto& c = content.at("ciphertext").at(peer.curve25519());
    const int type = c.at("type").get<int>();
    const std::string body = c.at("body").get<std::string>();
    // Known sessions are tried before a new one is made, because a pre-key message can belong to a
    // session the peer already has, whose one-time key is gone by then.
    for (auto& s : peer.sessions) {
      // A pre-key message names the session it belongs to, so the others are skipped. A normal
      // message has no such mark and is tried on each session until one decrypts it.
      if (type == olm::kPreKeyMessageType && !s.matches_inbound_session(body)) continue;
      if (auto p = s.decrypt(type, body); p.ok()) return ordered_json::parse(*p);
    }
    auto s = peer.account.create_inbound_session(body);
    if (!s.ok()) {
      ADD_FAILURE() << s.error().text();
      return {};
    }
    // A one-time key serves one session only; removing it here makes the peer behave like a real
    // device.
    EXPECT_TRUE(peer.account.remove_one_time_keys(*s).ok());
    auto p = s->decrypt(type, body);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().text();
      return {};
    }
    // Kept so that a later message of the same Olm session finds its ratchet state in the loop
    // above.
    peer.sessions.push_back(std::move(s).value());
    return ordered_json::parse(*p);
  }

  // `out` is exactly one forwarded key to `peer` for the session of
  // `encrypted`, and the key decrypts that message.
  void expect_forwarded(const std::vector<Sent>& out, PeerDevice& peer,
                        const ordered_json& encrypted) {
    // Has to be fatal, since out[0] is read next. Like other fatal checks in helpers, it ends this
    // function and not the test.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, "m.room.encrypted");
    ASSERT_EQ(out[0].messages.size(), 1u);
    ASSERT_EQ(out[0].messages.at(peer.user).size(), 1u);
    ordered_json plain = olm_plaintext(peer, out[0].messages.at(peer.user).at(peer.device));
    EXPECT_EQ(plain["type"], "m.forwarded_room_key");
    const ordered_json& c = plain["content"];
    // ordered_json keeps the members as they stood in the decrypted text, so the check below pins
    // their order as well as their names.
    std::vector<std::string> members;
    for (const auto& [k, v] : c.items()) members.push_back(k);
    EXPECT_THAT(members, ElementsAre("algorithm", "room_id", "session_id", "session_key",
                                     "sender_key", "sender_claimed_ed25519_key",
                                     "forwarding_curve25519_key_chain", "com.strelm.max_age_ms",
                                     "com.strelm.max_messages", "com.strelm.is_scheduled"));
    EXPECT_EQ(c["algorithm"], "m.megolm.v1.aes-sha2");
    EXPECT_EQ(c["room_id"], kRoom);
    EXPECT_EQ(c["session_id"], encrypted["session_id"]);
    EXPECT_EQ(c["sender_key"], parts(*machine_).account().curve25519_key());
    EXPECT_EQ(c["sender_claimed_ed25519_key"], parts(*machine_).account().ed25519_key());
    EXPECT_EQ(c["forwarding_curve25519_key_chain"], ordered_json::array());
    EXPECT_EQ(c["com.strelm.max_age_ms"], 0);
    EXPECT_EQ(c["com.strelm.max_messages"], 0);
    EXPECT_EQ(c["com.strelm.is_scheduled"], false);

    // The checks above only compare text; from here on the key is put to use. The session ID is
    // read from the imported session, which shows that the key belongs to the session it was sent
    // for.
    auto session = olm::InboundGroupSession::import_session(c["session_key"].get<std::string>());
    ASSERT_TRUE(session.ok()) << session.error().text();
    EXPECT_EQ(session->session_id(), encrypted["session_id"]);
    // Index 0 means that the key opens the session from its first message. A key exported at a
    // later index could not decrypt `encrypted`, the first message sent with the session.
    EXPECT_EQ(session->first_known_index(), 0u);
    auto p = session->decrypt(encrypted["ciphertext"].get<std::string>());
    ASSERT_TRUE(p.ok()) << p.error().text();
    // Both sides are parsed, so the order of members in the room event does not matter here.
    EXPECT_EQ(json::parse(p->plaintext),
              json::parse(R"({"room_id":"!r:ex.org","type":"m.room.message",
                  "content":{"msgtype":"m.text","body":"hello"}})"));
  }

  // `out` is exactly the refusal of the requested session to one device:
  // the withheld notice as "m.room_key.withheld", then as
  // "org.matrix.room_key.withheld".
  void expect_refused(const std::vector<Sent>& out, const std::string& user,
                      const std::string& device, const std::string& code, const std::string& reason,
                      const std::string& session_id, const std::string& room = kRoom) {
    // Built in the order the notice must have on the wire. Comparing dump() output then checks
    // order and values at once, and also that no other user or device is addressed.
    ordered_json want = ordered_json::object();
    want[user][device] = {
        {"room_id", room},
        {"algorithm", "m.megolm.v1.aes-sha2"},
        {"session_id", session_id},
        {"sender_key", parts(*machine_).account().curve25519_key()},
        {"code", code},
        {"reason", reason},
    };
    // Two sends make up one refusal, with the same content under both event types.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, "m.room_key.withheld");
    EXPECT_EQ(out[1].type, "org.matrix.room_key.withheld");
    EXPECT_EQ(out[0].messages.dump(), want.dump());
    EXPECT_EQ(out[1].messages.dump(), want.dump());
  }

  // Stores own cross-signing keys (master, and a self-signing key signed by
  // it) and signs `devices` with the self-signing key. The store keeps
  // signatures that the key query checked; these rows stand in for them.
  void cross_sign_own(const std::vector<PeerDevice*>& devices) {
    // Builds the chain master key, self-signing key, device. put_signature takes the signed key
    // first and the signing key second. An empty list stores the chain with no device signed, and
    // the secret-request test calls this a second time over rows that are already there.
    ASSERT_TRUE(store_->put_cross_signing_key(Context(), kBot, "master", master_key_).ok());
    ASSERT_TRUE(store_->put_cross_signing_key(Context(), kBot, "self_signing", ssk_).ok());
    ASSERT_TRUE(store_->put_signature(Context(), kBot, ssk_, kBot, master_key_, "sig").ok());
    for (PeerDevice* d : devices)
      ASSERT_TRUE(store_->put_signature(Context(), kBot, d->ed25519(), kBot, ssk_, "sig").ok());
  }

  // Reads the stored row, changes only the trust and writes it back. The device must therefore be
  // in the store already; the tests call this after share(), when the machine has fetched the
  // devices of the room's members.
  void set_trust(const std::string& user, const std::string& device, store::TrustState trust) {
    auto d = store_->get_device(Context(), user, device);
    ASSERT_TRUE(d.ok() && *d) << user << " " << device;
    (*d)->trust = trust;
    ASSERT_TRUE(store_->put_device(Context(), **d).ok());
  }

  // The public key of a throw-away Olm account gives a well-formed key. Its private half is not
  // needed, because the signature rows hold a placeholder text and nothing is signed.
  const std::string master_key_ = olm::base64_encode(olm::Account::create().ed25519_key());
  const std::string ssk_ = olm::base64_encode(olm::Account::create().ed25519_key());
};

// The default policy, with one shared session and one requesting device per
// case: another user's devices by the sharing record, the own other devices
// by their trust.
TEST_F(KeyRequestsTest, DefaultPolicyDecidesByRecipientListOrTrust) {
  // Devices added up to the share() call are known to the machine when it shares the session,
  // which gives A1 its sharing record and the own devices the stored rows that set_trust changes.
  PeerDevice& a1 = keys_.add_peer(kAlice, "A1");
  PeerDevice& bot2 = keys_.add_peer(kBot, "BOT2");  // stays unverified
  keys_.add_peer(kBot, "BOT3");                     // blacklisted
  PeerDevice& bot4 = keys_.add_peer(kBot, "BOT4");  // cross-signed
  PeerDevice& bot5 = keys_.add_peer(kBot, "BOT5");  // stored as verified
  const ordered_json encrypted = share({kBot, kAlice});
  const std::string sid = encrypted["session_id"];
  // Devices that never got the session: a later device of a recipient user,
  // and a user who was never in the room.
  PeerDevice& a2 = keys_.add_peer(kAlice, "A2");
  PeerDevice& b1 = keys_.add_peer("@bob:ex.org", "B1");
  set_trust(kBot, "BOT3", store::TrustState::blacklisted);
  set_trust(kBot, "BOT5", store::TrustState::verified);
  cross_sign_own({&bot4});

  struct Case {
    // Doubles as the request ID, which lets lines_carrying() pick out the lines of this case
    // alone.
    std::string name;
    PeerDevice* device;
    std::string code;  // empty: answered with the forwarded key
    std::string reason;
    // A matcher instead of a string, because the cross-signed case accepts either of two trust
    // levels at the end of the line.
    Matcher<std::string> decision;  // the policy's line
  };
  const std::string trusted = "debug Accepting key request from trusted device";
  const std::string untrusted = "debug Rejecting key request from untrusted device";
  auto fields = [&](const std::string& name, PeerDevice* d) {
    return request_fields(name, d->device, sid);
  };
  std::vector<Case> cases;
  cases.push_back({"shared", &a1, "", "",
                   "debug Accepting key request for shared session" + fields("shared", &a1)});
  // Alice is a recipient, yet A2 is refused: the sharing record is consulted by device and holds
  // A1 only.
  cases.push_back(
      {"later-device", &a2, "m.unauthorised", kUnauthorised,
       "debug Rejecting key request for unshared session" + fields("later-device", &a2)});
  cases.push_back({"stranger", &b1, "m.unauthorised", kUnauthorised,
                   "debug Rejecting key request for unshared session" + fields("stranger", &b1)});
  // The line names both sides of the comparison: the least trust the policy asks for and the trust
  // the device has. The blacklisted case below has no such fields, as its trust state alone
  // settles it.
  cases.push_back({"unverified", &bot2, "m.unverified",
                   "This device does not share keys to unverified devices",
                   untrusted + fields("unverified", &bot2) +
                       " min_trust=cross-signed-tofu device_trust=unverified"});
  cases.push_back({"blacklisted", keys_.peer(kBot, "BOT3"), "m.blacklisted",
                   "You have been blacklisted by this device",
                   "debug Rejecting key request from blacklisted device" +
                       fields("blacklisted", keys_.peer(kBot, "BOT3"))});
  // Cross-signed own devices reach at least "cross-signed-tofu".
  cases.push_back({"cross-signed", &bot4, "", "",
                   AllOf(StartsWith(trusted + fields("cross-signed", &bot4) +
                                    " min_trust=cross-signed-tofu device_trust=cross-signed-"),
                         AnyOf(EndsWith("-tofu"), EndsWith("-verified")))});
  // BOT5 has no signature from the self-signing key; its stored trust state is enough.
  cases.push_back(
      {"verified", &bot5, "", "",
       trusted + fields("verified", &bot5) + " min_trust=cross-signed-tofu device_trust=verified"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so that neither the sends of share() nor the answers to earlier
    // cases are counted.
    const std::size_t before = sent().size();
    deliver_and_wait("m.room_key_request", c.device->user,
                     key_request(c.device->device, sid, c.name));
    const auto out = sent_since(before);
    const std::string f = fields(c.name, c.device);
    // An accepted request logs three lines: received, decision, sent. A refusal that goes out
    // without an error logs only the first two.
    std::vector<Matcher<std::string>> lines = {"debug Received key request" + f, c.decision};
    if (c.code.empty()) {
      expect_forwarded(out, *c.device, encrypted);
      lines.push_back("debug Successfully sent forwarded group session" + f);
    } else {
      expect_refused(out, c.device->user, c.device->device, c.code, c.reason, sid);
    }
    // The list must match in full and in order, so an extra line for this request fails the case
    // as well.
    EXPECT_THAT(lines_carrying("request_id=" + c.name), ElementsAreArray(lines));
  }
}

// What an answered request finds in the store: the look-up is by the
// request's room and session ID.
TEST_F(KeyRequestsTest, SessionLookUpRefusesWhatCannotBeForwarded) {
  PeerDevice& own = keys_.add_peer(kBot, "BOT5");
  const ordered_json encrypted = share({kBot});
  const std::string sid = encrypted["session_id"];
  // A verified own device passes the policy, so the refusals below can only come from the session
  // look-up that follows it.
  set_trust(kBot, "BOT5", store::TrustState::verified);

  // A Megolm session ID is itself an Ed25519 public key in base64, so a fresh account's key gives
  // a realistic ID that matches no stored session.
  const std::string withheld_sid = olm::base64_encode(olm::Account::create().ed25519_key());
  // Only the notice is stored, with no session behind it. The requester is told the same as for a
  // missing session, while the log names the code under which the session was withheld.
  ASSERT_TRUE(store_
                  ->put_withheld(Context(), {kRoom, "m.megolm.v1.aes-sha2", withheld_sid, "SENDER",
                                             "m.unverified", "not for you"})
                  .ok());
  const std::string missing_sid = olm::base64_encode(olm::Account::create().ed25519_key());
  // A stored session whose row cannot be read.
  auto broken = store_->get_group_session(Context(), kRoom, sid);
  ASSERT_TRUE(broken.ok() && *broken);
  // The copy is stored under a new ID, which leaves the readable row of `sid` untouched for the
  // last check of this test.
  const std::string broken_sid = olm::base64_encode(olm::Account::create().ed25519_key());
  (*broken)->session_id = broken_sid;
  (*broken)->session.reset();
  ASSERT_TRUE(store_->put_group_session(Context(), **broken).ok());
  // A lone brace is not complete JSON, so reading this row fails with an unmarshal error instead
  // of finding nothing. That is what separates "unreadable" from "missing".
  ASSERT_TRUE(db_->exec(Context(),
                        "UPDATE crypto_megolm_inbound_session SET ratchet_safety = '{' "
                        "WHERE session_id = ?1",
                        {broken_sid})
                  .ok());

  struct Case {
    std::string name, room, session_id, reason;
    Matcher<std::string> line;
  };
  // "other-room" asks for a session that does exist, but under kRoom; the room is part of the key,
  // so the result is the same as for "missing". A withheld session is logged at debug level, the
  // other outcomes at error level.
  const std::vector<Case> cases = {
      {"withheld", kRoom, withheld_sid, kNotFound,
       "debug Requested group session not available" +
           request_fields("withheld", "BOT5", withheld_sid) +
           " error=group session has been withheld: m.unverified"},
      {"missing", kRoom, missing_sid, kNotFound,
       "error Didn't find group session to forward" +
           request_fields("missing", "BOT5", missing_sid)},
      {"other-room", "!other:ex.org", sid, kNotFound,
       "error Didn't find group session to forward" +
           request_fields("other-room", "BOT5", sid, "!other:ex.org")},
      {"unreadable", kRoom, broken_sid, kInternal,
       StartsWith("error Failed to get group session to forward" +
                  request_fields("unreadable", "BOT5", broken_sid) +
                  " error=failed to unmarshal ratchet safety info: ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sent().size();
    deliver_and_wait("m.room_key_request", kBot, key_request("BOT5", c.session_id, c.name, c.room));
    // All four cases send m.unavailable; only the reason tells a failed look-up from an absent
    // session.
    expect_refused(sent_since(before), kBot, "BOT5", "m.unavailable", c.reason, c.session_id,
                   c.room);
    auto lines = lines_carrying("request_id=" + c.name);
    // The lines are received, accepted by the policy, and the look-up's result. The assertion is
    // fatal because lines[2] is read next.
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[2], c.line);
  }
  // The session itself goes out, with its stored keys whatever sender key
  // the request names.
  const std::size_t before = sent().size();
  json found = key_request("BOT5", sid, "found");
  found["body"]["sender_key"] = "BOGUS";
  deliver_and_wait("m.room_key_request", kBot, found);
  expect_forwarded(sent_since(before), own, encrypted);
}

// When the sharing record cannot be read, the machine does not know whether A1 was a recipient. It
// then sends neither the key nor a withheld notice, and only the log shows that a request came in.
TEST_F(KeyRequestsTest, SharingCheckErrorGivesNoAnswerAtAll) {
  keys_.add_peer(kAlice, "A1");
  const std::string sid = share({kBot, kAlice})["session_id"];
  // Done after share(), so that the session exists and only the check fails. A missing table is a
  // store error, unlike a missing row, which would lead to a refusal.
  ASSERT_TRUE(db_->exec(Context(), "DROP TABLE crypto_megolm_outbound_session_shared").ok());
  const std::size_t before = sent().size();
  deliver_and_wait("m.room_key_request", kAlice, key_request("A1", sid));
  EXPECT_THAT(sent_since(before), IsEmpty());
  EXPECT_THAT(lines_carrying("request_id=req1"),
              ElementsAre("debug Received key request" + request_fields("req1", "A1", sid),
                          StartsWith("error Rejecting key request due to internal error when "
                                     "checking session sharing" +
                                     request_fields("req1", "A1", sid) + " error=")));
}

TEST_F(KeyRequestsTest, OwnDeviceAndCancellationsAreIgnored) {
  const std::string sid = share({kBot})["session_id"];
  const std::size_t before = sent().size();
  // Comes from another own device, so it is the action and not the sender that makes the machine
  // ignore it.
  json cancel = key_request("BOT2", sid);
  cancel["action"] = "request_cancellation";
  deliver_and_wait("m.room_key_request", kBot, key_request(kBotDevice, sid));
  deliver_and_wait("m.room_key_request", kBot, cancel);
  // Another user's device that happens to share our device ID is not us.
  keys_.add_peer(kAlice, kBotDevice);
  // A check on the device ID alone would drop this request. It is answered, and with a refusal,
  // because Alice's device was added after the session had been shared.
  deliver_and_wait("m.room_key_request", kAlice, key_request(kBotDevice, sid, "alice"));

  // One line for the own device's request. The cancellation leaves no "Received key request" line
  // either, as the next check shows.
  EXPECT_THAT(lines_with("Ignoring key request from ourselves"),
              ElementsAre("debug Ignoring key request from ourselves component=crypto"));
  EXPECT_THAT(lines_with("Received key request"),
              ElementsAre("debug Received key request" + request_fields("alice", kBotDevice, sid)));
  auto out = sent_since(before);
  expect_refused(out, kAlice, kBotDevice, "m.unauthorised", kUnauthorised, sid);
}

TEST_F(KeyRequestsTest, MalformedRequestsAreLoggedAndDropped) {
  const json good = key_request("A1", "SESSION");
  // Copies the valid request and removes one member: for "/body/session_id" the parent is "/body"
  // and the erased key "session_id". For a top-level member the parent is the root, so the same
  // code serves both.
  auto without = [&](const json::json_pointer& p) {
    json j = good;
    j[p.parent_pointer()].erase(p.back());
    return j;
  };
  // Overwrites one member of a copy, so a case has a single defect and its error can be traced to
  // it.
  auto with = [&](const json::json_pointer& p, json v) {
    json j = good;
    j[p] = std::move(v);
    return j;
  };
  struct Case {
    std::string sender;
    json content;
    std::string error;
  };
  // The expected error also fixes the order of the checks: an empty object lacks all members, yet
  // the error names "action". An empty room ID is treated like one of the wrong type.
  const std::vector<Case> cases = {
      {kAlice, json::array(), "content is not an object"},
      {kAlice, "text", "content is not an object"},
      {kAlice, json::object(), "missing or invalid \"action\""},
      {kAlice, with("/action"_json_pointer, 1), "missing or invalid \"action\""},
      {"", good, "missing sender"},
      {kAlice, without("/requesting_device_id"_json_pointer),
       "missing or invalid \"requesting_device_id\""},
      {kAlice, with("/requesting_device_id"_json_pointer, json::array()),
       "missing or invalid \"requesting_device_id\""},
      {kAlice, with("/request_id"_json_pointer, 7), "missing or invalid \"request_id\""},
      {kAlice, without("/body"_json_pointer), "missing or invalid \"body\""},
      {kAlice, with("/body"_json_pointer, "x"), "missing or invalid \"body\""},
      {kAlice, without("/body/algorithm"_json_pointer),
       "missing or unsupported \"body\".\"algorithm\""},
      {kAlice, with("/body/algorithm"_json_pointer, "m.olm.v1.curve25519-aes-sha2"),
       "missing or unsupported \"body\".\"algorithm\""},
      {kAlice, with("/body/room_id"_json_pointer, 5), "missing or invalid \"room_id\""},
      {kAlice, with("/body/room_id"_json_pointer, ""), "missing or invalid \"room_id\""},
      {kAlice, with("/body/sender_key"_json_pointer, nullptr), "missing or invalid \"sender_key\""},
      {kAlice, without("/body/session_id"_json_pointer), "missing or invalid \"session_id\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.dump());
    // The check below compares the whole log, so lines of the previous case have to go first.
    sink_->clear();
    // Built by hand and given to the handler directly, which lets an empty sender or a content
    // that is no object reach the validation without depending on what sync processing does with
    // them.
    Event ev;
    ev.type = "m.room_key_request";
    ev.cls = EventClass::to_device;
    ev.sender = c.sender;
    ev.raw = c.content;
    requests().handle_request(ev);
    EXPECT_EQ(parts(*machine_).tasks().running(), 0u);  // dropped before any task starts
    EXPECT_THAT(sink_->lines(), ElementsAre("debug Ignoring invalid key request component=crypto "
                                            "sender=" +
                                            c.sender + " error=" + c.error));
  }
  wait_idle();
  EXPECT_THAT(sent(), IsEmpty());
  // Stronger than the line above: there was not even a key query, so validation comes before any
  // look-up of the requesting device.
  EXPECT_THAT(keys_.server.requests(), IsEmpty());
}

TEST_F(KeyRequestsTest, RequestingDeviceMustBeKnown) {
  keys_.add_peer(kAlice, "A1");
  const std::string sid = share({kBot, kAlice})["session_id"];
  const std::size_t before = sent().size();
  // A device its user's key list does not hold.
  deliver_and_wait("m.room_key_request", kAlice, key_request("GHOST", sid, "ghost"));
  EXPECT_THAT(lines_carrying("request_id=ghost"),
              ElementsAre("debug Received key request" + request_fields("ghost", "GHOST", sid),
                          "error Failed to fetch device that requested keys" +
                              request_fields("ghost", "GHOST", sid) +
                              " error=device GHOST of @alice:ex.org not found"));
  // A device whose keys cannot be fetched.
  keys_.fail_prefix = "keys/query";
  // Carol's devices have not been fetched before, so the look-up has to ask the server, and that
  // query now fails.
  deliver_and_wait("m.room_key_request", "@carol:ex.org", key_request("C1", sid, "carol"));
  EXPECT_THAT(lines_carrying("request_id=carol"),
              ElementsAre("debug Received key request" + request_fields("carol", "C1", sid),
                          StartsWith("error Failed to fetch device that requested keys" +
                                     request_fields("carol", "C1", sid) +
                                     " error=failed to query keys: ")));
  // Neither request is answered. Even a refusal is addressed to a known device, and here there is
  // none.
  EXPECT_THAT(sent_since(before), IsEmpty());
}

TEST_F(KeyRequestsTest, SendFailuresAreLogged) {
  keys_.add_peer(kAlice, "A1");
  const std::string sid = share({kBot, kAlice})["session_id"];
  keys_.add_peer(kAlice, "A2");
  // Fetch A2 now, so that only the sends below fail.
  ASSERT_TRUE(parts(*machine_).devices().query_keys(Context(), {kAlice}).ok());
  // Set only after the session was shared and A2 fetched, because share() itself sends to-device
  // messages that have to succeed.
  keys_.fail_prefix = "sendToDevice";
  const std::size_t before = sent().size();

  // A1 got the session, so this attempts a forwarded key. A2 below did not, so its request leads
  // to the two withheld notices.
  deliver_and_wait("m.room_key_request", kAlice, key_request("A1", sid, "fwd"));
  EXPECT_THAT(lines_with("Failed to encrypt and send group session"),
              ElementsAre(StartsWith("error Failed to encrypt and send group session" +
                                     request_fields("fwd", "A1", sid) + " error=")));

  deliver_and_wait("m.room_key_request", kAlice, key_request("A2", sid, "refuse"));
  const std::string f = request_fields("refuse", "A2", sid);
  // The second notice is tried although the first failed, and each failure has its own warning,
  // told apart by the text "(legacy event type)".
  EXPECT_THAT(
      lines_carrying("request_id=refuse"),
      ElementsAre("debug Received key request" + f,
                  "debug Rejecting key request for unshared session" + f,
                  AllOf(StartsWith("warn Failed to send key share rejection" + f + " error="),
                        EndsWith(" code=m.unauthorised user_id=@alice:ex.org")),
                  AllOf(StartsWith("warn Failed to send key share rejection (legacy "
                                   "event type)" +
                                   f + " error="),
                        EndsWith(" code=m.unauthorised user_id=@alice:ex.org"))));
  // Both notices were tried, in their order; nothing is retried.
  auto out = sent_since(before);
  // One failed forward and two failed notices. The count also shows that a forward that could not
  // be sent is not followed by a refusal to A1.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].type, "m.room.encrypted");
  EXPECT_EQ(out[1].type, "m.room_key.withheld");
  EXPECT_EQ(out[2].type, "org.matrix.room_key.withheld");
}

TEST_F(KeyRequestsTest, RequestGoesToTheSenderDeviceAndAllOwnDevices) {
  struct Case {
    std::string user, device;
    // The order counts, because the expected messages are built from this list and compared as
    // text.
    std::vector<std::pair<std::string, std::string>> recipients;  // in order
    // What the log names, which can differ from the recipient: for BOTOTHER the request goes to
    // "*", yet the line keeps the device that was asked for.
    std::string logged_device;
  };
  // An empty device becomes the wildcard "*". For Alice and "A1" the messages hold A1 under Alice
  // and "*" under the bot. When the sender is the own user, one wildcard entry already covers the
  // named device.
  const std::vector<Case> cases = {
      {kAlice, "A1", {{kAlice, "A1"}, {kBot, "*"}}, "A1"},
      {kAlice, "", {{kAlice, "*"}, {kBot, "*"}}, "*"},
      {kBot, "BOTOTHER", {{kBot, "*"}}, "BOTOTHER"},
      {kBot, "", {{kBot, "*"}}, "*"},
  };
  std::set<std::string> request_ids;
  int n = 0;
  for (const Case& c : cases) {
    // A new ID per case, so that was_requested() starts out false and an earlier case cannot
    // answer for this one.
    const std::string sid = "SESSION" + std::to_string(++n);
    SCOPED_TRACE(sid);
    const std::size_t before = sent().size();
    EXPECT_FALSE(requests().was_requested(kRoom, "SENDERKEY", sid));
    requests().request(kRoom, "SENDERKEY", sid, c.user, c.device);
    // Checked before wait_idle(): the request is recorded within the call itself and not by the
    // task that sends it.
    EXPECT_TRUE(requests().was_requested(kRoom, "SENDERKEY", sid));
    wait_idle();

    auto out = sent_since(before);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, "m.room_key_request");
    // The request ID is not known beforehand, so it is read from the first recipient's content.
    // Building the expected messages with it then requires the same ID for all recipients of this
    // request.
    const ordered_json& first = out[0].messages.begin().value().begin().value();
    ASSERT_TRUE(first.contains("request_id"));
    const std::string request_id = first["request_id"];
    EXPECT_THAT(request_id, MatchesRegex("tandril_[0-9]+_[0-9]+"));
    request_ids.insert(request_id);
    const ordered_json content = {
        {"action", "request"},
        {"body",
         {{"algorithm", "m.megolm.v1.aes-sha2"},
          {"room_id", kRoom},
          {"sender_key", "SENDERKEY"},
          {"session_id", sid}}},
        {"request_id", request_id},
        {"requesting_device_id", kBotDevice},
    };
    ordered_json want = ordered_json::object();
    for (const auto& [user, device] : c.recipients) want[user][device] = content;
    EXPECT_EQ(out[0].messages.dump(), want.dump());
    EXPECT_THAT(
        lines_with("Sent key request"),
        ElementsAre("debug Sent key request component=crypto session_id=" + sid +
                    " user_id=" + c.user + " device_id=" + c.logged_device + " room_id=!r:ex.org"));
    sink_->clear();
    // The arrival of the session closes the request, which takes it out of the table of open ones.
    requests().received(kRoom, "SENDERKEY", sid);
    EXPECT_FALSE(requests().was_requested(kRoom, "SENDERKEY", sid));
  }
  EXPECT_EQ(request_ids.size(), cases.size());  // a new request ID each time
}

// Any room member can make this device ask for sessions: the table of
// open requests forgets the oldest beyond 10,000.
TEST_F(KeyRequestsTest, OpenRequestsAreBounded) {
  keys_.fail_prefix = "sendToDevice";  // the sends themselves do not matter here
  // Runs from 0 to 10,000 and so makes 10,001 requests, one more than the table holds. Exactly the
  // oldest, S0, has to go, while S1 and S10000 stay. No wait is needed, since the table changes
  // within request().
  for (int i = 0; i <= 10000; ++i)
    requests().request(kRoom, "SENDERKEY", "S" + std::to_string(i), kAlice, "A1");
  EXPECT_FALSE(requests().was_requested(kRoom, "SENDERKEY", "S0"));
  EXPECT_TRUE(requests().was_requested(kRoom, "SENDERKEY", "S1"));
  EXPECT_TRUE(requests().was_requested(kRoom, "SENDERKEY", "S10000"));
}

TEST_F(KeyRequestsTest, FailedRequestIsLoggedAndNotRetried) {
  keys_.fail_prefix = "sendToDevice";
  requests().request(kRoom, "SENDERKEY", "SESSION", kAlice, "A1");
  wait_idle();
  // The server records a failed PUT too, so a count of 1 means a single attempt.
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_THAT(lines_with("Failed to send key request"),
              ElementsAre(StartsWith("warn Failed to send key request component=crypto "
                                     "session_id=SESSION user_id=@alice:ex.org device_id=A1 "
                                     "room_id=!r:ex.org error=")));
  EXPECT_TRUE(
      requests().was_requested(kRoom, "SENDERKEY", "SESSION"));  // still counts as asked for
}

// Only shutdown ends a request still in flight.
TEST_F(KeyRequestsTest, ShutdownEndsARequestInFlight) {
  // With this reply the request does not complete by itself: below, the task still counts as
  // running after the server has received it.
  keys_.server.set_handler([](const RecordedRequest&) {
    return CannedResponse{200, "{}", "application/json", true};
  });
  requests().request(kRoom, "SENDERKEY", "SESSION", kAlice, "A1");
  // Shutdown must meet a request that is already on the wire; without this wait it could come
  // before the task has sent anything.
  ASSERT_TRUE(keys_.server.wait_for_requests(1));
  EXPECT_EQ(parts(*machine_).tasks().running(), 1u);

  // The count is zero as soon as this returns, with no wait_idle(): shutdown cancels the request
  // and also waits for its task, whose warning is in the log by then.
  machine_->shutdown();
  EXPECT_EQ(parts(*machine_).tasks().running(), 0u);
  EXPECT_THAT(lines_with("Failed to send key request"),
              ElementsAre(AllOf(StartsWith("warn Failed to send key request"),
                                ::testing::HasSubstr("context canceled"))));
}

// The threads of this process.
std::size_t thread_count() {
  // Linux lists one directory entry per thread of the process under /proc/self/task. The count
  // covers all threads and not just those of the task group, so callers compare it with an earlier
  // count.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// 5,000 key requests from one device of another user in one sync response:
// the sync listener comes back, the answers run on the group's few workers
// (the process gains a bounded number of threads), the queue takes 1,000 and
// drops the rest with one warning and one count, and the requesting device
// is looked up by one key query at a time, which the answers running beside
// it wait for.
TEST_F(KeyRequestsTest, AFloodOfRequestsRunsOnBoundedThreadsAndQueues) {
  // Well above the queue's limit of 1,000 plus the workers, so that most of the requests have to
  // be dropped.
  constexpr int kRequests = 5000;
  const std::string mallory = "@mallory:ex.org";
  PeerDevice& device = keys_.add_peer(mallory, "MALDEV");
  // The handler below takes over the server's replies, so the answer to the key query has to be
  // supplied here, with the peer's real device keys.
  const json keys_reply = {{"device_keys", {{mallory, {{"MALDEV", device.device_keys()}}}}}};
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Written by the server's handler and read by the test, under mu in both places.
  int queries = 0, in_flight = 0, most_in_flight = 0;
  keys_.server.set_handler([&](const RecordedRequest& r) {
    // Everything else, such as the refusals sent at the end, gets an empty success and is not
    // counted.
    if (r.target != "/_matrix/client/v3/keys/query") return CannedResponse{200, "{}"};
    std::unique_lock lock(mu);
    ++queries;
    // Counts this query before the wait below. The wait gives up mu, so a second query sent at the
    // same time could enter and raise the maximum to 2, which the test would then see.
    most_in_flight = std::max(most_in_flight, ++in_flight);
    // The first query is held until the sync listener has queued the flood.
    if (queries == 1) cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    --in_flight;
    return CannedResponse{200, keys_reply.dump()};
  });

  std::vector<json> events;
  // Session and request IDs differ from event to event, so no request can be taken for a repeat of
  // another.
  for (int i = 0; i < kRequests; ++i)
    events.push_back(
        {{"type", "m.room_key_request"},
         {"sender", mallory},
         {"content", key_request("MALDEV", "S" + std::to_string(i), "req" + std::to_string(i))}});
  // Taken before the flood, since the process already has threads that do not belong to the task
  // group.
  const std::size_t threads_before = thread_count();
  deliver(events);
  // Everything is queued or dropped, and the workers wait for the first query.
  EXPECT_LE(thread_count(), threads_before + 2 * TaskGroup::kThreads + 2);
  // The full set of workers has started and stays busy: nothing can be answered until the held
  // query returns.
  EXPECT_EQ(parts(*machine_).tasks().threads(), TaskGroup::kThreads);
  EXPECT_THAT(lines_with("Too many background tasks queued, dropping task"),
              ElementsAre("warn Too many background tasks queued, dropping task component=crypto "
                          "task=key request answer limit=1000"));
  // The other answers that need the device wait for the query in flight.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The line appears once a second answer has found a query for the device in flight. Opening the
  // gate before that could let the first query finish with nobody waiting on it.
  while (lines_with("Waiting for key query in flight").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no answer waits for the query";
    std::this_thread::yield();
  }
  {
    // The flag is set under the mutex that the handler waits with, so the change cannot fall
    // between its test of the flag and its sleep.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  wait_idle();

  // A request logs this line when its task runs, so the number of lines is the number of requests
  // that were not dropped.
  const std::size_t answered = lines_with("Received key request").size();
  // The queue holds 1,000, and each worker may have taken one task off it before it filled up,
  // which is why the upper bound adds kThreads. If 1,000 were answered, the count in the warning
  // below would be 4,000.
  EXPECT_GE(answered, TaskGroup::kMaxQueued);
  EXPECT_LE(answered, TaskGroup::kMaxQueued + TaskGroup::kThreads);
  // None of the sessions was shared with this device, so each request that was taken on ends in a
  // refusal and none is lost on the way.
  EXPECT_EQ(lines_with("Rejecting key request for unshared session").size(), answered);
  EXPECT_THAT(lines_with("Dropped background tasks while the queue was full"),
              ElementsAre("warn Dropped background tasks while the queue was full "
                          "component=crypto task=key request answer count=" +
                          std::to_string(kRequests - answered)));
  std::lock_guard lock(mu);
  EXPECT_EQ(most_in_flight, 1);
  // One per worker at most: once the first answer is in, the device is stored.
  EXPECT_LE(queries, static_cast<int>(TaskGroup::kThreads));
  // Checked again after the work is done, to show that working off the queue added no threads
  // beyond the bound.
  EXPECT_LE(thread_count(), threads_before + 2 * TaskGroup::kThreads + 2);
}

// A thread the system refuses never reaches the sync listener: the warning
// is logged once, the work stays queued, and the next start that succeeds
// runs it.
TEST_F(KeyRequestsTest, ARefusedThreadIsLoggedAndItsWorkRunsLater) {
  // GHOST is not a device of Alice, so an answer that runs leaves one "Failed to fetch device"
  // line, which makes the tasks that ran easy to count.
  auto request = [&](const std::string& id) {
    return json{{"type", "m.room_key_request"},
                {"sender", kAlice},
                {"content", key_request("GHOST", "SESSION", id)}};
  };
  TaskGroupTestPeer::fail_starts(parts(*machine_).tasks(), 1'000'000);
  deliver({request("r1")});
  // A second delivery while starts still fail: its work is queued as well, but the warning is not
  // repeated.
  deliver({request("r2")});
  EXPECT_THAT(lines_with("Failed to start background thread, work stays queued"),
              ElementsAre("warn Failed to start background thread, work stays queued "
                          "component=crypto error=Resource temporarily unavailable"));
  EXPECT_EQ(parts(*machine_).tasks().threads(), 0u);
  // Both tasks are still held although no thread exists, and the check after this one shows that
  // neither has begun.
  EXPECT_EQ(parts(*machine_).tasks().running(), 2u);
  EXPECT_THAT(lines_with("Received key request"), IsEmpty());

  TaskGroupTestPeer::fail_starts(parts(*machine_).tasks(), 0);
  // This delivery brings the start that succeeds. Its worker takes r1 and r2 from the queue along
  // with r3, hence the three lines below.
  deliver({request("r3")});
  wait_idle();
  EXPECT_EQ(lines_with("Failed to fetch device that requested keys").size(), 3u);
  EXPECT_EQ(lines_with("Failed to start background thread, work stays queued").size(), 1u);
}

// Secret requests: only another own device signed by the own self-signing
// key gets a secret, and only one held in the store.
TEST_F(KeyRequestsTest, SecretRequestsAnsweredOnlyForCrossSignedOwnDevices) {
  PeerDevice& other = keys_.add_peer(kBot, "BOTOTHER");
  const std::string name = "m.cross_signing.self_signing";
  // Calls the handler directly. The answer is complete when the call returns, so the checks can
  // follow without wait_idle().
  auto ask = [&](const std::string& sender, const std::string& device,
                 const std::string& action = "request") {
    Event ev;
    ev.type = "m.secret.request";
    ev.cls = EventClass::to_device;
    ev.sender = sender;
    ev.raw = {{"action", action},
              {"name", name},
              {"request_id", "sreq"},
              {"requesting_device_id", device}};
    requests().handle_secret_request(Context(), ev);
  };
  // A lambda without a return value, as ASSERT_TRUE requires. It stops only itself on failure, so
  // the step that called it goes on.
  auto exec = [&](const std::string& sql, store::Args args = {}) {
    ASSERT_TRUE(db_->exec(Context(), sql, args).ok()) << sql;
  };
  const std::string fields =
      " component=crypto request_id=sreq device_id=BOTOTHER secret_name=" + name;
  const std::string ignored = "Ignoring secret request not from another own device";

  // One stage in a row of steps that share a single store: what `before` changes stays in force
  // for the steps after it.
  struct Step {
    std::string what;
    std::function<void()> before;
    std::string sender, device;
    // Selects the lines to look at; `line` then has to match the one line found, in full.
    std::string message;
    Matcher<std::string> line;
  };
  // The order carries meaning. The first steps fail before any key is needed, then the key, the
  // signature and the secret are added one by one. At the end the signatures table is dropped
  // before the keys table, because the handler reads the keys first and would otherwise never get
  // to the signature check.
  const std::vector<Step> steps = {
      {"another user", [] {}, kAlice, "BOTOTHER", ignored,
       "debug " + ignored + " component=crypto sender=@alice:ex.org device_id=BOTOTHER"},
      {"own device", [] {}, kBot, kBotDevice, ignored,
       "debug " + ignored + " component=crypto sender=@bot:ex.org device_id=BOTDEV"},
      {"no self-signing key", [] {}, kBot, "BOTOTHER",
       "Couldn't find self signing key to verify requesting device",
       "warn Couldn't find self signing key to verify requesting device" + fields},
      {"device not signed", [&] { cross_sign_own({}); }, kBot, "BOTOTHER",
       "Requesting device is not verified, ignoring request",
       "warn Requesting device is not verified, ignoring request" + fields},
      {"unknown device", [] {}, kBot, "GHOST", "Failed to get or fetch requesting device",
       "error Failed to get or fetch requesting device component=crypto request_id=sreq "
       "device_id=GHOST secret_name=" +
           name + " error=device GHOST of @bot:ex.org not found"},
      {"no secret stored", [&] { cross_sign_own({&other}); }, kBot, "BOTOTHER",
       "Requested secret not stored", "debug Requested secret not stored" + fields},
      {"secret store error",
       [&] {
         // A secret row that does not decrypt under the pickle key.
         exec("INSERT INTO crypto_secrets (account_id, name, secret) VALUES ('', ?1, 'junk')",
              {name});
       },
       kBot, "BOTOTHER", "Failed to get secret from store",
       StartsWith("error Failed to get secret from store" + fields + " error=")},
      {"signature store error", [&] { exec("DROP TABLE crypto_cross_signing_signatures"); }, kBot,
       "BOTOTHER", "Failed to check if requesting device is verified",
       StartsWith("error Failed to check if requesting device is verified" + fields + " error=")},
      {"key store error", [&] { exec("DROP TABLE crypto_cross_signing_keys"); }, kBot, "BOTOTHER",
       "Failed to get cross signing keys from crypto store",
       StartsWith("error Failed to get cross signing keys from crypto store" + fields + " error=")},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Runs before the log is cleared and the sends are counted, so that the setup leaves no trace
    // in either.
    step.before();
    sink_->clear();
    const std::size_t before = sent().size();
    ask(step.sender, step.device);
    EXPECT_THAT(lines_with(step.message), ElementsAre(step.line));
    EXPECT_THAT(lines_with("Sent secret to requesting device"), IsEmpty());
    EXPECT_THAT(sent_since(before), IsEmpty());
    if (step.what == "no secret stored") {
      // A cancellation is no request, and a held secret goes out encrypted
      // to the qualifying device only.
      sink_->clear();
      ask(kBot, "BOTOTHER", "request_cancellation");
      EXPECT_THAT(sink_->lines(), IsEmpty());
      // The store decrypts secrets when it reads them, so the row has to be encrypted under the
      // machine's pickle key. A plain value would end like the "secret store error" step.
      const std::string pickled =
          olm::encrypt_pickle(olm::as_bytes("pickle-key"), olm::as_bytes("s3cret"));
      exec("INSERT INTO crypto_secrets (account_id, name, secret) VALUES ('', ?1, ?2)",
           {name, pickled});
      ask(kBot, "BOTOTHER");
      EXPECT_THAT(lines_with("Sent secret to requesting device"),
                  ElementsAre("debug Sent secret to requesting device" + fields));
      // Counted from the start of the step, so the one send also shows that the cancellation and
      // the request made before the secret was stored sent nothing.
      auto out = sent_since(before);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].type, "m.room.encrypted");
      ASSERT_EQ(out[0].messages.size(), 1u);
      ASSERT_EQ(out[0].messages.at(kBot).size(), 1u);
      // Decrypting with the other device's own account shows that the event was really encrypted
      // for it.
      ordered_json plain = olm_plaintext(other, out[0].messages.at(kBot).at("BOTOTHER"));
      EXPECT_EQ(plain["type"], "m.secret.send");
      EXPECT_EQ(plain["content"].dump(), R"({"request_id":"sreq","secret":"s3cret"})");
      // Restores the state without a secret, so that the unreadable row inserted by the next step
      // is the one found there.
      exec("DELETE FROM crypto_secrets");
    }
  }
}

}  // namespace
}  // namespace tandril::matrix::testing
