// Catch-up of limited timelines (matrix/catch_up.h) through a real client
// against the fake homeserver: the /messages requests, the order in which the
// missed events are dispatched, the bound, failures and the first sync.
#include "matrix/catch_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "matrix/capture.h"
#include "matrix/client.h"
#include "matrix/sync.h"
#include "matrix/test_server.h"

namespace tandril::matrix {
namespace {

using nlohmann::json;
using testing::CannedResponse;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::RecordedRequest;
using testing::TestServer;

const char kMessagesPath[] = "/_matrix/client/v3/rooms/%21r:ex.org/messages";
const char kUnknownToken[] = R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token."})";

json message(const std::string& id) {
  return {{"type", "m.room.message"},
          {"event_id", id},
          {"sender", "@a:ex.org"},
          {"origin_server_ts", 1},
          {"content", {{"msgtype", "m.text"}, {"body", id}}}};
}

// The value of query parameter `name` in a request target ("" when absent).
std::string query_value(const std::string& target, const std::string& name) {
  const std::string key = name + "=";
  for (std::size_t at = target.find('?'); at != std::string::npos; at = target.find('&', at)) {
    ++at;
    if (target.compare(at, key.size(), key) == 0) {
      std::size_t end = target.find('&', at);
      return target.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
    }
  }
  return "";
}

// A room history with a gap of `events` ($g1 the oldest) between the since
// token and the timeline of the sync response. The token "t<k>" stands just
// before $g<k>, so the timeline's prev_batch is "t<events + 1>". Backwards
// pages from "t<k>" hold $g<k-1> down to the limit; "end" is there while
// older events of the gap remain. `special` replaces gap events by ID.
struct History {
  int events = 0;
  std::map<std::string, json> special;

  json event(int k) const {
    std::string id = "$g" + std::to_string(k);
    auto it = special.find(id);
    return it != special.end() ? it->second : message(id);
  }
  CannedResponse page(const RecordedRequest& r) const {
    const int k = std::stoi(query_value(r.target, "from").substr(1));
    const int limit = std::stoi(query_value(r.target, "limit"));
    json chunk = json::array();
    for (int i = k - 1; i >= 1 && i >= k - limit; --i) chunk.push_back(event(i));
    json reply{{"chunk", chunk}, {"start", "t" + std::to_string(k)}};
    if (k - limit > 1) reply["end"] = "t" + std::to_string(k - limit);
    return {200, reply.dump()};
  }
};

// A sync response for the room "!r:ex.org" with the given state and
// timeline events; `limited` with the prev_batch of `history`.
json sync_response(const History& history, bool limited, json state, json timeline) {
  json tl{{"events", std::move(timeline)}, {"limited", limited}};
  if (limited) tl["prev_batch"] = "t" + std::to_string(history.events + 1);
  return {
      {"next_batch", "s_next"},
      {"rooms", {{"join", {{"!r:ex.org", {{"state", {{"events", state}}}, {"timeline", tl}}}}}}}};
}

class CatchUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [log, sink] = testing::capture_logger(logging::Level::info);
    sink_ = sink;
    client_ = std::move(Client::create(server_.url(), "", "").value());
    client_->set_logger(log);
    client_->set_credentials("@bot:ex.org", "DEV", "tok");
    client_->dispatcher().on_event([this](const Context&, const Event& e) {
      std::lock_guard lock(mu_);
      dispatched_.push_back(e.event_id + (e.cls == EventClass::state ? " state" : ""));
    });
  }

