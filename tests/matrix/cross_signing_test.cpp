// The own cross-signing identity: signing key objects against a fixed
// vector, reading what the server holds, the decision of each start, and
// whole starts against a small homeserver on TestServer (making and
// publishing an identity, the authentication of the upload, failures that
// the next start mends, and the restore from a secret storage that the js
// peer wrote). Keys and signatures are real; the crypto store is a real one.
#include "matrix/crypto/cross_signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "matrix/capture.h"
#include "matrix/crypto/wire.h"
#include "matrix/machine_bed.h"
#include "olm/base64.h"
#include "olm/recovery_key.h"
#include "olm/secret_storage.h"

namespace tandril::matrix::crypto {
namespace {

using matrix::testing::CannedResponse;
using matrix::testing::MachineBed;
using matrix::testing::RecordedRequest;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The account data path in Homeserver::handle and the key ID in device_object spell these two
// values out, so a change here has to be made there as well.
const std::string kUser = "@bot:ex.org";
const std::string kDevice = "BOTDEV";

// --- signing ------------------------------------------------------------------

// Seeds 0..31 and 32..63; the signature made by PyNaCl over the canonical
// JSON of the self-signing key object.
constexpr std::string_view kMasterSeed = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kMasterPub = "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg";
constexpr std::string_view kSskSeed = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";
constexpr std::string_view kSskPub = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc";
// Ed25519 signatures are deterministic, so the same seed over the same canonical JSON must give
// exactly this text. Any change in what cross_signing_key_object puts into the object breaks the
// comparison.
constexpr std::string_view kSskSignature =
    "xkqji3Arck2kOvw4+QK5G4gs+ALx14/9klTRetlACohtisKuoKdJK/UR9I+DZXWWSWSrgOyZUVi1xrcK0tjLCw";

// Checks the code against values made by another implementation, which a mere sign-and-verify
// round trip could not do: a wrong canonical form would still verify against itself.
TEST(CrossSigningKeys, SignKeyObjectsAsTheFixedVectorSays) {
  auto master = CrossSigningKeyPair::from_seed_text(kMasterSeed).value();
  auto ssk = CrossSigningKeyPair::from_seed_text(kSskSeed).value();
  EXPECT_EQ(master.public_key(), kMasterPub);
  EXPECT_EQ(ssk.public_key(), kSskPub);
  EXPECT_EQ(master.seed_text().view(), kMasterSeed);

  ordered_json obj = cross_signing_key_object("@bot:ex.org", "self_signing", ssk.public_key());
  // Added before signing on purpose. The signature still has to equal the fixed vector, so
  // existing signatures are not part of the signed bytes, and the new one has to be merged in
  // beside this one instead of replacing it.
  obj["signatures"]["@bot:ex.org"]["ed25519:DEVICE"] = "kept";
  ASSERT_TRUE(sign_key_object(obj, "@bot:ex.org", master).ok());
  EXPECT_EQ(obj["signatures"]["@bot:ex.org"]["ed25519:" + std::string(kMasterPub)], kSskSignature);
  EXPECT_EQ(obj["signatures"]["@bot:ex.org"]["ed25519:DEVICE"], "kept");
  EXPECT_TRUE(
      verify_signed_json(json(obj), "@bot:ex.org", "ed25519:" + std::string(kMasterPub), kMasterPub)
          .value());
  // Any change of the signed content, and a signature by another key, fail.
  json changed = json(obj);
  // A one-element brace list is an array in nlohmann::json, so the usage goes from
  // ["self_signing"] to ["master"] and keeps its type. What fails is the signature over the
  // content, not the shape.
  changed["usage"] = {"master"};
  EXPECT_FALSE(
      verify_signed_json(changed, "@bot:ex.org", "ed25519:" + std::string(kMasterPub), kMasterPub)
          .value());
  // The key ID still names the master key and its signature is present, but the public key passed
  // in is another one. The result must depend on that key and not on the ID.
  EXPECT_FALSE(
      verify_signed_json(json(obj), "@bot:ex.org", "ed25519:" + std::string(kMasterPub), kSskPub)
          .value());

  for (std::string_view bad :
       {"", "AAAA", "not base64 at all", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8A"})
    EXPECT_EQ(CrossSigningKeyPair::from_seed_text(bad).error().text(),
              "not a cross-signing private key")
        << bad;
}

// The environment is shared by the whole process, so the test sets both variables itself and
// leaves neither behind.
TEST(IdentitySettings, TakesTheRecoveryKeyOutOfTheEnvironment) {
  ASSERT_EQ(setenv("TANDRIL_RECOVERY_KEY", "EsTt h746 YvbU", 1), 0);
  ASSERT_EQ(setenv("TANDRIL_RESET_IDENTITY", "1", 1), 0);
  // Taken before the settings are read, because getenv cannot find the text once the variable is
  // removed. Through this pointer the test can see that the bytes themselves were overwritten: the
  // first one, 'E', must have become zero.
  char* in_block = std::getenv("TANDRIL_RECOVERY_KEY");
  IdentitySettings s = identity_settings_from_env();
  EXPECT_EQ(s.recovery_key.view(), "EsTt h746 YvbU");
  EXPECT_TRUE(s.reset);
  EXPECT_EQ(std::getenv("TANDRIL_RECOVERY_KEY"), nullptr);
  // The text it had in the environment block is gone too.
  EXPECT_EQ(std::string_view(in_block, 1), std::string_view("\0", 1));
  // The value "1" turned the reset on above. Another number, a word or a set but empty variable
  // must not, since a reset replaces the account's identity.
  for (const char* value : {"0", "yes", ""}) {
    ASSERT_EQ(setenv("TANDRIL_RESET_IDENTITY", value, 1), 0);
    EXPECT_FALSE(identity_settings_from_env().reset) << value;
  }
  unsetenv("TANDRIL_RESET_IDENTITY");
  // The first read took the key out of the environment, so a second read finds none. The caller
  // has to hold on to the settings it got first.
  EXPECT_TRUE(identity_settings_from_env().recovery_key.empty());
}

// --- what the server holds, and the decision ------------------------------------

// An identity as a key-query reply gives it, with this test's keys.
struct Identity {
  // The three pairs are random and new for each Identity, so two instances never stand for the
  // same account identity and expected values have to be taken from the instance itself.
  CrossSigningKeyPair master = CrossSigningKeyPair::generate();
  CrossSigningKeyPair ssk = CrossSigningKeyPair::generate();
  CrossSigningKeyPair usk = CrossSigningKeyPair::generate();

  // Signs with the master key whatever pair k is, because that is the signature the reader looks
  // for on the self-signing and user-signing keys. The result of signing is dropped; a failure
  // would show as a missing signature in the tests.
  json key(std::string_view usage, const CrossSigningKeyPair& k, bool sign_it = true) const {
    ordered_json obj = cross_signing_key_object(kUser, usage, k.public_key());
    if (sign_it) (void)sign_key_object(obj, kUser, master);
    return json(obj);
  }
  // The master key goes in unsigned, since it is the root that the other two are checked against.
  // The device is passed in so that a caller can choose who signed it.
  json reply(const json& device) const {
    return {{"device_keys", {{kUser, {{kDevice, device}}}}},
            {"master_keys", {{kUser, key("master", master, false)}}},
            {"self_signing_keys", {{kUser, key("self_signing", ssk)}}},
            {"user_signing_keys", {{kUser, key("user_signing", usk)}}}};
  }
};

// A null signer leaves the device without signatures. The device key "x" is no real key, which
// does not matter here: the reader is asked whether the self-signing key signed this object, not
// whether the device key is usable.
json device_object(const CrossSigningKeyPair* signer) {
  ordered_json d = {
      {"user_id", kUser}, {"device_id", kDevice}, {"keys", {{"ed25519:BOTDEV", "x"}}}};
  if (signer) (void)sign_key_object(d, kUser, *signer);
  return json(d);
}

TEST(CrossSigningServer, ReadsTheIdentityAndRefusesBrokenOnes) {
  Identity id;
  const json good = id.reply(device_object(&id.ssk));
  // The defaults fit the broken identities: the identity still counts as existing, and the device
  // does not count as signed. Most broken cases keep the valid device signature of the good reply,
  // so they also check that this signature is worth nothing while the identity has a problem.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string problem;
    bool exists = true;
    bool device_signed = false;
  };
  // Each entry changes one thing in a good reply, so the expected text points at one check.
  // Without a master key there is no identity at all, which is no problem even though the other
  // two keys are still in the reply. A device signed by the master key is not signed in the sense
  // meant here, because that takes the self-signing key.
  const Case cases[] = {
      {"as made", [](json&) {}, "", true, true},
      {"device not signed",
       [](json& r) { r["device_keys"][kUser][kDevice] = device_object(nullptr); }, ""},
      {"device signed by the master key",
       [&](json& r) { r["device_keys"][kUser][kDevice] = device_object(&id.master); }, ""},
      {"no master key", [](json& r) { r.erase("master_keys"); }, "", false},
      {"master key of another user",
       [](json& r) { r["master_keys"][kUser]["user_id"] = "@mallory:ex.org"; },
       "the account's master key on the server is malformed"},
      {"master key without usage", [](json& r) { r["master_keys"][kUser].erase("usage"); },
       "the account's master key on the server is malformed"},
      {"master key under another key ID",
       [](json& r) {
         // The key text stays the right one and only its ID changes. It is refused because the ID
         // has to be "ed25519:" followed by the key itself.
         r["master_keys"][kUser]["keys"] = {
             {"ed25519:other", r["master_keys"][kUser]["keys"].begin().value()}};
       },
       "the account's master key on the server is malformed"},
      {"master key that is no key", [](json& r) { r["master_keys"][kUser] = "text"; },
       "the account's master key on the server is malformed"},
      {"two master keys", [](json& r) { r["master_keys"][kUser]["keys"]["ed25519:AAAA"] = "AAAA"; },
       "the account's master key on the server is malformed"},
      {"no self-signing key", [](json& r) { r.erase("self_signing_keys"); },
       "the server has no self-signing key for the account"},
      {"self-signing key not signed",
       [](json& r) { r["self_signing_keys"][kUser].erase("signatures"); },
       "the account's self-signing key on the server is not signed by its master key"},
      {"self-signing key signed by itself",
       [&](json& r) {
         // This signature is valid, but its signer is the key it vouches for. Accepting it would
         // let a self-signing key stand without any link to the master key.
         ordered_json s = cross_signing_key_object(kUser, "self_signing", id.ssk.public_key());
         (void)sign_key_object(s, kUser, id.ssk);
         r["self_signing_keys"][kUser] = json(s);
       },
       "the account's self-signing key on the server is not signed by its master key"},
      {"self-signing signature that does not verify",
       [&](json& r) {
         auto& sig = r["self_signing_keys"][kUser]["signatures"][kUser]
                      ["ed25519:" + id.master.public_key()];
         std::string s = sig;
         // Swaps one character for another of the base64 alphabet, and the condition makes sure
         // that it differs. Length and encoding stay valid, so the refusal has to come from the
         // signature check and not from decoding.
         s[5] = s[5] == 'A' ? 'B' : 'A';
         sig = s;
       },
       "the account's self-signing key on the server is not signed by its master key"},
      {"self-signing key with the master key's usage",
       [&](json& r) { r["self_signing_keys"][kUser] = id.key("master", id.ssk); },
       "the account's self-signing key on the server is malformed"},
      {"user-signing key not signed",
       [](json& r) { r["user_signing_keys"][kUser].erase("signatures"); },
       "the account's user-signing key on the server is not signed by its master key"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that no change leaks into the next one.
    json reply = good;
    c.change(reply);
    ServerIdentity s = read_server_identity(reply, kUser, kDevice);
    EXPECT_EQ(s.exists, c.exists) << c.what;
    EXPECT_EQ(s.problem, c.problem) << c.what;
    EXPECT_EQ(s.device_signed, c.device_signed) << c.what;
    // The keys are compared just for identities without a problem; the cases with one make no
    // claim about these fields.
    if (c.problem.empty() && c.exists) {
      EXPECT_EQ(s.master, id.master.public_key()) << c.what;
      EXPECT_EQ(s.self_signing, id.ssk.public_key()) << c.what;
    }
  }
  // Replies of any shape are read without failing.
  for (const json& odd : {json(nullptr), json::array(), json{{"master_keys", 1}},
                          json{{"master_keys", {{kUser, nullptr}}}}})
    (void)read_server_identity(odd, kUser, kDevice);
}

// The decision compares key texts and flags, so short letters do in place of real keys.
// StoredIdentity holds the public keys that belong to the private keys in the store, in the order
// master, self-signing, user-signing.
TEST(CrossSigningDecision, EachCaseOfAStart) {
  ServerIdentity none;
  ServerIdentity made;
  made.exists = true;
  made.master = "M";
  made.self_signing = "S";
  made.user_signing = "U";
  ServerIdentity signed_made = made;
  signed_made.device_signed = true;
  ServerIdentity broken = made;
  broken.problem = "the account's self-signing key on the server is not signed by its master key";
  const StoredIdentity nothing;
  const StoredIdentity ours{"M", "S", "U"};
  const StoredIdentity other{"X", "Y", "Z"};
  // Two of three keys match the server's M, S and U. That is treated like holding none: the step
  // is unusable and not keep.
  const StoredIdentity partial{"M", "S", ""};
  struct Case {
    const char* what;
    const ServerIdentity& server;
    const StoredIdentity& stored;
    bool recovery_key;
    bool reset;
    IdentityStep step;
  };
  // What the table fixes: with no identity on the server the answer is create, even if keys are
  // already stored or a recovery key is given. Matching keys win over a reset, so a variable left
  // set does not make a new identity at every start. A broken identity is not restored or kept,
  // even with matching stored keys and a recovery key; a reset is what gets past it.
  const Case cases[] = {
      {"first start", none, nothing, false, false, IdentityStep::create},
      {"killed before publishing", none, ours, false, false, IdentityStep::create},
      {"first start with a recovery key", none, nothing, true, false, IdentityStep::create},
      {"every start", made, ours, false, false, IdentityStep::keep},
      {"every start, reset set", made, ours, true, true, IdentityStep::keep},
      {"made elsewhere", made, nothing, false, false, IdentityStep::unusable},
      {"made elsewhere, signed there", signed_made, nothing, false, false,
       IdentityStep::signed_elsewhere},
      {"made elsewhere, recovery key", made, nothing, true, false, IdentityStep::restore},
      {"made elsewhere, signed, recovery key", signed_made, nothing, true, false,
       IdentityStep::restore},
      {"replaced elsewhere", made, other, false, false, IdentityStep::unusable},
      {"replaced elsewhere, recovery key", made, other, true, false, IdentityStep::restore},
      {"only some keys stored", made, partial, false, false, IdentityStep::unusable},
      {"made elsewhere, reset", made, nothing, false, true, IdentityStep::reset},
      {"broken", broken, ours, true, false, IdentityStep::unusable},
      {"broken, reset", broken, nothing, false, true, IdentityStep::reset},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decide_identity_step(c.server, c.stored, c.recovery_key, c.reset), c.step) << c.what;
}

// --- whole starts against a homeserver ----------------------------------------------

// A homeserver with the cross-signing endpoints and account data, for the
// machine bed's user and device.
class Homeserver {
 public:
  // Unset means that the account has no identity. Tests also set it directly to stand for one made
  // elsewhere, which leaves the list of uploads empty.
  std::optional<json> cross_signing;  // the last accepted upload (master_key, ...)
  json device;                        // the own device object
  std::map<std::string, json> account_data;
  // The upload asks for authentication with these flows (none: no 401).
  std::optional<json> auth_flows;
  int fail_signatures = 0;  // this many signature uploads answer 500
  int hide_identity = 0;    // this many key queries leave the identity out
  // At each cross-signing upload, the names of the secrets stored then.
  std::function<void()> on_upload;
  // Refused attempts are recorded too, so an upload that needed authentication counts as two.
  std::vector<json> uploads;  // bodies of keys/device_signing/upload
  std::vector<json> signature_uploads;
  int account_data_puts = 0;

  // Runs on the server's threads. The lock is held for the whole request, so the counters and the
  // recorded bodies change together.
  CannedResponse handle(const RecordedRequest& r) {
    std::lock_guard lock(mu);
    json body = r.body.empty() ? json::object() : json::parse(r.body);
    const std::string p = r.target;
    if (p == "/_matrix/client/v3/keys/query") {
      json r = reply();
      // The device keys stay in the reply, so to the client it looks like a complete answer for an
      // account without an identity.
      if (hide_identity > 0) {
        --hide_identity;
        for (auto section : {"master_keys", "self_signing_keys", "user_signing_keys"})
          r.erase(section);
      }
      return {200, r.dump()};
    }
    if (p == "/_matrix/client/v3/keys/device_signing/upload") {
      // Recorded before the authentication check and before "auth" is erased, so tests can see
      // exactly what was sent, the password included.
      uploads.push_back(body);
      // Any "auth" object is accepted; whether its content is right is for the test to check in
      // the recorded body.
      if (auth_flows && !body.contains("auth"))
        return {401,
                json{{"session", "S1"}, {"flows", *auth_flows}, {"params", json::object()}}.dump()};
      // Called while mu is held. A hook must not call the fixture's server(), which locks the same
      // non-recursive mutex and would deadlock.
      if (on_upload) on_upload();
      // What is kept has to be the keys alone, since reply() hands them out again as the account's
      // identity.
      body.erase("auth");
      cross_signing = body;
      return {200, "{}"};
    }
    if (p == "/_matrix/client/v3/keys/signatures/upload") {
      // Recorded before the failure is decided, so an upload answered with 500 is in the list as
      // well.
      signature_uploads.push_back(body);
      if (fail_signatures > 0) {
        --fail_signatures;
        return {500, R"({"errcode":"M_UNKNOWN","error":"try later"})"};
      }
      // The uploaded object replaces the device and is not merged into it. It therefore has to
      // carry the device's keys along with the new signature, or the next key query would return
      // an incomplete device.
      device = body[kUser][kDevice];
      return {200, R"({"failures":{}})"};
    }
    const std::string prefix = "/_matrix/client/v3/user/@bot:ex.org/account_data/";
    if (p.starts_with(prefix)) {
      const std::string type = p.substr(prefix.size());
      if (r.method == "PUT") {
        ++account_data_puts;
        account_data[type] = body;
        return {200, "{}"};
      }
      if (auto it = account_data.find(type); it != account_data.end())
        return {200, it->second.dump()};
      // A code of its own for data that was never stored, apart from the M_UNRECOGNIZED below for
      // a path this server does not know.
      return {404, R"({"errcode":"M_NOT_FOUND","error":"Account data not found"})"};
    }
    return {404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})"};
  }

  // Does not lock by itself: handle() and the fixture's server() call it with mu already held, and
  // locking again would deadlock.
  json reply() const {
    json r = {{"device_keys", {{kUser, {{kDevice, device}}}}}, {"failures", json::object()}};
    if (cross_signing) {
      r["master_keys"][kUser] = (*cross_signing)["master_key"];
      r["self_signing_keys"][kUser] = (*cross_signing)["self_signing_key"];
      r["user_signing_keys"][kUser] = (*cross_signing)["user_signing_key"];
    }
    return r;
  }
  std::mutex mu;  // guards everything above against the server's threads
};

// Ties the client, the store and the homeserver together. The store and hs outlive a start, so
// calling start() repeatedly in one test plays successive starts of the same device.
class OwnIdentityTest : public ::testing::Test {
 protected:
  OwnIdentityTest() {
    bed.server.set_handler([this](const RecordedRequest& r) { return hs.handle(r); });
    // The server begins with the device as the machine made it, without a signature by any
    // self-signing key.
    hs.device = json(parts(*bed.machine).account().device_keys());
    env = std::make_unique<Env>(
        Env{*bed.client, logger.with_str("component", "crypto"), *bed.store, bed.state});
  }

  // One start's identity step.
  void start(IdentitySettings settings = {}) {
    // A new object for each call, so nothing that an earlier start held in OwnIdentity is carried
    // over. What the next start knows comes from the store, the machine and the server.
    OwnIdentity identity(*env, parts(*bed.machine).account(), parts(*bed.machine).devices(),
                         std::move(settings), Secret("pw-secret"));
    // run() succeeds even when publishing or restoring fails, so tests look for failures in the
    // log and in what the server holds. A failed ASSERT in this helper leaves the helper, not the
    // test that called it.
    ASSERT_TRUE(identity.run(Context()).ok());
  }
  std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : sink->lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // A secret that is not there reads as an empty string, which is how tests check that nothing was
  // stored.
  std::string stored(std::string_view name) {
    auto s = bed.store->get_secret(Context(), name).value();
    return s ? std::string(s->view()) : "";
  }
  // Judges the server's state with the same reader that the tests above cover, so a signature
  // counts only if it verifies.
  ServerIdentity server() {
    std::lock_guard lock(hs.mu);
    return read_server_identity(hs.reply(), kUser, kDevice);
  }

  MachineBed bed;
  Homeserver hs;
  std::pair<logging::Logger, std::shared_ptr<testing::CaptureSink>> captured =
      testing::capture_logger(logging::Level::debug);
  logging::Logger& logger = captured.first;
  std::shared_ptr<testing::CaptureSink>& sink = captured.second;
  std::unique_ptr<Env> env;
};

TEST_F(OwnIdentityTest, FirstStartStoresThenPublishesAndSigns) {
  std::vector<std::string> stored_at_upload;
  // Runs inside the upload request, while the client is still waiting for the answer. With no auth
  // flows set there is one accepted upload, so three names mean that all three secrets were stored
  // by then.
  hs.on_upload = [&] {
    for (auto name : {kMasterKeySecret, kSelfSigningKeySecret, kUserSigningKeySecret})
      if (!stored(name).empty()) stored_at_upload.emplace_back(name);
  };
  start();
  // The private keys were in the store before the public keys went out.
  EXPECT_EQ(stored_at_upload.size(), 3u);
  ServerIdentity s = server();
  EXPECT_EQ(s.problem, "");
  EXPECT_TRUE(s.device_signed);
  // The store holds seeds and the server public keys, so the public key is derived again to
  // compare the two.
  EXPECT_EQ(CrossSigningKeyPair::from_seed_text(stored(kMasterKeySecret))->public_key(), s.master);
  EXPECT_EQ(CrossSigningKeyPair::from_seed_text(stored(kSelfSigningKeySecret))->public_key(),
            s.self_signing);
  // The master key carries this device's signature as well.
  EXPECT_TRUE(verify_signed_json((*hs.cross_signing)["master_key"], kUser, "ed25519:" + kDevice,
                                 parts(*bed.machine).account().ed25519_key())
                  .value());
  ASSERT_EQ(lines_with("Published cross-signing keys").size(), 1u);
  EXPECT_THAT(lines_with("Published cross-signing keys")[0], HasSubstr("master_key=" + s.master));
  ASSERT_EQ(lines_with("Signed this device with the self-signing key").size(), 1u);
  // The device store knows the identity now: its own keys are there, so
  // secret requests of own devices can be judged.
  auto keys = bed.store->get_cross_signing_keys(Context(), kUser).value();
  // Written by the start itself, from what was published. The signature check that follows needs
  // the link from this device's key to the self-signing key to be in the store as well.
  EXPECT_EQ(keys["master"].key, s.master);
  EXPECT_EQ(keys["self_signing"].key, s.self_signing);
  EXPECT_TRUE(bed.store
                  ->is_key_signed_by(Context(), kUser, parts(*bed.machine).account().ed25519_key(),
                                     kUser, s.self_signing)
                  .value());
  // No private key and no password reach the log.
  for (const auto& l : sink->lines()) {
    EXPECT_THAT(l, ::testing::Not(HasSubstr(stored(kMasterKeySecret)))) << l;
    EXPECT_THAT(l, ::testing::Not(HasSubstr("pw-secret"))) << l;
  }

  // The next start keeps it all and uploads nothing.
  const std::size_t uploads = hs.uploads.size(), signatures = hs.signature_uploads.size();
  // Leaves the second start's lines alone in the log, so that the count of one below is about that
  // start.
  sink->clear();
  start();
  EXPECT_EQ(hs.uploads.size(), uploads);
  EXPECT_EQ(hs.signature_uploads.size(), signatures);
  EXPECT_EQ(lines_with("This device is signed with the self-signing key").size(), 1u);
  EXPECT_EQ(server().master, s.master);
}

TEST_F(OwnIdentityTest, UploadAuthenticatesWithThePasswordStage) {
  // The first flow has no password stage, so the client has to look through the flows and not just
  // at the first. The second can be finished with the password alone.
  hs.auth_flows = json::array({{{"stages", {"m.login.dummy", "m.login.email.identity"}}},
                               {{"stages", {"m.login.password"}}}});
  start();
  // The first attempt goes out without authentication and gets the 401. The second repeats it with
  // the session "S1" from that answer; without the session the server could not tie the two
  // together.
  ASSERT_EQ(hs.uploads.size(), 2u);
  EXPECT_FALSE(hs.uploads[0].contains("auth"));
  EXPECT_EQ(hs.uploads[1]["auth"], (json{{"type", "m.login.password"},
                                         {"identifier", {{"type", "m.id.user"}, {"user", kUser}}},
                                         {"password", "pw-secret"},
                                         {"session", "S1"}}));
  EXPECT_TRUE(server().device_signed);
  // The authenticated request's log line shows no body.
  for (const auto& l : sink->lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("pw-secret"))) << l;
}

TEST_F(OwnIdentityTest, AFailedPublicationIsFinishedWithTheSameKeysNextTime) {
  // No password stage: nothing is published, the stored keys stay.
  hs.auth_flows = json::array({{{"stages", {"m.login.sso"}}}});
  start();
  EXPECT_FALSE(hs.cross_signing);
  ASSERT_EQ(lines_with("Failed to publish cross-signing keys").size(), 1u);
  EXPECT_THAT(lines_with("Failed to publish cross-signing keys")[0],
              HasSubstr("error=the server asks for an authentication without a password stage"));
  // Kept from the failed start, to prove that the later ones publish this very seed and do not
  // make a new one.
  const std::string master = stored(kMasterKeySecret);
  ASSERT_FALSE(master.empty());

  // The next start publishes those keys (no second identity), and a failed
  // signature upload leaves the device for the start after.
  hs.auth_flows.reset();
  // The identity upload now passes and the signature upload after it gets a 500, so this start
  // ends halfway: identity published, device unsigned.
  hs.fail_signatures = 1;
  sink->clear();
  start();
  const std::string master_pub = CrossSigningKeyPair::from_seed_text(master)->public_key();
  EXPECT_EQ(server().master, master_pub);
  EXPECT_FALSE(server().device_signed);
  // The keys were found in the store, so nothing may be created again; a second identity here
  // would orphan the stored one.
  EXPECT_THAT(lines_with("Created and stored cross-signing keys"), IsEmpty());
  EXPECT_EQ(lines_with("Failed to publish the signature of this device").size(), 1u);

  sink->clear();
  // The server's identity now matches the stored keys, so just the signature is left to do.
  start();
  EXPECT_TRUE(server().device_signed);
  EXPECT_EQ(server().master, master_pub);
  EXPECT_EQ(stored(kMasterKeySecret), master);
  EXPECT_EQ(lines_with("Signed this device with the self-signing key").size(), 1u);
}

TEST_F(OwnIdentityTest, AReplyWithoutTheIdentityDoesNotGetItReplaced) {
  // The account has an identity, but the first key query leaves it out;
  // the server asks the upload for authentication, as for a replacement.
  Identity elsewhere;
  // Random keys that this device does not hold, put on the server without an upload.
  hs.cross_signing = json{{"master_key", elsewhere.key("master", elsewhere.master, false)},
                          {"self_signing_key", elsewhere.key("self_signing", elsewhere.ssk)},
                          {"user_signing_key", elsewhere.key("user_signing", elsewhere.usk)}};
  // The first query shows no identity, which leads the start to create one and try to publish it.
  // Later queries show the real one.
  hs.hide_identity = 1;
  hs.auth_flows = json::array({{{"stages", {"m.login.password"}}}});
  start();
  // The attempt without authentication is the only one. Had the client answered the 401 with the
  // password, the server would have accepted the new keys and the account's identity would be
  // lost.
  ASSERT_EQ(hs.uploads.size(), 1u);
  EXPECT_FALSE(hs.uploads[0].contains("auth"));
  EXPECT_EQ(server().master, elsewhere.master.public_key());
  EXPECT_TRUE(hs.signature_uploads.empty());
  ASSERT_EQ(lines_with("Failed to publish cross-signing keys").size(), 1u);
  // The message names the other master key. The first reply left it out, so the client must have
  // asked again after the 401.
  EXPECT_THAT(lines_with("Failed to publish cross-signing keys")[0],
              HasSubstr("error=the account has a cross-signing identity after all (master key " +
                        elsewhere.master.public_key() + "), which is not replaced"));
}

TEST_F(OwnIdentityTest, AnIdentityMadeHereIsWrittenToSecretStorageAndReadBack) {
  // A random storage key, passed to the start in its encoded form, as a user would give it.
  olm::SecretArray<32> key;
  olm::random_bytes(key.span());
  IdentitySettings settings;
  settings.recovery_key = olm::encode_recovery_key(key);
  start(std::move(settings));
  // The key ID is chosen by the code, so the test follows the same path as another client: the
  // default key entry names the ID, and the ID leads to the description.
  const std::string key_id = hs.account_data["m.secret_storage.default_key"]["key"];
  const json& description = hs.account_data["m.secret_storage.key." + key_id];
  EXPECT_EQ(description["algorithm"], "m.secret_storage.v1.aes-hmac-sha2");
  // The iv and mac in the description let a reader tell whether it has the right key before it
  // decrypts any secret.
  EXPECT_TRUE(olm::check_storage_key(key, description["iv"].get<std::string>(),
                                     description["mac"].get<std::string>())
                  .value());
  // Takes the server's identity as the measure, so the read succeeds only if the decrypted private
  // keys belong to the published public keys.
  Result<CrossSigningKeyPairs> back = read_secret_storage(Context(), *bed.client, key, server());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->master.public_key(), server().master);
  EXPECT_EQ(back->user_signing.public_key(), server().user_signing);

