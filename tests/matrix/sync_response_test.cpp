/*
 * The tests compare a sync response read through an index with what the JSON library makes of the
 * same body. The expected results are largely worked out from the library at run time, so the
 * tables list inputs and not outcomes. walk_indexed() and walk_document() print events in one line
 * format, which lets a plain vector comparison cover content, number and order. The bodies are
 * built around the spots where members repeat, have the wrong type or carry escapes.
 */
#include "matrix/sync_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "matrix/dispatcher.h"
#include "tests/support/document_dispatch.h"

namespace tandril::matrix {
namespace {

using nlohmann::json;

// Texts at the edges of the JSON grammar: the index must accept exactly
// those that the JSON library parses.
TEST(SyncResponseParse, AcceptsExactlyWhatTheJsonLibraryParses) {
  // The library gives the verdicts in the loop below. Several entries sit beside a limit:
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and both 1e309
  // and 310 nines exceed the largest double, about 1.8e308. The entries with a NUL byte pass their
  // length, since the constructor from a plain literal would stop at the NUL and test a shorter
  // text.
  const std::vector<std::string> texts = {"",
                                          " ",
                                          "{}",
                                          " {} \n",
                                          "{} x",
                                          "{},",
                                          "[]",
                                          "[1,]",
                                          "{\"a\":1,}",
                                          "{\"a\" 1}",
                                          "{a:1}",
                                          "\xEF\xBB\xBF{}",
                                          "\xEF\xBB{}",
                                          " \xEF\xBB\xBF{}",
                                          "true",
                                          "tru",
                                          "nul",
                                          "null ",
                                          "0",
                                          "-",
                                          "-0",
                                          "01",
                                          "1.",
                                          ".5",
                                          "1e",
                                          "1e+",
                                          "1E-2",
                                          "-1.5e300",
                                          "1e308",
                                          "1e309",
                                          "-1e309",
                                          "1e-400",
                                          std::string(310, '9'),
                                          std::string(400, '1'),
                                          "18446744073709551616",
                                          "-9223372036854775809",
                                          "\"\\u00e9\"",
                                          "\"\\u00G9\"",
                                          "\"\\ud83d\\ude00\"",
                                          "\"\\ud83d\"",
                                          "\"\\ud83dx\"",
                                          "\"\\ud83d\\u0041\"",
                                          "\"\\ude00\"",
                                          "\"\\u0000\"",
                                          "\"\\x\"",
                                          "\"\\/\"",
                                          "\"a\tb\"",
                                          "\"\x7f\"",
                                          "\"\xC3\xA9\"",
                                          "\"\xC0\xAF\"",
                                          "\"\xC2\"",
                                          "\"\xE0\x80\x80\"",
                                          "\"\xED\xA0\x80\"",
                                          "\"\xEF\xBF\xBF\"",
                                          "\"\xF0\x90\x80\x80\"",
                                          "\"\xF4\x90\x80\x80\"",
                                          "\"\xF5\x80\x80\x80\"",
                                          "\"\xFF\"",
                                          "\"abc",
                                          "{\"a\":[1,{\"b\":null}]}",
                                          "[[[[[[]]]]]]",
                                          "{\"a\":{\"b\":",
                                          std::string("\"a\0b\"", 5),
                                          std::string("{}\0", 3),
                                          std::string("{} \0x", 5),
                                          std::string("[1\0]", 4)};
  for (const std::string& text : texts) {
    // With false as the third argument the library reports bad input as a discarded value and
    // throws nothing, so the loop carries on through the invalid texts.
    const bool library = !json::parse(text, nullptr, false).is_discarded();
    auto indexed = SyncResponse::parse(text);
    EXPECT_EQ(indexed.ok(), library) << "text: " << json(text).dump(-1, ' ', true);
    if (!indexed.ok()) {
      EXPECT_THAT(indexed.error().text(), ::testing::StartsWith("invalid JSON: "));
    }
  }
}

// What the dispatcher hands out, one line per event.
std::vector<std::string> walk_indexed(const std::string& body) {
  auto r = SyncResponse::parse(body);
  EXPECT_TRUE(r.ok()) << body;
  Dispatcher d;
  std::vector<std::string> seen;
  // One line holds the class, the room, the event ID and the event's JSON, so an event given to
  // the wrong room or with changed content shows as a different line.
  d.on_event([&](const Context&, const Event& e) {
    seen.push_back(std::string(event_class_name(e.cls)) + " " + e.room_id + " " + e.event_id + " " +
                   e.raw.dump());
  });
  EXPECT_TRUE(d.dispatch_response(Context(), *r, "s").ok());
  return seen;
}

// The reference walk: the library first builds the whole document, where a repeated member is
// already reduced to its last value, and document_dispatch() then visits it. The lines must keep
// exactly the format of walk_indexed(), or the two sides differ wherever an event is dispatched.
std::vector<std::string> walk_document(const std::string& body) {
  json doc = json::parse(body);
  std::vector<std::string> seen;
  testing::document_dispatch(doc, [&](const Event& e) {
    seen.push_back(std::string(event_class_name(e.cls)) + " " + e.room_id + " " + e.event_id + " " +
                   e.raw.dump());
  });
  return seen;
}

// The shapes where a walk over the body could part from the document the
// body stands for: members given twice (the last counts, a repeated room
// or section replaces the earlier one whole), sections of the wrong JSON
// type, escaped names, the state-after section present as null, and lists
// holding things that are not events.
TEST(SyncResponseParse, DispatchesWhatTheDocumentHolds) {
  // The distinct event IDs tell which copy of a repeated member was used. e3 has a state_key,
  // which makes it a state event although the key is empty.
  const std::string e1 = R"({"type":"m.a","event_id":"$1","content":{"x":[1,{"y":2}]}})";
  const std::string e2 = R"({"type":"m.b","event_id":"$2","content":{}})";
  const std::string e3 = R"({"type":"m.c","event_id":"$3","state_key":"","content":{}})";
  const std::vector<std::string> bodies = {
      // duplicates at every level
      R"({"rooms":{"join":{"!a":{"timeline":{"events":[)" + e1 +
          R"(]}}}},"rooms":{"join":{"!b":{"timeline":{"events":[)" + e2 + "]}}}}}",
      R"({"rooms":{"join":{"!a":{"timeline":{"events":[)" + e1 +
          R"(]}},"!a":{"state":{"events":[)" + e3 + "]}}}}}",
      R"({"rooms":{"join":{"!a":{"timeline":{"events":[)" + e1 + R"(],"events":[)" + e2 + "]}}}}}",
      R"({"rooms":{"join":{"!a":{"timeline":{"events":[)" + e1 + R"(]},"timeline":5}}}})",
      R"({"to_device":{"events":[)" + e1 + R"(]},"to_device":null,"presence":{"events":[)" + e2 +
          "]}}",
      // wrong types
      R"({"rooms":{"join":[{"timeline":{"events":[)" + e1 +
          R"(]}}],"leave":{"!l":[1]},"invite":{"!i":{"invite_state":{"events":{"a":)" + e1 +
          "}}}}}}",
      R"({"rooms":{"join":{"!a":{"timeline":{"events":[1,"x",null,[],)" + e2 + "]}}}}}",
      R"([{"rooms":{}}])",
      // escaped names, room order by the unescaped ID
      R"({"rooms":{"join":{"!z":{"timeline":{"events":[)" + e2 +
          R"(]}},"\u0021a":{"timeline":{"ev\u0065nts":[)" + e1 + "]}}}}}",
      // state after, also as null, and the other sections' order
      R"({"rooms":{"join":{"!a":{"state":{"events":[)" + e3 +
          R"(]},"org.matrix.msc4222.state_after":null,"timeline":{"events":[)" + e1 + "]}}}}}",
      R"({"rooms":{"join":{"!a":{"account_data":{"events":[)" + e2 +
          R"(]},"org.matrix.msc4222.state_after":{"events":[)" + e3 +
          R"(]},"ephemeral":{"events":[)" + e1 + R"(]},"timeline":{"events":[)" + e2 + "]}}}}}",
      R"({"rooms":{"leave":{"!l":{"timeline":{"events":[)" + e1 + R"(]},"state":{"events":[)" + e3 +
          R"(]}}},"invite":{"!i":{"invite_state":{"events":[)" + e3 +
          R"(]}}},"knock":{"!k":{"knock_state":{"events":[)" + e1 + "]}}}}}",
  };
  for (const std::string& body : bodies) EXPECT_EQ(walk_indexed(body), walk_document(body)) << body;
}

// A joined room's timeline "limited" and "prev_batch" as the document the
// body stands for has them: the last member counts, a repeated timeline or
// room replaces the earlier one, only the boolean true and a string count,
// and members of the same names elsewhere do not.
TEST(SyncResponseParse, TimelineLimitedAndPrevBatchFollowTheDocument) {
  // Each entry is spliced in as the value of "timeline". The fourth gives false and "p2", the last
  // of either pair. The eighth closes its object early and adds a second "timeline" member, so the
  // values before it must be forgotten. The value in the seventh ends in a surrogate pair, two
  // escapes that stand for one character.
  const std::vector<std::string> timelines = {
      R"({"limited":true,"prev_batch":"p1","events":[]})",
      R"({"limited":"true","prev_batch":"p1"})",
      R"({"limited":1,"prev_batch":5})",
      R"({"limited":true,"limited":false,"prev_batch":"p1","prev_batch":"p2"})",
      R"({"limited":false,"limited":true,"prev_batch":"p1","prev_batch":null})",
      R"({"limited":{"a":true},"prev_batch":["p1"]})",
      R"({"li\u006dited":true,"prev_\u0062atch":"p\"\u00e9\ud83d\ude00"})",
      R"({"limited":true,"prev_batch":"p1"},"timeline":{"events":[]})",
      R"({"x":{"limited":true,"prev_batch":"p1"},"events":[{"limited":true}]})",
      R"({"limited": true ,"prev_batch": "" })",
      R"([{"limited":true,"prev_batch":"p1"}])",
  };
  for (const std::string& tl : timelines) {
    // The left room has the same ID and a limited timeline of its own, so an index that mixed up
    // the two sections would report true for the joined room as well.
    const std::string body = R"({"rooms":{"join":{"!a":{"timeline":)" + tl +
                             R"(}},"leave":{"!a":{"timeline":{"limited":true}}}}})";
    json doc = json::parse(body);
    const json& want = doc["rooms"]["join"]["!a"]["timeline"];
    // The order of the checks matters: one entry is an array, where a lookup by name would throw,
    // and a const document must not be asked for a missing member. The comparison also covers the
    // JSON type, so neither 1 nor "true" passes.
    const bool want_limited =
        want.is_object() && want.contains("limited") && want["limited"] == true;
    // A value that is no string counts as absent: null, 5 and ["p1"] all lead to the empty text.
    const std::string want_prev =
        want.is_object() && want.contains("prev_batch") && want["prev_batch"].is_string()
            ? want["prev_batch"].get<std::string>()
            : "";
    auto r = SyncResponse::parse(body);
    ASSERT_TRUE(r.ok()) << body;
    const auto& room = r->joined().at("!a");
    EXPECT_EQ(room.limited, want_limited) << tl;
    EXPECT_EQ(room.prev_batch, want_prev) << tl;
  }
  // A room given twice keeps nothing of the first.
  auto twice = SyncResponse::parse(
      R"({"rooms":{"join":{"!a":{"timeline":{"limited":true,"prev_batch":"p"}},"!a":{}}}})");
  ASSERT_TRUE(twice.ok());
  // The second "!a" is an empty object, so both fields must be back at their defaults.
  EXPECT_FALSE(twice->joined().at("!a").limited);
  EXPECT_EQ(twice->joined().at("!a").prev_batch, "");
}

// The to-device events are parsed from the body once, for the listeners and
// the dispatch (parse_to_device_events()), and are not in the view.
TEST(SyncResponseParse, ListenerViewHoldsTheSmallTopLevelMembers) {
  auto r = SyncResponse::parse(
      R"({"next_batch":"s1","rooms":{"join":{}},"presence":{"events":[]},"account_data":{},)"
      R"("to_device":{"events":[{"type":"m.dummy"}]},"device_lists":{"changed":["@a:x"]},)"
      R"("device_one_time_keys_count":{"signed_curve25519":3},"next_batch":"s2"})");
  ASSERT_TRUE(r.ok());
  // Comparing whole documents also catches members that do not belong in the view: rooms,
  // presence, account_data and to_device are in the body but not here. next_batch comes twice, and
  // the later s2 counts.
  EXPECT_EQ(r->listener_view(),
            json::parse(R"({"next_batch":"s2","device_lists":{"changed":["@a:x"]},)"
                        R"("device_one_time_keys_count":{"signed_curve25519":3}})"));
}

}  // namespace
}  // namespace tandril::matrix
