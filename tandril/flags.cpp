#include "tandril/flags.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tandril::app {
namespace {

enum class Kind { text, boolean };

struct FlagDef {
  std::string_view name;
  Kind kind;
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

std::optional<bool> parse_bool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
    return false;
  return std::nullopt;
}

// Decodes one UTF-8 sequence at the start of `s` (non-empty). Returns the code
// point and its length, or -1 and 1 for a byte that does not start a valid,
// shortest-form sequence of a scalar value.
std::pair<std::int32_t, std::size_t> decode_utf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  std::int32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < len) return {-1, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool is_print(std::int32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return (U_GET_GC_MASK(cp) &
          (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void append_hex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto [cp, len] = decode_utf8(text);
    if (cp < 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (is_print(cp)) {
      out.append(text.substr(0, len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < ' ' || cp == 0x7F) {
            out += "\\x";
            append_hex(out, static_cast<std::uint32_t>(cp), 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            append_hex(out, static_cast<std::uint32_t>(cp), 4);
          } else {
            out += "\\U";
            append_hex(out, static_cast<std::uint32_t>(cp), 8);
          }
      }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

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
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      if (c == '\n')
        entry += "\n    \t";
      else
        entry += c;
    }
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
    if (span.offset < len) std::memset(arg + span.offset, 'x', len - span.offset);
  }
}

}  // namespace tandril::app
