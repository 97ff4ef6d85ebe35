/*
 * Turns the argument list into settings through one table of flags, which drives both the parser
 * and the usage listing. The parser walks the arguments once, looks each name up in the table and
 * stores text values through the entry's member pointer. Errors and help requests end the walk
 * early with the listing as diagnostics. Positions of password values are collected on the way,
 * and the scrubbing step later uses them as indexes into argv, so both must see the same argument
 * order.
 */
#include "tandril/flags.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/quote.h"

namespace tandril::app {
namespace {

enum class Kind { text, boolean };

struct FlagDef {
  std::string_view name;
  Kind kind;
  // Used only by the listing; the value in force comes from the initializers in Settings, so the
  // two must be kept equal.
  std::string_view default_value;  // as text; "false" for the boolean
  std::string_view usage;
  std::string Settings::*text_field;  // null for the boolean
};

// In declaration order; the listing sorts them by name.
constexpr FlagDef kFlags[] = {
    {"homeserver", Kind::text, "", "Matrix homeserver", &Settings::homeserver},
    {"username", Kind::text, "", "Matrix username localpart", &Settings::username},
    {"password", Kind::text, "", "Matrix password", &Settings::password},
    {"database", Kind::text, "corvane-example.db", "SQLite database path", &Settings::database},
    {"debug", Kind::boolean, "false", "Enable debug logs", nullptr},
};

const FlagDef* find_flag(std::string_view name) {
  for (const FlagDef& f : kFlags)
    if (f.name == name) return &f;
  return nullptr;
}

// Matching is exact, so "tRUE" and the empty value of "-debug=" both yield nullopt.
std::optional<bool> parse_bool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
    return false;
  return std::nullopt;
}

}  // namespace

std::string usage_text(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  std::vector<const FlagDef*> sorted;
  for (const FlagDef& f : kFlags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagDef* a, const FlagDef* b) { return a->name < b->name; });
  for (const FlagDef* f : sorted) {
    std::string entry = "  -";
    entry += f->name;
    if (f->kind == Kind::text) entry += " string";
    // Only a one-letter flag without a type word, such as "  -x" at 4 characters, keeps its usage
    // on the same line; "  -debug" has 8 and breaks.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      if (c == '\n')
        entry += "\n    \t";
      else
        entry += c;
    }
    // Empty text and "false" count as zero values and show no default, so of the present entries
    // only database gets one.
    const bool is_zero =
        f->kind == Kind::text ? f->default_value.empty() : f->default_value == "false";
    if (!is_zero) {
      entry += " (default ";
      entry += f->kind == Kind::text ? quote(f->default_value) : std::string(f->default_value);
      entry += ')';
    }
    entry += '\n';
    out += entry;
  }
  return out;
}

ParseResult parse_flags(std::span<const std::string_view> args) {
  ParseResult r;
  const std::string_view program = args.empty() ? std::string_view() : args[0];
  // Returns a copy of the result so far, so settings and password spans gathered before the error
  // are kept.
  auto fail = [&](std::string message) {
    r.diagnostics = std::move(message) + "\n" + usage_text(program);
    r.exit_status = 2;
    return r;
  };

  std::size_t i = 1;
  while (i < args.size()) {
    const std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(s));
    const std::size_t arg_index = i++;

    bool has_value = false;
    std::string_view value;
    std::size_t value_offset = 0;
    // The split is at the first '=', so a value may itself contain '='. For "--password=ab",
    // dashes is 2 and eq is 8, giving offset 11, where "ab" starts.
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      value_offset = dashes + eq + 1;
      name = name.substr(0, eq);
    }

    const FlagDef* flag = find_flag(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        r.diagnostics = usage_text(program);
        r.exit_status = 0;
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (flag->kind == Kind::boolean) {
      // A boolean never takes the next argument: "-debug false" turns debug on, and "false" then
      // stops the scan.
      if (!has_value) {
        r.settings.debug = true;
        continue;
      }
      const std::optional<bool> b = parse_bool(value);
      if (!b)
        return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                    ": parse error");
      r.settings.debug = *b;
      continue;
    }

    SecretSpan span{arg_index, value_offset};
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      span = SecretSpan{i, 0};
      // The next argument is taken whatever it looks like, so "-username -debug" sets the username
      // to "-debug".
      value = args[i++];
    }
    if (flag->text_field == &Settings::password) r.password_spans.push_back(span);
    r.settings.*(flag->text_field) = std::string(value);
  }
  return r;
}

std::optional<std::string> check_required(const Settings& settings, std::string_view program) {
  for (const std::string* s : {&settings.username, &settings.password, &settings.homeserver})
    if (s->empty()) return usage_text(program);
  return std::nullopt;
}

void scrub_password(char** argv, int argc, const std::vector<SecretSpan>& spans) {
  for (const SecretSpan& span : spans) {
    if (span.arg >= static_cast<std::size_t>(argc) || argv[span.arg] == nullptr) continue;
    char* arg = argv[span.arg];
    const std::size_t len = std::strlen(arg);
    // An empty value, as in "-password=", has its offset equal to the length and leaves nothing to
    // overwrite.
    if (span.offset < len) std::memset(arg + span.offset, 'x', len - span.offset);
  }
}

}  // namespace tandril::app
