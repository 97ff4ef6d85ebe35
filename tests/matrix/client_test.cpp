#include "matrix/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stop_token>
#include <thread>

#include "matrix/capture.h"
#include "matrix/fakes.h"
#include "matrix/test_server.h"
#include "support/closed_port.h"

namespace tandril::matrix {
namespace {

using testing::CannedResponse;
using testing::capture_logger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MemoryStateStore;
using testing::TestServer;

// --- URL rules ---------------------------------------------------------------

TEST(HomeserverUrl, ParsesAndRepairs) {
  struct Case {
    const char* input;
    const char* want;  // the URL's text, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"example.org", "https://example.org", true},
      {"example.org/base", "https://example.org/base", true},
      {"https://matrix.example.org/", "https://matrix.example.org/", true},
      {"http://127.0.0.1:8008", "http://127.0.0.1:8008", true},
      {"https://ex.org/a%2Fb", "https://ex.org/a%2Fb", true},  // path stays escaped
      // name:port has a scheme ("localhost") and is not repaired.
      {"localhost:8008", "localhost:8008", true},
      {"https://exa mple.org",
       "parse \"https://exa mple.org\": invalid character \" \" in host name", false},
      {"exa mple",
       "failed to parse fixed URL 'https://exa mple': parse \"https://exa mple\": "
       "invalid character \" \" in host name",
       false},
      {"http://h:80x", "parse \"http://h:80x\": invalid port \":80x\" after host", false},
      {":8008", "parse \":8008\": missing protocol scheme", false},
      {"a\tb", "parse \"a\tb\": invalid control character in URL", false},
      // User information stays in the URL but never in an error text.
      {"https://u:pw@ex.org", "https://u:pw@ex.org", true},
      {"https://u:pw@exa mple.org",
       "parse \"https://exa mple.org\": invalid character \" \" in host name", false},
      {"u@exa mple",
       "failed to parse fixed URL 'https://exa mple': parse \"https://exa mple\": "
       "invalid character \" \" in host name",
       false},
  };
  for (const auto& c : cases) {
    auto r = parse_homeserver_url(c.input);
    ASSERT_EQ(r.ok(), c.ok) << c.input;
    EXPECT_EQ(r.ok() ? r->text() : r.error().text(), c.want) << c.input;
  }
}

TEST(HomeserverUrl, BuildsEndpointUrls) {
  auto base = *parse_homeserver_url("https://ex.org/prefix/");
  EXPECT_EQ(build_url(base, {"rooms", "!r/x?:ex.org", "send", "m.room.message", "t 1"}, {}),
            "https://ex.org/prefix/_matrix/client/v3/rooms/%21r%2Fx%3F:ex.org/send/"
            "m.room.message/t%201");
  EXPECT_EQ(build_url(base, {"sync"}, {{"filter", "1"}, {"since", "s 1&2"}, {"timeout", "0"}}),
            "https://ex.org/prefix/_matrix/client/v3/sync?filter=1&since=s+1%262&timeout=0");
  auto bare = *parse_homeserver_url("ex.org");
  EXPECT_EQ(build_url(bare, {"login"}, {}), "https://ex.org/_matrix/client/v3/login");
  // Identifiers that are dot segments stay inside the endpoint's path.
  EXPECT_EQ(build_url(bare, {"rooms", "..", "messages"}, {}),
            "https://ex.org/_matrix/client/v3/rooms/%2E%2E/messages");
  EXPECT_EQ(build_url(bare, {"rooms", ".", "join"}, {}),
            "https://ex.org/_matrix/client/v3/rooms/%2E/join");
  EXPECT_EQ(build_url(bare, {"rooms", "...", "join"}, {}),
            "https://ex.org/_matrix/client/v3/rooms/.../join");
}

TEST(HomeserverUrl, UserInformationIsLeftOutOfLoggedUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@ex.org:8448/p?q=a@b#f", "https://ex.org:8448/p?q=a@b#f"},
      {"http://pw@ex.org", "http://ex.org"},
      {"http://a@b:c@ex.org/", "http://ex.org/"},                      // up to the last "@"
      {"https://ex.org/@user:ex.org", "https://ex.org/@user:ex.org"},  // an "@" in the path
      {"https://ex.org?a@b", "https://ex.org?a@b"},
      {"user:pw@ex.org/_matrix", "user:ex.org/_matrix"},  // "user" reads as the scheme
      {"pw@ex.org", "ex.org"},
      {"localhost:8008", "localhost:8008"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_userinfo(in), want) << in;
}

// --- requests ------------------------------------------------------------------

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [log, sink] = capture_logger(logging::Level::debug);
    sink_ = sink;
    client_ = std::move(Client::create(server_.url(), "", "").value());
    client_->set_logger(log);
  }
  // The request log lines and others, with the "req_id" and "duration"
  // fields dropped so lines compare whole.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    static const std::regex volatile_fields(" (req_id=\\d+|duration=<float>)");
    for (const auto& l : sink_->lines()) out.push_back(std::regex_replace(l, volatile_fields, ""));
    return out;
  }
  std::string url(const std::string& path) const { return server_.url() + path; }

  TestServer server_;
  std::shared_ptr<testing::CaptureSink> sink_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, LoginSendsPasswordBodyAndStoresCredentials) {
  const std::string reply =
      R"({"user_id":"@bot:ex.org","device_id":"DEV","access_token":"tok","well_known":{}})";
  server_.respond({200, reply});
  LoginRequest req{"bot", "secret", "", true};
  auto r = client_->login(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(client_->user_id(), "@bot:ex.org");
  EXPECT_EQ(client_->device_id(), "DEV");
  EXPECT_EQ(client_->access_token(), "tok");

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/_matrix/client/v3/login");
  EXPECT_EQ(reqs[0].body,
            R"({"type":"m.login.password","identifier":{"type":"m.id.user","user":"bot"},)"
            R"("password":"secret"})");
  EXPECT_EQ(reqs[0].headers["user-agent"], "tandril/0.1.0");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_THAT(
      lines(),
      ElementsAre("debug Request completed method=POST url=" + url("/_matrix/client/v3/login") +
                      " status_code=200 response_length=" + std::to_string(reply.size()) +
                      " "
                      "response_mime=application/json "
                      "req_body=<sensitive content omitted>",
                  "debug Stored credentials after login user_id=@bot:ex.org "
                  "device_id=DEV"));
}

TEST_F(ClientTest, LoginWithStoredDeviceSendsIt) {
  server_.respond({200, R"({"user_id":"@bot:ex.org","device_id":"OLD","access_token":"t"})"});
  ASSERT_TRUE(client_->login(Context(), LoginRequest{"bot", "pw", "OLD", true}).ok());
  EXPECT_EQ(server_.requests()[0].body,
            R"({"type":"m.login.password","identifier":{"type":"m.id.user","user":"bot"},)"
            R"("password":"pw","device_id":"OLD"})");
}

TEST_F(ClientTest, ErrorTextsOfReplies) {
  struct Case {
    CannedResponse resp;
    std::string want;
    std::string line;  // the request log line's message
  };
  const Case cases[] = {
      {{403, R"({"errcode":"M_FORBIDDEN","error":"You are not invited to this room."})"},
       "M_FORBIDDEN (HTTP 403): You are not invited to this room.",
       "debug Request completed"},
      {{429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":9})"},
       "M_LIMIT_EXCEEDED (HTTP 429): Too Many Requests",
       "debug Request completed"},
      {{500, "", ""}, "HTTP 500", "debug Request completed"},
      {{502, "bad gateway", "text/plain"}, "HTTP 502: bad gateway", "debug Request completed"},
      {{404, R"({"error":"no code"})"},
       R"(HTTP 404: {"error":"no code"})",
       "debug Request completed"},
      {{200, "not json"},
       "failed to unmarshal response body: invalid JSON",
       "warn Request parsing failed"},
      {{200, R"({"event_id":5})"},
       "failed to unmarshal response body: \"event_id\" is not a string",
       "warn Request parsing failed"},
  };
  for (const auto& c : cases) {
    server_.respond(c.resp);
    sink_->clear();
    auto r = client_->send_message_event(Context(), "!r:ex.org", "m.room.message",
                                         {{"msgtype", "m.text"}, {"body", "x"}});
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    ASSERT_EQ(sink_->lines().size(), 1u);
    EXPECT_THAT(sink_->lines()[0], ::testing::StartsWith(c.line + " req_id=")) << c.want;
  }
  // The Matrix code and status are found through the chain.
  server_.respond({401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})"});
  auto r = client_->send_message_event(Context(), "!r:ex.org", "m.room.message", {});
  ASSERT_FALSE(r.ok());
  Error wrapped = r.error().wrapped("outer");
  ASSERT_NE(wrapped.find_code("M_UNKNOWN_TOKEN"), nullptr);
  EXPECT_EQ(wrapped.find_code("M_UNKNOWN_TOKEN")->number(), 401);
}

TEST_F(ClientTest, ParsingFailureLineCarriesTheParseError) {
  client_->set_credentials("@bot:ex.org", "DEV", "t");
  server_.respond({200, "[]"});
  ASSERT_FALSE(client_->create_filter(Context(), {{"room", 1}}).ok());
  EXPECT_THAT(lines(),
              ElementsAre("warn Request parsing failed method=POST url=" +
                          url("/_matrix/client/v3/user/@bot:ex.org/filter") +
                          " status_code=200 response_length=2 response_mime=application/json "
                          "req_body={\"room\":1} body_parse_err=response is not a JSON object"));
}

TEST(ClientNoServer, UnreachableHomeserverIsARequestError) {
  const tandril::testing::ClosedPort closed;
  const int port = closed.port();
  auto [log, sink] = capture_logger();
  auto client =
      std::move(Client::create("http://127.0.0.1:" + std::to_string(port), "", "").value());
  client->set_logger(log);
  auto r = client->sync_request(Context(), "", "", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "request error: Couldn't connect to server");
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_THAT(sink->lines()[0], ::testing::StartsWith("error Request failed req_id="));
  EXPECT_THAT(sink->lines()[0],
              ::testing::EndsWith(" url=http://127.0.0.1:" + std::to_string(port) +
                                  "/_matrix/client/v3/sync?timeout=0 duration=<float> "
                                  "error=request error: Couldn't connect to server"));
}

TEST(ClientNoServer, NameAndPortIsASchemeNoRequestGoesOut) {
  // "localhost:<port>" parses with the scheme "localhost": creation succeeds
  // and every request fails before anything is sent, also in the clear.
  TestServer server;
  server.respond({200, R"({"user_id":"@b:x","device_id":"D","access_token":"t"})"});
  const std::string port = std::to_string(server.port());
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:" + port, "request error: unsupported protocol scheme \"localhost\""},
      {"http:127.0.0.1:" + port, "request error: no host in request URL"},
  };
  for (const auto& [homeserver, want] : cases) {
    auto [log, sink] = capture_logger();
    auto made = Client::create(homeserver, "", "");
    ASSERT_TRUE(made.ok()) << made.error().text();
    auto client = std::move(made).value();
    client->set_logger(log);
    auto r = client->login(Context(), LoginRequest{"bot", "pw", "", true});
    ASSERT_FALSE(r.ok()) << homeserver;
    EXPECT_EQ(r.error().text(), want);
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_THAT(sink->lines()[0], ::testing::StartsWith("error Request failed req_id="));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientTest, SendMessageEventPutsContentWithTransactionId) {
  client_->set_credentials("@bot:ex.org", "DEV", "secret-token");
  server_.respond({200, R"({"event_id":"$ev1"})"});
  nlohmann::ordered_json content = {{"msgtype", "m.text"}, {"body", "  hi there "}};
  auto r = client_->send_message_event(Context(), "!room:ex.org", "m.room.message", content);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "$ev1");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_TRUE(std::regex_match(
      reqs[0].target,
      std::regex(
          R"(/_matrix/client/v3/rooms/%21room:ex\.org/send/m\.room\.message/tandril_\d{19}_1)")))
      << reqs[0].target;
  EXPECT_EQ(reqs[0].body, R"({"msgtype":"m.text","body":"  hi there "})");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer secret-token");
  const std::string line = lines().at(0);
  EXPECT_THAT(line, HasSubstr(" req_body={\"msgtype\":\"m.text\",\"body\":\"  hi there \"}"));
  EXPECT_THAT(line, ::testing::Not(HasSubstr("secret-token")));
}

