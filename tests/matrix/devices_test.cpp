// Devices: key queries against a small homeserver on TestServer, the checks
// of each device, the device-list replacement and the outbound sessions it
// discards, the cross-signing keys and signatures, and the trust levels.
// Keys and signatures are real (olm primitives); the crypto store is a real
// one on a temporary file.
#include "matrix/crypto/devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <thread>

#include "matrix/capture.h"
#include "matrix/fakes.h"
#include "matrix/test_server.h"
#include "olm/base64.h"
#include "olm/outbound_group_session.h"
#include "olm/primitives.h"
#include "store/crypto_test_support.h"

namespace tandril::matrix::crypto {
namespace {

using matrix::testing::CannedResponse;
using matrix::testing::RecordedRequest;
using matrix::testing::TestServer;
using nlohmann::json;
using store::TrustState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The harness logs in as kOwn on kOwnDevice, so these two name the bot's own account and device,
// and the others are remote users. kMallory is the user whose ID or keys turn up where they do not
// belong.
const std::string kOwn = "@bot:ex.org";
const std::string kOwnDevice = "BOTDEV";
const std::string kAlice = "@alice:ex.org";
const std::string kBob = "@bob:ex.org";
const std::string kMallory = "@mallory:ex.org";

// The text form keys have in key objects, in the store and in the expected log lines, so tests can
// compare keys as plain strings.
std::string b64(const std::array<std::uint8_t, 32>& key) { return olm::base64_encode(key); }

// Signs `obj` (canonical JSON: nlohmann's sorted compact dump without
// "signatures" and "unsigned") and adds the signature under user / key ID.
void sign(json& obj, const olm::Ed25519KeyPair& key, const std::string& user,
          const std::string& key_id) {
  // The signed text is built from a copy, so signatures already on `obj` stay there and do not
  // enter the text. An object can therefore be signed several times in any order, and its
  // "unsigned" part can change later without breaking a signature.
  json copy = obj;
  copy.erase("signatures");
  copy.erase("unsigned");
  olm::Ed25519Signature sig = key.sign(olm::as_bytes(copy.dump()));
  // operator[] creates the missing levels on the way. A second signature under the same user and
  // key ID replaces the first.
  obj["signatures"][user][key_id] = olm::base64_encode(olm::Bytes(sig.data(), sig.size()));
}

// An Ed25519 key pair with its public key text.
struct SigningKey {
  // Drawn by the member initialiser: each SigningKey() is a new random key, while a copy holds the
  // same pair. Tests use both when they copy a set of keys and then replace one of them.
  olm::Ed25519KeyPair pair = olm::Ed25519KeyPair::generate();
  std::string pub() const { return b64(pair.public_key); }
  // The ID of a cross-signing key contains the public key itself. A device's Ed25519 key is named
  // after the device ID instead, as in TestDevice::keys().
  std::string id() const { return "ed25519:" + pub(); }
};

// A device of another user with real keys.
struct TestDevice {
  TestDevice(std::string user_id, std::string device_id)
      : user(std::move(user_id)), id(std::move(device_id)) {}
  std::string user;
  std::string id;
  // Both keys are drawn at construction and stay until a test assigns new ones, so repeated calls
  // of keys() describe the same device. A copied TestDevice is the same device with the same keys.
  SigningKey ed;
  std::string curve = b64(olm::Curve25519KeyPair::generate().public_key);

  // The device's keys object, signed by its own Ed25519 key.
  json keys(std::optional<std::string> name = std::nullopt) const {
    json d = {{"user_id", user},
              {"device_id", id},
              {"algorithms", {"m.megolm.v1.aes-sha2", "m.olm.v1.curve25519-aes-sha2"}},
              {"keys", {{"curve25519:" + id, curve}, {"ed25519:" + id, ed.pub()}}}};
    sign(d, ed.pair, user, "ed25519:" + id);
    // The name lies outside the signed text, so the device's signature holds whatever stands here.
    if (name) d["unsigned"] = {{"device_display_name", *name}};
    return d;
  }
  // As keys(), with a signature by the self-signing key `ssk` as well.
  json cross_signed(const SigningKey& ssk) const {
    json d = keys();
    // Covers the same text as the device's own signature, because sign() leaves existing
    // signatures out. The two then stand side by side under one user, told apart by their key IDs.
    sign(d, ssk.pair, user, ssk.id());
    return d;
  }
  // The row expected in the store after a query that returned keys(name). Without a name the
  // device ID takes its place, but an empty name stays empty: for device A1, record() has the name
  // "A1" and record("") has "".
  store::DeviceRecord record(std::optional<std::string> name = std::nullopt) const {
    return {user, id, curve, ed.pub(), TrustState::unverified, false, name.value_or(id)};
  }
};

// A cross-signing key object of `user` for `usage`, unsigned.
json cross_key(const std::string& user, const std::string& usage, const SigningKey& key) {
  return {{"user_id", user}, {"usage", {usage}}, {"keys", {{key.id(), key.pub()}}}};
}
// As cross_key(), signed by `signer` of `signer_user`.
json cross_key(const std::string& user, const std::string& usage, const SigningKey& key,
               const SigningKey& signer, const std::string& signer_user) {
  // The signature is filed under `signer_user`, which may differ from `user`: bob's master key,
  // for one, carries a signature of the own user's user-signing key.
  json k = cross_key(user, usage, key);
  sign(k, signer.pair, signer_user, signer.id());
  return k;
}

// A homeserver that answers keys/query with the reply (and status) set last,
// and records the bodies of the queries.
class KeyServer {
 public:
  KeyServer() {
    // Runs on the server's threads, hence the lock. It is held over the whole answer, so a request
    // gets a reply and a status that were set together.
    server.set_handler([this](const RecordedRequest& r) -> CannedResponse {
      std::lock_guard lock(mu_);
      // Anything but a key query is refused and not recorded, so the size of bodies() counts key
      // queries alone.
      if (r.target != "/_matrix/client/v3/keys/query")
        return {404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})"};
      bodies_.push_back(r.body);
      return {status_, reply_.dump()};
    });
  }
  void answer(json reply, int status = 200) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
    status_ = status;
  }
  // Code, status and message come back in the client's error text as "M_UNKNOWN (HTTP 500): boom",
  // which the tests expect behind the prefix of the failing call.
  void fail() { answer({{"errcode", "M_UNKNOWN"}, {"error", "boom"}}, 500); }
  // Returns a copy, so a test can inspect it without holding the lock.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  TestServer server;

 private:
  std::mutex mu_;  // guards reply_, status_ and bodies_ against the server threads
  // Until answer() is called, a query gets status 200 and an empty object, that is, a successful
  // answer that names no user.
  json reply_ = json::object();
  int status_ = 200;
  std::vector<std::string> bodies_;
};

// Everything a Devices needs: a real crypto store on a temporary file, the
// key server, the in-memory state store, the own account, and the log.
struct Harness {
  // Members are initialised in the order they are declared, and the initialisers below read the
  // ones above: `client` needs the server's URL, `env` needs client, logger, store and state, and
  // `devices` needs env, account and discards. Moving one up would make it read a member that is
  // not constructed yet.
  store::testing::CryptoFixture fx;
  KeyServer hs;
  std::pair<logging::Logger, std::shared_ptr<matrix::testing::CaptureSink>> cap =
      matrix::testing::capture_logger();
  std::unique_ptr<Client> client = std::move(Client::create(hs.server.url(), kOwn, "tok").value());
  matrix::testing::MemoryStateStore state;
  Env env{*client, cap.first, *fx.store, state};
  OwnAccount account{env};
  OutboundDiscards discards{*fx.store};
  Devices devices{env, account, discards};
  Context ctx;

  Harness() {
    // The store is upgraded before the account is loaded from it. These are EXPECTs because the
    // fatal ASSERT macros cannot be used in a constructor, so a failure is recorded and
    // construction goes on.
    EXPECT_TRUE(fx.store->upgrade(ctx).ok());
    client->set_credentials(kOwn, kOwnDevice, "tok");
    client->set_logger(cap.first);
    EXPECT_TRUE(account.load(ctx).ok());
  }