  // Serves /messages from `history` (with `fail` for the request numbered
  // `fail_at`, from 1) and every other request from `other`.
  void serve(History history, int fail_at = 0, CannedResponse fail = {},
             std::vector<CannedResponse> other = {}) {
    auto n = std::make_shared<int>(0);
    auto rest = std::make_shared<std::size_t>(0);
    server_.set_handler([=](const RecordedRequest& r) -> CannedResponse {
      if (r.target.starts_with(kMessagesPath)) return ++*n == fail_at ? fail : history.page(r);
      if (r.target.find("/filter") != std::string::npos) return {200, R"({"filter_id":"f1"})"};
      return other.at(std::min((*rest)++, other.size() - 1));
    });
  }
  std::vector<std::string> messages_targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.target.starts_with(kMessagesPath))
        out.push_back(r.target.substr(strlen(kMessagesPath)));
    return out;
  }
  std::vector<std::string> dispatched() {
    std::lock_guard lock(mu_);
    return dispatched_;
  }
  // "$g<from>" .. "$g<to>".
  static std::vector<std::string> gap_ids(int from, int to) {
    std::vector<std::string> out;
    for (int k = from; k <= to; ++k) out.push_back("$g" + std::to_string(k));
    return out;
  }

  TestServer server_;
  std::shared_ptr<testing::CaptureSink> sink_;
  std::unique_ptr<Client> client_;
  std::mutex mu_;
  std::vector<std::string> dispatched_;
};

TEST_F(CatchUpTest, GapComesOldestFirstBeforeTheStateAndTimelineThatItDoesNotRepeat) {
  History h{250, {}};
  // A member change inside the gap, repeated by the response's state
  // section; an encrypted event inside the gap.
  json member{{"type", "m.room.member"},
              {"event_id", "$g100"},
              {"sender", "@c:ex.org"},
              {"state_key", "@c:ex.org"},
              {"content", {{"membership", "join"}}}};
  json encrypted{{"type", "m.room.encrypted"},
                 {"event_id", "$g200"},
                 {"sender", "@a:ex.org"},
                 {"content",
                  {{"algorithm", "m.megolm.v1.aes-sha2"},
                   {"sender_key", "k"},
                   {"session_id", "s"},
                   {"device_id", "D"},
                   {"ciphertext", "c"}}}};
  h.special = {{"$g100", member}, {"$g200", encrypted}};
  json topic{{"type", "m.room.topic"},
             {"event_id", "$s1"},
             {"sender", "@a:ex.org"},
             {"state_key", ""},
             {"content", {{"topic", "t"}}}};
  serve(h);
  std::vector<std::string> encrypted_seen;
  client_->dispatcher().on("m.room.encrypted", EventClass::message,
                           [&](const Context&, const Event& e) {
                             encrypted_seen.push_back(e.event_id + " " + e.room_id);
                           });
  json resp = sync_response(h, true, {member, topic}, {message("$t1"), message("$t2")});
  ASSERT_TRUE(client_->dispatcher().dispatch_response(Context(), resp, "s0").ok());

  EXPECT_THAT(messages_targets(),
              ElementsAre("?dir=b&from=t251&limit=100&to=s0", "?dir=b&from=t151&limit=100&to=s0",
                          "?dir=b&from=t51&limit=100&to=s0"));
  std::vector<std::string> want = gap_ids(1, 250);
  want[99] += " state";
  for (const char* rest : {"$s1 state", "$t1", "$t2"}) want.push_back(rest);
  EXPECT_THAT(dispatched(), ElementsAreArray(want));
  EXPECT_THAT(encrypted_seen, ElementsAre("$g200 !r:ex.org"));
  EXPECT_THAT(sink_->lines(), ::testing::IsEmpty());
}