  // A start with the same key finds everything there and writes nothing.
  const int puts = hs.account_data_puts;
  IdentitySettings again;
  again.recovery_key = olm::encode_recovery_key(key);
  start(std::move(again));
  EXPECT_EQ(hs.account_data_puts, puts);
}

// The secret storage that the js peer wrote for its identity (see
// tests/olm/secret_storage_test.cpp), with the identity's public keys.
constexpr std::string_view kJsRecoveryKey =
    "EsTt h746 YvbU yDtu okp4 ZbiY qCTZ XLw8 3ELL gnSc ihgY jh4N";
constexpr std::string_view kJsKeyId = "mKIFeTrj0bmPfMkhalHd8yTvQeIfXLuU";
// The parts belong together and cannot be changed one by one: the entries are filed under the key
// ID, and each MAC covers its own ciphertext.
const json kJsAccountData = json::parse(R"({
  "m.secret_storage.default_key": {"key": "mKIFeTrj0bmPfMkhalHd8yTvQeIfXLuU"},
  "m.secret_storage.key.mKIFeTrj0bmPfMkhalHd8yTvQeIfXLuU": {
    "algorithm": "m.secret_storage.v1.aes-hmac-sha2",
    "iv": "SPWk2k1jiFNql539FNKXmg==", "mac": "SI+E0f0G9a4RL9PdzBXqQ08imapZVarLeg11ZRuVxGE="},
  "m.cross_signing.master": {"encrypted": {"mKIFeTrj0bmPfMkhalHd8yTvQeIfXLuU": {
    "iv": "dSl2KUmTyWdX5KC3mViMHQ==",
    "ciphertext": "KqCAC2yPYvPrwXewn5LBdji1g+khaM7KxHlsDzdugpSRbMgcg9HdFQ+lLQ==",
    "mac": "kFTOtx2bswf2O5UBUQdMBjakT3vlnGdILLrOlzVZGgc="}}},
  "m.cross_signing.self_signing": {"encrypted": {"mKIFeTrj0bmPfMkhalHd8yTvQeIfXLuU": {
    "iv": "x8VijxUX94MD2J+KHteSQw==",
    "ciphertext": "gAWnNBbnejwMR6ZxRkMqqQ2SmGHNVuVh+i05P/U/7zJlGAabMzixoLOOAw==",
    "mac": "DcsMhQdf/CKsAy5XvOZp+kqaJZkv77HNCgICMBdFQX8="}}},
  "m.cross_signing.user_signing": {"encrypted": {"mKIFeTrj0bmPfMkhalHd8yTvQeIfXLuU": {
    "iv": "ATX3vNk0KZIXDhDa05XVAg==",
    "ciphertext": "DrAULfN8Ko/ySS+yis0oTowIBqFdtBz1rjx407pxiWF2b1Y7i9VdYzqnPw==",
    "mac": "QeAvQ+R+0jnmFxxYuDgDpjJt1or3+mLOqQ9T6vICSnk="}}}
})");
// The public keys that belong to the three secrets above. Tests compare them with what the server
// shows and with what was restored.
constexpr std::string_view kJsMaster = "67/y3YOJ1H6i9fHasYkLxnI37bldEs9tjf1grGxsbKU";
constexpr std::string_view kJsSelfSigning = "zQl04Rqhvgps8lfSjnr7Cbr2gI80bNMMc+uE5SsVGRg";
constexpr std::string_view kJsUserSigning = "f1OXuMwC5L62E7qGYg8rvAyXUas/DZyRlybTFonl0hI";