TEST_F(ClientTest, TransactionIdsCountUpAcrossKinds) {
  std::regex shape(R"(tandril_(\d+)_(\d+))");
  std::smatch m1, m2;
  std::string a = client_->make_txn_id(), b = client_->make_txn_id();
  ASSERT_TRUE(std::regex_match(a, m1, shape));
  ASSERT_TRUE(std::regex_match(b, m2, shape));
  EXPECT_EQ(m1[2], "1");
  EXPECT_EQ(m2[2], "2");
  server_.respond({200, "{}"});
  ASSERT_TRUE(client_->send_to_device(Context(), "m.dummy", nlohmann::ordered_json::object()).ok());
  EXPECT_THAT(server_.requests()[0].target, ::testing::EndsWith("_3"));
  EXPECT_THAT(server_.requests()[0].target,
              ::testing::StartsWith("/_matrix/client/v3/sendToDevice/m.dummy/tandril_"));
  EXPECT_EQ(server_.requests()[0].body, R"({"messages":{}})");
}

// A body handed over as text goes out as it stands, and its log line shows
// the object it stands for, as a body given as a document would.
TEST_F(ClientTest, ToDeviceMessagesAsTextAreSentAsTheyStand) {
  server_.respond({200, "{}"});
  const std::string messages = R"({"@a:ex.org":{"D1":{"k":"v\u00e9"}}})";
  ASSERT_TRUE(client_->send_to_device_text(Context(), "m.room.encrypted", messages).ok());
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_THAT(reqs[0].target,
              ::testing::StartsWith("/_matrix/client/v3/sendToDevice/m.room.encrypted/tandril_"));
  EXPECT_EQ(reqs[0].body, R"({"messages":)" + messages + "}");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_THAT(lines().at(0),
              HasSubstr(" req_body={\"messages\":{\"@a:ex.org\":{\"D1\":{\"k\":\"v\xc3\xa9\"}}}}"));
}

