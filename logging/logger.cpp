// The logger's state, entries, caller rendering and the process-wide defaults.
#include "logging/logger.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "logging/console_writer.h"

namespace tandril::logging {

// What a Logger handle shares with its copies. Immutable once built; a
// sub-logger builds a new state from a copy of its parent's.
struct LoggerState {
  std::shared_ptr<Sink> sink;
  Level min_level = Level::disabled;
  std::vector<Field> context;
  std::vector<Hook> hooks;
  bool caller = false;
};

namespace {

// Sets `name` to `value` in `fields`: in place when the name is present, so a
// later value replaces an earlier one, at the end otherwise.
void put_field(std::vector<Field>& fields, std::string_view name, Value value) {
  for (Field& f : fields) {
    if (f.name == name) {
      f.value = std::move(value);
      return;
    }
  }
  fields.push_back(Field{std::string(name), std::move(value)});
}

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '~' || c == '$';
}

// The position of the '(' that opens the parameter list ending at the last
// ')' of `s`, or npos.
std::size_t params_open(std::string_view s) {
  std::size_t close = s.rfind(')');
  if (close == std::string_view::npos) return close;
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') {
      ++depth;
    } else if (s[i] == '(') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// The start of an "operator" keyword that ends before `end`, or npos.
std::size_t operator_start(std::string_view s, std::size_t end) {
  constexpr std::string_view kw = "operator";
  std::size_t pos = s.substr(0, end).rfind(kw);
  while (pos != std::string_view::npos) {
    bool starts = pos == 0 || s[pos - 1] == ':' || s[pos - 1] == ' ';
    bool ends = pos + kw.size() >= end || !is_ident_char(s[pos + kw.size()]);
    if (starts && ends) return pos;
    if (pos == 0) break;
    pos = s.substr(0, pos).rfind(kw);
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "trace";
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
    case Level::disabled:
      break;
  }
  return "disabled";
}

Hook timestamp_hook() {
  return [](Record& rec) {
    rec.time = std::chrono::system_clock::now();
    rec.has_time = true;
  };
}

std::string short_function_name(std::string_view s) {
  // Inside a lambda g++ names the enclosing function, then "::<lambda(...)>".
  if (std::size_t lambda = s.find("::<lambda"); lambda != std::string_view::npos) {
    s = s.substr(0, lambda);
  } else if (s.starts_with("<lambda")) {
    return "<lambda>";
  }
  // Template functions end in " [with T = ...]".
  if (s.ends_with(']')) {
    if (std::size_t with = s.rfind(" [with "); with != std::string_view::npos)
      s = s.substr(0, with);
  }
  std::size_t open = params_open(s);
  // A function returning a function pointer: "R (* ns::f(int))(int)". Drop
  // the outer parameter list and the declarator group's ')'.
  while (open != std::string_view::npos && open > 0 && s[open - 1] == ')' &&
         !s.substr(0, open).ends_with("operator()")) {
    s = s.substr(0, open - 1);
    open = params_open(s);
  }
  if (open == std::string_view::npos) {
    // No parameter list: take the part after the last scope separator.
    std::size_t sep = s.rfind("::");
    return std::string(sep == std::string_view::npos ? s : s.substr(sep + 2));
  }
  if (std::size_t op = operator_start(s, open); op != std::string_view::npos) {
    return std::string(s.substr(op, open - op));
  }
  std::size_t end = open;
  // Explicit template arguments after the name: skip "<...>".
  if (end > 0 && s[end - 1] == '>') {
    int depth = 0;
    while (end > 0) {
      char c = s[--end];
      if (c == '>') ++depth;
      if (c == '<' && --depth == 0) break;
    }
  }
  std::size_t begin = end;
  while (begin > 0 && is_ident_char(s[begin - 1])) --begin;
  if (begin == end) return std::string(s.substr(0, open));
  return std::string(s.substr(begin, end - begin));
}

std::string render_caller(std::string_view file, std::uint_least32_t line,
                          std::string_view function) {
  std::size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file = file.substr(slash + 1);
  std::string out(file);
  out += ':';
  out += std::to_string(line);
  out += ':';
  out += short_function_name(function);
  out += "()";
  return out;
}

std::string render_caller(const std::source_location& loc) {
  return render_caller(loc.file_name(), loc.line(), loc.function_name());
}

std::string time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto secs = floor<seconds>(time);
  auto nanos = duration_cast<nanoseconds>(time - secs).count();
  time_t t = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string_view f(frac);
    while (f.ends_with('0')) f.remove_suffix(1);
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::size_t value_cut_point(std::string_view text) {
  std::size_t at = kMaxValueBytes;
  if (at >= text.size()) return text.size();
  // A byte 10xxxxxx continues the character before it, which has at most
  // three of them.
  while (at > kMaxValueBytes - 3 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) --at;
  return at;
}

void append_cut_marker(std::string& out, std::size_t cut_bytes) {
  out += "\xe2\x80\xa6[";  // U+2026 HORIZONTAL ELLIPSIS
  out += std::to_string(cut_bytes);
  out += cut_bytes == 1 ? " byte cut]" : " bytes cut]";
}

std::string cut_value_text(std::string_view text) {
  if (text.size() <= kMaxValueBytes) return std::string(text);
  const std::size_t keep = value_cut_point(text);
  std::string out;
  out.reserve(keep + 32);
  out.append(text.substr(0, keep));
  append_cut_marker(out, text.size() - keep);
  return out;
}

Entry::Entry(std::shared_ptr<const LoggerState> state, Level level, const std::source_location& loc)
    : rec_(std::make_unique<Record>()), state_(std::move(state)), loc_(loc) {
  rec_->level = level;
  // Room for a few call fields, so that a typical entry grows the vector once.
  rec_->fields.reserve(state_->context.size() + 6);
  rec_->fields = state_->context;
  if (state_->caller) rec_->caller = render_caller(loc_);
}

void Entry::add(std::string_view name, Value value) {
  // A text field named "caller" is the caller part itself.
  if (name == "caller") {
    if (auto* text = std::get_if<std::string>(&value)) {
      rec_->caller = std::move(*text);
      return;
    }
  }
  put_field(rec_->fields, name, std::move(value));
}

void Entry::add_json(std::string_view name, const nlohmann::json& value) {
  add(name, Value(std::in_place_type<nlohmann::ordered_json>, nlohmann::ordered_json(value)));
}

void Entry::add_error(const Error& error) {
  std::string text = error.text();
  if (text.size() > kMaxValueBytes) text = cut_value_text(text);
  add("error", Value(std::in_place_type<ErrorText>, ErrorText{std::move(text)}));
}

Entry& Entry::caller() {
  if (rec_) rec_->caller = render_caller(loc_);
  return *this;
}

void Entry::emit(std::string_view message) {
  std::unique_ptr<Record> rec = std::move(rec_);
  rec->message = message;
  for (const Hook& hook : state_->hooks) hook(*rec);
  state_->sink->write(*rec);
}

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<Sink> sink, Level min_level) {
  auto state = std::make_shared<LoggerState>();
  state->sink = std::move(sink);
  state->min_level = state->sink ? min_level : Level::disabled;
  min_level_ = state->min_level;
  state_ = std::move(state);
}

