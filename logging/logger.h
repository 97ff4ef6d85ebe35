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

// Renders a source location as "%s:%d:%s()": base name of the file, line, and
// the short name of the function (its last scope component).
std::string render_caller(const std::source_location& loc);

class Logger;

class Entry {
 public:
  Entry(Entry&&) noexcept;
  Entry& operator=(Entry&&) noexcept;
  ~Entry();

  bool enabled() const { return rec_ != nullptr; }

  Entry& str(std::string_view name, std::string_view value);
  Entry& i64(std::string_view name, std::int64_t value);
  Entry& u64(std::string_view name, std::uint64_t value);
  Entry& f64(std::string_view name, double value);
  Entry& boolean(std::string_view name, bool value);
  Entry& null(std::string_view name);
  Entry& json(std::string_view name, const nlohmann::ordered_json& value);
  Entry& json(std::string_view name, const nlohmann::json& value);
  // A duration as a number of milliseconds with a fractional part.
  Entry& dur_ms(std::string_view name, std::chrono::nanoseconds d);
  // The field "error" with the error's text.
  Entry& err(const Error& error);
  // Adds the caller field for this entry's source location.
  Entry& caller();
  // Emits the entry with the message text. An Entry that is destroyed without
  // msg() emits nothing.
  void msg(std::string_view message);

 private:
  friend class Logger;
  Entry() = default;
  Entry(std::shared_ptr<const struct LoggerState> state, Level level,
        const std::source_location& loc);
  void add(std::string_view name, Value value);

  std::unique_ptr<Record> rec_;
  std::shared_ptr<const struct LoggerState> state_;
  std::source_location loc_;
};

class Logger {
 public:
  // A disabled logger: every entry is inert.
  Logger();
  Logger(std::shared_ptr<Sink> sink, Level min_level);

  Entry trace(const std::source_location& loc = std::source_location::current()) const;
  Entry debug(const std::source_location& loc = std::source_location::current()) const;
  Entry info(const std::source_location& loc = std::source_location::current()) const;
  Entry warn(const std::source_location& loc = std::source_location::current()) const;
  Entry error(const std::source_location& loc = std::source_location::current()) const;
  Entry at(Level level, const std::source_location& loc = std::source_location::current()) const;

  bool enabled(Level level) const;
  Level level() const;

  // Sub-loggers.
  Logger with_str(std::string_view name, std::string_view value) const;
  Logger with_field(std::string_view name, Value value) const;
  // Every entry of the returned logger carries a caller field.
  Logger with_caller() const;
  Logger with_hook(Hook hook) const;
  Logger with_level(Level level) const;

 private:
  explicit Logger(std::shared_ptr<const struct LoggerState> state);
  std::shared_ptr<const struct LoggerState> state_;
};

// Applies the process-wide logging defaults with `log`: the default context
// logger (log with default_context_log=true and callers) and the global
// logger (log with global_log=true and callers). Call once at start-up,
// before any other thread logs.
void apply_defaults(const Logger& log);

// The default context logger: used where a context carries no logger.
// Disabled until apply_defaults() has run.
const Logger& default_context_logger();
// The global logger. Disabled until apply_defaults() has run.
const Logger& global_logger();

}  // namespace tandril::logging
