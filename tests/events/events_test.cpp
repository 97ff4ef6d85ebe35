/*
 * Checks how event JSON turns into typed content and event records. parse_content() takes an event
 * type and a JSON value and gives either typed content or an error text, and the stored-form test
 * writes that content back with to_json() to compare the exact text. event_from_json() is tested
 * for the class it gives an event, for the members it carries over and for its error when the type
 * is absent.
 */
#include "events/events.h"

#include <gtest/gtest.h>

namespace tandril::matrix {
namespace {

using nlohmann::json;

TEST(Content, ParsesKnownTypesAndRejectsWrongShapes) {
  struct Case {
    const char* type;
    const char* content;
    const char* want;  // content kind, or the error text
  };
  // An error names the member at fault, a nested one by its path: the level 1.5 of @a:x is
  // reported as users.@a:x. Null is accepted for displayname and avatar_url, and a message without
  // any member still parses. For m.typing even the bare number 17 is no error; the kind is then
  // "none".
  const Case cases[] = {
      {"m.room.message", R"({"msgtype":"m.text","body":"hi"})", "message"},
      {"m.room.message", R"({})", "message"},
      {"m.room.message", R"({"msgtype":"m.text","body":5})", "\"body\" is not a string"},
      {"m.room.message", R"({"body":"x","m.relates_to":"no"})",
       "\"m.relates_to\" is not an object"},
      {"m.room.message", R"("text")", "content is not an object"},
      {"m.room.member", R"({"membership":"invite","displayname":null,"avatar_url":null})",
       "member"},
      {"m.room.member", R"({"membership":1})", "\"membership\" is not a string"},
      {"m.room.member", R"({"membership":"join","is_direct":"yes"})",
       "\"is_direct\" is not a boolean"},
      {"m.room.power_levels", R"({"users":{"@a:x":100},"ban":50,"notifications":{"room":50}})",
       "power_levels"},
      {"m.room.power_levels", R"({"users":{"@a:x":1.5}})", "\"users.@a:x\" is not an integer"},
      {"m.room.power_levels", R"({"kick":"50"})", "\"kick\" is not an integer"},
      {"m.room.encryption",
       R"({"algorithm":"m.megolm.v1.aes-sha2","rotation_period_ms":604800000})", "encryption"},
      {"m.room.encryption", R"({"algorithm":["x"]})", "\"algorithm\" is not a string"},
      {"m.room.encrypted", R"({"algorithm":"m.olm.v1.curve25519-aes-sha2","sender_key":"k",
                               "ciphertext":{"key":{"type":0,"body":"b"}}})",
       "encrypted"},
      {"m.room.encrypted", R"({"ciphertext":7})",
       "\"ciphertext\" is neither a string nor an object"},
      {"m.typing", R"(17)", "none"},
  };
  for (const auto& c : cases) {
    auto r = parse_content(c.type, json::parse(c.content));
    // One column serves both outcomes: a row that parses compares its content kind, a row that
    // fails its error text, so an unexpected failure shows its reason in the test output.
    EXPECT_EQ(r.ok() ? std::string(content_kind(*r)) : r.error().text(), c.want)
        << c.type << " " << c.content;
  }
}

TEST(Content, StoredFormsLeaveOutWhatWasNotGiven) {
  // Zero is not treated alike for all levels: events_default 0 is left out of the stored form,
  // while redact 0 stays. The empty events map, notifications.other and historical are left out as
  // well.
  auto p = parse_content("m.room.power_levels",
                         json::parse(R"({"events_default":0,"users_default":10,"events":{},
                                         "notifications":{"room":50,"other":1},"redact":0,
                                         "historical":100})"));
  ASSERT_TRUE(p.ok());
  // Comparing the dumped text rather than the parsed JSON pins the order of the members too.
  EXPECT_EQ(std::get<PowerLevelsContent>(*p).to_json().dump(),
            R"({"users_default":10,"notifications":{"room":50},"redact":0})");
  // Here a rotation period of 0 ms is left out while the period of 100 messages is kept, and the
  // member extra does not survive.
  auto e = parse_content("m.room.encryption",
                         json::parse(R"({"algorithm":"m.megolm.v1.aes-sha2","rotation_period_ms":0,
                                         "rotation_period_msgs":100,"extra":true})"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(std::get<EncryptionContent>(*e).to_json().dump(),
            R"({"algorithm":"m.megolm.v1.aes-sha2","rotation_period_msgs":100})");
}

TEST(Event, ClassComesFromStateKeyThenSection) {
  // The caller passes the message class, but the JSON has a state_key, and that wins: the event
  // comes out as state.
  auto ev = event_from_json(json::parse(R"({"type":"m.room.message","state_key":"","sender":"@a:x",
                                            "event_id":"$1","content":{},"unsigned":{"age":1}})"),
                            "!r:x", EventClass::message);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->cls, EventClass::state);
  EXPECT_EQ(ev->state_key, std::optional<std::string>(""));
  EXPECT_EQ(ev->unsigned_data, json::parse(R"({"age":1})"));
  // Without a state_key the class passed by the caller stands.
  auto td =
      event_from_json(json::parse(R"({"type":"m.dummy","content":{}})"), "", EventClass::to_device);
  ASSERT_TRUE(td.ok());
  EXPECT_EQ(td->cls, EventClass::to_device);
  EXPECT_FALSE(td->state_key.has_value());
  EXPECT_EQ(
      event_from_json(json::parse(R"({"content":{}})"), "", EventClass::message).error().text(),
      "event has no type");
}

}  // namespace
}  // namespace tandril::matrix
