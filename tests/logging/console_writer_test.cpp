/*
 * Pins the exact bytes of the console log line and the behaviour of the writer around it. The
 * rendering tests build a Record by hand and pass it to render_console_line(), append_text_value()
 * or number_text(); the writer tests send records, directly or through a Logger, into an Output
 * that captures lines or fails. ConsoleTest fixes the time zone and label colours before each of
 * its tests, as both are process-wide and would change the expected text.
 */
#include "logging/console_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/fd_output.h"

namespace tandril::logging {
namespace {

using namespace std::chrono;

// An Output that keeps every line handed to it, one element per write call.
class CaptureOutput : public Output {
 public:
  // Locked because the many-threads test may reach this from several threads at once. Reporting
  // the full size tells the writer that nothing was cut short.
  Result<std::size_t> write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return line.size();
  }
  // Returns a copy, so the caller can walk the lines without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// An Output whose writes fail, come back short, or throw.
class FailingOutput : public Output {
 public:
  enum Mode { kFail, kShort, kThrow };
  explicit FailingOutput(Mode mode) : mode_(mode) {}
  Result<std::size_t> write(std::string_view line) override {
    // One byte fewer than asked for makes a short write. The line must not be empty, or the
    // unsigned size would wrap.
    if (mode_ == kShort) return line.size() - 1;
    if (mode_ == kThrow) throw std::runtime_error("terminal gone");
    return Error("write to console: disk gone");
  }

