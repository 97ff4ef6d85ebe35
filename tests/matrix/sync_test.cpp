#include "matrix/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "matrix/capture.h"
#include "matrix/client.h"
#include "matrix/test_server.h"
#include "support/log_lines.h"

namespace tandril::matrix {
namespace {

using nlohmann::json;
using testing::CannedResponse;
using ::testing::ElementsAre;
using testing::RecordedRequest;
using testing::TestServer;

const char kUnknownToken[] =
    R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})";
const char kMessageResponse[] = R"({"next_batch":"s1","rooms":{"join":{"!r:ex.org":{"timeline":
  {"events":[{"type":"m.room.message","event_id":"$1","sender":"@a:ex.org",
  "content":{"msgtype":"m.text","body":"hi"}}]}}}}})";

// A sync-position store that can fail and tells what it holds.
class TestSyncStore : public MemorySyncStore {
 public:
  std::optional<std::string> fail_load, fail_save;
  Result<std::string> load_next_batch(const Context& c, const std::string& u) override {
    if (fail_load) return Error(*fail_load);
    return MemorySyncStore::load_next_batch(c, u);
  }
  Result<void> save_next_batch(const Context& c, const std::string& u,
                               const std::string& b) override {
    if (fail_save) return Error(*fail_save);
    return MemorySyncStore::save_next_batch(c, u, b);
  }
  std::string held() { return *MemorySyncStore::load_next_batch(Context(), "@bot:ex.org"); }
};

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [log, sink] = testing::capture_logger(logging::Level::info);
    sink_ = sink;
    client_ = std::move(Client::create(server_.url(), "", "").value());
    client_->set_logger(log);
    client_->set_credentials("@bot:ex.org", "DEV", "tok");
    client_->set_sync_store(&store_);
  }
  void TearDown() override { client_->set_sync_store(nullptr); }

  // Answers the filter request, then the sync requests from `syncs` in order
  // (the last one repeats).
  void script(std::vector<CannedResponse> syncs) {
    auto n = std::make_shared<std::size_t>(0);
    server_.set_handler([syncs, n](const RecordedRequest& r) -> CannedResponse {
      if (r.target.find("/filter") != std::string::npos) return {200, R"({"filter_id":"f1"})"};
      std::size_t i = std::min((*n)++, syncs.size() - 1);
      return syncs[i];
    });
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  TestServer server_;
  std::shared_ptr<testing::CaptureSink> sink_;
  TestSyncStore store_;
  std::unique_ptr<Client> client_;
};

TEST_F(SyncTest, TimeoutsParametersRetryAndUnknownToken) {
  script(
      {{200, kMessageResponse}, {500, ""}, {200, R"({"next_batch":"s2"})"}, {401, kUnknownToken}});
  int waits = 0;
  SyncOptions opt;
  opt.retry_wait = [&](const Context&) -> Result<void> {
    ++waits;
    return {};
  };
  std::vector<std::string> order;
  client_->dispatcher().on_sync([&](const Context&, const json& resp, const ToDeviceEvents&,
                                    std::string_view since) {
    order.push_back("listener since=" + std::string(since) +
                    " next=" + resp["next_batch"].get<std::string>() + " saved=" + store_.held());
    return true;
  });
  client_->dispatcher().on_event([&](const Context&, const Event& e) {
    order.push_back("event " + e.event_id + " saved=" + store_.held());
  });

  auto r = run_sync_loop(*client_, Context(), opt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "M_UNKNOWN_TOKEN (HTTP 401): Invalid access token passed.");
  EXPECT_EQ(waits, 1);
  EXPECT_THAT(targets(),
              ElementsAre("POST /_matrix/client/v3/user/@bot:ex.org/filter",
                          "GET /_matrix/client/v3/sync?filter=f1&timeout=0",
                          "GET /_matrix/client/v3/sync?filter=f1&since=s1&timeout=30000",
                          "GET /_matrix/client/v3/sync?filter=f1&since=s1&timeout=0",
                          "GET /_matrix/client/v3/sync?filter=f1&since=s2&timeout=30000"));
  EXPECT_EQ(server_.requests()[0].body, R"({"room":{"timeline":{"limit":50}}})");
  // The listeners see the response before the position is saved, the events
  // after.
  EXPECT_THAT(order, ElementsAre("listener since= next=s1 saved=", "event $1 saved=s1",
                                 "listener since=s1 next=s2 saved=s1"));
  // A failed sync writes nothing at info level.
  EXPECT_TRUE(sink_->lines().empty());
  EXPECT_EQ(store_.held(), "s2");
}

