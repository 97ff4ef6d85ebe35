// Renders log records as one comparable text line for tests:
// "level message name=value ..." with the fields in their order, texts as
// they are, JSON compact, errors as their text.
#pragma once

#include <string>
#include <variant>

#include "logging/logger.h"

namespace tandril::test {

struct LineFormat {
  // Floats vary between runs (durations): write "<float>" in their place.
  bool float_placeholder = false;
  // Append " caller=..." when the record has a caller.
  bool with_caller = false;
};

inline std::string value_text(const logging::Value& v, const LineFormat& format = {}) {
  struct Visitor {
    const LineFormat& format;
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      return format.float_placeholder ? "<float>" : std::to_string(d);
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(logging::Null) const { return "null"; }
    std::string operator()(const nlohmann::ordered_json& j) const { return j.dump(); }
    std::string operator()(const logging::ErrorText& e) const { return e.text; }
  };
  return std::visit(Visitor{format}, v);
}

inline std::string record_line(const logging::Record& r, const LineFormat& format = {}) {
  std::string line = std::string(logging::level_name(r.level)) + " " + r.message;
  for (const logging::Field& f : r.fields) line += " " + f.name + "=" + value_text(f.value, format);
  if (format.with_caller && !r.caller.empty()) line += " caller=" + r.caller;
  return line;
}

}  // namespace tandril::test