  // Hands a reply straight to the code that handles it, without a request. The server sees nothing
  // of it, so a test can store keys this way and still check that no query was sent.
  std::map<std::string, DeviceMap> process(const std::vector<std::string>& users,
                                           const json& reply) {
    return devices.process_query_reply(ctx, users, reply);
  }
  // The log lines since the last call, request lines left out.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // A line is the level, a space and the message. It is dropped when the first " Request "
    // starts at the first space, so "debug Request completed ..." goes, while a line with that
    // word further on in its message stays.
    for (auto& l : cap.second->lines())
      if (l.find(" Request ") == std::string::npos || l.find(' ') != l.find(" Request "))
        out.push_back(l);
    // Clears everything captured, including the request lines left out above. Tests also call
    // lines() just to forget what their set-up logged.
    cap.second->clear();
    return out;
  }
  // Those of lines() whose message is `message`.
  std::vector<std::string> lines_of(const std::string& message) {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      // The message must end the line or be followed by a space, so a longer message that merely
      // begins with the same letters does not match. As lines() clears the capture, the lines that
      // do not match are lost as well, and a second call starts from nothing.
      auto space = l.find(' ');
      if (l.compare(space + 1, message.size(), message) == 0 &&
          (l.size() == space + 1 + message.size() || l[space + 1 + message.size()] == ' '))
        out.push_back(l);
    }
    return out;
  }
  // nullopt means the user is not tracked, while an empty map means a tracked user without
  // devices; several tests depend on the difference. A failed read also gives nullopt, but fails
  // the test first.
  std::optional<DeviceMap> stored(const std::string& user) {
    auto d = fx.store->get_devices(ctx, user);
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : std::nullopt;
  }
  bool signed_by(const std::string& signed_user, const std::string& signed_key,
                 const std::string& signer_user, const std::string& signer_key) {
    // Asks for the signature as recorded in the store; nothing is verified here. The EXPECT keeps
    // a failed read from passing as "not signed".
    auto r = fx.store->is_key_signed_by(ctx, signed_user, signed_key, signer_user, signer_key);
    EXPECT_TRUE(r.ok());
    return r.ok() && *r;
  }
  std::map<std::string, store::CrossSigningKey> cross_keys(const std::string& user) {
    auto r = fx.store->get_cross_signing_keys(ctx, user);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::map<std::string, store::CrossSigningKey>{};
  }
  void add_outbound_session(const std::string& room) {
    store::OutboundGroupSessionRecord o;
    o.room_id = room;
    // The session ID depends on the room alone. The device-list test calls this again for rooms
    // that may still have a session, so adding over an existing one has to succeed.
    o.session_id = "S-" + room;
    o.session = olm::OutboundGroupSession::create();
    o.shared = true;
    o.max_messages = 100;
    // Seven days in milliseconds: 7 * 24 * 3600 * 1000.
    o.max_age_ms = 604'800'000;
    // A failed ASSERT leaves only this function; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(fx.store->add_outbound_group_session(ctx, o).ok());
  }
  bool has_outbound_session(const std::string& room) {
    auto o = fx.store->get_outbound_group_session(ctx, room);
    EXPECT_TRUE(o.ok());
    return o.ok() && o->has_value();
  }
};

class DevicesTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so store, server, log and keys start afresh. Tests
  // that damage the store once per case build a Harness in their loop instead.
  Harness h;
};

TEST_F(DevicesTest, QueryStoresTheValidDevicesAndReportsFailuresAndMissingUsers) {
  TestDevice a1{kAlice, "A1"}, a2{kAlice, "A2"}, a3{kAlice, "A3"};
  json a3_keys = a3.keys();
  // Changed after signing, which the signature survives. The device is therefore kept, and only
  // its name falls back to the ID, as a3.record() expects.
  a3_keys["unsigned"] = {{"device_display_name", 5}};  // not a text: the device ID
  h.hs.answer(
      {{"device_keys",
        {{kAlice, {{"A1", a1.keys("Alice's phone")}, {"A2", a2.keys("")}, {"A3", a3_keys}}}}},
       {"failures", {{"other.org", {{"errcode", "M_UNAVAILABLE"}}}}}});
  // Alice is passed twice and must be asked for once. Bob is asked for but absent from the reply,
  // so he is missing from the result and gets a warning.
  auto got = h.devices.query_keys(h.ctx, {kAlice, kBob, kAlice});
  ASSERT_TRUE(got.ok()) << got.error().text();

  EXPECT_THAT(
      h.hs.bodies(),
      ElementsAre(R"({"device_keys":{"@alice:ex.org":[],"@bob:ex.org":[]},"timeout":10000})"));
  // Covers the three ways a name can come: a text, an empty text that is kept, and a value of
  // another type that gives way to the device ID.
  const DeviceMap expected = {
      {"A1", a1.record("Alice's phone")}, {"A2", a2.record("")}, {"A3", a3.record()}};
  EXPECT_EQ(*got, (std::map<std::string, DeviceMap>{{kAlice, expected}}));
  EXPECT_EQ(h.stored(kAlice), expected);
  EXPECT_EQ(h.stored(kBob), std::nullopt);  // not answered: still not tracked
  EXPECT_THAT(h.lines(), ElementsAre("warn Query keys failure for server "
                                     "query_error={\"errcode\":\"M_UNAVAILABLE\"} server=other.org",
                                     "warn Didn't get any keys for user user_id=@bob:ex.org"));
}

TEST_F(DevicesTest, EveryListedDeviceIsStoredUnverifiedWhateverItsLevel) {
  TestDevice a1{kAlice, "A1"};
  h.process({kAlice}, {{"device_keys", {{kAlice, {{"A1", a1.keys()}}}}}});
  // The level is raised directly in the store. The next reply writes the listed device anew as
  // unverified, so the raised level is gone even though the keys did not change.
  store::DeviceRecord verified = a1.record();
  verified.trust = TrustState::verified;
  ASSERT_TRUE(h.fx.store->put_device(h.ctx, verified).ok());
  h.process({kAlice}, {{"device_keys", {{kAlice, {{"A1", a1.keys()}}}}}});
  EXPECT_EQ(h.stored(kAlice), (DeviceMap{{"A1", a1.record()}}));
}

TEST_F(DevicesTest, QueryFailureIsWrapped) {
  h.hs.fail();
  auto got = h.devices.query_keys(h.ctx, {kAlice});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "failed to query keys: M_UNKNOWN (HTTP 500): boom");
  // A failed query must not make the user tracked; an empty map here would mean that an empty list
  // had been stored.
  EXPECT_EQ(h.stored(kAlice), std::nullopt);
}

TEST_F(DevicesTest, NoUsersNoRequest) {
  // An empty list of users is a success with an empty result, decided without asking the server.
  auto got = h.devices.query_keys(h.ctx, {});
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_THAT(h.hs.bodies(), IsEmpty());
}

