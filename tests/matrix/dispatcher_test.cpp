/*
 * Feeds hand-built sync responses to a Dispatcher and checks what its handlers and listeners
 * receive, and in what order. The small JSON builders make the events. Handlers append short
 * strings or ids to a local vector captured by reference, and the test compares that vector with
 * an exact expected sequence once the dispatch call has returned. Other tests cover how failures
 * are worded and tagged, how timelines are split into runs, and how sync listeners stop or fail.
 * To-device events parsed once are followed by address through listeners and dispatch, and the
 * last test attaches the state store updater as an ordinary event handler.
 */
#include "matrix/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <stdexcept>

#include "matrix/capture.h"
#include "matrix/fakes.h"
#include "matrix/state_updater.h"

namespace tandril::matrix {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// The room section an event was dispatched from, as the response names it.
std::string section_name(RoomSection section) {
  // The trailing slash lets the room id follow directly, so join and "!j:ex.org" give
  // "join/!j:ex.org". There is no default case: a value outside the four falls through to "?/",
  // which makes a section not handled here stand out in a failed expectation.
  switch (section) {
    case RoomSection::none:
      return "";
    case RoomSection::join:
      return "join/";
    case RoomSection::invite:
      return "invite/";
    case RoomSection::leave:
      return "leave/";
  }
  return "?/";
}

std::string describe(const Event& e) {
  std::string s = std::string(event_class_name(e.cls)) + " " + e.type;
  // Either a room id or a section is enough to print this part, so an event that wrongly carried
  // only one of them would still change the string and fail the comparison.
  if (!e.room_id.empty() || e.section != RoomSection::none)
    s += " " + section_name(e.section) + e.room_id;
  if (!e.event_id.empty()) s += " " + e.event_id;
  // Tests whether the key is present, not whether it is empty: an empty state key still makes a
  // state event and prints as a bare " sk=".
  if (e.state_key) s += " sk=" + *e.state_key;
  return s;
}

// Builds an event without a state key, which the dispatcher classes as a message when it sits in a
// timeline. The content defaults to an empty object rather than null.
json ev(const std::string& type, const std::string& id, json content = json::object()) {
  return {{"type", type}, {"event_id", id}, {"sender", "@a:ex.org"}, {"content", content}};
}
// The presence of "state_key" is what turns the event into state, even inside a timeline and even
// when the key is "".
json state_ev(const std::string& type, const std::string& id, const std::string& key,
              json content = json::object()) {
  json e = ev(type, id, std::move(content));
  e["state_key"] = key;
  return e;
}

TEST(Dispatcher, SectionsAndHandlersInOrder) {
  // Covers each list the dispatcher walks, plus a "knock" room whose event must not show up in the
  // result. "$t2" reuses the message type with a state key, to show that the class is decided by
  // the key and not by the type.
  json resp = {
      {"next_batch", "s2"},
      {"to_device",
       {{"events", {{{"type", "m.dummy"}, {"sender", "@b:ex.org"}, {"content", {}}}}}}},
      {"presence",
       {{"events", {{{"type", "m.presence"}, {"sender", "@b:ex.org"}, {"content", {}}}}}}},
      {"account_data", {{"events", {{{"type", "m.push_rules"}, {"content", {}}}}}}},
      {"rooms",
       {{"join",
         {{"!j:ex.org",
           {{"state",
             {{"events",
               {state_ev("m.room.member", "$s1", "@a:ex.org", {{"membership", "join"}})}}}},
            {"timeline",
             {{"events",
               {ev("m.room.message", "$t1", {{"msgtype", "m.text"}, {"body", "hi"}}),
                state_ev("m.room.message", "$t2", "", {{"body", "stateful"}}),
                ev("org.example.unknown", "$t3", {{"anything", 1}})}}}},
            {"ephemeral", {{"events", {{{"type", "m.typing"}, {"content", {}}}}}}},
            {"account_data", {{"events", {{{"type", "m.tag"}, {"content", {}}}}}}}}}}},
        {"invite",
         {{"!i:ex.org",
           {{"invite_state",
             {{"events",
               {{{"type", "m.room.member"},
                 {"state_key", "@bot:ex.org"},
                 {"sender", "@a:ex.org"},
                 {"content", {{"membership", "invite"}}}}}}}}}}}},
        {"leave",
         {{"!l:ex.org",
           {{"state", {{"events", {state_ev("m.room.name", "$l1", "", {{"name", "x"}})}}}},
            {"timeline", {{"events", {ev("m.room.message", "$l2", {{"body", "bye"}})}}}}}}}},
        {"knock",
         {{"!k:ex.org", {{"knock_state", {{"events", {ev("m.room.message", "$k")}}}}}}}}}}};

  Dispatcher d;
  std::vector<std::string> seen;
  // This catch-all handler is registered first and "all2" last, with the typed handlers between
  // them. The expected order still has both catch-alls ahead of "msg" and "member1", so catch-alls
  // run before typed handlers whatever the order of registration. Within each group, registration
  // order holds.
  d.on_event([&](const Context&, const Event& e) { seen.push_back("all1 " + describe(e)); });
  d.on("m.room.message", EventClass::message, [&](const Context&, const Event& e) {
    // The content pointer is used unchecked. That relies on a message-class m.room.message
    // reaching handlers only when its content parsed; "$t2" has the same type but is state, so it
    // does not come here.
    seen.push_back("msg " + e.as<MessageContent>()->body);
  });
  d.on("m.room.member", EventClass::state, [&](const Context&, const Event& e) {
    seen.push_back("member1 " + e.as<MemberContent>()->membership);
  });
  d.on("m.room.member", EventClass::state,
       [&](const Context&, const Event&) { seen.push_back("member2"); });
  d.on_event([&](const Context&, const Event& e) { seen.push_back("all2 " + e.type); });

  ASSERT_TRUE(d.dispatch_response(Context(), resp, "s1").ok());
  // The default nlohmann::json object keeps its keys sorted, so the order below is the
  // dispatcher's own and not that of the literal: to-device, presence, account data, then joined,
  // invited and left rooms. Within a room it is state, timeline, ephemeral, account data.
  EXPECT_THAT(seen,
              ElementsAre("all1 to_device m.dummy", "all2 m.dummy",                    //
                          "all1 ephemeral m.presence", "all2 m.presence",              //
                          "all1 account_data m.push_rules", "all2 m.push_rules",       //
                          "all1 state m.room.member join/!j:ex.org $s1 sk=@a:ex.org",  //
                          "all2 m.room.member", "member1 join", "member2",             //
                          "all1 message m.room.message join/!j:ex.org $t1", "all2 m.room.message",
                          "msg hi",  //
                          "all1 state m.room.message join/!j:ex.org $t2 sk=", "all2 m.room.message",
                          "all1 message org.example.unknown join/!j:ex.org $t3",
                          "all2 org.example.unknown",                                 //
                          "all1 ephemeral m.typing join/!j:ex.org", "all2 m.typing",  //
                          "all1 account_data m.tag join/!j:ex.org", "all2 m.tag",     //
                          "all1 state m.room.member invite/!i:ex.org sk=@bot:ex.org",
                          "all2 m.room.member", "member1 invite", "member2",                     //
                          "all1 state m.room.name leave/!l:ex.org $l1 sk=", "all2 m.room.name",  //
                          "all1 message m.room.message leave/!l:ex.org $l2", "all2 m.room.message",
                          "msg bye"));
}

// With both lists present, only the "state_after" one is dispatched, and it follows the timeline
// because it describes the room after those events. "$old" is therefore never seen.
TEST(Dispatcher, StateAfterReplacesStateAndComesAfterTimeline) {
  json resp = {{"rooms",
                {{"join",
                  {{"!r:ex.org",
                    {{"state", {{"events", {state_ev("m.room.topic", "$old", "")}}}},
                     {"timeline", {{"events", {ev("m.room.message", "$t", {{"body", "b"}})}}}},
                     {"org.matrix.msc4222.state_after",
                      {{"events", {state_ev("m.room.topic", "$new", "")}}}}}}}}}}};
  Dispatcher d;
  std::vector<std::string> seen;
  d.on_event([&](const Context&, const Event& e) { seen.push_back(e.event_id); });
  ASSERT_TRUE(d.dispatch_response(Context(), resp, "").ok());
  EXPECT_THAT(seen, ElementsAre("$t", "$new"));
}

// Of the seven events, the first three have a known type for their class but a wrongly typed
// field, such as a number for "body" or the string "high" for a power level, and are dropped. "$u"
// passes although its content is the bare number 42, because nothing parses an unknown type.
TEST(Dispatcher, UnparsableKnownContentIsDroppedSilently) {
  json resp = {
      {"rooms",
       {{"join",
         {{"!r:ex.org",
           {{"timeline",
             {{"events",
               {ev("m.room.message", "$bad", {{"msgtype", "m.text"}, {"body", 5}}),
                state_ev("m.room.member", "$badm", "@x:ex.org", {{"membership", true}}),
                state_ev("m.room.power_levels", "$badp", "", {{"users", {{"@a:ex.org", "high"}}}}),
                // Types are known per class: a state-keyed "m.room.message" and a
                // member event without a state key are not parsed, so not dropped.
                state_ev("m.room.message", "$sk", "", {{"body", 5}}),
                ev("m.room.member", "$nokey", {{"membership", true}}),
                ev("m.room.message", "$good", {{"msgtype", "m.text"}, {"body", "ok"}}),
                ev("m.unknown", "$u", 42)}}}}}}}}}}};
  auto [log, sink] = testing::capture_logger();
  Dispatcher d;
  std::vector<std::string> seen;
  d.on_event([&](const Context&, const Event& e) { seen.push_back(e.event_id); });
  // A dropped event is not a failure: the call still succeeds, the events after it are still
  // dispatched, and the captured log stays empty.
  ASSERT_TRUE(d.dispatch_response(Context().with_logger(&log), resp, "").ok());
  EXPECT_THAT(seen, ElementsAre("$sk", "$nokey", "$good", "$u"));
  EXPECT_TRUE(sink->lines().empty());
}

TEST(Dispatcher, ThrowingHandlerEndsDispatchNamingTheSinceToken) {
  json resp = {{"rooms",
                {{"join",
                  {{"!r:ex.org",
                    {{"timeline",
                      {{"events",
                        {ev("m.room.message", "$1", {{"body", "a"}}),
                         ev("m.room.message", "$2", {{"body", "b"}})}}}}}}}}}}};
  Dispatcher d;
  int calls = 0;
  d.on("m.room.message", EventClass::message, [&](const Context&, const Event&) {
    ++calls;
    throw std::runtime_error("boom");
  });
  auto r = d.dispatch_response(Context(), resp, "s_72_9");
  ASSERT_FALSE(r.ok());
  // The message is built from the outside in: since token, event type, event id, room, then the
  // exception's own text. The tag checked next lets a caller recognise the failure without
  // matching this text.
  EXPECT_EQ(r.error().text(),
            "failed to process sync response (since token \"s_72_9\"): handler threw while "
            "handling m.room.message event $1 in room !r:ex.org: boom");
  EXPECT_TRUE(r.error().is(kHandlerFailed));
  // One call means that dispatch stopped at "$1" and "$2" was never handed over.
  EXPECT_EQ(calls, 1);
}

// Timeline events (a gap's first) go to the run listeners in runs of at most
// kMaxRun, each announced before its first event is dispatched and ended
// after its last; the state section and other lists are not runs. A
// throwing handler still ends its run.
TEST(Dispatcher, TimelinesComeInRunsAnnouncedBeforeTheirEvents) {
  // Two full runs and a remainder. The expectations below spell out a maximum of 100, so 205
  // events split into runs of 100, 100 and 5 starting at "$0", "$100" and "$200". Changing kMaxRun
  // means updating those literals and the ids picked out in the event handler.
  const std::size_t n = Dispatcher::kMaxRun * 2 + 5;
  json timeline = json::array();
  for (std::size_t i = 0; i < n; ++i)
    timeline.push_back(ev("m.room.message", "$" + std::to_string(i)));
  json resp = {
      {"rooms",
       {{"join",
         {{"!r:ex.org",
           {{"state", {{"events", {state_ev("m.room.name", "$s", "")}}}},
            {"timeline", {{"events", timeline}, {"limited", true}, {"prev_batch", "p1"}}}}}}},
        {"leave",
         {{"!l:ex.org", {{"timeline", {{"events", {ev("m.room.message", "$left")}}}}}}}}}}};
  Dispatcher d;
  std::vector<std::string> seen;
  // Only the joined room's timeline is marked limited and has a "prev_batch", so only that room
  // gets a gap. The two fetched events form a run of their own, ahead of the room's state section,
  // and are not merged with the timeline's first run.
  d.set_gap_fetcher([](const Context&, const std::string&, const std::string&, std::string_view) {
    return Result<json>(
        json::array({ev("m.room.message", "$gap1"), ev("m.room.message", "$gap2")}));
  });
  // The same listener hears both ends of a run, and an empty span means the end. The empty check
  // has to come first, since front() on an empty span is undefined.
  d.on_run([&](const Context&, std::span<const Event> run) {
    seen.push_back(run.empty()
                       ? "end"
                       : "run " + std::to_string(run.size()) + " from " + run.front().event_id);
  });
  // Records only events at the edges of runs and one state event, which keeps the list short.
  // "$99" before "end" and "$100" after the next announcement are enough to show that a run
  // encloses its events.
  d.on_event([&](const Context&, const Event& e) {
    if (e.event_id == "$gap2" || e.event_id == "$s" || e.event_id == "$99" ||
        e.event_id == "$100" || e.event_id == "$left")
      seen.push_back(e.event_id);
  });
  ASSERT_TRUE(d.dispatch_response(Context(), resp, "s1").ok());
  EXPECT_THAT(seen, ElementsAre("run 2 from $gap1", "$gap2", "end", "$s", "run 100 from $0", "$99",
                                "end", "run 100 from $100", "$100", "end", "run 5 from $200", "end",
                                "run 1 from $left", "$left", "end"));

  // No gap fetcher is set here, so the limited timeline is dispatched as it is and the first run
  // is the one of 100. The handler throws on "$0", yet "end" still arrives, and the later runs are
  // never announced.
  Dispatcher throwing;
  seen.clear();
  throwing.on_run([&](const Context&, std::span<const Event> run) {
    seen.push_back(run.empty() ? "end" : "run " + std::to_string(run.size()));
  });
  throwing.on("m.room.message", EventClass::message,
              [&](const Context&, const Event&) { throw std::runtime_error("boom"); });
  ASSERT_FALSE(throwing.dispatch_response(Context(), resp, "s1").ok());
  EXPECT_THAT(seen, ElementsAre("run 100", "end"));
}

// Returning false is a normal way to stop, not an error: the result is ok and holds false, and the
// second listener is not called.
TEST(Dispatcher, SyncListenersRunInOrderAndCanStop) {
  Dispatcher d;
  std::vector<int> seen;
  d.on_sync([&](const Context&, const json&, const ToDeviceEvents&, std::string_view) {
    seen.push_back(1);
    return false;
  });
  d.on_sync([&](const Context&, const json&, const ToDeviceEvents&, std::string_view) {
    seen.push_back(2);
    return true;
  });
  auto r = d.run_sync_listeners(Context(), json::object(), "");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_THAT(seen, ElementsAre(1));
}

// A listener's error ends the walk with the error wrapped, under the tag of
// a failed handler; the listeners after it do not run.
TEST(Dispatcher, SyncListenerErrorEndsTheWalk) {
  Dispatcher d;
  bool second = false;
  d.on_sync([&](const Context&, const json&, const ToDeviceEvents&,
                std::string_view) -> Result<bool> { return true; });
  // The return type is spelled out because a lambda whose only return is an Error would otherwise
  // deduce Error instead of Result<bool>.
  d.on_sync([&](const Context&, const json&, const ToDeviceEvents&,
                std::string_view) -> Result<bool> { return Error("disk full"); });
  d.on_sync([&](const Context&, const json&, const ToDeviceEvents&, std::string_view) {
    second = true;
    return true;
  });
  auto r = d.run_sync_listeners(Context(), json::object(), "b1");
  ASSERT_FALSE(r.ok());
  // Listeners are numbered from one in registration order, so the failing one, registered second,
  // is reported as "sync listener 2".
  EXPECT_EQ(r.error().text(),
            "failed to process sync response (since token \"b1\"): sync listener 2 failed: disk "
            "full");
  EXPECT_TRUE(r.error().is(kHandlerFailed));
  EXPECT_FALSE(second);
}

// The to-device events of a response are parsed once: the sync listeners
// get them, with why an entry did not parse, and the dispatch then hands the
// very same events to the handlers.
TEST(Dispatcher, ToDeviceEventsAreParsedOnceForListenersAndDispatch) {
  const json resp = {
      {"next_batch", "s2"},
      {"to_device",
       {{"events",
         {{{"type", "m.room_key_request"},
           {"sender", "@a:ex.org"},
           {"content", {{"action", "request"}}},
           {"to_user_id", "@bot:ex.org"},
           {"to_device_id", "BOTDEV"}},
          {{"type", "m.room.encrypted"}, {"sender", "@a:ex.org"}, {"content", "not an object"}},
          {{"sender", "@a:ex.org"}}}}}}};
  const SyncResponse sr = SyncResponse::from_json(resp);
  // Yields one entry per input, in order, including entries that could not become events. Event
  // and error are independent: the first entry has only an event, the second has both, and the
  // third has only an error. Code that wants to know whether something can be dispatched must test
  // the event, not the absence of an error.
  const ToDeviceEvents td = parse_to_device_events(sr);
  ASSERT_EQ(td.size(), 3u);
  ASSERT_TRUE(td[0].event);
  EXPECT_FALSE(td[0].error);
  // The first entry names a recipient user and device and counts as addressed. The second names
  // neither and does not.
  EXPECT_TRUE(td[0].addressed);
  EXPECT_EQ(td[0].to_user_id, "@bot:ex.org");
  EXPECT_EQ(td[0].to_device_id, "BOTDEV");
  ASSERT_TRUE(td[1].event);  // dispatched with its content unparsed
  ASSERT_TRUE(td[1].error);
  EXPECT_EQ(td[1].error->text(), "content is not an object");
  EXPECT_EQ(td[1].type, "m.room.encrypted");
  EXPECT_FALSE(td[1].addressed);
  EXPECT_FALSE(td[2].event);
  ASSERT_TRUE(td[2].error);
  EXPECT_EQ(td[2].error->text(), "event has no type");
  EXPECT_EQ(parse_to_device_events(resp).size(), 3u);  // the same from the document
  // The view given to listeners leaves this section out, so a listener has to take to-device
  // events from its separate parameter.
  EXPECT_FALSE(sr.listener_view().contains("to_device"));

  Dispatcher d;
  // Keeps the address rather than a copy, so the check below can prove that the listener got the
  // caller's own list.
  const ToDeviceEvents* listened = nullptr;
  d.on_sync([&](const Context&, const json&, const ToDeviceEvents& t, std::string_view) {
    listened = &t;
    return true;
  });
  std::vector<const Event*> dispatched;
  d.on_event([&](const Context&, const Event& ev) { dispatched.push_back(&ev); });
  ASSERT_TRUE(d.run_sync_listeners(Context(), sr.listener_view(), td, "s1").value());
  EXPECT_EQ(listened, &td);
  ASSERT_TRUE(d.dispatch_response(Context(), sr, "s1", &td).ok());
  // Compares addresses, not values: equal pointers show that dispatch neither parsed the events
  // again nor copied them. The third entry holds no event and so adds no pointer.
  EXPECT_THAT(dispatched, ElementsAre(&*td[0].event, &*td[1].event));
}

TEST(StateStoreUpdater, RecordsKnownStateAndReportsFailures) {
  testing::MemoryStateStore store;
  Dispatcher d;
  d.on_event(state_store_updater(store));
  // Six events go in and three writes come out. The power levels under a non-empty state key, the
  // room name and the member event without a state key are all skipped. In the power levels that
  // are written, "users_default" of 0 and the "historical" key are gone. The JSON is compared as
  // exact text, so key order matters too.
  json resp = {
      {"rooms",
       {{"join",
         {{"!r:ex.org",
           {{"state",
             {{"events",
               {state_ev("m.room.member", "$m", "@u:ex.org",
                         {{"membership", "join"}, {"displayname", "U"}}),
                state_ev("m.room.power_levels", "$p", "",
                         {{"users", {{"@u:ex.org", 100}}},
                          {"users_default", 0},
                          {"ban", 50},
                          {"historical", 100}}),
                state_ev("m.room.power_levels", "$p2", "not-empty", {{"ban", 1}}),
                state_ev("m.room.encryption", "$e", "",
                         {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_ms", 60000}}),
                state_ev("m.room.name", "$n", "", {{"name", "x"}})}}}},
            {"timeline",
             {{"events", {ev("m.room.member", "$no-key", {{"membership", "join"}})}}}}}}}}}}};
  ASSERT_TRUE(d.dispatch_response(Context(), resp, "").ok());
  EXPECT_THAT(
      store.writes,
      ElementsAre(
          "member !r:ex.org @u:ex.org join U",
          R"(power_levels !r:ex.org {"users":{"@u:ex.org":100},"ban":50})",
          R"(encryption !r:ex.org {"algorithm":"m.megolm.v1.aes-sha2","rotation_period_ms":60000})"));

  auto [log, sink] = testing::capture_logger();
  // Set only after the dispatch above, so those writes succeed and just the next one fails.
  store.fail_with = "disk full";
  // Built by hand to call the updater without a dispatcher, so the content must already hold the
  // typed MemberContent that parsing would otherwise have supplied.
  Event e;
  e.type = "m.room.member";
  e.event_id = "$x";
  e.room_id = "!r:ex.org";
  e.state_key = "@u:ex.org";
  e.content = MemberContent{"leave", "", "", false, {}};
  update_state_store(store, Context().with_logger(&log), e);
  // The store's failure is observed through the log: one warning that carries the store's error
  // text with the event's id and type.
  EXPECT_THAT(sink->lines(), ElementsAre("warn Failed to update state store error=disk full "
                                         "event_id=$x event_type=m.room.member"));
}

}  // namespace
}  // namespace tandril::matrix