// A reply whose body exceeds the limit is a failed sync like any other: the
// wait, then a new request with timeout 0.
TEST_F(SyncTest, OversizedReplyIsAFailedRequest) {
  client_->set_max_response_body(4096);
  CannedResponse endless{200, "", "application/json"};
  endless.endless = true;
  script({endless, {401, kUnknownToken}});
  int waits = 0;
  SyncOptions opt;
  opt.retry_wait = [&](const Context&) -> Result<void> {
    ++waits;
    return {};
  };
  auto r = run_sync_loop(*client_, Context(), opt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "M_UNKNOWN_TOKEN (HTTP 401): Invalid access token passed.");
  EXPECT_EQ(waits, 1);
  EXPECT_THAT(targets(), ElementsAre("POST /_matrix/client/v3/user/@bot:ex.org/filter",
                                     "GET /_matrix/client/v3/sync?filter=f1&timeout=0",
                                     "GET /_matrix/client/v3/sync?filter=f1&timeout=0"));
  ASSERT_EQ(sink_->lines().size(), 1u);
  EXPECT_THAT(sink_->lines()[0],
              ::testing::EndsWith(" error=failed to read response body: response body exceeds "
                                  "the limit of 4096 bytes"));
}

TEST_F(SyncTest, StoredTokenResumesWithTimeoutZero) {
  ASSERT_TRUE(store_.save_next_batch(Context(), "@bot:ex.org", "stored_5").ok());
  script({{401, kUnknownToken}});
  ASSERT_FALSE(run_sync_loop(*client_, Context()).ok());
  EXPECT_EQ(targets().at(1), "GET /_matrix/client/v3/sync?filter=f1&since=stored_5&timeout=0");
}

// The loop's own wait after a failure ends as soon as the stop comes. The
// stop is requested once the loop has entered the wait; a wait that ignored it
// would run its full 10 s, so returning sooner shows that the stop ended it.
TEST_F(SyncTest, CancellationEndsTheRetryWaitAtOnce) {
  script({{500, R"({"errcode":"M_UNKNOWN","error":"Internal server error"})"}});
  std::stop_source stop;
  std::promise<std::chrono::steady_clock::time_point> entered;
  std::shared_future<std::chrono::steady_clock::time_point> in_wait = entered.get_future().share();
  int waits = 0;
  SyncOptions opt;
  opt.retry_wait = [&](const Context& c) {
    if (++waits == 1) entered.set_value(std::chrono::steady_clock::now());
    return wait_before_retry(c);
  };
  std::thread canceler([&] {
    in_wait.wait();
    stop.request_stop();
  });
  auto r = run_sync_loop(*client_, Context(stop.get_token()), opt);
  const auto returned = std::chrono::steady_clock::now();
  canceler.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().canceled());
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(waits, 1);
  EXPECT_LT(returned - in_wait.get(), std::chrono::seconds(10));
  EXPECT_EQ(server_.requests().size(), 2u);  // the filter and the one failed sync
}

// Calls a hook with each entry written, rendered as one line.
class HookSink : public logging::Sink {
 public:
  explicit HookSink(std::function<void(const std::string&)> hook) : hook_(std::move(hook)) {}
  void write(const logging::Record& r) noexcept override { hook_(test::record_line(r)); }

 private:
  std::function<void(const std::string&)> hook_;
};

