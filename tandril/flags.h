// The command line of tandril: the five settings, their parser, the usage
// listing and the required-settings check.
//
// The entry (tandril/app.cpp) calls parse_flags() first, then
// scrub_password() on the real argument vector, then check_required(). The
// parser is written for this program because its syntax, messages and listing
// are fixed: one or two dashes, "name=value" or "name value" for text flags,
// "-debug" alone or "-debug=<bool>", "--" ends the flags, the first non-flag
// stops the scan, "h"/"help" ask for the listing.
//
// Everything here is pure apart from scrub_password(): the parser returns the
// text it would print and the exit status instead of printing or exiting, so
// it can be tested in-process.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandril::app {

// The process-wide settings, written once by the parser before any other
// task exists and read-only afterwards.
struct Settings {
  std::string homeserver;
  std::string username;
  std::string password;
  std::string database = "corvane-example.db";
  bool debug = false;
};

// Where a password value sits in the argument vector: argument `arg`, from
// byte `offset` to the argument's end.
struct SecretSpan {
  std::size_t arg = 0;
  std::size_t offset = 0;
};

struct ParseResult {
  Settings settings;
  // Set when the program must end now: 0 after a help request, 2 after a
  // command-line error. Unset: go on to the required-settings check.
  std::optional<int> exit_status;
  // What goes to standard error (the message and/or the usage listing).
  std::string diagnostics;
  // Every place a password value was taken from, also ones a later
  // "-password" overrode, so that all of them can be hidden.
  std::vector<SecretSpan> password_spans;
};

// Parses `args`, whose first element is the invocation name (may be absent).
// Stops at the first error, as the caller must exit with its status.
ParseResult parse_flags(std::span<const std::string_view> args);

// The usage listing: "Usage of <program>:" and the eleven-line defaults
// listing, each line ended by a newline.
std::string usage_text(std::string_view program);

// Checks username, password and homeserver, in this order. Returns the usage
// listing when one is empty (the caller prints it and exits with status 1).
std::optional<std::string> check_required(const Settings& settings, std::string_view program);

// Overwrites every byte of each recorded password value in `argv` with 'x',
// keeping the argument's length and its terminating NUL, so process listings
// (/proc/<pid>/cmdline, ps) show "-password=xxxx" instead of the secret.
// 'x' rather than NUL: NUL would split one argument into many empty ones for
// every reader of the command line, changing what the listing shows.
void scrub_password(char** argv, int argc, const std::vector<SecretSpan>& spans);

}  // namespace tandril::app
