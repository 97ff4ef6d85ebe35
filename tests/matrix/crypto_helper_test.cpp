/*
 * Runs CryptoHelper and its Machine against an in-process fake homeserver and a real SQLite file,
 * and checks what reaches the server, the log and the database. A test calls start(), which logs
 * in through a new client and runs the helper's init, then drives the machine by sync responses or
 * direct share_keys calls. The fake server and the database path belong to the fixture and outlive
 * a session, so calling start() again in the same test acts as a restart of the bot. Between
 * starts, tests change the server's stored keys or the database rows to set up the state that the
 * next init has to accept or refuse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "matrix/capture.h"
#include "matrix/crypto/helper.h"
#include "matrix/crypto/machine.h"
#include "matrix/test_server.h"
#include "olm/base64.h"
#include "olm/primitives.h"
#include "tests/matrix/machine_access.h"

namespace tandril::matrix::crypto {
namespace {

using matrix::testing::CannedResponse;
using matrix::testing::RecordedRequest;
using matrix::testing::TestServer;
using nlohmann::json;
using ::testing::ElementsAre;

// A homeserver that knows one user: it assigns `device` at login (or keeps
// the requested one), stores the device keys uploaded, counts one-time keys
// and answers key queries from what it stores.
class FakeHomeserver {
 public:
  // Used when a login request names no device. A restart that sends its stored device ID gets that
  // one back.
  std::string assign_device = "DEV1";
  std::map<std::string, json> device_keys;  // by device ID
  // Grows by the number of keys in each upload. Nothing here lowers it, so a test that wants keys
  // to count as claimed sets it by hand.
  int otk_count = 0;
  bool lose_upload_reply = false;  // store the upload, then answer 500

  FakeHomeserver() {
    // The handler keeps a pointer to this object, which therefore has to stay in place; the mutex
    // member already rules out copying and moving it.
    server.set_handler([this](const RecordedRequest& r) { return handle(r); });
  }
  std::vector<RecordedRequest> requests() { return server.requests(); }
  // Gives the parsed bodies in the order of the recorded requests, so at(0) is the first call and
  // back() the latest. The path must match in full, without the common prefix.
  std::vector<json> bodies_to(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : server.requests())
      if (r.target == "/_matrix/client/v3/" + path) out.push_back(json::parse(r.body));
    return out;
  }
  TestServer server;

 private:
  CannedResponse handle(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    // A request without a body is treated as an empty object, because parsing an empty string
    // would throw.
    json body = r.body.empty() ? json::object() : json::parse(r.body);
    if (r.target == "/_matrix/client/v3/login") {
      if (body["password"] != "pw")
        return {403, R"({"errcode":"M_FORBIDDEN","error":"Invalid username or password"})"};
      // The first login of a fresh database falls back to assign_device, while one that carries
      // "device_id" keeps it. This is how a test can see whether the helper remembered its device.
      std::string dev = body.value("device_id", assign_device);
      return {200,
              json{{"user_id", "@bot:ex.org"}, {"device_id", dev}, {"access_token", "tok"}}.dump()};
    }
    if (r.target == "/_matrix/client/v3/keys/query") {
      // Devices without stored keys are left out of the reply rather than reported as an error.
      // Before the first upload, a query for DEV1 gives {"@bot:ex.org": {}}.
      json devices = json::object();
      for (const auto& d : body["device_keys"]["@bot:ex.org"])
        if (auto it = device_keys.find(d.get<std::string>()); it != device_keys.end())
          devices[d.get<std::string>()] = it->second;
      return {
          200,
          json{{"device_keys", {{"@bot:ex.org", devices}}}, {"failures", json::object()}}.dump()};
    }
    if (r.target == "/_matrix/client/v3/keys/upload") {
      // Both parts of an upload are optional. A body of {} changes nothing and simply returns the
      // current count, which is how a client can ask for it.
      if (body.contains("device_keys"))
        device_keys[body["device_keys"]["device_id"]] = body["device_keys"];
      if (body.contains("one_time_keys"))
        otk_count += static_cast<int>(body["one_time_keys"].size());
      // This comes after the state changes on purpose: the server has the keys while the client
      // sees a failure. Returning earlier would imitate a refused upload instead of a lost reply.
      if (lose_upload_reply) return {500, R"({"errcode":"M_UNKNOWN","error":"lost"})"};
      return {200, json{{"one_time_key_counts", {{"signed_curve25519", otk_count}}}}.dump()};
    }
    if (r.target.starts_with("/_matrix/client/v3/sendToDevice/")) return {200, "{}"};
    if (r.target.starts_with("/_matrix/client/v3/rooms/")) return {200, R"({"event_id":"$sent"})"};
    return {404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})"};
  }
  std::mutex mu_;  // guards the fake's state against the server threads
};

// Checks an Ed25519 signature over a JSON object in the Matrix manner. The signature is taken out
// first, then "signatures" and "unsigned" are removed, since they are not part of the signed text.
// A missing signature makes the conversion to a string throw, which fails the test as well.
bool signature_ok(const json& obj, const std::string& user, const std::string& key_id,
                  const std::string& ed25519_key) {
  json copy = obj;
  std::string sig = copy["signatures"][user][key_id];
  copy.erase("signatures");
  copy.erase("unsigned");
  // nlohmann's default object type sorts its keys and dump() adds no whitespace, which gives the
  // canonical form that was signed.
  std::string canonical = copy.dump();
  auto key = olm::decode_key32(ed25519_key);
  auto raw = olm::base64_decode(sig);
  // The length has to be checked before the copy below, which writes into a fixed-size signature.
  if (!key.ok() || !raw.ok() || raw->size() != 64) return false;
  olm::Ed25519PublicKey pk;
  std::copy(key->begin(), key->end(), pk.begin());
  olm::Ed25519Signature s;
  std::copy(raw->begin(), raw->end(), s.begin());
  return olm::ed25519_verify(pk, olm::as_bytes(canonical), s);
}

class CryptoHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep tests that run at the same time in separate folders.
    // Leftovers of an earlier run under the same name are removed, so each test begins without a
    // database.
    dir_ = std::filesystem::temp_directory_path() /
           ("tandril-helper-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db_ = (dir_ / "bot.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One run of the bot. Members are destroyed in reverse order, so the helper, which was created
  // on *client, goes before the client.
  struct Session {
    std::unique_ptr<Client> client;
    std::unique_ptr<CryptoHelper> helper;
    std::shared_ptr<matrix::testing::CaptureSink> sink;
    // Closes the helper before a later start() opens the same database file. A test ends a session
    // by leaving its block.
    ~Session() {
      if (helper) (void)helper->close();
    }
  };
  // Creates a client and helper and initialises it; `init` holds the result.
  std::unique_ptr<Session> start(Result<void>& init, const std::string& key = "pickle-key-1",
                                 const std::string& password = "pw") {
    // The session is returned even when init fails, so that a test can still read the log. The
    // checks in here are EXPECT because ASSERT needs a function returning void.
    auto s = std::make_unique<Session>();
    auto [log, sink] = matrix::testing::capture_logger(logging::Level::debug);
    s->sink = sink;
    s->client = std::move(Client::create(hs_.server.url(), "", "").value());
    s->client->set_logger(log);
    auto helper = CryptoHelper::create(*s->client, key, db_);
    EXPECT_TRUE(helper.ok());
    s->helper = std::move(helper).value();
    s->helper->set_login_request(LoginRequest{"bot", password, "", false});
    // Overwrites the result of an earlier start, so one variable can serve several sessions in a
    // test.
    init = s->helper->init(Context());
    return s;
  }
  // The debug lines of the helper (component=crypto), request lines left out.
  static std::vector<std::string> helper_lines(const Session& s) {
    std::vector<std::string> out;
    for (const auto& l : s.sink->lines())
      if (l.starts_with("debug ") && l.find(" component=crypto") != std::string::npos &&
          l.find("Request ") == std::string::npos)
        out.push_back(l);
    return out;
  }

  FakeHomeserver hs_;
  std::filesystem::path dir_;
  std::string db_;
};

// Runs one statement on the database file and returns the first column of
// its first row ("" when none).
std::string sql(const std::string& path, const std::string& statement) {
  // Opens its own connection, separate from the helper's, and so sees what was really committed to
  // the file.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr), SQLITE_OK);
  // A single step is enough for writes too: SQLite makes all changes of an UPDATE, even one with
  // RETURNING, during the first step. A NULL column gives "" like a missing row.
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  // The statement must be finalized first, as sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(CryptoHelperCreate, NeedsAPickleKey) {
  auto client = std::move(Client::create("https://ex.org", "", "").value());
  auto r = CryptoHelper::create(*client, "", "/tmp/never-created.db");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pickle key must be provided");
  // The empty key has to be refused before the database is opened, or the file would exist by now.
  EXPECT_FALSE(std::filesystem::exists("/tmp/never-created.db"));
}

TEST_F(CryptoHelperTest, FirstStartUploadsKeysAndRestartReusesDeviceAndAccount) {
  Result<void> init;
  std::string ed_key, curve_key;
  {
    auto s = start(init);
    ASSERT_TRUE(init.ok()) << init.error().text();
    EXPECT_EQ(s->client->device_id(), "DEV1");
    EXPECT_THAT(helper_lines(*s),
                ElementsAre("debug Logging in component=crypto username=bot device_id=",
                            "debug Making sure our device has the expected keys on the server "
                            "component=crypto",
                            "debug Olm account not shared and keys not on server, so device is "
                            "probably fine component=crypto"));
    EXPECT_EQ(
        hs_.bodies_to("login").at(0).dump(),
        R"({"identifier":{"type":"m.id.user","user":"bot"},"password":"pw","type":"m.login.password"})");
    // Request 0 is the login, so the key query follows directly after it, for the device ID that
    // the login returned.
    EXPECT_EQ(hs_.requests().at(1).body, R"({"device_keys":{"@bot:ex.org":["DEV1"]}})");
    // Nothing is uploaded before the first sync response.
    EXPECT_TRUE(hs_.bodies_to("keys/upload").empty());

    Machine* m = s->helper->machine();
    ed_key = parts(*m).account().ed25519_key();
    curve_key = parts(*m).account().curve25519_key();
    // The response carries no key count, which the machine takes as 0 (keys_left=0 in the log
    // below), so it uploads the device keys and a full set of 50 one-time keys.
    EXPECT_TRUE(m->process_sync(Context(), json{{"next_batch", "s1"}}).value());
    auto uploads = hs_.bodies_to("keys/upload");
    ASSERT_EQ(uploads.size(), 1u);
    const json& dk = uploads[0]["device_keys"];
    EXPECT_EQ(dk["algorithms"], json({"m.megolm.v1.aes-sha2", "m.olm.v1.curve25519-aes-sha2"}));
    EXPECT_EQ(dk["keys"], json({{"curve25519:DEV1", curve_key}, {"ed25519:DEV1", ed_key}}));
    // Verified with the key read from the account, not the one in the upload, so a body that is
    // merely consistent with itself would not pass.
    EXPECT_TRUE(signature_ok(dk, "@bot:ex.org", "ed25519:DEV1", ed_key));
    const json& otks = uploads[0]["one_time_keys"];
    EXPECT_EQ(otks.size(), 50u);
    for (auto& [id, k] : otks.items()) {
      EXPECT_TRUE(std::regex_match(id, std::regex("signed_curve25519:[A-Za-z0-9+/]{6}"))) << id;
      EXPECT_TRUE(signature_ok(k, "@bot:ex.org", "ed25519:DEV1", ed_key)) << id;
    }
    EXPECT_TRUE(parts(*m).account().shared());
    // The own device is stored before the upload, with trust 0 and no name.
    EXPECT_EQ(sql(db_,
                  "SELECT user_id || '|' || device_id || '|' || trust || '|' || name || '|' || "
                  "identity_key || '|' || signing_key FROM crypto_device"),
              "@bot:ex.org|DEV1|0||" + curve_key + "|" + ed_key);
    // The first three lines were written by init and are checked above; the rest come from the
    // sync.
    auto lines = helper_lines(*s);
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()),
                ::testing::ElementsAre(
                    ::testing::MatchesRegex("debug Sync response said we have less than 50 signed "
                                            "curve25519 keys left, sharing new ones\\.\\.\\. "
                                            "component=crypto trace_id=[0-9:.]{15} keys_left=0"),
                    "debug Going to upload initial account keys component=crypto",
                    "debug Uploading one-time keys component=crypto count=50",
                    ::testing::MatchesRegex("debug Successfully shared keys component=crypto "
                                            "trace_id=[0-9:.]{15}")));

    // Enough keys on the server: nothing more is uploaded.
    EXPECT_TRUE(m->process_sync(Context(),
                                json{{"device_one_time_keys_count", {{"signed_curve25519", 50}}}})
                    .value());
    EXPECT_EQ(hs_.bodies_to("keys/upload").size(), 1u);
  }
  {
    auto s = start(init);
    ASSERT_TRUE(init.ok()) << init.error().text();
    // The device ID now comes from the database, since this is a new client and helper.
    EXPECT_EQ(hs_.bodies_to("login").back()["device_id"], "DEV1");
    EXPECT_EQ(parts(*s->helper->machine()).account().ed25519_key(), ed_key);
    EXPECT_TRUE(parts(*s->helper->machine()).account().shared());
    EXPECT_EQ(helper_lines(*s).back(),
              "debug Olm account marked as shared and keys on server match, device is fine "
              "component=crypto");
  }
  // The stored keys must match those on the server.
  // The server's text is quoted with escapes.
  hs_.device_keys["DEV1"]["keys"]["ed25519:DEV1"] = "OTHER\"KEY\n";
  {
    auto s = start(init);
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().text(),
              "mismatching identity key on server (\"" + ed_key + "\" != \"OTHER\\\"KEY\\n\")");
  }
  // The account is still marked as shared after the failed start, so an absent key set is an error
  // here, unlike at the first start.
  hs_.device_keys.erase("DEV1");
  {
    auto s = start(init);
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().text(),
              "olm account is marked as shared, keys seem to have disappeared from the server");
  }
  {
    // The server still lacks the keys, yet the pickle error is the one reported: the account is
    // loaded before its keys are compared with the server's.
    auto s = start(init, "another-key");
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().text(), "failed to load olm account: decrypt pickle: bad mac");
  }
}

TEST_F(CryptoHelperTest, KeysOnServerForAnUnsharedAccount) {
  // Stored before the first start, so the new account is unshared and cannot be the owner of the
  // key "X".
  hs_.device_keys["DEV1"] = {{"keys", {{"ed25519:DEV1", "X"}}}};
  Result<void> init;
  auto s = start(init);
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.error().text(),
            "olm account is not marked as shared, but there are keys on the server");
}

// A first upload whose reply was lost: the server holds exactly this
// account's keys, so the next start marks the account shared and goes on;
// keys that differ from the account's still stop the start.
TEST_F(CryptoHelperTest, LostReplyOfTheFirstUploadIsRecognisedAtTheNextStart) {
  Result<void> init;
  {
    auto s = start(init);
    ASSERT_TRUE(init.ok()) << init.error().text();
    hs_.lose_upload_reply = true;
    // The 500 makes share_keys fail and leaves the account unshared, although the fake has already
    // stored the device keys.
    EXPECT_FALSE(parts(*s->helper->machine()).account().share_keys(Context(), 0).ok());
    EXPECT_FALSE(parts(*s->helper->machine()).account().shared());
  }
  hs_.lose_upload_reply = false;
  // Kept as a good copy, from which each altered variant below is made.
  json uploaded = hs_.device_keys["DEV1"];
  {
    auto s = start(init);
    ASSERT_TRUE(init.ok()) << init.error().text();
    EXPECT_TRUE(parts(*s->helper->machine()).account().shared());
    std::vector<std::string> info;
    for (const auto& l : s->sink->lines())
      if (l.starts_with("info ")) info.push_back(l);
    EXPECT_THAT(info, ::testing::Contains("info Found this device's keys on the server, marked the "
                                          "account as shared component=crypto"));
  }
  EXPECT_EQ(sql(db_, "SELECT shared FROM crypto_account"), "1");

  // The same keys with a broken self-signature, or another Curve25519 key,
  // are not this account's upload.
  for (auto change : std::vector<std::function<void(json&)>>{
           [](json& k) { k["signatures"]["@bot:ex.org"]["ed25519:DEV1"] = std::string(86, 'A'); },
           [](json& k) { k["keys"]["curve25519:DEV1"] = std::string(43, 'B'); },
       }) {
    // The successful start above set the flag, so it is cleared to bring back the state after a
    // lost reply. RETURNING confirms that a row was changed.
    ASSERT_EQ(sql(db_, "UPDATE crypto_account SET shared = 0 RETURNING shared"), "0");
    hs_.device_keys["DEV1"] = uploaded;
    // The fake signature has the true length, 86 unpadded base64 characters for 64 bytes, so its
    // size does not give it away. The Ed25519 key stays right in both cases, which shows that
    // matching it alone is not enough.
    change(hs_.device_keys["DEV1"]);
    auto s = start(init);
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().text(),
              "olm account is not marked as shared, but there are keys on the server");
  }
}

TEST_F(CryptoHelperTest, LoginRefusalAndMissingDirectory) {
  Result<void> init;
  {
    auto s = start(init, "k", "wrong");
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().text(), "M_FORBIDDEN (HTTP 403): Invalid username or password");
    // The login's body never shows in the log.
    for (const auto& l : s->sink->lines()) EXPECT_EQ(l.find("wrong"), std::string::npos) << l;
  }
  // SQLite creates a missing file but not a missing folder, so opening this path fails.
  db_ = (dir_ / "missing" / "bot.db").string();
  {
    auto s = start(init);
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().text(),
              "failed to upgrade client state store: failed to check if version table is up to "
              "date: unable to open database file");
    // The count stays at one because the second start fails on its database before it sends a
    // login.
    EXPECT_TRUE(hs_.requests().size() == 1u);  // only the first session's login
  }
}

TEST_F(CryptoHelperTest, UploadsWithin60SecondsAskTheServerFirst) {
  Result<void> init;
  auto s = start(init);
  ASSERT_TRUE(init.ok()) << init.error().text();
  OwnAccount& a = parts(*s->helper->machine()).account();
  ASSERT_TRUE(a.share_keys(Context(), 0).ok());  // device keys and 50 keys
  // Makes the server's count differ from the 10 passed below, so the upload size tells which of
  // the two was used.
  hs_.otk_count = 45;                            // 5 were claimed meanwhile
  s->sink->clear();
  ASSERT_TRUE(a.share_keys(Context(), 10).ok());
  auto uploads = hs_.bodies_to("keys/upload");
  // The three uploads are the first full one, an empty body that asks for the count, and the
  // top-up. The server reports 45, so 50 - 45 = 5 keys follow; trusting the argument would have
  // given 50 - 10 = 40.
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[1], json::object());
  EXPECT_FALSE(uploads[2].contains("device_keys"));
  EXPECT_EQ(uploads[2]["one_time_keys"].size(), 5u);
  EXPECT_THAT(helper_lines(*s),
              ElementsAre("debug Checking OTK count from server due to suspiciously close share "
                          "keys requests or negative OTK count component=crypto",
                          "debug Fetched current OTK count from server component=crypto "
                          "input_count=10 server_count=45",
                          "debug Uploading one-time keys component=crypto count=5"));
}

TEST_F(CryptoHelperTest, SavingTheAccountKeepsItsKeyBackupVersion) {
  Result<void> init;
  {
    auto s = start(init);
    ASSERT_TRUE(init.ok()) << init.error().text();
    ASSERT_TRUE(parts(*s->helper->machine()).account().share_keys(Context(), 0).ok());
  }
  // Written while no helper is open, so the next session finds the version already in the row.
  sql(db_, "UPDATE crypto_account SET key_backup_version = '7'");
  {
    auto s = start(init);
    ASSERT_TRUE(init.ok()) << init.error().text();
    // With the count at 0 there are keys to upload even if the server is asked first, so the
    // account changes and is saved again.
    hs_.otk_count = 0;
    ASSERT_TRUE(parts(*s->helper->machine()).account().share_keys(Context(), 0).ok());
  }
  EXPECT_EQ(sql(db_, "SELECT key_backup_version FROM crypto_account"), "7");
}

TEST_F(CryptoHelperTest, BoundHelperSendsEncryptedIntoEncryptedRooms) {
  Result<void> init;
  auto s = start(init);
  ASSERT_TRUE(init.ok()) << init.error().text();
  s->helper->bind();
  // The state-store updater registered by init records the room's encryption.
  json resp = json::parse(R"({"rooms":{"join":{"!enc:ex.org":{"state":{"events":[
      {"type":"m.room.encryption","state_key":"","event_id":"$e","sender":"@a:ex.org",
       "content":{"algorithm":"m.megolm.v1.aes-sha2"}}]}}}}})");
  // Must come before the send: the stored encryption event is what tells the client that this room
  // needs encrypting.
  ASSERT_TRUE(s->client->dispatcher().dispatch_response(Context(), resp, "").ok());
  auto r = s->client->send_message_event(Context(), "!enc:ex.org", "m.room.message",
                                         {{"msgtype", "m.text"}, {"body", "secret"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::vector<std::string> sends;
  for (const auto& req : hs_.requests()) {
    // Looks through every recorded request, not just the room send, so the plaintext may not
    // appear under any path.
    EXPECT_EQ(req.body.find("secret"), std::string::npos) << req.target;
    if (req.target.starts_with("/_matrix/client/v3/rooms/")) sends.push_back(req.target);
  }
  // Exactly one room request means that no plain m.room.message went out beside the encrypted one.
  // The "!" of the room ID is escaped as %21 in the path.
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_THAT(sends[0], ::testing::StartsWith("/_matrix/client/v3/rooms/%21enc:ex.org/send/"
                                              "m.room.encrypted/"));
  // Closed here to check the result, which the session's destructor ignores. That destructor calls
  // close() again, so a second call has to be tolerated.
  EXPECT_TRUE(s->helper->close().ok());
}

}  // namespace
}  // namespace tandril::matrix::crypto
