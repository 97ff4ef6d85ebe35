// The structured, levelled logger that every module logs through.
//
// A Logger is a cheap, copyable handle: a sink (where finished entries go),
// a minimum level, context fields, and hooks run at emission. An entry is
// started at a level, given fields in call order, and emitted by msg():
//
//   log.info().str("event_id", id).msg("Event sent");
//
// When the level is below the logger's minimum, the Entry is inert: no
// allocation and no formatting happen, and every call on it returns at once.
// A text value (and an error's text) longer than kMaxValueBytes is cut with a
// marker saying how many bytes were left out; a structured value is cut the
// same way when a sink writes it out as text.
// Sub-loggers (with_str, with_field, with_caller) copy the handle and append
// context fields; they share the sink, the level and the hooks.
//
// Thread safety: a Logger is immutable after construction and may be used
// from any thread; the sink must accept concurrent writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace tandril::logging {

enum class Level : std::int8_t { trace = 0, debug, info, warn, error, disabled };

// The name of a level in an entry: "trace", "debug", "info", "warn", "error".
std::string_view level_name(Level level);

struct Null {};
// The value of the "error" field: the error's text.
struct ErrorText {
  std::string text;
};

using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Null,
                           nlohmann::ordered_json, ErrorText>;

struct Field {
  std::string name;
  Value value;
};

// One emitted entry as a sink receives it. `fields` holds the context fields
// and then the call's fields; a name given twice keeps only the last value.
// `caller` is empty when the entry has none.
struct Record {
  Level level = Level::info;
  std::chrono::system_clock::time_point time{};
  bool has_time = false;
  std::string caller;
  std::vector<Field> fields;
  std::string message;
};

// Where finished entries go. write() must be safe to call from many threads
// and must not throw.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) noexcept = 0;
};

// Runs on every entry at emission, before the sink sees it.
using Hook = std::function<void(Record&)>;

// The hook that stamps each entry with the current time.
Hook timestamp_hook();

// Renders a source location as "<file>:<line>:<function>()": the base name of
// the file, the line number, and the short name of the function (its last
// scope component).
std::string render_caller(const std::source_location& loc);
std::string render_caller(std::string_view file, std::uint_least32_t line,
                          std::string_view function);

// The short name of a function from its compiler-given signature: the last
// scope component of the name, without return type, parameters or template
// arguments ("login" for "tandril::Result<void> tandril::matrix::Client::login(const Ctx&)").
// Operators keep their symbol ("operator=="); inside a lambda it is the
// enclosing function's name.
std::string short_function_name(std::string_view signature);

// An entry's time as RFC 3339 text in the local time zone with nanosecond
// precision, trailing zeros of the fraction dropped:
// "2026-03-05T14:03:27.12345+01:00" ("Z" for a zero offset).
std::string time_text(std::chrono::system_clock::time_point time);

// The longest text a field value keeps, in bytes. The protocol caps a whole
// event at this size, so nothing a peer may send fits in less; a longer value
// (a hostile server's 50 MB message body, say) would make one console line
// that a slow terminal takes minutes to show while the sync waits on it.
inline constexpr std::size_t kMaxValueBytes = 65536;

// Where a text longer than kMaxValueBytes is cut: kMaxValueBytes, or up to
// three bytes less so that a UTF-8 character is not split.
std::size_t value_cut_point(std::string_view text);
// Appends the marker that ends a cut value: "…[N bytes cut]" ("1 byte"),
// N being the number of bytes left out.
void append_cut_marker(std::string& out, std::size_t cut_bytes);
// `text` as a field value keeps it: whole up to kMaxValueBytes, else its
// first value_cut_point() bytes and the marker.
std::string cut_value_text(std::string_view text);

class Logger;

class Entry {
 public:
  Entry(Entry&&) noexcept = default;
  Entry& operator=(Entry&&) noexcept = default;
  ~Entry() = default;

  bool enabled() const { return rec_ != nullptr; }