 private:
  Mode mode_;
};

// 14:03:27 local time (zone XST, UTC+2) on the 5th of March 2026.
const sys_seconds kTime = sys_days{year{2026} / March / 5} + hours(12) + minutes(3) + seconds(27);

// The in-place tag names the string alternative outright, so no conversion chooses the kind of
// value.
Value text(std::string s) { return Value(std::in_place_type<std::string>, std::move(s)); }

// Builds a record without a Logger, so no level filter, hook or merging of duplicate fields comes
// between the table and the renderer.
Record record(Level level, std::string message, std::vector<Field> fields = {},
              std::string caller = "") {
  Record r;
  r.level = level;
  r.time = kTime + milliseconds(999);  // the console shows whole seconds
  r.has_time = true;
  r.message = std::move(message);
  r.fields = std::move(fields);
  r.caller = std::move(caller);
  return r;
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In a POSIX TZ string the offset is what must be added to local time to reach UTC, so XST-2
    // lies two hours east: 12:03:27 UTC shows as 14:03:27. No daylight rule is given, so the
    // offset holds all year.
    setenv("TZ", "XST-2", 1);
    // Makes the C library take up the changed TZ.
    tzset();
    use_default_label_colours();
  }
};

// The coloured time stamp that starts most expected lines, in bright black (code 90). The day
// fills two columns, hence the two spaces before the 5.
const std::string kT = "\x1b[90mMar  5 14:03:27\x1b[0m";

// Each row gives one record and its complete line in both forms, so a stray space or a missing
// reset code fails the test. The rows also fix the order of fields: error comes first, the others
// follow by byte value, which puts Z before _x and _x before alpha.
TEST_F(ConsoleTest, WholeLinesWithColourOnAndOff) {
  struct Case {
    const char* name;
    Record rec;
    std::string plain;
    std::string colour;
  };
  // An ordered_json object keeps its members as inserted, so b must come out before a; the fields
  // of a record, in contrast, are sorted.
  nlohmann::ordered_json obj = {{"b", {1, true, nullptr}}, {"a", "x y"}};
  const Case cases[] = {
      {"worked example", record(Level::info, "Event sent", {{"event_id", text("$abc-DEF_12")}}),
       "Mar  5 14:03:27 INF Event sent event_id=$abc-DEF_12\n",
       kT + " \x1b[32mINF\x1b[0m \x1b[1mEvent sent\x1b[0m \x1b[36mevent_id=\x1b[0m$abc-DEF_12\n"},
      {"trace is plain with a plain message", record(Level::trace, "Request"),
       "Mar  5 14:03:27 TRC Request\n", kT + " TRC Request\n"},
      {"debug is blue with a plain message", record(Level::debug, "Query"),
       "Mar  5 14:03:27 DBG Query\n", kT + " \x1b[34mDBG\x1b[0m Query\n"},
      {"warn", record(Level::warn, "Careful"), "Mar  5 14:03:27 WRN Careful\n",
       kT + " \x1b[33mWRN\x1b[0m \x1b[1mCareful\x1b[0m\n"},
      {"error", record(Level::error, "Broken"), "Mar  5 14:03:27 ERR Broken\n",
       kT + " \x1b[31mERR\x1b[0m \x1b[1mBroken\x1b[0m\n"},
      {"caller", record(Level::info, "Logged in", {}, "client.cpp:42:login()"),
       "Mar  5 14:03:27 INF client.cpp:42:login() > Logged in\n",
       kT + " \x1b[32mINF\x1b[0m \x1b[1mclient.cpp:42:login()\x1b[0m\x1b[36m >\x1b[0m "
            "\x1b[1mLogged in\x1b[0m\n"},
      {"every kind of field, error first",
       record(Level::error, "Failed",
              {{"s", text("plain")},
               {"n", Value(std::in_place_type<std::int64_t>, -42)},
               {"u", Value(std::in_place_type<std::uint64_t>, 18446744073709551615ull)},
               {"f", Value(std::in_place_type<double>, 1234.5678)},
               {"g", Value(std::in_place_type<double>, 0.25)},
               {"h", Value(std::in_place_type<double>, 3.0)},
               {"b", Value(std::in_place_type<bool>, true)},
               {"z", Value(std::in_place_type<Null>)},
               {"j", Value(std::in_place_type<nlohmann::ordered_json>, obj)},
               {"error",
                Value(std::in_place_type<ErrorText>, ErrorText{"login failed: M_FORBIDDEN"})}}),
       "Mar  5 14:03:27 ERR Failed error=\"login failed: M_FORBIDDEN\" b=true f=1234.5678 g=0.25 "
       "h=3 j={\"b\":[1,true,null],\"a\":\"x y\"} n=-42 s=plain u=18446744073709551615 z=null\n",
       kT + " \x1b[31mERR\x1b[0m \x1b[1mFailed\x1b[0m \x1b[36merror=\x1b[0m\x1b[31m\x1b[1m\"login "
            "failed: M_FORBIDDEN\"\x1b[0m\x1b[0m \x1b[36mb=\x1b[0mtrue \x1b[36mf=\x1b[0m1234.5678 "
            "\x1b[36mg=\x1b[0m0.25 \x1b[36mh=\x1b[0m3 \x1b[36mj=\x1b[0m{\"b\":[1,true,null],\"a\":"
            "\"x y\"} \x1b[36mn=\x1b[0m-42 \x1b[36ms=\x1b[0mplain \x1b[36mu=\x1b[0m"
            "18446744073709551615 \x1b[36mz=\x1b[0mnull\n"},
      {"error value without spaces is red bold too",
       record(Level::error, "X",
              {{"error", Value(std::in_place_type<ErrorText>, ErrorText{"EOF"})}}),
       "Mar  5 14:03:27 ERR X error=EOF\n",
       kT + " \x1b[31mERR\x1b[0m \x1b[1mX\x1b[0m "
            "\x1b[36merror=\x1b[0m\x1b[31m\x1b[1mEOF\x1b[0m\x1b[0m\n"},
      {"byte order: upper case first, error ahead of all",
       record(Level::info, "Event",
              {{"type", text("a")},
               {"error", text("e")},
               {"_x", text("b")},
               {"TYPE", text("c")},
               {"Z", text("d")},
               {"alpha", text("f")}}),
       "Mar  5 14:03:27 INF Event error=e TYPE=c Z=d _x=b alpha=f type=a\n",
       kT + " \x1b[32mINF\x1b[0m \x1b[1mEvent\x1b[0m \x1b[36merror=\x1b[0m\x1b[31m\x1b[1me\x1b[0m"
            "\x1b[0m \x1b[36mTYPE=\x1b[0mc \x1b[36mZ=\x1b[0md \x1b[36m_x=\x1b[0mb "
            "\x1b[36malpha=\x1b["
            "0mf \x1b[36mtype=\x1b[0ma\n"},
      {"reserved names are not shown as fields",
       record(
           Level::info, "M",
           {{"time", text("t")}, {"level", text("l")}, {"message", text("m")}, {"k", text("v")}}),
       "Mar  5 14:03:27 INF M k=v\n",
       kT + " \x1b[32mINF\x1b[0m \x1b[1mM\x1b[0m \x1b[36mk=\x1b[0mv\n"},
      {"empty message is left out", record(Level::info, "", {{"k", text("v")}}),
       "Mar  5 14:03:27 INF k=v\n", kT + " \x1b[32mINF\x1b[0m \x1b[36mk=\x1b[0mv\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_console_line(c.rec, false), c.plain) << c.name;
    EXPECT_EQ(render_console_line(c.rec, true), c.colour) << c.name;
  }
}

// By default the JSON library throws when it dumps a string that is not valid UTF-8. A log entry
// must not be lost for that, so the byte 0xff is expected as U+FFFD (ef bf bd), while the line
// feed is escaped and cannot split the line.
TEST_F(ConsoleTest, StructuredValueWithInvalidUtf8IsStillWritten) {
  Record r = record(Level::info, "x",
                    {{"j", Value(std::in_place_type<nlohmann::ordered_json>,
                                 nlohmann::ordered_json{{"k", "a\xff\n"}})}});
  EXPECT_EQ(render_console_line(r, false),
            "Mar  5 14:03:27 INF x j={\"k\":\"a\xef\xbf\xbd\\n\"}\n");
}

// A structured value is cut like a text value, on its compact JSON text; a
// cut text value is quoted with its marker. The line stays short whatever
// the value's size.
TEST_F(ConsoleTest, LongValuesAreCutInTheLine) {
  const std::string big(100000, 'a');
  // Wraps the JSON with the explicit tag, so that even a value holding one string is stored as
  // structured and is cut by the renderer.
  const auto json_value = [](nlohmann::ordered_json j) {
    return Value(std::in_place_type<nlohmann::ordered_json>, std::move(j));
  };
  struct Case {
    const char* name;
    Value value;
    std::string shown;
  };
  // The limit is 65536 bytes of the value's text. The first object takes 6 + 100000 + 2 = 100008
  // bytes, so 34472 are cut; the second takes exactly 65536 and stays whole. In the array 2 +
  // 65533 bytes leave room for one more, but the next character needs two: it is dropped whole,
  // and with the closing quote and bracket that makes 4 bytes cut. The text value has 100002 bytes
  // and loses 34466.
  const Case cases[] = {
      // {"k":" then the text: 6 bytes before it.
      {"object over the limit", json_value({{"k", big}}),
       "{\"k\":\"" + big.substr(0, 65536 - 6) + "\xe2\x80\xa6[" +
           std::to_string(100000 + 8 - 65536) + " bytes cut]"},
      {"object at the limit", json_value({{"k", big.substr(0, 65536 - 8)}}),
       "{\"k\":\"" + big.substr(0, 65536 - 8) + "\"}"},
      {"array with a character across the limit",
       json_value(nlohmann::ordered_json::array({big.substr(0, 65536 - 3) + "\xc3\xa9"})),
       "[\"" + big.substr(0, 65536 - 3) + "\xe2\x80\xa6[4 bytes cut]"},
      {"text", text(big + " b"),
       "\"" + big.substr(0, 65536) + "\xe2\x80\xa6[" + std::to_string(100002 - 65536) +
           " bytes cut]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the cut is made on a copy.
    Value v = c.value;
    // Text values are cut where the entry takes them; a record made here
    // carries the cut text as the logger would.
    if (auto* s = std::get_if<std::string>(&v)) *s = cut_value_text(*s);
    const std::string line = render_console_line(record(Level::info, "x", {{"v", v}}), false);
    const std::string want = "Mar  5 14:03:27 INF x v=" + c.shown + "\n";
    // Sizes are compared first and end the test on a mismatch. This keeps lines of 65 kB out of
    // the failure output and makes sure that the last 40 bytes printed below exist.
    ASSERT_EQ(line.size(), want.size());
    EXPECT_TRUE(line == want) << line.substr(line.size() - 40);
  }
}

// Day, month and hour must all come from local time, not UTC, and the day keeps its two columns.
TEST_F(ConsoleTest, TimeOfDayAndTwoColumnDay) {
  Record r = record(Level::info, "x");
  r.time = sys_days{year{2026} / December / 31} + hours(21) + minutes(59) + seconds(59);
  // 23:59:59 UTC is already the next day and year in UTC+2.
  r.time += hours(2);
  EXPECT_EQ(render_console_line(r, false), "Jan  1 01:59:59 INF x\n");
  // 22:00 UTC is midnight in UTC+2, so the date moves on to the 26th and the hour shows as 00.
  r.time = sys_days{year{2026} / October / 25} + hours(22);
  EXPECT_EQ(render_console_line(r, false), "Oct 26 00:00:00 INF x\n");
  // The flag alone decides: the time is still set, yet neither the stamp nor the space after it
  // appears.
  r.has_time = false;
  EXPECT_EQ(render_console_line(r, false), "INF x\n");
}

TEST_F(ConsoleTest, TextValueQuotingAndEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"$ev:x.y_z-1/+=@!~", "$ev:x.y_z-1/+=@!~"},
      {"two words", R"("two words")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x1f", R"("\x01\x1f")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},               // U+FFFD itself is printable
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},  // U+200B, a format character
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},                // no-break space
      {"\xc2\x85", R"("\u0085")"},                        // C1 control
      {"\xee\x80\x80", R"("\ue000")"},                    // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},            // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},            // noncharacter
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xe2\x82x", R"("\xe2\x82x")"},                // missing continuation
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    // The function appends, so each case starts from a fresh string.
    std::string out;
    append_text_value(out, c.in);
    // The input may hold control or malformed bytes; PrintToString makes them readable in the
    // message.
    EXPECT_EQ(out, c.out) << "input " << testing::PrintToString(c.in);
  }
}