class RefusingCrypto : public CryptoProvider {
 public:
  int calls = 0;
  Result<nlohmann::ordered_json> encrypt(const Context&, const std::string&, const std::string&,
                                         const nlohmann::ordered_json&) override {
    ++calls;
    return Error("no group session created");
  }
};

TEST_F(ClientTest, EncryptedRoomIsNeverSentInTheClear) {
  MemoryStateStore state;
  state.encryption_by_room["!enc:ex.org"] = {"m.megolm.v1.aes-sha2", {}, {}};
  state.encryption_by_room["!other:ex.org"] = {"m.other.algo", {}, {}};
  RefusingCrypto crypto;
  client_->set_state_store(&state);
  client_->set_crypto(&crypto);
  server_.respond({200, R"({"event_id":"$e"})"});

  auto r = client_->send_message_event(Context(), "!enc:ex.org", "m.room.message",
                                       {{"msgtype", "m.text"}, {"body", "secret"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "failed to encrypt event: no group session created");
  EXPECT_EQ(crypto.calls, 1);
  EXPECT_TRUE(server_.requests().empty());

  // Another algorithm: sent as it is.
  ASSERT_TRUE(client_->send_message_event(Context(), "!other:ex.org", "m.room.message", {}).ok());
  EXPECT_EQ(crypto.calls, 1);
  EXPECT_THAT(server_.requests().at(0).target, HasSubstr("/send/m.room.message/"));

  state.fail_with = "disk I/O error";
  r = client_->send_message_event(Context(), "!enc:ex.org", "m.room.message", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "failed to check if room is encrypted: disk I/O error");
  EXPECT_EQ(server_.requests().size(), 1u);
  client_->set_crypto(nullptr);
  client_->set_state_store(nullptr);
}

TEST_F(ClientTest, JoinPostsEmptyObjectAndRecordsMembership) {
  MemoryStateStore state;
  client_->set_state_store(&state);
  client_->set_credentials("@bot:ex.org", "DEV", "t");
  server_.respond({200, R"({"room_id":"!joined:ex.org"})"});
  auto r = client_->join_room(Context(), "!a b:ex.org");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(server_.requests()[0].target, "/_matrix/client/v3/rooms/%21a%20b:ex.org/join");
  EXPECT_EQ(server_.requests()[0].body, "{}");
  EXPECT_THAT(state.writes, ElementsAre("membership !joined:ex.org @bot:ex.org join"));

  state.fail_with = "database is locked";
  r = client_->join_room(Context(), "!a:ex.org");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "failed to update state store: database is locked");
  client_->set_state_store(nullptr);
}

TEST_F(ClientTest, BodylessPostSendsEmptyObjectAndGetSendsNone) {
  server_.respond({200, R"({"next_batch":"s1"})"});
  ASSERT_TRUE(client_->upload_keys(Context(), nlohmann::ordered_json::object()).ok());
  ASSERT_TRUE(client_->sync_request(Context(), "f1", "", 0).ok());
  auto reqs = server_.requests();
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/_matrix/client/v3/sync?filter=f1&timeout=0");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].headers.count("content-type"), 0u);
  // Both went over one kept-alive connection.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(server_.connections(), 1);
}

// The request is sent to the homeserver with its user information, but the
// request log line leaves it out, at every level.
TEST(ClientUserInfo, RequestLineLeavesOutTheUserInformation) {
  TestServer server;
  server.respond({200, R"({"user_id":"@b:x","device_id":"D","access_token":"t"})"});
  auto [log, sink] = capture_logger();
  const std::string port = std::to_string(server.port());
  auto client = std::move(Client::create("http://bot:hunter2@127.0.0.1:" + port, "", "").value());
  client->set_logger(log);
  ASSERT_TRUE(client->login(Context(), LoginRequest{"bot", "pw", "", false}).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  server.respond({.drop = true});  // closed without an answer: the next request fails
  ASSERT_FALSE(client->sync_request(Context(), "", "", 0).ok());
  const std::vector<std::string> lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(" url=http://127.0.0.1:" + port + "/_matrix/client/v3/login "));
  EXPECT_THAT(lines[1], ::testing::StartsWith("error Request failed "));
  EXPECT_THAT(lines[1], HasSubstr(" url=http://127.0.0.1:" + port + "/_matrix/client/v3/sync?"));
  for (const std::string& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("hunter2"))) << l;
}

