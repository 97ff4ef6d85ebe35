/*
 * Checks how a command line becomes settings, diagnostics and an exit status. Every test but the
 * one on the process listing goes through evaluate(), which runs parse_flags and then, if that
 * gave no exit status, check_required, and folds both into one Outcome. Expected help text comes
 * from usage(), so a table row spells out just the line before it. The process listing test starts
 * this same binary again with an environment variable set; a constructor function in that child
 * parses, scrubs, prints and exits before main.
 */
#include "tandril/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "usage_listing.h"

namespace tandril::app {
namespace {

using test_expect::usage;

struct Outcome {
  std::string err;
  int status = -1;  // -1: the program goes on to start up
  Settings settings;
};

// What the entry does with a command line before start-up: parse, then check.
Outcome evaluate(const std::vector<std::string>& argv) {
  // The views refer to the strings in argv, which the caller keeps alive until this function
  // returns.
  std::vector<std::string_view> views(argv.begin(), argv.end());
  ParseResult r = parse_flags(views);
  Outcome o{r.diagnostics, r.exit_status.value_or(-1), r.settings};
  // Without this test, a help request with a required flag missing, such as "-username bot -h",
  // would turn from status 0 into status 1.
  if (!r.exit_status) {
    // An empty argv has no program name to show, so the usage text is built with an empty one.
    if (auto u = check_required(r.settings, views.empty() ? "" : views[0])) {
      o.err = *u;
      o.status = 1;
    }
  }
  return o;
}

const std::vector<std::string> kRequired = {"-username", "bot",         "-password",
                                            "pw",        "-homeserver", "example.org"};

// The extra arguments go after the required ones, so they can override them: with "-username=" the
// last value wins, the username ends up empty and the required check gives status 1.
std::vector<std::string> cmd(std::vector<std::string> args, bool with_required = false) {
  std::vector<std::string> out{"./tandril"};
  if (with_required) out.insert(out.end(), kRequired.begin(), kRequired.end());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> argv;
  std::string err;
  int status;
};

// Status 0 is a help request, 1 a required setting left empty, 2 a flag that cannot be parsed, and
// -1 no exit at all. The first of these met in the scan decides, so an unknown flag before -h
// gives 2.
TEST(Flags, ExitTable) {
  // Must name the same program as the first element cmd() puts in, because the usage text repeats
  // it.
  const std::string u = usage("./tandril");
  // Where the scan stops decides several rows. In "-debug false -username bot ..." the word
  // "false" is not taken as a value but is the first non-flag, so the flags after it are never
  // read and the required check fails with 1. In "-- -h" after the required flags, -h is not seen
  // either, but nothing is missing, so the result is -1.
  const std::vector<Case> cases = {
      {"no arguments", cmd({}), u, 1},
      {"h", cmd({"-h"}), u, 0},
      {"help with two dashes", cmd({"--help"}), u, 0},
      {"help with a value", cmd({"-help=1"}), u, 0},
      {"help after valid flags", cmd({"-h"}, true), u, 0},
      {"help with a required flag missing", cmd({"-username", "bot", "-h"}), u, 0},
      {"earlier error wins over help", cmd({"-Username=x", "-h"}),
       "flag provided but not defined: -Username\n" + u, 2},
      {"help after a non-flag is ignored", cmd({"stop", "-h"}), u, 1},
      {"help after -- is ignored", cmd({"--", "-h"}, true), "", -1},
      {"three dashes", cmd({"---x"}), "bad flag syntax: ---x\n" + u, 2},
      {"dash equals", cmd({"-=x"}), "bad flag syntax: -=x\n" + u, 2},
      {"two dashes equals", cmd({"--=x"}), "bad flag syntax: --=x\n" + u, 2},
      {"unknown flag in another case", cmd({"-Username", "bot"}),
       "flag provided but not defined: -Username\n" + u, 2},
      {"unknown flag shown without its value", cmd({"--colour=red"}),
       "flag provided but not defined: -colour\n" + u, 2},
      {"text flag last without value", cmd({"-homeserver", "h", "-username"}),
       "flag needs an argument: -username\n" + u, 2},
      {"bad boolean", cmd({"-debug=yes"}),
       "invalid boolean value \"yes\" for -debug: parse error\n" + u, 2},
      {"empty boolean", cmd({"-debug="}),
       "invalid boolean value \"\" for -debug: parse error\n" + u, 2},
      {"boolean does not take the next argument",
       cmd({"-debug", "false", "-username", "bot", "-password", "pw", "-homeserver", "h"}), u, 1},
      {"empty username", cmd({"-username="}, true), u, 1},
      {"required in another order still checked", cmd({"-password", "pw", "-homeserver", "h"}), u,
       1},
      {"missing homeserver", cmd({"-username", "bot", "-password", "pw"}), u, 1},
      {"a lone dash stops the scan", cmd({"-", "-username", "bot"}), u, 1},
      {"all present", cmd({}, true), "", -1},
      {"empty database passes", cmd({"-database="}, true), "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = evaluate(c.argv);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
  }
}

TEST(Flags, UsageNamesTheInvocationExactly) {
  EXPECT_EQ(evaluate({"/usr/local/bin/tandril"}).err, usage("/usr/local/bin/tandril"));
  // Here the usage text comes from the parser's help path; the lines before and after reach it
  // through the required check.
  EXPECT_EQ(evaluate({"", "-h"}).err, usage(""));
  EXPECT_EQ(evaluate({}).err, usage(""));
}

TEST(Flags, Values) {
  struct ValueCase {
    const char* name;
    std::vector<std::string> args;
    Settings want;
  };
  // Settings is filled by position, homeserver first, while the rows read user, password,
  // homeserver. All three are strings, so a swap here would still compile.
  auto s = [](std::string user, std::string pw, std::string hs, std::string db, bool debug) {
    return Settings{std::move(hs), std::move(user), std::move(pw), std::move(db), debug};
  };
  // In the row with "-username -password -homeserver --debug", each text flag swallows the
  // argument after it: username becomes "-password", homeserver "--debug", and both password and
  // debug keep their defaults.
  const std::vector<ValueCase> cases = {
      {"defaults",
       {"-username", "bot", "-password", "pw", "-homeserver", "h"},
       s("bot", "pw", "h", "corvane-example.db", false)},
      {"value after = keeps later =",
       {"--username=a=b=c", "-password=p=", "-homeserver=h"},
       s("a=b=c", "p=", "h", "corvane-example.db", false)},
      {"next argument taken whatever it looks like",
       {"-username", "-password", "-homeserver", "--debug"},
       s("-password", "", "--debug", "corvane-example.db", false)},
      {"last value wins",
       {"-username=a", "-username", "b", "-debug", "-debug=0"},
       s("b", "", "", "corvane-example.db", false)},
      {"two dashes mean the same", {"--database", "x.db", "--debug"}, s("", "", "", "x.db", true)},
      {"empty database", {"-database="}, s("", "", "", "", false)},
      {"scan stops at first non-flag",
       {"-username=a", "word", "-username=b"},
       s("a", "", "", "corvane-example.db", false)},
      {"scan stops after --",
       {"-username=a", "--", "-username=b"},
       s("a", "", "", "corvane-example.db", false)},
      {"value with spaces and unicode",
       {"-password", "p w é"},
       s("", "p w é", "", "corvane-example.db", false)},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"tandril"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Only the settings are compared. Several rows lack required flags and end with status 1, yet
    // the values parsed so far are still filled in.
    const Outcome o = evaluate(argv);
    EXPECT_EQ(o.settings.username, c.want.username);
    EXPECT_EQ(o.settings.password, c.want.password);
    EXPECT_EQ(o.settings.homeserver, c.want.homeserver);
    EXPECT_EQ(o.settings.database, c.want.database);
    EXPECT_EQ(o.settings.debug, c.want.debug);
  }
}

TEST(Flags, BooleanValues) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    // The earlier "-debug=false" shows that the last value is what counts; the required flags are
    // there so that err stays empty.
    const Outcome o = evaluate(cmd({"-debug=false", std::string("-debug=") + t}, true));
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.settings.debug);
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    // The bare -debug turns the setting on first. Since false is also the default, a value that
    // was ignored would otherwise go unnoticed.
    const Outcome o = evaluate(cmd({"-debug", std::string("--debug=") + f}, true));
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(o.settings.debug);
  }
  // Accepted spellings are matched exactly: mixed case such as "tRUE" and a leading space are both
  // refused.
  for (const char* bad : {"yes", "tRUE", "2", " true", "on"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(evaluate({"tandril", std::string("-debug=") + bad}).status, 2);
  }
}

// The bad boolean value is shown in double quotes: a backslash before '"' and
// '\', the named escapes of control characters, \x and two digits for other
// control bytes, DEL and bytes outside valid UTF-8, \u or \U for characters
// that are not printable; printable characters as they are.
TEST(Flags, BadBooleanQuoting) {
  // Strings with an explicit length hold raw control bytes; "nul\0end" needs its 7 (3 + 1 + 3), or
  // it would end at the NUL after three characters. The raw literals on the right keep their
  // backslashes as the text expected on screen.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"é ü ß 日本", "\"é ü ß 日本\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji, printable
      {"\xC2\xA0", R"("\u00a0")"},                   // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},               // zero width space (format)
      {"\xC2\x85", R"("\u0085")"},                   // C1 control
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},       // language tag (format)
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD itself is printable
      {"\xff", R"("\xff")"},                         // invalid byte
      {"\xC0\xAF", R"("\xc0\xaf")"},                 // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"\xE2\x82", R"("\xe2\x82")"},                 // truncated
  };
  for (const auto& [value, quoted] : cases) {
    SCOPED_TRACE(quoted);
    // No required flag is given, but the parse error settles the status at 2 before that check is
    // made.
    const Outcome o = evaluate({"t", "-debug=" + value});
    EXPECT_EQ(o.err, "invalid boolean value " + quoted + " for -debug: parse error\n" + usage("t"));
    EXPECT_EQ(o.status, 2);
  }
}