TEST(NumberText, ShortestRoundTripInFixedNotation) {
  struct Case {
    double in;
    const char* out;
  };
  // No exponent is used at either end: 1e21 is written with all its 22 digits and 1e-7 with its
  // zeros. 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal itself rounds to
  // 2^53, so the text ends in 2.
  const Case cases[] = {
      {1234.5678, "1234.5678"},
      {0.25, "0.25"},
      {3.0, "3"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_text(c.in), c.out);
  // The largest double is about 1.8e308, which takes 309 digits before the point and none after
  // it.
  EXPECT_EQ(number_text(std::numeric_limits<double>::max()).size(), 309u);
}

TEST_F(ConsoleTest, AbsoluteCallerPathIsMadeRelativeToWorkingDirectory) {
  // Built at run time, because the test may be started from any directory.
  std::string cwd = std::filesystem::current_path().string();
  Record r = record(Level::info, "x", {}, cwd + "/matrix/client.cpp:42");
  EXPECT_EQ(render_console_line(r, false), "Mar  5 14:03:27 INF matrix/client.cpp:42 > x\n");
  // A caller that is not an absolute path must pass through unchanged.
  r.caller = "client.cpp:42:login()";
  EXPECT_EQ(render_console_line(r, false), "Mar  5 14:03:27 INF client.cpp:42:login() > x\n");
}

TEST_F(ConsoleTest, LoggerThroughWriterShowsContextFieldsAndLastDuplicateOnce) {
  auto out = std::make_shared<CaptureOutput>();
  // The first option stands in for the environment lookup and answers "1" for every name, which
  // turns colour off whatever the real environment holds.
  auto writer = std::make_shared<ConsoleWriter>(
      out, ConsoleWriter::Options{[](const char*) { return std::optional<std::string>("1"); }, {}});
  // The hook pins the time, so the line does not depend on the clock.
  Logger log = Logger(writer, Level::info).with_hook([](Record& r) {
    r.time = kTime;
    r.has_time = true;
  });
  // The context fields sit on the derived logger. The entry below sets component again and room_id
  // twice; the last value of each name wins and is shown once, so "override" replaces "crypto" and
  // !b:x replaces !a:x.
  Logger db = log.with_str("component", "crypto").with_str("db_section", "crypto");
  db.info()
      .str("room_id", "!a:x")
      .str("component", "override")
      .str("room_id", "!b:x")
      .msg("Joined");
  // Below the logger's info level, so no second line may reach the output.
  db.debug().msg("not shown");
  EXPECT_EQ(out->lines(), (std::vector<std::string>{
                              "Mar  5 14:03:27 INF Joined component=override db_section=crypto "
                              "room_id=!b:x\n"}));
}

TEST_F(ConsoleTest, NoColorIsReadAtTheMomentOfWriting) {
  auto out = std::make_shared<CaptureOutput>();
  std::optional<std::string> no_color;
  // The lookup reads no_color through a reference, so each write sees its value at that moment.
  // Were the setting read once at construction, all three lines would have the same form. The name
  // check also runs on every lookup, so asking for another variable fails the test.
  ConsoleWriter writer(out, {[&](const char* name) {
                               EXPECT_STREQ(name, "NO_COLOR");
                               return no_color;
                             },
                             {}});
  Record r = record(Level::info, "Now running");
  const std::string plain = "Mar  5 14:03:27 INF Now running\n";
  const std::string colour = kT + " \x1b[32mINF\x1b[0m \x1b[1mNow running\x1b[0m\n";
  writer.write(r);
  no_color = "1";
  writer.write(r);
  no_color = "";
  writer.write(r);
  EXPECT_EQ(out->lines(), (std::vector<std::string>{colour, plain, colour}));
}

TEST_F(ConsoleTest, NoColorFromTheProcessEnvironment) {
  auto out = std::make_shared<CaptureOutput>();
  // Built without options, so the writer falls back to the variables of the process.
  ConsoleWriter writer(out);
  Record r = record(Level::warn, "x");
  setenv("NO_COLOR", "yes", 1);
  writer.write(r);
  // Besides testing the way back to colour, this keeps the variable from leaking into later tests
  // of the same process.
  unsetenv("NO_COLOR");
  writer.write(r);
  EXPECT_EQ(out->lines(), (std::vector<std::string>{"Mar  5 14:03:27 WRN x\n",
                                                    kT + " \x1b[33mWRN\x1b[0m \x1b[1mx\x1b[0m\n"}));
}

TEST_F(ConsoleTest, OneWholeLinePerWriteFromManyThreads) {
  auto out = std::make_shared<CaptureOutput>();
  auto writer = std::make_shared<ConsoleWriter>(out);
  Logger log(writer, Level::info);
  // Eight threads with 200 entries each must give 1600 captured writes; fewer would mean lost or
  // joined lines.
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The logger is
    // taken by reference, which holds because every thread is joined before the test ends.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i)
        log.info().i64("thread", t).i64("i", i).str("body", "some text").msg("Line");
    });
  }
  for (auto& th : threads) th.join();
  auto lines = out->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const std::string& l : lines) {
    // No hook sets a time here, so the line opens with the level. body leads the fields because
    // names are sorted, ahead of i and thread.
    EXPECT_TRUE(
        l.starts_with("\x1b[32mINF\x1b[0m \x1b[1mLine\x1b[0m \x1b[36mbody=\x1b[0m\"some text\""))
        << l;
    // The first line feed must be the last byte: each write carries one line, complete and alone.
    // The order of lines between threads is left open.
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  }
}

