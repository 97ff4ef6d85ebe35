/*
 * Checks how the bot reacts to events and to typed lines, with no server or terminal. FakeEditor
 * and JournalSink write to one shared Journal, so comparing its lines also checks the order of
 * prompt changes against log records. Fixture connects them to a RoomInUse and to Handlers whose
 * join function is a stub that records the room and returns a preset result. Some tests call the
 * handlers directly, others feed sync JSON through a matrix::Dispatcher, and the input loop tests
 * script the editor's reads and capture what would be sent.
 */
#include "tandril/handlers.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_lines.h"
#include "tandril/app.h"

namespace tandril::app {
namespace {

// The order of prompt changes and log lines, as the operator would see them.
struct Journal {
  // Guards lines inside add(). The tests read and clear lines without it, on the thread that made
  // the calls and after those have returned.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
  }
};

// Records each entry as "<level> <message> name=value ..." in field order.
class JournalSink : public logging::Sink {
 public:
  explicit JournalSink(Journal& j) : j_(j) {}
  void write(const logging::Record& r) noexcept override { j_.add(test::record_line(r)); }

 private:
  // Held by reference, so the journal must outlive the sink; Fixture declares it first for that
  // reason.
  Journal& j_;
};

// A line editor that hands out scripted read results and journals prompts.
class FakeEditor : public LineEditor {
 public:
  explicit FakeEditor(Journal& j) : j_(j) {}
  // Taken from the front, one per read. Errors can be queued as well as lines, which is how a test
  // scripts an interrupt.
  std::deque<Result<std::string>> reads;
  std::function<void()> on_set_prompt;  // runs once, inside the next set_prompt

  Result<std::string> read_line() override {
    // An exhausted script reads as end of input, so an input loop under test ends without a
    // closing entry.
    if (reads.empty()) return Error(kEndOfFile, "EOF");
    Result<std::string> r = std::move(reads.front());
    reads.pop_front();
    return r;
  }
  std::string interrupted_text() const override { return {}; }
  void set_prompt(std::string prompt) override {
    // One-shot: taken out before it runs, so it may not be reset from inside.
    if (auto hook = std::exchange(on_set_prompt, nullptr)) hook();
    j_.add("prompt " + prompt);
  }
  std::shared_ptr<logging::Output> output() override { return nullptr; }
  void close() override { j_.add("close"); }
  bool interactive() const override { return false; }