  // Every adder returns at once on an inert entry; the value is neither
  // copied nor formatted then. A name already present keeps its place and
  // takes the new value.
  Entry& str(std::string_view name, std::string_view value) {
    if (rec_) {
      add(name, value.size() <= kMaxValueBytes
                    ? Value(std::in_place_type<std::string>, value)
                    : Value(std::in_place_type<std::string>, cut_value_text(value)));
    }
    return *this;
  }
  Entry& i64(std::string_view name, std::int64_t value) {
    if (rec_) add(name, Value(std::in_place_type<std::int64_t>, value));
    return *this;
  }
  Entry& u64(std::string_view name, std::uint64_t value) {
    if (rec_) add(name, Value(std::in_place_type<std::uint64_t>, value));
    return *this;
  }
  Entry& f64(std::string_view name, double value) {
    if (rec_) add(name, Value(std::in_place_type<double>, value));
    return *this;
  }
  Entry& boolean(std::string_view name, bool value) {
    if (rec_) add(name, Value(std::in_place_type<bool>, value));
    return *this;
  }
  Entry& null(std::string_view name) {
    if (rec_) add(name, Value(std::in_place_type<Null>));
    return *this;
  }
  Entry& json(std::string_view name, const nlohmann::ordered_json& value) {
    if (rec_) add(name, Value(std::in_place_type<nlohmann::ordered_json>, value));
    return *this;
  }
  Entry& json(std::string_view name, const nlohmann::json& value) {
    if (rec_) add_json(name, value);
    return *this;
  }
  // A duration as a number of milliseconds with a fractional part.
  Entry& dur_ms(std::string_view name, std::chrono::nanoseconds d) {
    if (rec_) add(name, Value(std::in_place_type<double>, static_cast<double>(d.count()) / 1e6));
    return *this;
  }
  // The field "error" with the error's text.
  Entry& err(const Error& error) {
    if (rec_) add_error(error);
    return *this;
  }
  // The field "error" when `result` failed; nothing when it succeeded.
  template <class T>
  Entry& err(const Result<T>& result) {
    if (rec_ && !result.ok()) err(result.error());
    return *this;
  }
  // Adds the caller field for this entry's source location.
  Entry& caller();
  // Emits the entry with the message text: runs the logger's hooks in order,
  // then hands the record to the sink. An Entry emits at most once; one that
  // is destroyed without msg() emits nothing.
  void msg(std::string_view message) {
    if (rec_) emit(message);
  }

 private:
  friend class Logger;
  Entry() = default;
  Entry(std::shared_ptr<const struct LoggerState> state, Level level,
        const std::source_location& loc);
  void add(std::string_view name, Value value);
  void add_json(std::string_view name, const nlohmann::json& value);
  void add_error(const Error& error);
  void emit(std::string_view message);

  std::unique_ptr<Record> rec_;
  std::shared_ptr<const struct LoggerState> state_;
  std::source_location loc_;
};

class Logger {
 public:
  // A disabled logger: every entry is inert.
  Logger();
  // A logger writing to `sink` (null: disabled) the entries at `min_level` and
  // above. It has no hooks: add timestamp_hook() with with_hook() to stamp
  // entries with the time.
  Logger(std::shared_ptr<Sink> sink, Level min_level);

  Entry trace(const std::source_location& loc = std::source_location::current()) const {
    return at(Level::trace, loc);
  }
  Entry debug(const std::source_location& loc = std::source_location::current()) const {
    return at(Level::debug, loc);
  }
  Entry info(const std::source_location& loc = std::source_location::current()) const {
    return at(Level::info, loc);
  }
  Entry warn(const std::source_location& loc = std::source_location::current()) const {
    return at(Level::warn, loc);
  }
  Entry error(const std::source_location& loc = std::source_location::current()) const {
    return at(Level::error, loc);
  }
  // An entry at `level`; inert (and free of work) when the level is off.
  Entry at(Level level, const std::source_location& loc = std::source_location::current()) const {
    if (!enabled(level)) return Entry();
    return make_entry(level, loc);
  }

  bool enabled(Level level) const { return level >= min_level_ && level < Level::disabled; }
  // The minimum level; Level::disabled for a disabled logger.
  Level level() const { return min_level_; }

  // Sub-loggers. A context field whose name is already present replaces the
  // earlier value.
  Logger with_str(std::string_view name, std::string_view value) const;
  Logger with_field(std::string_view name, Value value) const;
  // Every entry of the returned logger carries a caller field.
  Logger with_caller() const;
  // Appends a hook; hooks run in the order they were added.
  Logger with_hook(Hook hook) const;
  Logger with_level(Level level) const;

 private:
  explicit Logger(std::shared_ptr<const struct LoggerState> state);
  Entry make_entry(Level level, const std::source_location& loc) const;

  std::shared_ptr<const struct LoggerState> state_;
  // A copy of the state's level (disabled when there is no sink), so that the
  // check for an inert entry needs no indirection.
  Level min_level_ = Level::disabled;
};

// Applies the process-wide logging defaults with `log`: the default context
// logger (log with default_context_log=true and callers), the global logger
// (log with global_log=true and callers), and the console's trace and debug
// label colours (trace plain, debug blue). Entry times are kept to the
// nanosecond (time_text()) and callers are rendered by render_caller()
// throughout. Call once at start-up, before any other thread logs; `log`
// itself is not changed.
void apply_defaults(const Logger& log);

// The default context logger: used where a context carries no logger.
// Disabled until apply_defaults() has run.
const Logger& default_context_logger();
// The global logger. Disabled until apply_defaults() has run.
const Logger& global_logger();

// The logger that the log lines of a call go to: the one `ctx` carries,
// unless it carries none or only the default context logger (which stands
// for "none given"); then `own`, the callee's own logger.
const Logger& logger_for(const Context& ctx, const Logger& own);
// `ctx` carrying logger_for(ctx, own), for handing down to callees.
Context with_logger_for(const Context& ctx, const Logger& own);

}  // namespace tandril::logging