TEST_F(ConsoleTest, FailedWriteIsReportedByOneLineAndTheEntryIsLost) {
  struct Case {
    FailingOutput::Mode mode;
    std::string report;
  };
  // The uncoloured line is 22 bytes long, so the short write is reported as 21 of 22 bytes. The
  // lookup below switches colour off, as escape codes would change these counts.
  const std::string line = "Mar  5 14:03:27 INF x\n";
  const Case cases[] = {
      {FailingOutput::kFail, "failed to write log line: write to console: disk gone\n"},
      {FailingOutput::kShort,
       "failed to write log line: short write: " + std::to_string(line.size() - 1) + " of " +
           std::to_string(line.size()) + " bytes\n"},
      {FailingOutput::kThrow, "failed to write log line: terminal gone\n"},
  };
  for (const Case& c : cases) {
    // Reports go to an Output of their own, since the main one is failing.
    auto errors = std::make_shared<CaptureOutput>();
    auto writer = std::make_shared<ConsoleWriter>(
        std::make_shared<FailingOutput>(c.mode),
        ConsoleWriter::Options{[](const char*) { return std::optional<std::string>("1"); },
                               errors});
    Logger log = Logger(writer, Level::info).with_hook([](Record& r) {
      r.time = kTime;
      r.has_time = true;
    });
    // In the throwing mode this must return normally: the exception ends inside the logging call
    // and only its text reaches the report.
    log.info().msg("x");
    // Comparing the whole list shows that there is one report per failed entry and that the
    // entry's own text is not passed on.
    EXPECT_EQ(errors->lines(), std::vector<std::string>{c.report});
  }
}

TEST_F(ConsoleTest, FailedWriteGoesToStandardErrorByDefault) {
  // Opening /dev/full works, but writing to it fails with ENOSPC, which gives a real system error
  // without filling a disk.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ConsoleWriter writer(std::make_shared<FdOutput>(full));
  // Must come before the write, or the report would go to the real standard error. No error output
  // is given to the writer, so its default is what gets tested.
  testing::internal::CaptureStderr();
  writer.write(record(Level::info, "x"));
  std::string err = testing::internal::GetCapturedStderr();
  close(full);
  // The descriptor number differs from run to run, so the expected text is built from it.
  EXPECT_EQ(err, "failed to write log line: write to fd " + std::to_string(full) +
                     ": No space left on device\n");
}

}  // namespace
}  // namespace tandril::logging
