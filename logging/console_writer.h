// ConsoleWriter: the sink that turns each log entry into one human-readable,
// optionally coloured line and hands it to an Output in one write.
//
// The entry creates one for the console logger, writing through the line
// editor's output wrapper (or an FdOutput where there is none). A line is the
// local time, the level label, the caller, the message, then the fields
// sorted by name with "error" first:
//
//   Mar  5 14:03:27 INF Event sent event_id=$abc
//
// Colour is on unless the environment variable NO_COLOR holds a non-empty
// value when the line is written. A write that fails loses the entry; one line
// naming the failure goes to standard error and the logging caller is not
// told.
//
// Thread safety: write() may be called from many threads at once; it keeps no
// state between calls and the Output serialises the lines.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "logging/output.h"

namespace tandril::logging {

// Looks up an environment variable: its value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

class ConsoleWriter final : public Sink {
 public:
  struct Options {
    // Where NO_COLOR is read; empty: the process environment.
    EnvLookup env;
    // Where a failed write is reported; null: standard error.
    std::shared_ptr<Output> errors;
  };

  explicit ConsoleWriter(std::shared_ptr<Output> out);
  ConsoleWriter(std::shared_ptr<Output> out, Options options);

  void write(const Record& record) noexcept override;

 private:
  bool colour_now() const;

  std::shared_ptr<Output> out_;
  EnvLookup env_;
  std::shared_ptr<Output> errors_;
};

// One entry's console line, newline included, with or without colour
// sequences. The caller part is made relative to the working directory when
// it is an absolute path.
std::string render_console_line(const Record& record, bool colour);

// Appends a text value as the console shows it: unchanged when it holds only
// printable ASCII other than space, double quote and backslash; otherwise in
// double quotes with backslash escapes (\" \\ \a \b \f \n \r \t \v, \xhh for
// other control bytes, DEL and bytes that are not valid UTF-8, \uhhhh or
// \Uhhhhhhhh for other non-printable characters). Printable non-ASCII
// characters stay as they are.
void append_text_value(std::string& out, std::string_view text);

// A floating-point number as the shortest text that reads back to the same
// value, in fixed notation ("1234.5678", "0.25", "3"); "NaN", "+Inf", "-Inf".
std::string number_text(double value);

// Switches the trace and debug label colours to those of the logging
// defaults: trace plain, debug blue. Before, trace is blue and debug plain.
// apply_defaults() calls it.
void use_default_label_colours();

}  // namespace tandril::logging