class RestoreTest : public OwnIdentityTest {
 protected:
  // The js identity on the server, its keys signed by its master key (which
  // the test reads from the secret storage for that).
  RestoreTest() {
    // Has to come first, since the read below fetches these entries from hs through the client.
    hs.account_data = kJsAccountData.get<std::map<std::string, json>>();
    auto key = olm::decode_recovery_key(kJsRecoveryKey).value();
    // Left empty because the public identity does not exist yet: it can only be built from the
    // private keys that this read returns.
    ServerIdentity pub;
    js_keys = read_secret_storage(Context(), *bed.client, key, pub).value();
    const CrossSigningKeyPairs& keys = *js_keys;
    // The master key stays unsigned; the other two get its signature, without which the identity
    // would read as broken and no restore would be tried.
    ordered_json master = cross_signing_key_object(kUser, "master", keys.master.public_key());
    ordered_json ssk =
        cross_signing_key_object(kUser, "self_signing", keys.self_signing.public_key());
    ordered_json usk =
        cross_signing_key_object(kUser, "user_signing", keys.user_signing.public_key());
    (void)sign_key_object(ssk, kUser, keys.master);
    (void)sign_key_object(usk, kUser, keys.master);
    hs.cross_signing =
        json{{"master_key", master}, {"self_signing_key", ssk}, {"user_signing_key", usk}};
  }
  // Kept so that a test can sign further keys with the real master key.
  std::optional<CrossSigningKeyPairs> js_keys;
  IdentitySettings with_key(std::string_view text) {
    IdentitySettings s;
    s.recovery_key = Secret(text);
    return s;
  }
  // For use after a start that must not have changed anything. The upload lists cover the whole
  // test and not just the last start, while the warning is counted since the last clear of the
  // log. The empty master secret shows that a failed restore stores no master key.
  void expect_unsigned(const std::string& reason) {
    EXPECT_FALSE(server().device_signed);
    EXPECT_TRUE(hs.signature_uploads.empty());
    EXPECT_EQ(hs.uploads.size(), 0u);
    EXPECT_EQ(stored(kMasterKeySecret), "");
    auto warned = lines_with("This device is not cross-signed");
    ASSERT_EQ(warned.size(), 1u) << reason;
    EXPECT_THAT(warned[0], HasSubstr("reason=" + reason));
    EXPECT_THAT(warned[0], HasSubstr("master_key=" + std::string(kJsMaster)));
    // The warning has to tell the operator which variable to set.
    EXPECT_THAT(warned[0], HasSubstr("TANDRIL_RECOVERY_KEY"));
    EXPECT_EQ(server().master, kJsMaster);
  }
};