 private:
  Journal& j_;
};

// Members are built in this order and destroyed in reverse: the editor needs the journal, the room
// needs the editor, and the handlers need the room and the logger. The lambdas capture this, so a
// Fixture must stay where it was built.
struct Fixture {
  Journal journal;
  FakeEditor rl{journal};
  RoomInUse room{rl};
  logging::Logger log{std::make_shared<JournalSink>(journal), logging::Level::info};
  std::vector<std::string> joins;
  // Success unless a test assigns an error before calling the handler.
  Result<void> join_result;
  std::stop_token join_token;
  // Read through a lambda at the time of the call, so a test can change it after the handlers are
  // built.
  std::string own = "@bot:example.org";
  Handlers handlers{room, log,
                    [this](const Context& ctx, const std::string& room_id) {
                      joins.push_back(room_id);
                      // Kept so that a test can tell whether the caller's context was passed on.
                      join_token = ctx.stop_token();
                      return join_result;
                    },
                    [this] { return own; }};
};

// Room, sender and event ID are fixed, which lets the expected log lines be literals. The state
// key is a view, so its text must outlive the returned event.
EventView member_event(std::optional<std::string_view> state_key, bool pending_invite = true) {
  return EventView{"m.room.member", "!r:example.org", "@alice:example.org",
                   "$m1",           state_key,        pending_invite};
}

TEST(Handlers, AllEventsLineNamesTheType) {
  Fixture f;
  f.handlers.on_event(EventView{"m.typing", "!r:example.org", "", "", std::nullopt});
  f.handlers.on_event(EventView{"m.room.encrypted", "!r:example.org", "@a:b", "$e", std::nullopt});
  EXPECT_EQ(f.journal.lines, (std::vector<std::string>{"info Event TYPE=m.typing",
                                                       "info Event TYPE=m.room.encrypted"}));
  // Logging an event does not change the room in use.
  EXPECT_EQ(f.room.get(), "");
}

TEST(Handlers, MessageSetsRoomAndPromptBeforeLogging) {
  Fixture f;
  f.handlers.on_message(
      EventView{"m.room.message", "!one:example.org", "@alice:example.org", "$e1", std::nullopt},
      "hi there");
  // The sender is the bot itself and the body is empty: the room still changes, and the log line
  // still ends with an empty body field.
  f.handlers.on_message(
      EventView{"m.room.message", "!two:example.org", "@bot:example.org", "$e2", std::nullopt}, "");
  EXPECT_EQ(f.journal.lines,
            (std::vector<std::string>{
                "prompt !one:example.org> ",
                "info Received message sender=@alice:example.org type=m.room.message id=$e1 "
                "body=hi there",
                "prompt !two:example.org> ",
                "info Received message sender=@bot:example.org type=m.room.message id=$e2 body=",
            }));
  EXPECT_EQ(f.room.get(), "!two:example.org");
}

// A join needs three things at once: a state key equal to the bot's own ID, the membership
// "invite" in exactly that spelling, and a pending invitation. Each refused row breaks one of
// them; "@bot:example.or", for instance, is one character short of the full ID.
TEST(Handlers, MemberJoinsOnlyOwnInvitation) {
  struct Case {
    const char* name;
    std::optional<std::string_view> state_key;
    std::string_view membership;
    bool joins;
    bool pending = true;
  };
  const std::vector<Case> cases = {
      {"own invite", "@bot:example.org", "invite", true},
      {"own invite in a joined or left room's history", "@bot:example.org", "invite", false, false},
      {"invite for another user", "@carol:example.org", "invite", false},
      {"own join", "@bot:example.org", "join", false},
      {"own leave", "@bot:example.org", "leave", false},
      {"own ban", "@bot:example.org", "ban", false},
      {"invite in another case", "@bot:example.org", "Invite", false},
      {"empty state key", "", "invite", false},
      {"no state key", std::nullopt, "invite", false},
      {"user ID prefix only", "@bot:example.or", "invite", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.handlers.on_member(Context(), member_event(c.state_key, c.pending), c.membership);
    if (c.joins) {
      EXPECT_EQ(f.joins, std::vector<std::string>{"!r:example.org"});
      // The prompt moves to the new room before the success line is logged, as it does for
      // messages.
      EXPECT_EQ(f.journal.lines, (std::vector<std::string>{
                                     "prompt !r:example.org> ",
                                     "info Joined room after invite room_id=!r:example.org "
                                     "inviter=@alice:example.org",
                                 }));
      EXPECT_EQ(f.room.get(), "!r:example.org");
    } else {
      // An event that is not for the bot leaves no trace at all: no join, no log line, no prompt
      // change.
      EXPECT_TRUE(f.joins.empty());
      EXPECT_TRUE(f.journal.lines.empty());
      EXPECT_EQ(f.room.get(), "");
    }
  }
}

TEST(Handlers, MemberBeforeLoginJoinsNothing) {
  Fixture f;
  f.own = "";
  // Both the own ID and the state key are empty here, so a plain comparison would find them equal;
  // that match must not count as an invitation.
  f.handlers.on_member(Context(), member_event(""), "invite");
  EXPECT_TRUE(f.joins.empty());
}

TEST(Handlers, FailedJoinLeavesRoomInUse) {
  Fixture f;
  f.room.set("!old:example.org");
  // Setting the room journals a prompt change, which is not part of what is checked below.
  f.journal.lines.clear();
  f.join_result = Error("M_FORBIDDEN (HTTP 403): You are not invited to this room.");
  std::stop_source src;
  f.handlers.on_member(Context(src.get_token()), member_event("@bot:example.org"), "invite");
  // Stop tokens compare equal when they share one stop state, so a default context handed to the
  // join would be noticed.
  EXPECT_EQ(f.join_token, src.get_token());  // the handler's context reaches the join
  // No prompt entry appears, because the room changes only after a join that succeeded.
  EXPECT_EQ(f.journal.lines,
            std::vector<std::string>{
                "error Failed to join room after invite error=M_FORBIDDEN (HTTP 403): You are not "
                "invited to this room. room_id=!r:example.org inviter=@alice:example.org"});
  EXPECT_EQ(f.room.get(), "!old:example.org");
}

// Whether thread `tid` of this process sleeps in a futex wait, as one does
// that waits for a mutex held by another thread.
bool waits_in_futex(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  // When the number cannot be read, the first operand is false and nr is not looked at. A thread
  // that no longer exists has no such file and gives false too.
  return (f >> nr) && nr == SYS_futex;  // "running" or "-1 ..." when not in a system call
}

// The prompt is changed while the room-in-use lock is held, so the input loop
// cannot copy the new room before the prompt names it: a reader started from
// inside the prompt change is found asleep on the lock, not done.
TEST(Handlers, PromptChangesUnderTheRoomLock) {
  // Checked first because waits_in_futex is always false without this file, and the wait inside
  // the hook would then never end while the lock is held.
  ASSERT_TRUE(std::ifstream("/proc/self/task/" + std::to_string(gettid()) + "/syscall"))
      << "needs /proc/self/task/<tid>/syscall";
  Fixture f;
  std::thread reader;
  // Zero means that the reader has not started yet; the hook waits for a real ID before it looks
  // the thread up.
  std::atomic<pid_t> reader_tid{0};
  std::atomic<bool> done{false};
  bool done_during_prompt = false;
  // The hook waits for one of two outcomes and uses no time limit: either the reader got the room,
  // so the lock was free, or it sleeps in a futex wait, so the lock is held.
  f.rl.on_set_prompt = [&] {
    reader = std::thread([&] {
      reader_tid = gettid();
      (void)f.room.get();
      done = true;
    });
    while (reader_tid == 0) std::this_thread::yield();
    while (!done && !waits_in_futex(reader_tid)) std::this_thread::yield();
    // A snapshot for the check below; done itself turns true later, once the lock is released.
    done_during_prompt = done;
  };
  f.handlers.on_message(EventView{"m.room.message", "!x:y", "@a:y", "$1", std::nullopt}, "b");
  // The join has to come after on_message returns. Inside the hook it would deadlock, with the
  // reader waiting for the lock that the hook's caller holds.
  reader.join();
  EXPECT_FALSE(done_during_prompt);
  EXPECT_TRUE(done);
}

// The handlers as the dispatcher calls them for one sync response: the
// "Event" line for every event, "Received message" only for message-class
// messages with parsable content, the join only for the bot's own invitation.
TEST(Handlers, RegisteredOnTheDispatcher) {
  Fixture f;
  matrix::Dispatcher dispatcher;
  register_handlers(dispatcher, f.handlers);
  // Of the three m.room.message events only $1 gives a "Received message" line: $2 has a state
  // key, which makes it a state event even though the key is empty, and the body of $3 is a
  // number. The invitation of @carol:x is logged as an event but joins nothing.
  nlohmann::json response = R"({
    "next_batch": "s2",
    "rooms": {
      "join": {"!a:x": {
        "timeline": {"events": [
          {"type": "m.room.message", "sender": "@alice:x", "event_id": "$1",
           "content": {"msgtype": "m.text", "body": "hi\nthere"}},
          {"type": "m.room.message", "sender": "@alice:x", "event_id": "$2", "state_key": "",
           "content": {"msgtype": "m.text", "body": "as state"}},
          {"type": "m.room.message", "sender": "@alice:x", "event_id": "$3",
           "content": {"msgtype": "m.text", "body": 5}},
          {"type": "m.room.member", "sender": "@alice:x", "event_id": "$4",
           "state_key": "@carol:x", "content": {"membership": "invite"}}
        ]},
        "ephemeral": {"events": [{"type": "m.typing", "content": {"user_ids": []}}]}
      }},
      "invite": {"!b:x": {"invite_state": {"events": [
        {"type": "m.room.member", "sender": "@alice:x", "state_key": "@bot:example.org",
         "content": {"membership": "invite"}}
      ]}}}
    }
  })"_json;
  const Result<void> r = dispatcher.dispatch_response(Context(), response, "s1");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(f.joins, std::vector<std::string>{"!b:x"});
  // The order shows that joined rooms are handled before invitations, and a room's timeline before
  // its ephemeral events. The "\n" in the JSON is decoded, so the logged body holds a real line
  // break.
  EXPECT_EQ(f.journal.lines, (std::vector<std::string>{
                                 "info Event TYPE=m.room.message",
                                 "prompt !a:x> ",
                                 "info Received message sender=@alice:x type=m.room.message "
                                 "id=$1 body=hi\nthere",
                                 "info Event TYPE=m.room.message",
                                 "info Event TYPE=m.room.member",
                                 "info Event TYPE=m.typing",
                                 "info Event TYPE=m.room.member",
                                 "prompt !b:x> ",
                                 "info Joined room after invite room_id=!b:x inviter=@alice:x",
                             }));
}

