/*
 * Checks the logger through its public interface. Most tests build a Logger over a CaptureSink,
 * chain fields onto an Entry, end the chain with msg(), and then inspect the copy that records()
 * returns. Nothing reaches the sink before msg(), so the records are read after the logging calls.
 * The tests towards the end call the text helpers directly with tables of cases, and the last one
 * replaces the process-wide default loggers through apply_defaults().
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace tandril::logging {
namespace {

using namespace std::chrono;

// A sink that keeps every record it receives.
class CaptureSink : public Sink {
 public:
  // Keeps a copy, since the reference is only lent for the call. As the function is noexcept, an
  // exception from push_back would end the process rather than fail one test.
  void write(const Record& record) noexcept override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  // Returns a copy made under the lock, so a test can go through it while more records arrive.
  // Later writes do not show up in a copy already taken.
  std::vector<Record> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;  // guards records_
  std::vector<Record> records_;
};

// Keeps order and duplicates, so comparing the whole vector checks which fields exist, their
// order, and that no name occurs twice.
std::vector<std::string> names(const Record& r) {
  std::vector<std::string> out;
  for (const Field& f : r.fields) out.push_back(f.name);
  return out;
}

// Returns a reference into r, so the record must outlive its use; the tests keep their recs vector
// alive for that. The first field with the name wins.
const Value& value_of(const Record& r, std::string_view name) {
  for (const Field& f : r.fields)
    if (f.name == name) return f.value;
  // ADD_FAILURE does not leave the function, so a value must still be returned. It is static
  // because a reference to a local would dangle.
  ADD_FAILURE() << "no field " << name;
  static const Value none;
  return none;
}

TEST(Logger, FieldsOfEveryKindInCallOrderAfterContextFields) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log =
      Logger(sink, Level::trace).with_str("component", "crypto").with_str("db_section", "crypto");
  // The inner list does not begin with a string, so nlohmann reads it as an array, while the outer
  // list of name and value pairs becomes an object. ordered_json keeps insertion order, z before
  // a.
  nlohmann::ordered_json obj = {{"z", 1}, {"a", {true, nullptr}}};
  // Plain nlohmann::json sorts its keys, so this one is expected back with a before z although z
  // is written first.
  nlohmann::json sorted = {{"z", 1}, {"a", 2}};
  log.warn()
      .str("s", "text")
      .i64("i", -42)
      .u64("u", 18446744073709551615ull)
      .f64("f", 0.25)
      .boolean("b", false)
      .null("n")
      .json("o", obj)
      .json("j", sorted)
      .dur_ms("d", microseconds(1500))
      .err(Error::wrap("failed to log in", Error("M_FORBIDDEN")))
      .msg("Something happened");

  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 1u);
  const Record& r = recs[0];
  EXPECT_EQ(r.level, Level::warn);
  EXPECT_EQ(r.message, "Something happened");
  // Context fields come first, then the entry's fields in call order; err() takes the name "error"
  // by itself.
  EXPECT_EQ(names(r), (std::vector<std::string>{"component", "db_section", "s", "i", "u", "f", "b",
                                                "n", "o", "j", "d", "error"}));
  EXPECT_EQ(std::get<std::string>(value_of(r, "component")), "crypto");
  EXPECT_EQ(std::get<std::string>(value_of(r, "s")), "text");
  EXPECT_EQ(std::get<std::int64_t>(value_of(r, "i")), -42);
  // This is the largest 64-bit unsigned value. It does not fit a signed 64-bit integer, so it
  // proves that u64 has its own alternative in Value.
  EXPECT_EQ(std::get<std::uint64_t>(value_of(r, "u")), 18446744073709551615ull);
  EXPECT_EQ(std::get<double>(value_of(r, "f")), 0.25);
  EXPECT_EQ(std::get<bool>(value_of(r, "b")), false);
  EXPECT_TRUE(std::holds_alternative<Null>(value_of(r, "n")));
  EXPECT_EQ(std::get<nlohmann::ordered_json>(value_of(r, "o")).dump(),
            R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(std::get<nlohmann::ordered_json>(value_of(r, "j")).dump(), R"({"a":2,"z":1})");
  // 1500 microseconds are 1.5 milliseconds: the fraction survives because the duration is stored
  // as a double.
  EXPECT_EQ(std::get<double>(value_of(r, "d")), 1.5);
  EXPECT_EQ(std::get<ErrorText>(value_of(r, "error")).text, "failed to log in: M_FORBIDDEN");
  // Neither caller() nor a timestamp hook was used, so both parts of the record stay unset.
  EXPECT_TRUE(r.caller.empty());
  EXPECT_FALSE(r.has_time);
}

TEST(Logger, LaterDuplicateNameReplacesEarlierInItsPlace) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log = Logger(sink, Level::info).with_str("room", "ctx1").with_str("room", "ctx2");
  // room goes from ctx1 to ctx2 to call and keeps its first place, so an entry field can replace a
  // context field. k changes from the text "1" to the integer 2, so the type is replaced along
  // with the value.
  log.info().str("k", "1").str("room", "call").i64("k", 2).msg("m");

  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(names(recs[0]), (std::vector<std::string>{"room", "k"}));
  EXPECT_EQ(std::get<std::string>(value_of(recs[0], "room")), "call");
  EXPECT_EQ(std::get<std::int64_t>(value_of(recs[0], "k")), 2);
}

TEST(Logger, SubLoggerLeavesParentUnchanged) {
  auto sink = std::make_shared<CaptureSink>();
  Logger parent(sink, Level::info);
  // with_str and with_level return new loggers and leave the parent as it was; the child still
  // writes to the same sink.
  Logger child = parent.with_str("component", "crypto").with_level(Level::error);
  parent.info().msg("parent");
  child.info().msg("child info is off");
  child.error().msg("child");

  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0].fields.empty());
  EXPECT_EQ(names(recs[1]), (std::vector<std::string>{"component"}));
  EXPECT_EQ(parent.level(), Level::info);
  EXPECT_EQ(child.level(), Level::error);
}

TEST(Logger, MinimumLevelFilters) {
  const Level levels[] = {Level::trace, Level::debug, Level::info, Level::warn, Level::error};
  for (Level min : levels) {
    auto sink = std::make_shared<CaptureSink>();
    Logger log(sink, min);
    std::size_t expected = 0;
    for (Level at : levels) {
      Entry e = log.at(at);
      // The comparison relies on the Level enumerators rising in severity from trace to error.
      EXPECT_EQ(e.enabled(), at >= min) << level_name(at) << " at minimum " << level_name(min);
      EXPECT_EQ(log.enabled(at), at >= min);
      // Called on disabled entries too, where it must have no effect; the count after the loop
      // shows that. With minimum warn, for example, two of the five entries arrive.
      e.str("k", "v").msg("x");
      if (at >= min) ++expected;
    }
    EXPECT_EQ(sink->records().size(), expected) << "minimum " << level_name(min);
  }
}

TEST(Logger, DisabledLoggersMakeInertEntries) {
  auto sink = std::make_shared<CaptureSink>();
  Logger none;
  // Without a sink the requested level does not count: the logger reports disabled, and
  // with_level(trace) on it below cannot switch it on.
  Logger no_sink(nullptr, Level::trace);
  Logger off(sink, Level::disabled);
  for (const Logger& log :
       {none, no_sink, no_sink.with_level(Level::trace).with_str("a", "b"), off}) {
    EXPECT_EQ(log.level(), Level::disabled);
    EXPECT_FALSE(log.error().enabled());
    log.error().str("k", "v").msg("x");
  }
  EXPECT_TRUE(sink->records().empty());
}

TEST(Logger, EmitsOnlyOnMsgAndOnlyOnce) {
  auto sink = std::make_shared<CaptureSink>();
  int hook_runs = 0;
  Logger log = Logger(sink, Level::info).with_hook([&](Record&) { ++hook_runs; });
  {
    // The inner block ends the entry's life here, so the checks that follow also cover what its
    // destructor does.
    Entry dropped = log.info();
    dropped.str("k", "v");  // destroyed without msg()
  }
  log.debug().msg("below the level");
  EXPECT_EQ(hook_runs, 0);
  EXPECT_TRUE(sink->records().empty());

  Entry e = log.info();
  e.msg("first");
  e.msg("second");
  // The first msg() uses the entry up: it reports itself disabled, and the second call neither
  // writes a record nor runs the hook.
  EXPECT_FALSE(e.enabled());
  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "first");
  EXPECT_EQ(hook_runs, 1);
}

TEST(Logger, HooksRunInOrderBeforeTheSink) {
  auto sink = std::make_shared<CaptureSink>();
  // Hooks get the record by mutable reference, so each one sees the changes of those before it.
  // The text grows from "hooks:" to "hooks: one" to "hooks: one two", which shows both their order
  // and that the sink comes last.
  Logger log = Logger(sink, Level::info)
                   .with_hook([](Record& r) { r.message += " one"; })
                   .with_hook([](Record& r) { r.message += " two"; });
  log.info().msg("hooks:");
  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "hooks: one two");
}

TEST(Logger, TimestampHookStampsTheEmissionTime) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log = Logger(sink, Level::info).with_hook(timestamp_hook());
  auto before = system_clock::now();
  log.info().msg("x");
  auto after = system_clock::now();
  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].has_time);
  // The bounds are inclusive because neighbouring clock readings can be equal.
  EXPECT_LE(before, recs[0].time);
  EXPECT_LE(recs[0].time, after);
}

TEST(Logger, ErrFieldOnlyForFailedResults) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log(sink, Level::info);
  // A default Result<void> is a success, and err() adds no field for it. A Result<int> made from
  // an Error is a failure and gives its text.
  Result<void> ok;
  Result<int> failed = Error("boom");
  log.info().err(ok).msg("ok");
  log.info().err(failed).msg("failed");
  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0].fields.empty());
  EXPECT_EQ(std::get<ErrorText>(value_of(recs[1], "error")).text, "boom");
}

// A text value longer than the protocol's event limit keeps its first 65,536
// bytes, less a character the limit would split, and ends with a marker that
// counts the bytes left out. Error texts and context fields are cut alike.
TEST(Logger, LongTextValuesAreCutOnACharacterBoundary) {
  constexpr std::size_t kMax = 65536;
  // a.substr(n) drops n bytes from the front, so a case can place a character at an exact distance
  // from the limit.
  const std::string a(kMax, 'a');
  struct Case {
    const char* name;
    std::string value;
    std::size_t kept;  // bytes kept; the whole value when it equals its size
  };
  // Example: 65,535 letters and a two-byte character make 65,537 bytes. The limit falls inside the
  // character, so 65,535 bytes stay and 2 are cut. In the continuation-byte case 65,532 letters
  // and 8 bytes make 65,540; the cut steps back three from 65,536 to 65,533, leaving out 7.
  const Case cases[] = {
      {"one below the limit", a.substr(1), kMax - 1},
      {"exactly the limit", a, kMax},
      {"one byte over", a + "b", kMax},
      {"two-byte character ending at the limit", a.substr(2) + "\xc3\xa9", kMax},
      {"two-byte character across the limit", a.substr(1) + "\xc3\xa9", kMax - 1},
      {"three-byte character across the limit", a.substr(2) + "\xe2\x82\xac", kMax - 2},
      {"four-byte character across the limit", a.substr(3) + "\xf0\x9f\x98\x80", kMax - 3},
      {"four-byte character after the limit", a + "\xf0\x9f\x98\x80", kMax},
      // Not UTF-8: no more than a character's three continuation bytes are
      // given back.
      {"run of continuation bytes", a.substr(4) + std::string(8, '\x80'), kMax - 3},
      {"a 50 MB body", std::string(50 << 20, 'x'), kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.value.substr(0, c.kept);
    const std::size_t cut = c.value.size() - c.kept;
    // The marker is added after the kept bytes, so a cut value can end up longer than kMax. A cut
    // of zero adds no marker, and one byte takes the singular.
    if (cut == 1) want += "\xe2\x80\xa6[1 byte cut]";
    if (cut > 1) want += "\xe2\x80\xa6[" + std::to_string(cut) + " bytes cut]";

    auto sink = std::make_shared<CaptureSink>();
    Logger log(sink, Level::info);
    // One value takes three routes, as context field, entry field and error text, and all must
    // give the same result.
    log.with_str("ctx", c.value).info().str("body", c.value).err(Error(c.value)).msg("m");
    auto recs = sink->records();
    ASSERT_EQ(recs.size(), 1u);
    // Compared by size first: a failure then shows no 64 KB strings.
    const std::string& body = std::get<std::string>(value_of(recs[0], "body"));
    ASSERT_EQ(body.size(), want.size());
    // EXPECT_TRUE keeps gtest from printing both strings; the last 32 bytes are enough to show the
    // marker. The min keeps the start position from wrapping below zero for a shorter body.
    EXPECT_TRUE(body == want) << body.substr(body.size() - std::min<std::size_t>(body.size(), 32));
    EXPECT_TRUE(std::get<ErrorText>(value_of(recs[0], "error")).text == want);
    EXPECT_TRUE(std::get<std::string>(value_of(recs[0], "ctx")) == want);
  }
  // Refers to the "one byte over" case by its index, so the order of the table matters here.
  EXPECT_EQ(cases[2].value.size(), kMax + 1);
}

TEST(Logger, CallerOnRequestAndOnEveryEntryOfACallerLogger) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log(sink, Level::info);
  // The logging call must stay on the very next line, since the expected caller text is built from
  // this number. The same holds for line2 below.
  const int line1 = __LINE__ + 1;
  log.info().caller().msg("asked");
  log.info().msg("not asked");
  Logger with = log.with_caller();
  const int line2 = __LINE__ + 1;
  with.error().msg("always");
  log.info().str("caller", "somewhere.cpp:1").msg("as a field");

  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 4u);
  // gtest puts the body of a TEST into a method called TestBody, hence the function name; the
  // directory is left out of the path.
  EXPECT_EQ(recs[0].caller, "logger_test.cpp:" + std::to_string(line1) + ":TestBody()");
  EXPECT_EQ(recs[1].caller, "");
  EXPECT_EQ(recs[2].caller, "logger_test.cpp:" + std::to_string(line2) + ":TestBody()");
  // A text field named "caller" fills the record's caller instead of joining its fields.
  EXPECT_EQ(recs[3].caller, "somewhere.cpp:1");
  EXPECT_TRUE(recs[3].fields.empty());
}

TEST(Logger, ShortFunctionNames) {
  struct Case {
    const char* signature;
    const char* name;
  };
  // The signatures show why searching for the first or last parenthesis is not enough: template
  // arguments, function pointers, a trailing "with" clause and operator() all contain some.
  // "operator" counts only as a whole word, as set_operator shows, and a lambda, even a nested
  // one, takes the name of the function around it.
  const Case cases[] = {
      {"tandril::Result<void> tandril::matrix::Client::login(const tandril::matrix::Ctx&)",
       "login"},
      {"int main()", "main"},
      {"main", "main"},
      {"void {anonymous}::helper()", "helper"},
      {"tandril::matrix::Client::~Client()", "~Client"},
      {"T tandril::matrix::Client::get(T) [with T = int]", "get"},
      {"T tandril::matrix::Box<T>::get() const [with T = std::function<void(int)>]", "get"},
      {"void tandril::f<std::pair<int, int> >(int)", "f"},
      {"void tandril::run(std::function<void(int)>, int (*)(char)) noexcept", "run"},
      {"std::function<void(int)> (* tandril::matrix::Client::fp(int))(int)", "fp"},
      {"bool tandril::matrix::Client::operator==(const tandril::matrix::Client&) const",
       "operator=="},
      {"bool tandril::matrix::Client::operator<(const tandril::matrix::Client&) const",
       "operator<"},
      {"std::ostream& tandril::operator<<(std::ostream&, const Id&)", "operator<<"},
      {"void tandril::matrix::Client::operator()(int)", "operator()"},
      {"tandril::matrix::Client::operator std::string() const", "operator std::string"},
      {"void tandril::matrix::Client::set_operator(int)", "set_operator"},
      {"tandril::matrix::Client::lam()::<lambda(int)>", "lam"},
      {"tandril::matrix::Client::lam()::<lambda(int)>::<lambda()>", "lam"},
      {"main()::<lambda()>", "main"},
  };
  for (const Case& c : cases) EXPECT_EQ(short_function_name(c.signature), c.name) << c.signature;
}

TEST(Logger, RenderCaller) {
  EXPECT_EQ(render_caller("/work/main/matrix/client.cpp", 42,
                          "tandril::Result<void> tandril::matrix::Client::login(const Ctx&)"),
            "client.cpp:42:login()");
  EXPECT_EQ(render_caller("flags.cpp", 7, "int main()"), "flags.cpp:7:main()");
}

TEST(Logger, LevelNames) {
  EXPECT_EQ(level_name(Level::trace), "trace");
  EXPECT_EQ(level_name(Level::debug), "debug");
  EXPECT_EQ(level_name(Level::info), "info");
  EXPECT_EQ(level_name(Level::warn), "warn");
  EXPECT_EQ(level_name(Level::error), "error");
}

TEST(Logger, TimeTextIsRfc3339WithNanoseconds) {
  struct Case {
    const char* tz;
    nanoseconds fraction;
    const char* text;
  };
  // POSIX zone strings count hours west of UTC, so the sign is reversed: XST-2 gives +02:00, and
  // XST+3:30 turns 12:03:27 into 08:33:27-03:30. Trailing zeros of the fraction are dropped, a
  // zero fraction goes along with its point, and a zero offset is written as Z.
  const Case cases[] = {
      {"XST-2", nanoseconds(123450000), "2026-03-05T14:03:27.12345+02:00"},
      {"XST-2", nanoseconds(1), "2026-03-05T14:03:27.000000001+02:00"},
      {"XST-2", nanoseconds(0), "2026-03-05T14:03:27+02:00"},
      {"UTC0", nanoseconds(500000000), "2026-03-05T12:03:27.5Z"},
      {"XST+3:30", nanoseconds(0), "2026-03-05T08:33:27-03:30"},
  };
  const sys_seconds base = sys_days{year{2026} / March / 5} + hours(12) + minutes(3) + seconds(27);
  for (const Case& c : cases) {
    // setenv changes the environment of the whole process and tzset makes the C library read it
    // again, so both must come before time_text.
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(time_text(base + c.fraction), c.text) << c.tz;
  }
}

TEST(Logger, DefaultsMarkTheContextAndGlobalLoggersAndAddCallers) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log = Logger(sink, Level::info).with_hook(timestamp_hook());
  apply_defaults(log);
  // The two calls after this must stay on consecutive lines, because line and line + 1 are both
  // expected as callers below.
  const int line = __LINE__ + 1;
  default_context_logger().info().str("k", "v").msg("from a context without logger");
  global_logger().info().msg("global");
  default_context_logger().debug().msg("below the level");

  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 2u);
  // The marker field is part of the logger's context, so it comes before the entry's own field.
  EXPECT_EQ(names(recs[0]), (std::vector<std::string>{"default_context_log", "k"}));
  EXPECT_EQ(std::get<bool>(value_of(recs[0], "default_context_log")), true);
  EXPECT_EQ(recs[0].caller, "logger_test.cpp:" + std::to_string(line) + ":TestBody()");
  EXPECT_TRUE(recs[0].has_time);
  EXPECT_EQ(names(recs[1]), (std::vector<std::string>{"global_log"}));
  EXPECT_EQ(std::get<bool>(value_of(recs[1], "global_log")), true);
  EXPECT_EQ(recs[1].caller, "logger_test.cpp:" + std::to_string(line + 1) + ":TestBody()");
  // The logger handed in is not changed.
  log.info().msg("plain");
  // back() refers into the temporary copy from records(), which lives until the end of this
  // statement; the reference must not be kept longer.
  EXPECT_TRUE(sink->records().back().fields.empty());
  EXPECT_TRUE(sink->records().back().caller.empty());
}

}  // namespace
}  // namespace tandril::logging