TEST_F(RestoreTest, TheRightRecoveryKeyRestoresAndSigns) {
  // Checks the fixture first: if the secrets did not give the expected public keys, the restore
  // below would prove nothing.
  ASSERT_EQ(server().self_signing, kJsSelfSigning);
  ASSERT_EQ(server().user_signing, kJsUserSigning);
  start(with_key(kJsRecoveryKey));
  EXPECT_TRUE(server().device_signed);
  EXPECT_EQ(server().master, kJsMaster);
  // Restoring takes over an identity that is already published, so the device's signature is all
  // that goes out.
  EXPECT_TRUE(hs.uploads.empty());
  EXPECT_EQ(CrossSigningKeyPair::from_seed_text(stored(kSelfSigningKeySecret))->public_key(),
            kJsSelfSigning);
  EXPECT_EQ(lines_with("Restored cross-signing keys from secret storage").size(), 1u);
  EXPECT_THAT(lines_with("This device is not cross-signed"), IsEmpty());
}

TEST_F(RestoreTest, WithoutTheKeyTheIdentityIsLeftAlone) {
  // The default settings carry neither a recovery key nor a reset, which is the plain "made
  // elsewhere" case of the decision table.
  start();
  expect_unsigned(
      "the account's cross-signing identity was made elsewhere and this device does not hold "
      "its private keys");
}