TEST_F(CatchUpTest, OnlyLimitedTimelinesOfIncrementalSyncsAreFilled) {
  History h{30, {}};
  serve(h);
  struct Case {
    const char* name;
    json response;
    std::string since;
  };
  json no_prev_batch = sync_response(h, true, json::array(), {message("$t1")});
  no_prev_batch["rooms"]["join"]["!r:ex.org"]["timeline"].erase("prev_batch");
  json empty_prev_batch = sync_response(h, true, json::array(), {message("$t1")});
  empty_prev_batch["rooms"]["join"]["!r:ex.org"]["timeline"]["prev_batch"] = "";
  json limited_not_bool = sync_response(h, true, json::array(), {message("$t1")});
  limited_not_bool["rooms"]["join"]["!r:ex.org"]["timeline"]["limited"] = "true";
  const Case cases[] = {
      {"first sync", sync_response(h, true, json::array(), {message("$t1")}), ""},
      {"not limited", sync_response(h, false, json::array(), {message("$t1")}), "s0"},
      {"no prev_batch", no_prev_batch, "s0"},
      {"empty prev_batch", empty_prev_batch, "s0"},
      {"limited not a boolean", limited_not_bool, "s0"},
  };
  for (Case c : cases) {
    {
      std::lock_guard lock(mu_);
      dispatched_.clear();
    }
    ASSERT_TRUE(client_->dispatcher().dispatch_response(Context(), c.response, c.since).ok());
    EXPECT_THAT(dispatched(), ElementsAre("$t1")) << c.name;
  }
  EXPECT_THAT(messages_targets(), ::testing::IsEmpty());
}

// Through the sync loop: the first sync of a new database is not filled, the
// next one is, and its position is saved before the missed events come.
TEST_F(CatchUpTest, SyncLoopFillsOnlyAfterTheFirstSyncAndSavesThePositionFirst) {
  History h{3, {}};
  json first = sync_response(h, true, json::array(), {message("$t1")});
  first["next_batch"] = "s1";
  json second = sync_response(h, true, json::array(), {message("$t2")});
  second["next_batch"] = "s2";
  serve(h, 0, {}, {{200, first.dump()}, {200, second.dump()}, {401, kUnknownToken}});
  MemorySyncStore store;
  client_->set_sync_store(&store);
  std::vector<std::string> saved_at;
  client_->dispatcher().on_event([&](const Context&, const Event& e) {
    saved_at.push_back(e.event_id + " " + *store.load_next_batch(Context(), "@bot:ex.org"));
  });
  ASSERT_FALSE(run_sync_loop(*client_, Context()).ok());
  client_->set_sync_store(nullptr);
  EXPECT_THAT(messages_targets(), ElementsAre("?dir=b&from=t4&limit=100&to=s1"));
  EXPECT_THAT(saved_at, ElementsAre("$t1 s1", "$g1 s2", "$g2 s2", "$g3 s2", "$t2 s2"));
}