// Only invitations of rooms the response lists under "invite" are pending.
// The invite stays in a joined room's state and timeline after the join, and
// a kick can follow an invite within one response ("leave"); neither joins.
TEST(Handlers, JoinsOnlyPendingInvitations) {
  Fixture f;
  matrix::Dispatcher dispatcher;
  register_handlers(dispatcher, f.handlers);
  // The same event text is placed in different sections of the responses below, so the section is
  // what decides whether the bot joins.
  const std::string invite = R"({"type": "m.room.member", "sender": "@alice:x",
      "event_id": "$inv", "state_key": "@bot:example.org", "content": {"membership": "invite"}})";
  const std::string joined = R"({"type": "m.room.member", "sender": "@bot:example.org",
      "event_id": "$join", "state_key": "@bot:example.org", "content": {"membership": "join"}})";
  const std::string kicked = R"({"type": "m.room.member", "sender": "@alice:x",
      "event_id": "$kick", "state_key": "@bot:example.org", "content": {"membership": "leave"}})";
  struct Step {
    const char* name;
    std::string response;
    std::vector<std::string> joins;  // all joins so far
  };
  // All steps share one fixture, so joins adds up. The expected list stays at one room after the
  // first step, meaning that none of the later responses causes another join.
  const std::vector<Step> steps = {
      {"the invitation",
       R"({"rooms": {"invite": {"!new:x": {"invite_state": {"events": [)" + invite + "]}}}}}",
       {"!new:x"}},
      {"the next response: the room joined, the invite in its timeline",
       R"({"rooms": {"join": {"!new:x": {"timeline": {"events": [)" + invite + "," + joined +
           "]}}}}}",
       {"!new:x"}},
      {"an old invite in a joined room's state",
       R"({"rooms": {"join": {"!old:x": {"state": {"events": [)" + invite + "," + joined + "]}}}}}",
       {"!new:x"}},
      {"invited and kicked within one response",
       R"({"rooms": {"leave": {"!kick:x": {"timeline": {"events": [)" + invite + "," + kicked +
           "]}}}}}",
       {"!new:x"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    nlohmann::json response = nlohmann::json::parse(step.response);
    const Result<void> r = dispatcher.dispatch_response(Context(), response, "s");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(f.joins, step.joins);
  }
  // The later steps did not move the room in use either.
  EXPECT_EQ(f.room.get(), "!new:x");
}

// The fatal-stop report: the line editor is closed before the error's whole
// text (wrapped causes included) is written.
TEST(FatalStop, ClosesTheEditorThenReports) {
  Fixture f;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Wrapping joins the two texts with ": ", as the expected report shows.
  const Error err =
      Error::wrap("failed to upgrade client state store", Error("unable to open database file"));
  report_fatal(&f.rl, err, fds[1]);
  // With the write end closed, the read below returns 0 if nothing was written, where it would
  // otherwise block.
  close(fds[1]);
  char buf[256];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(f.journal.lines, std::vector<std::string>{"close"});
  // A failed read returns -1, which is turned into an empty string and not into a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
            "Fatal error: failed to upgrade client state store: unable to open database file\n");
}