TEST_F(RestoreTest, EveryFailedCheckLeavesTheIdentityAlone) {
  olm::SecretArray<32> other;
  olm::random_bytes(other.span());
  const std::string secret_type = "m.cross_signing.self_signing";
  struct Case {
    const char* what;
    std::string recovery_key;
    std::function<void(Homeserver&)> change;
    std::string reason;
  };
  // The cases follow the restore from its beginning: the key text, the key against the account,
  // the key's description, each secret, and last the match with the public keys. Each reason is
  // the full text of the warning, so a failure at another step does not pass unnoticed.
  const Case cases[] = {
      {"a recovery key with a wrong parity",
       "EsTt h746 YvbU yDtu okp4 ZbiY qCTZ XLw8 3ELL gnSc ihgY jh4M", [](Homeserver&) {},
       "the recovery key given is not valid"},
      {"another recovery key", std::string(olm::encode_recovery_key(other).view()),
       [](Homeserver&) {},
       "the cross-signing keys cannot be restored from secret storage: the recovery key does not "
       "match the account's secret storage key mKIFeTrj0bmPfMkhalHd8yTvQeIfXLuU"},
      {"no default key", std::string(kJsRecoveryKey),
       [](Homeserver& h) { h.account_data.erase("m.secret_storage.default_key"); },
       "the cross-signing keys cannot be restored from secret storage: the account has no "
       "default secret storage key"},
      {"another algorithm", std::string(kJsRecoveryKey),
       [](Homeserver& h) {
         // The iv and mac still fit the recovery key, so the algorithm name alone has to stop the
         // restore.
         h.account_data["m.secret_storage.key." + std::string(kJsKeyId)]["algorithm"] = "m.other";
       },
       "the cross-signing keys cannot be restored from secret storage: secret storage key "
       "mKIFeTrj0bmPfMkhalHd8yTvQeIfXLuU has the unsupported algorithm \"m.other\""},
      {"a secret whose MAC fails", std::string(kJsRecoveryKey),
       [&](Homeserver& h) {
         // This is the MAC of the master key's secret, taken from the data above. It is well
         // formed and of the right length, so it is the comparison that fails and not the
         // decoding.
         h.account_data[secret_type]["encrypted"][std::string(kJsKeyId)]["mac"] =
             "kFTOtx2bswf2O5UBUQdMBjakT3vlnGdILLrOlzVZGgc=";
       },
       "the cross-signing keys cannot be restored from secret storage: secret "
       "m.cross_signing.self_signing cannot be decrypted: secret has a bad MAC"},
      {"a missing secret", std::string(kJsRecoveryKey),
       [&](Homeserver& h) { h.account_data.erase("m.cross_signing.user_signing"); },
       "the cross-signing keys cannot be restored from secret storage: secret "
       "m.cross_signing.user_signing is not in secret storage"},
      {"a secret for another public key", std::string(kJsRecoveryKey),
       [&](Homeserver& h) {
         // The server's self-signing key is another one, signed by the
         // master key all the same: the stored secret does not give it.
         auto ssk = CrossSigningKeyPair::generate();
         // Since the js master key signs it, the identity reads as whole and the restore is
         // attempted. The MAC and the decryption succeed too; what is left to catch it is the
         // comparison of the derived public key with the server's.
         ordered_json obj = cross_signing_key_object(kUser, "self_signing", ssk.public_key());
         (void)sign_key_object(obj, kUser, js_keys->master);
         (*h.cross_signing)["self_signing_key"] = json(obj);
       },
       "the cross-signing keys cannot be restored from secret storage: the private key in "
       "secret m.cross_signing.self_signing does not belong to the public key on the server"},
  };
  // The cases share one store and one server. Each relies on the one before having stored and
  // uploaded nothing, which expect_unsigned has just checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy made before the change, because the last case replaces a key inside the identity. The
    // account data needs no copy, as it can be rebuilt from the constant.
    const json identity = *hs.cross_signing;
    c.change(hs);
    sink->clear();
    start(with_key(c.recovery_key));
    expect_unsigned(c.reason);
    hs.account_data = kJsAccountData.get<std::map<std::string, json>>();
    hs.cross_signing = identity;
  }
}

}  // namespace
}  // namespace tandril::matrix::crypto