// Runs inside a child started by PasswordHiddenFromProcessListing, before
// GoogleTest: parses this process's own argument vector, hides the password
// and prints what the kernel now shows as the command line.
__attribute__((constructor)) void scrub_child(int argc, char** argv, char**) {
  const char* mode = std::getenv("TANDRIL_TEST_SCRUB_CHILD");
  // The constructor runs in every process of this binary, so an ordinary test run has to leave
  // here and go on to main.
  if (mode == nullptr || std::string(mode) != "1") return;
  // These views point into the process's real argument memory, the bytes that /proc/self/cmdline
  // shows, not into copies as in evaluate().
  std::vector<std::string_view> args(argv, argv + argc);
  const ParseResult r = parse_flags(args);
  scrub_password(argv, argc, r.password_spans);
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  // The arguments are separated by NUL bytes, so the file is read whole by iterators. The extra
  // parentheses keep this from being parsed as a function declaration.
  const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The password is added after the scrubbing, which shows that the settings still hold the real
  // value once the argument memory is overwritten.
  const std::string out = cmdline + "|" + r.settings.password;
  (void)!write(1, out.data(), out.size());
  // Ends the child without returning to start-up, so GoogleTest never runs in it and the parent's
  // output holds nothing else.
  _exit(0);
}

TEST(Flags, PasswordHiddenFromProcessListing) {
  // The password is given in both forms, as a separate argument and after "=". Both values must be
  // hidden although only the last one takes effect.
  const std::vector<std::string> argv = {"tandril-child", "-username",  "bot",
                                         "-password",     "hunter2",    "--password=s3=cr3t",
                                         "-homeserver",   "example.org"};
  const test::ChildResult r =
      test::run_child("/proc/self/exe", argv, {"TANDRIL_TEST_SCRUB_CHILD=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes; a plain literal would be compared only up to the first. Both
  // passwords have seven characters, and each shows as seven x's.
  EXPECT_EQ(r.out,
            "tandril-child\0-username\0bot\0-password\0xxxxxxx\0--password=xxxxxxx\0"
            "-homeserver\0example.org\0|s3=cr3t"s);
}

}  // namespace
}  // namespace tandril::app
