// A log sink for the Matrix tests: keeps every record and renders each as
// one line "level message name=value ..." (fields in their order; texts as
// they are, JSON compact), so tests compare whole lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace tandril::matrix::testing {

class CaptureSink : public logging::Sink {
 public:
  void write(const logging::Record& r) noexcept override {
    std::string line = std::string(logging::level_name(r.level)) + " " + r.message;
    for (const auto& f : r.fields) line += " " + f.name + "=" + render(f.value);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  static std::string render(const logging::Value& v) {
    struct V {
      std::string operator()(const std::string& s) const { return s; }
      std::string operator()(std::int64_t i) const { return std::to_string(i); }
      std::string operator()(std::uint64_t i) const { return std::to_string(i); }
      std::string operator()(double d) const {
        return "<float>";
        (void)d;
      }
      std::string operator()(bool b) const { return b ? "true" : "false"; }
      std::string operator()(logging::Null) const { return "null"; }
      std::string operator()(const nlohmann::ordered_json& j) const { return j.dump(); }
      std::string operator()(const logging::ErrorText& e) const { return e.text; }
    };
    return std::visit(V{}, v);
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// A logger at trace level writing to a new CaptureSink.
inline std::pair<logging::Logger, std::shared_ptr<CaptureSink>> capture_logger(
    logging::Level level = logging::Level::trace) {
  auto sink = std::make_shared<CaptureSink>();
  return {logging::Logger(sink, level), sink};
}

}  // namespace tandril::matrix::testing