// A body larger than the limit fails the request, whether its Content-Length
// announces it or it simply never ends.
TEST_F(ClientTest, ResponseBodyOverTheLimitFailsTheRequest) {
  client_->set_max_response_body(1000);
  const std::string at_limit = R"({"event_id":"$)" + std::string(1000 - 16, 'e') + R"("})";
  ASSERT_EQ(at_limit.size(), 1000u);
  struct Case {
    const char* name;
    CannedResponse resp;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the limit", {200, at_limit}, true},
      {"announced larger", {200, at_limit + " "}, false},
      {"error status, announced larger", {500, std::string(5000, 'x'), "text/plain"}, false},
      {"without end", {200, "", "application/json", false, false, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.respond(c.resp);
    sink_->clear();
    auto r = client_->send_message_event(Context(), "!r:ex.org", "m.room.message", {});
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) continue;
    const std::string want =
        "failed to read response body: response body exceeds the limit of 1000 bytes";
    EXPECT_EQ(r.error().text(), want);
    ASSERT_EQ(sink_->lines().size(), 1u);
    EXPECT_THAT(sink_->lines()[0], ::testing::StartsWith("error Request failed req_id="));
    EXPECT_THAT(sink_->lines()[0], ::testing::EndsWith(" error=" + want));
  }
}

TEST_F(ClientTest, RequestIdsGrowByOne) {
  server_.respond({200, "{}"});
  ASSERT_TRUE(client_->upload_keys(Context(), {}).ok());
  ASSERT_TRUE(client_->upload_keys(Context(), {}).ok());
  std::regex id(R"( req_id=(\d+) )");
  std::smatch a, b;
  auto l = sink_->lines();
  ASSERT_TRUE(std::regex_search(l[0], a, id));
  ASSERT_TRUE(std::regex_search(l[1], b, id));
  EXPECT_EQ(std::stoul(b[1]), std::stoul(a[1]) + 1);
}

TEST_F(ClientTest, CancellationAbortsARequestInFlight) {
  server_.respond({200, R"({"next_batch":"x"})", "application/json", true});
  std::stop_source stop;
  std::thread canceler([&] {
    server_.wait_for_requests(1);
    stop.request_stop();
  });
  auto r = client_->sync_request(Context(stop.get_token()), "", "since", 30000);
  canceler.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "request error: context canceled");
  EXPECT_TRUE(r.error().canceled());
  EXPECT_THAT(lines(), ElementsAre("warn Request canceled method=GET url=" +
                                   url("/_matrix/client/v3/sync?since=since&timeout=30000")));
  server_.release();
}

TEST_F(ClientTest, ContextLoggerTakesTheRequestLine) {
  auto [other, other_sink] = capture_logger();
  server_.respond({200, "{}"});
  ASSERT_TRUE(client_->query_keys(Context().with_logger(&other), {}).ok());
  EXPECT_TRUE(sink_->lines().empty());
  EXPECT_EQ(other_sink->lines().size(), 1u);
  // The default context logger counts as none.
  ASSERT_TRUE(
      client_->query_keys(Context().with_logger(&logging::default_context_logger()), {}).ok());
  EXPECT_EQ(sink_->lines().size(), 1u);
}

}  // namespace
}  // namespace tandril::matrix