// A stop that comes while a request is under way ends the loop with the
// cancellation, whatever the request ended with: the sync task tells a stop
// from a failure that ends the program by the error alone. The stop is
// requested by the request's own log line, once the reply (a 500) is in.
TEST_F(SyncTest, StopDuringAFailedRequestReturnsTheCancellation) {
  script({{500, R"({"errcode":"M_UNKNOWN","error":"Internal server error"})"}});
  std::stop_source stop;
  client_->set_logger(logging::Logger(std::make_shared<HookSink>([&](const std::string& line) {
                                        if (line.starts_with("debug Request completed") &&
                                            line.find("/sync?") != std::string::npos)
                                          stop.request_stop();
                                      }),
                                      logging::Level::debug));
  int waits = 0;
  SyncOptions opt;
  opt.retry_wait = [&](const Context&) -> Result<void> {
    ++waits;
    return {};
  };
  auto r = run_sync_loop(*client_, Context(stop.get_token()), opt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().canceled());
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(SyncTest, StopDuringListenersKeepsTheOldPosition) {
  ASSERT_TRUE(store_.save_next_batch(Context(), "@bot:ex.org", "s0").ok());
  script({{200, kMessageResponse}});
  std::stop_source stop;
  int events = 0;
  client_->dispatcher().on_sync(
      [&](const Context&, const json&, const ToDeviceEvents&, std::string_view) {
        stop.request_stop();
        return true;
      });
  client_->dispatcher().on_event([&](const Context&, const Event&) { ++events; });
  auto r = run_sync_loop(*client_, Context(stop.get_token()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().canceled());
  EXPECT_EQ(store_.held(), "s0");
  EXPECT_EQ(events, 0);
}

TEST_F(SyncTest, StopDuringDispatchSendsNoFurtherRequest) {
  script({{200, kMessageResponse}, {200, R"({"next_batch":"s2"})"}});
  std::stop_source stop;
  // A handler that is cut off by the stop, as a join in flight is.
  client_->dispatcher().on_event([&](const Context&, const Event&) { stop.request_stop(); });
  auto r = run_sync_loop(*client_, Context(stop.get_token()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().canceled());
  EXPECT_EQ(store_.held(), "s1");
  EXPECT_THAT(targets(), ElementsAre("POST /_matrix/client/v3/user/@bot:ex.org/filter",
                                     "GET /_matrix/client/v3/sync?filter=f1&timeout=0"));
  // No request was started only to be cancelled ("Request canceled").
  EXPECT_THAT(sink_->lines(), ::testing::IsEmpty());
}

TEST_F(SyncTest, UnusuallyLongRequestIsWarnedAbout) {
  ASSERT_TRUE(store_.save_next_batch(Context(), "@bot:ex.org", "s0").ok());
  script({{200, R"({"next_batch":"s1"})"}, {401, kUnknownToken}});
  SyncOptions opt;
  auto calls = std::make_shared<int>(0);
  const auto t0 = std::chrono::steady_clock::now();
  // Each request seems to take 41 s: more than 0 + 10 s, less than 30 + 10 s.
  opt.now = [calls, t0] { return t0 + std::chrono::seconds(41) * ((*calls)++ % 2); };
  ASSERT_FALSE(run_sync_loop(*client_, Context(), opt).ok());
  EXPECT_THAT(sink_->lines(), ElementsAre("warn Sync request took unusually long since=s0 "
                                          "duration=<float> timeout=<float>"));
}

TEST_F(SyncTest, FailuresThatEndTheLoop) {
  store_.fail_load = "no such table: crypto_account";
  auto r = run_sync_loop(*client_, Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unable to load batch: no such table: crypto_account");
  store_.fail_load.reset();

  server_.respond({403, R"({"errcode":"M_FORBIDDEN","error":"no filters for you"})"});
  r = run_sync_loop(*client_, Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "M_FORBIDDEN (HTTP 403): no filters for you");

  store_.fail_save = "database is locked";
  script({{200, R"({"next_batch":"s1"})"}});
  r = run_sync_loop(*client_, Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unable to store batch: database is locked");

  store_.fail_save.reset();
  script({{200, kMessageResponse}});
  client_->dispatcher().on("m.room.message", EventClass::message,
                           [](const Context&, const Event&) { throw std::logic_error("bad"); });
  r = run_sync_loop(*client_, Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "failed to process sync response (since token \"\"): handler threw while handling "
            "m.room.message event $1 in room !r:ex.org: bad");
  // The position was saved before the dispatch failed.
  EXPECT_EQ(store_.held(), "s1");
}

}  // namespace
}  // namespace tandril::matrix