Logger::Logger(std::shared_ptr<const LoggerState> state)
    : state_(std::move(state)), min_level_(state_ ? state_->min_level : Level::disabled) {}

Entry Logger::make_entry(Level level, const std::source_location& loc) const {
  return Entry(state_, level, loc);
}

namespace {
// A modifiable copy of `state`, or a fresh disabled state.
std::shared_ptr<LoggerState> copy_state(const std::shared_ptr<const LoggerState>& state) {
  return state ? std::make_shared<LoggerState>(*state) : std::make_shared<LoggerState>();
}
}  // namespace

Logger Logger::with_str(std::string_view name, std::string_view value) const {
  return with_field(name, Value(std::in_place_type<std::string>, value));
}

Logger Logger::with_field(std::string_view name, Value value) const {
  if (auto* text = std::get_if<std::string>(&value); text && text->size() > kMaxValueBytes)
    *text = cut_value_text(*text);
  auto state = copy_state(state_);
  put_field(state->context, name, std::move(value));
  return Logger(std::move(state));
}

Logger Logger::with_caller() const {
  auto state = copy_state(state_);
  state->caller = true;
  return Logger(std::move(state));
}

Logger Logger::with_hook(Hook hook) const {
  auto state = copy_state(state_);
  state->hooks.push_back(std::move(hook));
  return Logger(std::move(state));
}

Logger Logger::with_level(Level level) const {
  auto state = copy_state(state_);
  state->min_level = state->sink ? level : Level::disabled;
  return Logger(std::move(state));
}

namespace {
// The two process-wide loggers. Written only by apply_defaults(), which runs
// before any other thread logs; read-only afterwards.
Logger& default_context_slot() {
  static Logger log;
  return log;
}
Logger& global_slot() {
  static Logger log;
  return log;
}
}  // namespace

void apply_defaults(const Logger& log) {
  default_context_slot() =
      log.with_field("default_context_log", Value(std::in_place_type<bool>, true)).with_caller();
  global_slot() = log.with_field("global_log", Value(std::in_place_type<bool>, true)).with_caller();
  use_default_label_colours();
}

const Logger& default_context_logger() { return default_context_slot(); }
const Logger& global_logger() { return global_slot(); }

const Logger& logger_for(const Context& ctx, const Logger& own) {
  const Logger* l = ctx.logger();
  return l == nullptr || l == &default_context_slot() ? own : *l;
}

Context with_logger_for(const Context& ctx, const Logger& own) {
  return ctx.with_logger(&logger_for(ctx, own));
}

}  // namespace tandril::logging