struct Sent {
  std::string room;
  std::string content;
};

TEST(InputLoop, LinesBeforeAnyRoomAreDropped) {
  Fixture f;
  // Both lines are dropped, the empty one too, and each gets its own error line. The loop then
  // ends at the end of the script.
  f.rl.reads = {std::string("hello"), std::string("")};
  std::vector<Sent> sent;
  run_input_loop(f.rl, f.room, f.log,
                 [&](const std::string& room, const nlohmann::ordered_json& c) {
                   // ordered_json keeps the order in which keys were inserted, so the dumped text
                   // also fixes that msgtype comes before body.
                   sent.push_back({room, c.dump()});
                   return Result<std::string>(std::string("$x"));
                 });
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(f.journal.lines, (std::vector<std::string>{
                                 "error Wait for an incoming message before sending messages",
                                 "error Wait for an incoming message before sending messages"}));
}

TEST(InputLoop, SendsEachLineAsTypedToTheRoomInUse) {
  Fixture f;
  f.room.set("!r:example.org");
  f.journal.lines.clear();
  f.rl.reads = {std::string("  hi there "),     std::string(""),
                std::string("fails"),           std::string("moved"),
                Error(kInterrupt, "Interrupt"), std::string("never")};
  std::vector<Sent> sent;
  run_input_loop(f.rl, f.room, f.log,
                 [&](const std::string& room, const nlohmann::ordered_json& c) {
                   sent.push_back({room, c.dump()});
                   // The room changes in the middle of a send. The failing line stays with the
                   // room it was given, and the next line, "moved", goes to the new one.
                   if (c["body"] == "fails") {
                     // A message from another room arrives while this line is being sent.
                     f.room.set("!other:example.org");
                     return Result<std::string>(Error("M_FORBIDDEN (HTTP 403): not in room"));
                   }
                   // The number counts attempts, the failed third one included, so the IDs logged
                   // are $ev1, $ev2 and $ev4.
                   return Result<std::string>("$ev" + std::to_string(sent.size()));
                 });
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].room, "!r:example.org");
  // Leading and trailing spaces are kept, and the empty line after it is sent like any other.
  EXPECT_EQ(sent[0].content, R"({"msgtype":"m.text","body":"  hi there "})");
  EXPECT_EQ(sent[1].content, R"({"msgtype":"m.text","body":""})");
  EXPECT_EQ(sent[2].room, "!r:example.org");
  EXPECT_EQ(sent[3].room, "!other:example.org");
  // The prompt entry comes before the error because the room changed inside the send, before its
  // failure was returned and logged.
  EXPECT_EQ(f.journal.lines,
            (std::vector<std::string>{
                "info Event sent event_id=$ev1",
                "info Event sent event_id=$ev2",
                "prompt !other:example.org> ",
                "error Failed to send event error=M_FORBIDDEN (HTTP 403): not in room",
                "info Event sent event_id=$ev4",
            }));
  // The interrupt ended the loop: the scripted line after it was never read.
  EXPECT_EQ(f.rl.reads.size(), 1u);
}

}  // namespace
}  // namespace tandril::app