TEST_F(DevicesTest, DevicesFailingACheckAreLoggedAndLeftOut) {
  // Listed next to the broken device in each case, to show that one refused device costs its user
  // none of the others.
  const TestDevice good{kAlice, "GOOD"};
  SigningKey other;
  struct Case {
    const char* name;
    std::function<void(json&)> mutate;
    // Where a field is broken, signing again keeps the signature valid, so the refusal comes from
    // the check of that field. Where the signature itself is the subject, it must be left alone.
    // The case that turns the object into a plain text cannot be signed at all, as JSON members
    // cannot be erased from a text.
    bool resign;  // sign again with the device's own key after the change
    std::string error;
  };
  const std::vector<Case> cases = {
      {"device ID differs", [](json& d) { d["device_id"] = "OTHER"; }, true,
       "mismatching device ID in parameter and keys object (expected BAD, got OTHER)"},
      {"device ID missing", [](json& d) { d.erase("device_id"); }, true,
       "mismatching device ID in parameter and keys object (expected BAD, got )"},
      {"device ID not a text", [](json& d) { d["device_id"] = 7; }, true,
       "mismatching device ID in parameter and keys object (expected BAD, got )"},
      {"user ID differs", [](json& d) { d["user_id"] = "@mallory:ex.org"; }, true,
       "mismatching user ID in parameter and keys object (expected @alice:ex.org, got "
       "@mallory:ex.org)"},
      {"user ID missing", [](json& d) { d.erase("user_id"); }, true,
       "mismatching user ID in parameter and keys object (expected @alice:ex.org, got )"},
      {"no Ed25519 key", [](json& d) { d["keys"].erase("ed25519:BAD"); }, true,
       "didn't find ed25519 signing key"},
      {"Ed25519 key not a text", [](json& d) { d["keys"]["ed25519:BAD"] = json::array({1}); }, true,
       "didn't find ed25519 signing key"},
      {"Ed25519 key under another key ID",
       [](json& d) {
         // The key itself is right and covered by a valid signature. It is refused because the
         // lookup goes by the device's own ID, "ed25519:BAD", and takes no other Ed25519 entry
         // instead.
         d["keys"]["ed25519:OTHER"] = d["keys"]["ed25519:BAD"];
         d["keys"].erase("ed25519:BAD");
       },
       true, "didn't find ed25519 signing key"},
      {"keys not an object", [](json& d) { d["keys"] = "keys"; }, true,
       "didn't find ed25519 signing key"},
      {"no Curve25519 key", [](json& d) { d["keys"].erase("curve25519:BAD"); }, true,
       "didn't find curve25519 identity key"},
      {"Curve25519 key not a key", [](json& d) { d["keys"]["curve25519:BAD"] = "c2hvcnQ"; }, true,
       "didn't find curve25519 identity key"},
      {"Ed25519 key not base64", [](json& d) { d["keys"]["ed25519:BAD"] = "not a key!"; }, true,
       "failed to verify signature: invalid base64"},
      {"no signatures", [](json& d) { d.erase("signatures"); }, false,
       "invalid signature on device keys"},
      {"signature by another key",
       [&](json& d) {
         // The old signatures go first, so the one left has the expected user and key ID but was
         // made with a key other than the one the object lists.
         d.erase("signatures");
         sign(d, other.pair, kAlice, "ed25519:BAD");
       },
       false, "invalid signature on device keys"},
      {"signature under another user",
       [](json& d) {
         // The signature still matches the content, but it is filed under a user other than the
         // device's owner and so does not count.
         d["signatures"] = {{"@mallory:ex.org", d["signatures"][kAlice]}};
       },
       false, "invalid signature on device keys"},
      {"signed content changed", [](json& d) { d["algorithms"] = json::array(); }, false,
       "invalid signature on device keys"},
      {"signature not base64", [](json& d) { d["signatures"][kAlice]["ed25519:BAD"] = "!!"; },
       false, "invalid signature on device keys"},
      {"signature not a text", [](json& d) { d["signatures"][kAlice]["ed25519:BAD"] = 1; }, false,
       "invalid signature on device keys"},
      {"not an object", [](json& d) { d = "device"; }, false,
       "mismatching device ID in parameter and keys object (expected BAD, got )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device with new keys per case under the same ID. This works because a refused BAD is
    // never stored: had one case stored it, the next would fail with the "different signing key"
    // error instead of its own.
    TestDevice bad{kAlice, "BAD"};
    json obj = bad.keys();
    c.mutate(obj);
    if (c.resign) {
      obj.erase("signatures");
      sign(obj, bad.ed.pair, kAlice, "ed25519:BAD");
    }
    auto got =
        h.process({kAlice}, {{"device_keys", {{kAlice, {{"BAD", obj}, {"GOOD", good.keys()}}}}}});
    EXPECT_EQ(got[kAlice], (DeviceMap{{"GOOD", good.record()}}));
    EXPECT_EQ(h.stored(kAlice), (DeviceMap{{"GOOD", good.record()}}));
    // Expects exactly one refusal with the reason of this case. The call also clears the capture
    // for the next case.
    EXPECT_THAT(h.lines_of("Failed to validate device"),
                ElementsAre("error Failed to validate device user_id=@alice:ex.org device_id=BAD "
                            "error=" +
                            c.error));
  }
}

TEST_F(DevicesTest, AChangedSigningKeyLeavesTheDeviceOut) {
  TestDevice a1{kAlice, "A1"}, a2{kAlice, "A2"};
  // The copy keeps user, device ID and Curve25519 key, so after the next line the signing key is
  // the only difference. The new keys object is validly signed with its own new key, and only the
  // comparison with the stored key can refuse it.
  TestDevice a1_new = a1;
  a1_new.ed = SigningKey();
  const std::string refused =
      "error Failed to validate device user_id=@alice:ex.org device_id=A1 "
      "error=received update for device with different signing key "
      "(expected " +
      a1.ed.pub() + ", got " + a1_new.ed.pub() + ")";
  h.process({kAlice}, {{"device_keys", {{kAlice, {{"A1", a1.keys()}, {"A2", a2.keys()}}}}}});
  h.lines();

  auto got = h.process({kAlice},
                       {{"device_keys", {{kAlice, {{"A1", a1_new.keys()}, {"A2", a2.keys()}}}}}});
  // The refused device is missing from the valid list, and that list replaces the stored one, so
  // A1 is dropped from it as if the server had no longer listed it.
  EXPECT_EQ(got[kAlice], (DeviceMap{{"A2", a2.record()}}));
  EXPECT_EQ(h.stored(kAlice), (DeviceMap{{"A2", a2.record()}}));
  EXPECT_THAT(h.lines_of("Failed to validate device"), ElementsAre(refused));
  // get_device() also returns rows marked deleted, which stored() leaves out. The row has to
  // survive with the old key, since later updates are compared with it.
  auto row = h.fx.store->get_device(h.ctx, kAlice, "A1");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_TRUE((*row)->deleted);
  EXPECT_EQ((*row)->signing_key, a1.ed.pub());

  // Left the list, the device keeps its row and key: the new key is still refused.
  h.process({kAlice}, {{"device_keys", {{kAlice, {{"A1", a1_new.keys()}, {"A2", a2.keys()}}}}}});
  EXPECT_THAT(h.lines_of("Failed to validate device"), ElementsAre(refused));
  // With its old key it is back.
  got = h.process({kAlice}, {{"device_keys", {{kAlice, {{"A1", a1.keys()}, {"A2", a2.keys()}}}}}});
  // The old key matches the kept row, so A1 is accepted and listed again.
  EXPECT_EQ(got[kAlice], (DeviceMap{{"A1", a1.record()}, {"A2", a2.record()}}));
}

TEST_F(DevicesTest, TheOwnDeviceKeepsItsSigningKey) {
  // Stored at the first key upload, before the own user's list is tracked.
  ASSERT_TRUE(h.fx.store
                  ->put_device(h.ctx, {kOwn, kOwnDevice, h.account.curve25519_key(),
                                       h.account.ed25519_key(), TrustState::unverified, false, ""})
                  .ok());
  // Has the own user and device ID with other keys, correctly signed by itself. It passes the
  // checks of IDs, keys and signature and fails only against the signing key stored above.
  TestDevice impostor{kOwn, kOwnDevice};
  auto got = h.process({kOwn}, {{"device_keys", {{kOwn, {{kOwnDevice, impostor.keys()}}}}}});
  EXPECT_THAT(got[kOwn], IsEmpty());
  EXPECT_THAT(h.lines_of("Failed to validate device"),
              ElementsAre("error Failed to validate device user_id=@bot:ex.org device_id=BOTDEV "
                          "error=received update for device with different signing key (expected " +
                          h.account.ed25519_key() + ", got " + impostor.ed.pub() + ")"));
}

TEST_F(DevicesTest, DeviceListChangesDiscardTheOutboundSessionsOfSharedRooms) {
  // The in-memory state store answers with these rooms when asked which ones are shared with
  // alice. "!other:ex.org" is left out on purpose, and its session must survive each step.
  h.state.shared_rooms_by_user[kAlice] = {"!r1:ex.org", "!r2:ex.org"};
  TestDevice a1{kAlice, "A1"}, a2{kAlice, "A2"}, a3{kAlice, "A3"}, a4{kAlice, "A4"};
  // A2 gets a second form that differs in its Curve25519 key alone, and A3 one without signatures,
  // which the checks refuse.
  TestDevice a2_recurved = a2;
  a2_recurved.curve = b64(olm::Curve25519KeyPair::generate().public_key);
  json unsigned_a3 = a3.keys();
  unsigned_a3.erase("signatures");
  struct Step {
    const char* name;
    json devices;
    bool invalidates;
  };
  // A user's first list discards nothing: no key went to devices never known.
  const std::vector<Step> steps = {
      {"first list", {{"A1", a1.keys()}, {"A2", a2.keys()}}, false},
      {"same list", {{"A1", a1.keys()}, {"A2", a2.keys()}}, false},
      {"same devices, a new identity key", {{"A1", a1.keys()}, {"A2", a2_recurved.keys()}}, false},
      {"a device added", {{"A1", a1.keys()}, {"A2", a2_recurved.keys()}, {"A3", a3.keys()}}, true},
      {"a device removed", {{"A1", a1.keys()}, {"A2", a2_recurved.keys()}}, true},
      {"a device replaced", {{"A1", a1.keys()}, {"A4", a4.keys()}}, true},
      {"a device failing the checks",
       {{"A1", a1.keys()}, {"A4", a4.keys()}, {"A3", unsigned_a3}},
       false},
      {"no devices", json::object(), true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The sessions are added anew because the step before may have discarded them.
    h.add_outbound_session("!r1:ex.org");
    h.add_outbound_session("!r2:ex.org");
    h.add_outbound_session("!other:ex.org");
    h.process({kAlice}, {{"device_keys", {{kAlice, s.devices}}}});
    EXPECT_EQ(h.has_outbound_session("!r1:ex.org"), !s.invalidates);
    EXPECT_EQ(h.has_outbound_session("!r2:ex.org"), !s.invalidates);
    EXPECT_TRUE(h.has_outbound_session("!other:ex.org"));
    // One line per shared room, in the order the state store gives them. In a step that discards
    // nothing the expected list stays empty, so a stray line would fail it.
    std::vector<std::string> expected;
    if (s.invalidates) {
      for (const char* room : {"!r1:ex.org", "!r2:ex.org"})
        expected.push_back(
            "debug Invalidating group session in room due to device change notification "
            "user_id=@alice:ex.org room_id=" +
            std::string(room));
    }
    EXPECT_EQ(h.lines_of("Invalidating group session in room due to device change notification"),
              expected);
  }
}

TEST(DevicesFailures, StoreAndStateFailuresAreLogged) {
  TestDevice a1{kAlice, "A1"};
  const json reply = {{"device_keys", {{kAlice, {{"A1", a1.keys()}}}}}};
  struct Case {
    const char* name;
    std::string sql;  // run on the store before the query
    std::optional<std::string> shared_rooms_error;
    std::vector<std::string> lines;  // the warning and error lines
    bool returned;                   // whether the call gives the user's devices
    bool stored;                     // whether the new list is stored
    // Without it A1 would belong to a first list, which discards nothing, and neither the shared
    // rooms nor the session table would be touched, so the failure under test could not show.
    bool tracked = false;            // an empty list stored before, so A1 is new
  };
  // A failure to discard sessions does not stop the new list from being stored and returned. If
  // writing the list fails, the checked devices are still returned to the caller, but not stored.
  // If the old list cannot be read, there is no stored signing key to compare with, and the user
  // gets neither.
  const std::vector<Case> cases = {
      {"shared rooms unknown",
       "",
       "state boom",
       {"error Failed to find shared rooms to invalidate group sessions user_id=@alice:ex.org "
        "error=state boom"},
       true,
       true,
       true},
      {"session not removed",
       "DROP TABLE crypto_megolm_outbound_session",
       std::nullopt,
       {"error Failed to invalidate outbound group session user_id=@alice:ex.org "
        "room_id=!r1:ex.org error=no such table: crypto_megolm_outbound_session"},
       true,
       true,
       true},
      {"list not written",
       "CREATE TRIGGER no_devices BEFORE INSERT ON crypto_device BEGIN "
       "SELECT RAISE(ABORT, 'device boom'); END",
       std::nullopt,
       {"warn Failed to update device list user_id=@alice:ex.org error=failed to insert new "
        "devices: device boom"},
       true,
       false},
      // Without the stored list nothing can be checked: the user is passed over.
      {"stored list unreadable",
       "DROP TABLE crypto_tracked_user",
       std::nullopt,
       {"warn Failed to update device list user_id=@alice:ex.org error=no such table: "
        "crypto_tracked_user"},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The SQL damages the store for good, so each case works on its own.
    Harness h;
    h.state.shared_rooms_by_user[kAlice] = {"!r1:ex.org"};
    h.state.shared_rooms_fail_with = c.shared_rooms_error;
    if (c.tracked) {
      // Stores an empty list, which makes alice a tracked user without devices.
      ASSERT_TRUE(h.fx.store->put_devices(h.ctx, kAlice, {}).ok());
    }
    // Runs after the set-up, which still needs the intact tables.
    if (!c.sql.empty()) h.fx.script(c.sql);
    auto got = h.process({kAlice}, reply);
    std::vector<std::string> problems;
    // Debug lines, such as the notice that a session is being discarded, depend on how far a case
    // gets and are left out.
    for (const auto& l : h.lines())
      if (l.starts_with("warn ") || l.starts_with("error ")) problems.push_back(l);
    EXPECT_EQ(problems, c.lines);
    const std::map<std::string, DeviceMap> returned = {{kAlice, {{"A1", a1.record()}}}};
    EXPECT_EQ(got, c.returned ? returned : decltype(returned){});
    // When the list is neither stored nor returned, nothing is checked: that case dropped the
    // table of tracked users, and stored() would itself fail on it.
    if (c.stored) {
      EXPECT_EQ(h.stored(kAlice), returned.at(kAlice));
    } else if (c.returned) {
      EXPECT_EQ(h.stored(kAlice), std::nullopt);  // the whole replacement rolled back
    }
  }
}

TEST_F(DevicesTest, SyncChangesQueryTheTrackedUsersOnly) {
  TestDevice a1{kAlice, "A1"};
  h.hs.answer({{"device_keys", {{kAlice, {{"A1", a1.keys()}}}}}});
  // A successful query makes alice tracked, which the sync handler requires before it asks for a
  // user again.
  ASSERT_TRUE(h.devices.query_keys(h.ctx, {kAlice}).ok());
  h.lines();
  // The trace ID differs from run to run, so the lines below are matched by pattern, with hours,
  // minutes, seconds and six digits of fraction.
  const std::string trace = "trace_id=[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}";

  // Three kinds of entry in one list: tracked alice is queried, untracked carol is logged but not
  // queried, and the number 5 is dropped before the log line is written. Bob under "left" has no
  // effect.
  h.devices.handle_device_list_changes(
      h.ctx, json{{"changed", {kAlice, "@carol:ex.org", 5}}, {"left", {kBob}}});
  EXPECT_EQ(h.hs.bodies().back(), R"({"device_keys":{"@alice:ex.org":[]},"timeout":10000})");
  EXPECT_THAT(h.lines(),
              ElementsAre(MatchesRegex("debug Device list changes in /sync " + trace +
                                       " changes=\\[\"@alice:ex.org\","
                                       "\"@carol:ex.org\"\\]"),
                          MatchesRegex("debug Finished handling device list changes " + trace)));

  // Untracked users and "left" entries ask nothing.
  const auto asked = h.hs.bodies().size();
  // A well-formed list logs its two lines even if nobody in it is tracked. The three calls after
  // it, without a usable "changed" list, must log nothing, so the two lines expected below are all
  // from this call.
  h.devices.handle_device_list_changes(h.ctx, json{{"changed", {"@carol:ex.org"}}});
  h.devices.handle_device_list_changes(h.ctx, json{{"left", {kAlice}}});
  h.devices.handle_device_list_changes(h.ctx, json{{"changed", "@alice:ex.org"}});
  h.devices.handle_device_list_changes(h.ctx, json::array());
  EXPECT_EQ(h.hs.bodies().size(), asked);
  EXPECT_THAT(h.lines(),
              ElementsAre(MatchesRegex("debug Device list changes in /sync " + trace +
                                       " changes=\\[\"@carol:ex.org\"\\]"),
                          MatchesRegex("debug Finished handling device list changes " + trace)));

  // A failed query shows only in its request line.
  h.hs.fail();
  h.devices.handle_device_list_changes(h.ctx, json{{"changed", {kAlice}}});
  EXPECT_EQ(h.hs.bodies().size(), asked + 1);
  // Read directly from the sink, since h.lines() hides request lines and clears the capture; it
  // can therefore only come second. The request line stands between the start and finish lines,
  // and no warning or error is added.
  auto all = h.cap.second->lines();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_THAT(all[1], ::testing::StartsWith("debug Request completed "));
  EXPECT_THAT(h.lines(), ElementsAre(::testing::StartsWith("debug Device list changes in /sync "),
                                     ::testing::StartsWith("debug Finished handling device")));
  // The failed refresh leaves the list as the first query stored it.
  EXPECT_EQ(h.stored(kAlice), (DeviceMap{{"A1", a1.record()}}));
}

TEST_F(DevicesTest, HostileRepliesNeverStoreOrDropAnything) {
  TestDevice a1{kAlice, "A1"}, m1{kMallory, "M1"};
  // Gives alice a stored list with A1, so that a reply wrongly taken as "no devices" would show as
  // a lost device.
  h.process({kAlice}, {{"device_keys", {{kAlice, {{"A1", a1.keys()}}}}}});
  SigningKey mk;
  // A devices value that is not an object counts as no answer for that user, unlike an empty
  // object, which is a real and empty list. Nothing in these replies may throw, change alice's
  // list or store a cross-signing key.
  const std::vector<std::pair<const char*, json>> replies = {
      {"not an object", json::array({1, 2})},
      {"device_keys not an object", {{"device_keys", "keys"}}},
      {"user's devices a number", {{"device_keys", {{kAlice, 5}}}}},
      {"user's devices null", {{"device_keys", {{kAlice, nullptr}}}}},
      {"user's devices an array", {{"device_keys", {{kAlice, json::array({a1.keys()})}}}}},
      {"a user never asked for",
       {{"device_keys", {{kMallory, {{"M1", m1.keys()}}}}},
        {"master_keys", {{kMallory, cross_key(kMallory, "master", mk)}}}}},
      {"cross-signing sections of wrong types",
       {{"master_keys", 5},
        {"self_signing_keys", {{kAlice, "key"}}},
        {"user_signing_keys", {{kAlice, json::array()}}}}},
      {"failures not an object", {{"failures", json::array({1})}}},
  };
  for (const auto& [name, reply] : replies) {
    SCOPED_TRACE(name);
    auto got = h.process({kAlice}, reply);
    EXPECT_THAT(got, IsEmpty());
    EXPECT_EQ(h.stored(kAlice), (DeviceMap{{"A1", a1.record()}}));
    EXPECT_THAT(h.cross_keys(kAlice), IsEmpty());
    // Each reply leaves alice without an answer, so each one gives the warning, whatever is wrong
    // with the rest.
    EXPECT_THAT(h.lines_of("Didn't get any keys for user"),
                ElementsAre("warn Didn't get any keys for user user_id=@alice:ex.org"));
  }
  EXPECT_EQ(h.stored(kMallory), std::nullopt);
  // stored() gives nullopt for a user who is not tracked, even if a row exists. Looking up the row
  // itself shows that M1 was not written either.
  auto row = h.fx.store->get_device(h.ctx, kMallory, "M1");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(*row, std::nullopt);
  EXPECT_THAT(h.cross_keys(kMallory), IsEmpty());
}

TEST_F(DevicesTest, UsersNeverAskedForAreIgnored) {
  TestDevice m1{kMallory, "M1"};
  h.process({kAlice},
            {{"device_keys", {{kMallory, {{"M1", m1.keys()}}}, {kAlice, json::object()}}}});
  EXPECT_THAT(
      h.lines(),
      ElementsAre("debug Ignoring keys of user that was not queried user_id=@mallory:ex.org"));
  EXPECT_EQ(h.stored(kMallory), std::nullopt);
  // Alice was answered with an empty object: she is now tracked with no devices, which is an empty
  // map and not nullopt, and there is no warning about missing keys.
  EXPECT_EQ(h.stored(kAlice), DeviceMap{});
}

// Alice's master key, self-signing key (signed by the master key) and
// user-signing key, and two devices of which one is cross-signed.
struct AliceKeys {
  // Copying an AliceKeys keeps all keys. Tests copy one and assign a new master or self-signing
  // key, and reply() then signs afresh with whatever keys are held, so the result is consistent
  // again.
  SigningKey master, ssk, usk;
  TestDevice a1{kAlice, "A1"}, a2{kAlice, "A2"};
  json reply() const {
    return {
        {"device_keys", {{kAlice, {{"A1", a1.cross_signed(ssk)}, {"A2", a2.keys()}}}}},
        {"master_keys", {{kAlice, cross_key(kAlice, "master", master)}}},
        {"self_signing_keys", {{kAlice, cross_key(kAlice, "self_signing", ssk, master, kAlice)}}},
        {"user_signing_keys", {{kAlice, cross_key(kAlice, "user_signing", usk, master, kAlice)}}}};
  }
};

TEST_F(DevicesTest, CrossSigningKeysAndSignaturesAreStored) {
  AliceKeys k;
  json reply = k.reply();
  // The master key also carries a signature by one of alice's devices and
  // one by a device nobody knows.
  json& master = reply["master_keys"][kAlice];
  // The signer is a device of the same reply, so its key must be known by the time the master
  // key's signatures are checked.
  sign(master, k.a1.ed.pair, kAlice, "ed25519:A1");
  // Has the length of a base64 signature but signs nothing. The signer is unknown, so there is no
  // key to verify it with and it is skipped at trace level instead of being reported as invalid.
  master["signatures"][kAlice]["ed25519:NOSUCH"] = std::string(86, 'A');
  h.process({kAlice}, reply);

  // Each entry pairs the current key with the first one seen for that usage. After a first reply
  // the two are equal; they part when a key is replaced.
  EXPECT_EQ(h.cross_keys(kAlice), (std::map<std::string, store::CrossSigningKey>{
                                      {"master", {k.master.pub(), k.master.pub()}},
                                      {"self_signing", {k.ssk.pub(), k.ssk.pub()}},
                                      {"user_signing", {k.usk.pub(), k.usk.pub()}}}));
  EXPECT_TRUE(h.signed_by(kAlice, k.ssk.pub(), kAlice, k.master.pub()));
  EXPECT_TRUE(h.signed_by(kAlice, k.usk.pub(), kAlice, k.master.pub()));
  EXPECT_TRUE(h.signed_by(kAlice, k.master.pub(), kAlice, k.a1.ed.pub()));
  // The device, cross-signed by a self-signing key of the same reply.
  EXPECT_TRUE(h.signed_by(kAlice, k.a1.ed.pub(), kAlice, k.ssk.pub()));
  // A2 carries only its own signature, so no signature by the self-signing key may be recorded for
  // it.
  EXPECT_FALSE(h.signed_by(kAlice, k.a2.ed.pub(), kAlice, k.ssk.pub()));
  EXPECT_THAT(h.lines(), ElementsAre("trace Ignoring cross-signing key signature from unknown key "
                                     "user_id=@alice:ex.org signer_user_id=@alice:ex.org "
                                     "key_id=ed25519:NOSUCH"));
}

TEST_F(DevicesTest, BadCrossSigningSignaturesAreNotStored) {
  AliceKeys k;
  SigningKey stranger;
  json reply = k.reply();
  // A self-signing key whose master signature is made by another key, and a
  // device whose self-signing signature does not match its keys.
  json& ssk = reply["self_signing_keys"][kAlice];
  // The signature is removed and made again by a stranger, but filed under the master key's ID.
  // The key is thus looked up correctly and the verification itself has to fail.
  ssk.erase("signatures");
  json forged = ssk;
  sign(forged, stranger.pair, kAlice, k.master.id());
  ssk["signatures"] = forged["signatures"];
  json& a1 = reply["device_keys"][kAlice]["A1"];
  // Puts A2's own signature where A1's by the self-signing key belongs: well-formed, but over
  // another object and by another key. A1's own signature is untouched, so A1 is still accepted as
  // a device.
  a1["signatures"][kAlice][k.ssk.id()] =
      reply["device_keys"][kAlice]["A2"]["signatures"][kAlice]["ed25519:A2"];
  // A signature by a stored device whose signing key cannot be a key.
  ASSERT_TRUE(h.fx.store
                  ->put_device(h.ctx, {kAlice, "ODD", k.a2.curve, "garbage", TrustState::unverified,
                                       false, ""})
                  .ok());
  // ODD is not in the reply, yet its stored row supplies the signer key. "garbage" cannot be
  // decoded, so this ends as an error while verifying, which is logged differently from a
  // signature that is merely wrong.
  reply["master_keys"][kAlice]["signatures"][kAlice]["ed25519:ODD"] = std::string(86, 'A');
  h.process({kAlice}, reply);

  EXPECT_FALSE(h.signed_by(kAlice, k.ssk.pub(), kAlice, k.master.pub()));
  EXPECT_FALSE(h.signed_by(kAlice, k.a1.ed.pub(), kAlice, k.ssk.pub()));
  // The order of the lines shows the order of the work: the master key's signatures, then the
  // self-signing key's, then those on the devices.
  EXPECT_THAT(
      h.lines(),
      ElementsAre("warn Error verifying cross-signing key signature user_id=@alice:ex.org key=" +
                      k.master.pub() +
                      " signer_user_id=@alice:ex.org signer_key=garbage error=invalid base64",
                  "warn Cross-siging key signature is invalid user_id=@alice:ex.org key=" +
                      k.ssk.pub() + " signer_user_id=@alice:ex.org signer_key=" + k.master.pub(),
                  "warn Cross-siging key signature is invalid user_id=@alice:ex.org key=" +
                      k.a1.ed.pub() + " signer_user_id=@alice:ex.org signer_key=" + k.ssk.pub()));
}

TEST_F(DevicesTest, MalformedCrossSigningKeysAreIgnored) {
  SigningKey key, second;
  // No signature is needed for a master key to be stored, so each case below can break one thing
  // without having to sign again.
  const json good = cross_key(kAlice, "master", key);
  // Together they fix the accepted form: an object with the right user, a list of usages holding
  // the expected one, and exactly one Ed25519 key of 32 bytes whose ID repeats the key's text.
  const std::vector<std::pair<const char*, std::function<void(json&)>>> cases = {
      {"another user", [](json& k) { k["user_id"] = kMallory; }},
      {"no user", [](json& k) { k.erase("user_id"); }},
      {"another usage", [](json& k) { k["usage"] = {"self_signing"}; }},
      {"usage not a list", [](json& k) { k["usage"] = "master"; }},
      {"two keys", [&](json& k) { k["keys"][second.id()] = second.pub(); }},
      {"no keys", [](json& k) { k["keys"] = json::object(); }},
      {"key ID naming another key",
       [&](json& k) {
         // ID and value are both valid keys, but not the same one, so the object contradicts
         // itself.
         k["keys"] = {{second.id(), key.pub()}};
       }},
      {"not an Ed25519 key ID",
       [&](json& k) {
         k["keys"] = {{"curve25519:" + key.pub(), key.pub()}};
       }},
      {"key not 32 bytes",
       [](json& k) {
         // ID and value agree here, which leaves the decoded length as the fault.
         k["keys"] = {{"ed25519:c2hvcnQ", "c2hvcnQ"}};
       }},
      {"key not a text",
       [&](json& k) {
         k["keys"] = {{key.id(), 5}};
       }},
      {"not an object", [](json& k) { k = "key"; }},
  };
  for (const auto& [name, mutate] : cases) {
    SCOPED_TRACE(name);
    json k = good;
    mutate(k);
    h.process({kAlice}, {{"master_keys", {{kAlice, k}}}});
    // The case before must have stored nothing either, or its key would still be found here.
    EXPECT_THAT(h.cross_keys(kAlice), IsEmpty());
    EXPECT_THAT(
        h.lines_of("Ignoring malformed cross-signing key"),
        ElementsAre(
            "debug Ignoring malformed cross-signing key user_id=@alice:ex.org usage=master"));
  }
  // The unchanged key is accepted, so the refusals above come from the changes and not from the
  // base object.
  h.process({kAlice}, {{"master_keys", {{kAlice, good}}}});
  EXPECT_EQ(h.cross_keys(kAlice).at("master").key, key.pub());
}

TEST_F(DevicesTest, AReplacedKeyTakesTheSignaturesItMadeAlong) {
  AliceKeys k;
  h.process({kAlice}, k.reply());
  // A1, A2 and the user-signing key stay the same; the master and self-signing keys are replaced.
  // The second reply therefore has the old user-signing key signed by the new master key, and A1
  // signed by the new self-signing key.
  AliceKeys next = k;
  next.master = SigningKey();
  next.ssk = SigningKey();
  h.lines();
  h.process({kAlice}, next.reply());

  // The second value of each pair stays at the key first seen, which is what lets a replacement be
  // noticed later. The user-signing key did not change, so both of its values are still equal.
  EXPECT_EQ(h.cross_keys(kAlice), (std::map<std::string, store::CrossSigningKey>{
                                      {"master", {next.master.pub(), k.master.pub()}},
                                      {"self_signing", {next.ssk.pub(), k.ssk.pub()}},
                                      {"user_signing", {k.usk.pub(), k.usk.pub()}}}));
  EXPECT_FALSE(h.signed_by(kAlice, k.ssk.pub(), kAlice, k.master.pub()));
  EXPECT_FALSE(h.signed_by(kAlice, k.usk.pub(), kAlice, k.master.pub()));
  EXPECT_FALSE(h.signed_by(kAlice, k.a1.ed.pub(), kAlice, k.ssk.pub()));
  EXPECT_TRUE(h.signed_by(kAlice, next.ssk.pub(), kAlice, next.master.pub()));
  EXPECT_TRUE(h.signed_by(kAlice, k.usk.pub(), kAlice, next.master.pub()));
  EXPECT_TRUE(h.signed_by(kAlice, k.a1.ed.pub(), kAlice, next.ssk.pub()));
  // The counts follow from the first reply: the old master key had signed two keys, self-signing
  // and user-signing, and the old self-signing key had signed one device, A1.
  EXPECT_THAT(h.lines(),
              ElementsAre("debug Dropped signatures made by old key as it has been replaced "
                          "user_id=@alice:ex.org old_key=" +
                              k.master.pub() + " usage=master signature_count=2",
                          "debug Dropped signatures made by old key as it has been replaced "
                          "user_id=@alice:ex.org old_key=" +
                              k.ssk.pub() + " usage=self_signing signature_count=1"));
}

TEST(DevicesCrossSigningFailures, StoreFailuresAreLogged) {
  struct Case {
    const char* name;
    std::string sql;                 // run after a first reply has been stored
    std::vector<std::string> lines;  // expected among the lines of the second reply
  };
  AliceKeys k;
  // Only the master key is replaced. The two sets are made once and used for each case, because
  // their keys appear in the expected lines of the table.
  AliceKeys next = k;
  next.master = SigningKey();
  // The triggers choose the statement that fails. The key is written by an UPDATE, as the first
  // reply already left a row. For the signatures, the table is emptied first, so the second reply
  // has to insert A1's again as well, though its signer did not change. When the current keys
  // cannot be read, the handling still goes on and tries to store the new one.
  const std::vector<Case> cases = {
      {"keys not readable",
       "DROP TABLE crypto_cross_signing_keys",
       {"error Error fetching current cross-signing keys of user user_id=@alice:ex.org "
        "error=no such table: crypto_cross_signing_keys",
        "error Error storing cross-signing key user_id=@alice:ex.org key=" + next.master.pub() +
            " usage=master error=no such table: crypto_cross_signing_keys"}},
      {"key not written",
       "CREATE TRIGGER no_keys BEFORE UPDATE ON crypto_cross_signing_keys BEGIN "
       "SELECT RAISE(ABORT, 'key boom'); END",
       {"error Error storing cross-signing key user_id=@alice:ex.org key=" + next.master.pub() +
        " usage=master error=key boom"}},
      {"signature not written",
       "DELETE FROM crypto_cross_signing_signatures; CREATE TRIGGER no_signatures BEFORE INSERT "
       "ON crypto_cross_signing_signatures BEGIN SELECT RAISE(ABORT, 'signature boom'); END",
       {"error Error storing cross-signing key signature user_id=@alice:ex.org key=" + k.ssk.pub() +
            " signer_user_id=@alice:ex.org signer_key=" + next.master.pub() +
            " error=signature boom",
        // A device's signature, written with the others of the reply in one transaction.
        "error Error storing cross-signing key signature user_id=@alice:ex.org key=" +
            k.a1.ed.pub() + " signer_user_id=@alice:ex.org signer_key=" + k.ssk.pub() +
            " error=signature boom"}},
      {"old signatures not dropped",
       "CREATE TRIGGER no_drop BEFORE DELETE ON crypto_cross_signing_signatures BEGIN "
       "SELECT RAISE(ABORT, 'drop boom'); END",
       {"error Error deleting old signatures made by user user_id=@alice:ex.org old_key=" +
        k.master.pub() + " usage=master error=drop boom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.process({kAlice}, k.reply());
    h.fx.script(c.sql);
    h.lines();
    h.process({kAlice}, next.reply());
    auto lines = h.lines();
    // Other lines may appear next to these; only the presence of the expected ones is checked.
    for (const auto& want : c.lines) EXPECT_THAT(lines, ::testing::Contains(want));
  }
}

// Users with every shape of cross-signing, stored through one reply:
//   own user: master, self-signing and user-signing key; another own device
//     cross-signed;
//   alice: cross-signed A1, A2 not;  bob: cross-signed B1, master signed by
//   the own user-signing key;  carol: master only;  dave: a self-signing key
//   the master did not sign;  erin: no cross-signing;  frank: cross-signed
//   F1 under a master key that replaced the first one.
struct TrustWorld {
  SigningKey own_master, own_ssk, own_usk;
  TestDevice own_other{kOwn, "OWN2"};
  AliceKeys alice;
  SigningKey bob_master, bob_ssk, carol_master, dave_master, dave_ssk, frank_master, frank_master2,
      frank_ssk;
  TestDevice b1{kBob, "B1"}, c1{"@carol:ex.org", "C1"}, d1{"@dave:ex.org", "D1"},
      e1{"@erin:ex.org", "E1"}, f1{"@frank:ex.org", "F1"};
  // Passed as the users asked for, without which their keys in the reply would be ignored.
  const std::vector<std::string> users = {
      kOwn, kAlice, kBob, "@carol:ex.org", "@dave:ex.org", "@erin:ex.org", "@frank:ex.org"};

  // Frank's master key is a parameter, so that two replies can differ in it alone. The
  // self-signing key is signed by the one passed, which keeps his chain valid in both.
  json reply(const SigningKey& frank_current) const {
    json r = alice.reply();
    r["device_keys"][kOwn] = {{"OWN2", own_other.cross_signed(own_ssk)}};
    r["device_keys"][kBob] = {{"B1", b1.cross_signed(bob_ssk)}};
    r["device_keys"]["@carol:ex.org"] = {{"C1", c1.keys()}};
    r["device_keys"]["@dave:ex.org"] = {{"D1", d1.cross_signed(dave_ssk)}};
    r["device_keys"]["@erin:ex.org"] = {{"E1", e1.keys()}};
    r["device_keys"]["@frank:ex.org"] = {{"F1", f1.cross_signed(frank_ssk)}};
    r["master_keys"][kOwn] = cross_key(kOwn, "master", own_master);
    r["self_signing_keys"][kOwn] = cross_key(kOwn, "self_signing", own_ssk, own_master, kOwn);
    r["user_signing_keys"][kOwn] = cross_key(kOwn, "user_signing", own_usk, own_master, kOwn);
    // The signature that makes bob a verified user: his master key signed by the own user-signing
    // key, which in turn is signed by the own master key.
    r["master_keys"][kBob] = cross_key(kBob, "master", bob_master, own_usk, kOwn);
    r["self_signing_keys"][kBob] = cross_key(kBob, "self_signing", bob_ssk, bob_master, kBob);
    r["master_keys"]["@carol:ex.org"] = cross_key("@carol:ex.org", "master", carol_master);
    r["master_keys"]["@dave:ex.org"] = cross_key("@dave:ex.org", "master", dave_master);
    // Left unsigned, so D1's valid signature by this key leads nowhere.
    r["self_signing_keys"]["@dave:ex.org"] = cross_key("@dave:ex.org", "self_signing", dave_ssk);
    r["master_keys"]["@frank:ex.org"] = cross_key("@frank:ex.org", "master", frank_current);
    r["self_signing_keys"]["@frank:ex.org"] =
        cross_key("@frank:ex.org", "self_signing", frank_ssk, frank_current, "@frank:ex.org");
    return r;
  }
  void store(Harness& h) const {
    // The order makes frank's case: the first reply fixes frank_master as the key first seen, and
    // the second replaces it. For the other users both replies carry the same keys.
    h.process(users, reply(frank_master));
    h.process(users, reply(frank_master2));
    h.lines();
  }
};

TEST_F(DevicesTest, TrustLevels) {
  TrustWorld w;
  w.store(h);
  // The own device is not in the own user's list, which holds just OWN2. It is recognised by user,
  // device ID and signing key, as the next record with another key shows.
  store::DeviceRecord own_device{kOwn,
                                 kOwnDevice,
                                 h.account.curve25519_key(),
                                 h.account.ed25519_key(),
                                 TrustState::unverified,
                                 false,
                                 ""};
  store::DeviceRecord own_id_other_key = own_device;
  own_id_other_key.signing_key = SigningKey().pub();
  // The raised levels are set on these copies only; the store still holds both devices as
  // unverified. So the level is taken from the record passed in, and it goes before cross-signing:
  // B1 would otherwise count as cross_signed_verified.
  store::DeviceRecord a1_verified = w.alice.a1.record();
  a1_verified.trust = TrustState::verified;
  store::DeviceRecord b1_blacklisted = w.b1.record();
  b1_blacklisted.trust = TrustState::blacklisted;
  struct Case {
    const char* name;
    store::DeviceRecord device;
    TrustState level;
    std::vector<std::string> lines;
  };
  // A device signed by its user's self-signing key, itself signed by the master key, gets one of
  // three levels. It is verified if the own keys vouch for the user (OWN2, B1), tofu if they do
  // not but the master key is still the first one seen (A1), and untrusted if the master key was
  // replaced (F1). A break in the chain gives plain unverified.
  const std::vector<Case> cases = {
      {"own device", own_device, TrustState::verified, {}},
      {"own device ID with another key", own_id_other_key, TrustState::unverified, {}},
      {"own other device, cross-signed",
       w.own_other.record(),
       TrustState::cross_signed_verified,
       {}},
      {"cross-signed, user not verified", w.alice.a1.record(), TrustState::cross_signed_tofu, {}},
      {"not cross-signed", w.alice.a2.record(), TrustState::unverified, {}},
      {"cross-signed, user verified", w.b1.record(), TrustState::cross_signed_verified, {}},
      {"stored verified", a1_verified, TrustState::verified, {}},
      {"stored blacklisted", b1_blacklisted, TrustState::blacklisted, {}},
      {"master key only",
       w.c1.record(),
       TrustState::unverified,
       {"error Self-signing key of user not found user_id=@carol:ex.org"}},
      {"self-signing key not signed by the master key",
       w.d1.record(),
       TrustState::unverified,
       {"error Self-signing key of user is not signed by their master key "
        "user_id=@dave:ex.org"}},
      {"no cross-signing",
       w.e1.record(),
       TrustState::unverified,
       {"debug Master key of user not found user_id=@erin:ex.org"}},
      {"master key replaced", w.f1.record(), TrustState::cross_signed_untrusted, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.devices.trust_level(h.ctx, c.device), c.level);
    EXPECT_EQ(h.lines(), c.lines);
  }
  // The own keys came from the store: nothing was asked.
  EXPECT_THAT(h.hs.bodies(), IsEmpty());
}

TEST_F(DevicesTest, AnOwnUserSigningKeyNotSignedByTheOwnMasterKeyVerifiesNobody) {
  TrustWorld w;
  json r = w.reply(w.frank_master);
  // The same key without the master key's signature. It still signs bob's master key, but no
  // longer counts itself, so B1 drops from cross_signed_verified to cross_signed_tofu.
  r["user_signing_keys"][kOwn] = cross_key(kOwn, "user_signing", w.own_usk);
  h.process(w.users, r);
  EXPECT_EQ(h.devices.trust_level(h.ctx, w.b1.record()), TrustState::cross_signed_tofu);
}

TEST_F(DevicesTest, AReplacedOwnMasterKeyMakesOwnDevicesUntrusted) {
  TrustWorld w;
  w.store(h);
  // Same keys except for the own master key, which signs the own self-signing and user-signing
  // keys afresh in reply(). OWN2's chain is thus complete, and the level falls only because the
  // current master key is not the first one seen.
  TrustWorld replaced = w;
  replaced.own_master = SigningKey();
  h.process({kOwn}, replaced.reply(w.frank_master));
  EXPECT_EQ(h.devices.trust_level(h.ctx, w.own_other.record()), TrustState::cross_signed_untrusted);
}

TEST(DevicesTrustFailures, StoreErrorsGiveUnverified) {
  TrustWorld w;
  // The signatures table becomes a view that fails on the rows of one
  // signed key: a read error for exactly one look-up.
  auto failing_reads_of = [](const std::string& key) {
    // SQLite's json() raises "malformed JSON" for the text 'broken' and returns a true value for
    // '1', so the view fails on one key's rows and shows the others. The key can be pasted into
    // the SQL because base64 text contains no quote.
    return "ALTER TABLE crypto_cross_signing_signatures RENAME TO signatures_kept; "
           "CREATE VIEW crypto_cross_signing_signatures AS SELECT * FROM signatures_kept "
           "WHERE json(CASE WHEN signed_key = '" +
           key + "' THEN 'broken' ELSE '1' END);";
  };
  struct Case {
    const char* name;
    std::string sql;
    store::DeviceRecord device;
    std::string line;
  };
  // The cases follow the chain of look-ups: the user's keys, the self-signing key's signatures,
  // the device's signatures and, for bob, whose master key the own user has signed, the own
  // user-signing key and that master key. An error at any of these points gives unverified, never
  // a weaker cross-signed level.
  const std::vector<Case> cases = {
      {"cross-signing keys", "DROP TABLE crypto_cross_signing_keys", w.alice.a1.record(),
       "error Error retrieving cross-signing key of user from database user_id=@alice:ex.org "
       "error=no such table: crypto_cross_signing_keys"},
      {"signatures of the self-signing key", failing_reads_of(w.alice.ssk.pub()),
       w.alice.a1.record(),
       "error Error retrieving cross-signing signatures for master key of user from database "
       "user_id=@alice:ex.org error=malformed JSON"},
      {"signatures of the device", failing_reads_of(w.alice.a1.ed.pub()), w.alice.a1.record(),
       "error Error retrieving cross-signing signatures for device from database "
       "user_id=@alice:ex.org device_id=A1 error=malformed JSON"},
      {"signatures of the own user-signing key", failing_reads_of(w.own_usk.pub()), w.b1.record(),
       "error Error retrieving our self-signing key signatures from database error=malformed "
       "JSON"},
      {"signatures of the user's master key", failing_reads_of(w.bob_master.pub()), w.b1.record(),
       "error Error retrieving cross-signing signatures for master key of user from database "
       "user_id=@bob:ex.org error=malformed JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The same keys are stored in each new harness, since the SQL and the expected lines name
    // them.
    w.store(h);
    h.fx.script(c.sql);
    EXPECT_EQ(h.devices.trust_level(h.ctx, c.device), TrustState::unverified);
    // Exactly one line: the look-ups before the broken one succeed quietly, and none after it is
    // reported.
    EXPECT_THAT(h.lines(), ElementsAre(c.line));
  }
}

TEST_F(DevicesTest, OwnCrossSigningKeysAreLookedUpOncePerRun) {
  TrustWorld w;
  // Not stored: one key query for the own user, which fails; nothing is kept.
  h.hs.fail();
  EXPECT_EQ(h.devices.own_cross_signing_keys(h.ctx), std::nullopt);
  EXPECT_THAT(h.lines(), ElementsAre("error Failed to get own cross-signing public keys "
                                     "error=failed to query keys: M_UNKNOWN (HTTP 500): boom"));
  // Stored meanwhile, they are read from the store without a query.
  h.process({kOwn}, {{"master_keys", {{kOwn, cross_key(kOwn, "master", w.own_master)}}},
                     {"self_signing_keys",
                      {{kOwn, cross_key(kOwn, "self_signing", w.own_ssk, w.own_master, kOwn)}}}});
  // The failure before was not kept, so this call looks again and finds the keys in the store. The
  // stored reply had no user-signing key, which shows as an empty text. The one query counted
  // below is the failed one.
  auto own = h.devices.own_cross_signing_keys(h.ctx);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->master, w.own_master.pub());
  EXPECT_EQ(own->self_signing, w.own_ssk.pub());
  EXPECT_EQ(own->user_signing, "");
  EXPECT_EQ(h.hs.bodies().size(), 1u);

  // Another run without stored keys asks once and keeps the answer.
  Harness fresh;
  // The reply lists other users too, but only the own user is asked for, so their keys are
  // ignored.
  fresh.hs.answer(w.reply(w.frank_master));
  auto first = fresh.devices.own_cross_signing_keys(fresh.ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->master, w.own_master.pub());
  EXPECT_EQ(first->user_signing, w.own_usk.pub());
  EXPECT_THAT(fresh.hs.bodies(),
              ElementsAre(R"({"device_keys":{"@bot:ex.org":[]},"timeout":10000})"));
  // From here a query would fail, so the next success can only come from the kept answer.
  fresh.hs.fail();
  auto again = fresh.devices.own_cross_signing_keys(fresh.ctx);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->user_signing, first->user_signing);
  EXPECT_EQ(fresh.hs.bodies().size(), 1u);

  // An account without cross-signing keys is asked about once as well.
  Harness bare;
  // The server's default answer is an empty object. That is a successful look-up that found
  // nothing: a value with empty keys, kept like any other, whereas nullopt stands for a look-up
  // that failed.
  auto none = bare.devices.own_cross_signing_keys(bare.ctx);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->master, "");
  ASSERT_TRUE(bare.devices.own_cross_signing_keys(bare.ctx).has_value());
  EXPECT_EQ(bare.hs.bodies().size(), 1u);
}

TEST_F(DevicesTest, OwnKeysFoundMissingStayMissingForTheRun) {
  TrustWorld w;
  // The own account had no cross-signing keys when first looked up.
  ASSERT_TRUE(h.devices.own_cross_signing_keys(h.ctx).has_value());
  // Set up later in the run, they count from the next run on: until then the
  // own other devices are trusted on first use only.
  h.process(w.users, w.reply(w.frank_master));
  // With the own keys known, TrustLevels gives both devices cross_signed_verified. Here the kept
  // answer is "no own keys", so nothing vouches for either user, although the store now holds the
  // signatures.
  EXPECT_EQ(h.devices.trust_level(h.ctx, w.own_other.record()), TrustState::cross_signed_tofu);
  EXPECT_EQ(h.devices.trust_level(h.ctx, w.b1.record()), TrustState::cross_signed_tofu);
  // The one query is that of the first look-up; the calls of trust_level() added none.
  EXPECT_EQ(h.hs.bodies().size(), 1u);
}

TEST_F(DevicesTest, GetOrFetchDevice) {
  TestDevice a1{kAlice, "A1"}, a2{kAlice, "A2"};
  h.hs.answer({{"device_keys", {{kAlice, {{"A1", a1.keys()}}}}}});

  // Not stored: fetched, and the user is tracked from then on.
  auto got = h.devices.get_or_fetch_device(h.ctx, kAlice, "A1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, a1.record());
  EXPECT_EQ(h.hs.bodies().size(), 1u);
  // Stored: no query.
  got = h.devices.get_or_fetch_device(h.ctx, kAlice, "A1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, a1.record());
  auto by_key = h.devices.get_or_fetch_device_by_key(h.ctx, kAlice, a1.curve);
  ASSERT_TRUE(by_key.ok());
  EXPECT_EQ(*by_key, a1.record());
  EXPECT_EQ(h.hs.bodies().size(), 1u);
  // Unknown to the server as well: none.
  got = h.devices.get_or_fetch_device(h.ctx, kAlice, "A2");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::nullopt);
  by_key = h.devices.get_or_fetch_device_by_key(h.ctx, kAlice, a2.curve);
  ASSERT_TRUE(by_key.ok());
  EXPECT_EQ(*by_key, std::nullopt);
  // One query fetched A1, and the two look-ups of A2, by ID and by key, added one each. The
  // look-ups of the stored A1 added none.
  EXPECT_EQ(h.hs.bodies().size(), 3u);

  // A device that left the list is fetched again rather than taken from the store.
  h.hs.answer({{"device_keys", {{kAlice, {{"A2", a2.keys()}}}}}});
  got = h.devices.get_or_fetch_device(h.ctx, kAlice, "A2");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, a2.record());
  got = h.devices.get_or_fetch_device(h.ctx, kAlice, "A1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::nullopt);
  by_key = h.devices.get_or_fetch_device_by_key(h.ctx, kAlice, a1.curve);
  ASSERT_TRUE(by_key.ok());
  EXPECT_EQ(*by_key, std::nullopt);
  // A key not in the stored list fetches the list once per interval only.
  EXPECT_EQ(h.hs.bodies().size(), 5u);
  // The last look-up by key found the interval still running since the one for A2 and did not ask,
  // leaving five queries: three from before and one for each look-up by ID. With an interval of
  // zero the same look-up asks again, which makes six.
  h.devices.set_refetch_interval(std::chrono::steady_clock::duration::zero());
  by_key = h.devices.get_or_fetch_device_by_key(h.ctx, kAlice, a1.curve);
  ASSERT_TRUE(by_key.ok());
  EXPECT_EQ(*by_key, std::nullopt);
  EXPECT_EQ(h.hs.bodies().size(), 6u);

  h.hs.fail();
  // Bob has nothing stored, so both kinds of look-up have to ask, and the failure reaches the
  // caller instead of passing as "no such device".
  got = h.devices.get_or_fetch_device(h.ctx, kBob, "B1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "failed to query keys: M_UNKNOWN (HTTP 500): boom");
  by_key = h.devices.get_or_fetch_device_by_key(h.ctx, kBob, a1.curve);
  ASSERT_FALSE(by_key.ok());
  EXPECT_EQ(by_key.error().text(), "failed to query keys: M_UNKNOWN (HTTP 500): boom");
}

// A device looked up while a key query for its user is in flight comes from
// that query's answer, without a query of its own; a caller whose context is
// cancelled stops waiting at once. Other key queries are sent whatever is in
// flight (their callers may hold locks).
TEST_F(DevicesTest, DeviceLookUpsShareTheQueryInFlight) {
  TestDevice a1{kAlice, "A1"}, b1{kBob, "B1"};
  const json reply = {
      {"device_keys", {{kAlice, {{"A1", a1.keys()}}}, {kBob, {{"B1", b1.keys()}}}}}};
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> bodies;
  // Takes the place of KeyServer's own handler, so h.hs.bodies() records nothing here and the
  // local `bodies` is used instead.
  h.hs.server.set_handler([&](const RecordedRequest& r) {
    std::unique_lock lock(mu);
    bodies.push_back(r.body);
    // The first query is held until the test opens the gate.
    if (bodies.size() == 1) cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    return CannedResponse{200, reply.dump()};
  });
  // Polls until `done` holds and gives false after 60 seconds, so a look-up that never gets to the
  // expected point fails the test rather than hanging it.
  auto await = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  // Read without clearing: a line logged meanwhile is not lost.
  auto waiting = [&](std::size_t n) {
    // Counts the lines logged by look-ups that joined a query in flight. Nothing clears the
    // capture, so n is the total so far: 1 after the second thread, 2 after the third.
    return await([&] {
      std::size_t seen = 0;
      for (const auto& l : h.cap.second->lines())
        seen += l.starts_with("debug Waiting for key query in flight ") ? 1 : 0;
      return seen >= n;
    });
  };

  using Looked = Result<std::optional<store::DeviceRecord>>;
  // Start as errors, so a result that was never assigned cannot pass. Each is written by one
  // thread and read here only after that thread has been joined.
  Looked owner = Error("not run"), joiner = Error("not run"), cancelled = Error("not run");
  std::thread first([&] { owner = h.devices.get_or_fetch_device(h.ctx, kAlice, "A1"); });
  // The first look-up's request must have reached the server before the second thread starts;
  // otherwise it would be open which of them sends the query and which one waits.
  ASSERT_TRUE(await([&] {
    std::lock_guard lock(mu);
    return bodies.size() == 1;
  }));
  std::thread second([&] { joiner = h.devices.get_or_fetch_device(h.ctx, kAlice, "A1"); });
  ASSERT_TRUE(waiting(1));
  std::stop_source stop;
  std::thread third(
      [&] { cancelled = h.devices.get_or_fetch_device(Context(stop.get_token()), kAlice, "A1"); });
  ASSERT_TRUE(waiting(2));
  // The gate is still closed at this point, so the join below can return only because the
  // cancelled caller stopped waiting by itself.
  stop.request_stop();
  third.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text(), "failed to query keys: context canceled");
  // Sent and answered while the first is still held.
  auto both = h.devices.query_keys(h.ctx, {kBob, kAlice});
  ASSERT_TRUE(both.ok()) << both.error().text();
  EXPECT_EQ(*both, (std::map<std::string, DeviceMap>{{kAlice, {{"A1", a1.record()}}},
                                                     {kBob, {{"B1", b1.record()}}}}));
  {
    // Set under the mutex the handler waits with, so the change cannot fall between its check of
    // `open` and its wait and be missed.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  first.join();
  second.join();

  // Two requests for four calls: the held one and that of query_keys(). The second look-up and the
  // cancelled one sent none.
  EXPECT_THAT(
      bodies,
      ElementsAre(R"({"device_keys":{"@alice:ex.org":[]},"timeout":10000})",
                  R"({"device_keys":{"@bob:ex.org":[],"@alice:ex.org":[]},"timeout":10000})"));
  ASSERT_TRUE(owner.ok()) << owner.error().text();
  EXPECT_EQ(*owner, a1.record());
  ASSERT_TRUE(joiner.ok()) << joiner.error().text();
  EXPECT_EQ(*joiner, a1.record());
}

}  // namespace
}  // namespace tandril::matrix::crypto