TEST_F(CatchUpTest, AtMostAThousandEventsPerRoomTheNewestWithAWarning) {
  for (int gap : {1000, 1500}) {
    History h{gap, {}};
    serve(h);
    {
      std::lock_guard lock(mu_);
      dispatched_.clear();
    }
    sink_->clear();
    json resp = sync_response(h, true, json::array(), {message("$t1")});
    ASSERT_TRUE(client_->dispatcher().dispatch_response(Context(), resp, "s0").ok());
    std::vector<std::string> want = gap_ids(gap - 999, gap);
    want.push_back("$t1");
    EXPECT_THAT(dispatched(), ElementsAreArray(want)) << gap;
    if (gap == 1000) {
      EXPECT_THAT(sink_->lines(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(sink_->lines(),
                  ElementsAre("warn Skipped older missed events limit=1000 room_id=!r:ex.org"));
    }
  }
  // Ten pages of 100, and then one event more to tell whether there are more.
  std::vector<std::string> targets = messages_targets();
  ASSERT_EQ(targets.size(), 21u);
  EXPECT_EQ(targets[19], "?dir=b&from=t601&limit=100&to=s0");
  EXPECT_EQ(targets[20], "?dir=b&from=t501&limit=1&to=s0");
}

TEST_F(CatchUpTest, AFailedPageIsLoggedAndTheDispatchGoesOnWithWhatCame) {
  const CannedResponse error{500, R"({"errcode":"M_UNKNOWN","error":"Internal error"})"};
  struct Case {
    int fail_at;
    CannedResponse fail;
    std::vector<std::string> gap;
    std::string line;
  };
  const Case cases[] = {
      {1,
       error,
       {},
       "warn Failed to fetch missed events error=M_UNKNOWN (HTTP 500): Internal error fetched=0 "
       "room_id=!r:ex.org"},
      {2, error, gap_ids(51, 150),
       "warn Failed to fetch missed events error=M_UNKNOWN (HTTP 500): Internal error "
       "fetched=100 room_id=!r:ex.org"},
      {1,
       {200, R"({"chunk":{}})"},
       {},
       "warn Failed to fetch missed events error=failed to unmarshal response body: \"chunk\" is "
       "not an array fetched=0 room_id=!r:ex.org"},
  };
  for (const Case& c : cases) {
    History h{150, {}};
    serve(h, c.fail_at, c.fail);
    {
      std::lock_guard lock(mu_);
      dispatched_.clear();
    }
    sink_->clear();
    json resp = sync_response(h, true, json::array(), {message("$t1")});
    ASSERT_TRUE(client_->dispatcher().dispatch_response(Context(), resp, "s0").ok());
    std::vector<std::string> want = c.gap;
    want.push_back("$t1");
    EXPECT_THAT(dispatched(), ElementsAreArray(want)) << c.fail_at;
    std::vector<std::string> lines = sink_->lines();
    // The request's own line ("Request parsing failed") may come first.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
  }
}

// Odd replies: entries that are not objects, an event twice, a "state"
// array, and a server that hands out the same "end" again.
TEST_F(CatchUpTest, OddPagesEndAndAreCleanedUp) {
  json page{{"chunk", {message("$g3"), 7, message("$g2"), message("$g3")}},
            {"end", "t2"},
            {"state", {message("$member")}}};
  server_.respond({200, page.dump()});
  auto events = fetch_missed_events(Context(), *client_, "!r:ex.org", "t2", "s0");
  ASSERT_TRUE(events.ok());
  std::vector<std::string> ids;
  for (const json& e : *events) ids.push_back(e["event_id"]);
  EXPECT_THAT(ids, ElementsAre("$g2", "$g3"));
  EXPECT_EQ(messages_targets().size(), 1u);
}

TEST_F(CatchUpTest, LimitsOfTheFetch) {
  History h{12, {}};
  serve(h);
  auto events = fetch_missed_events(Context(), *client_, "!r:ex.org", "t13", "s0",
                                    CatchUpLimits{.max_events = 5, .page_size = 2});
  ASSERT_TRUE(events.ok());
  std::vector<std::string> ids;
  for (const json& e : *events) ids.push_back(e["event_id"]);
  EXPECT_THAT(ids, ElementsAreArray(gap_ids(8, 12)));
  EXPECT_THAT(messages_targets(),
              ElementsAre("?dir=b&from=t13&limit=2&to=s0", "?dir=b&from=t11&limit=2&to=s0",
                          "?dir=b&from=t9&limit=2&to=s0"));
  EXPECT_THAT(sink_->lines(),
              ElementsAre("warn Skipped older missed events limit=5 room_id=!r:ex.org"));
}

TEST_F(CatchUpTest, StopDuringTheFetchEndsTheDispatch) {
  History h{150, {}};
  std::stop_source stop;
  server_.set_handler([&](const RecordedRequest& r) -> CannedResponse {
    CannedResponse held = h.page(r);
    held.hold = true;
    // Cancels the request in flight; the test may end at once, so nothing
    // of it is touched after this.
    stop.request_stop();
    return held;
  });
  json resp = sync_response(h, true, json::array(), {message("$t1")});
  auto r = client_->dispatcher().dispatch_response(Context(stop.get_token()), resp, "s0");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().canceled());
  EXPECT_THAT(dispatched(), ::testing::IsEmpty());
  EXPECT_EQ(messages_targets().size(), 1u);
}

}  // namespace
}  // namespace tandril::matrix
