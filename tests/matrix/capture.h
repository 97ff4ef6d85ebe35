// A log sink for the Matrix tests: keeps every record and renders each as
// one line "level message name=value ..." (fields in their order; texts as
// they are, JSON compact), so tests compare whole lines.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "support/log_lines.h"

namespace tandril::matrix::testing {

class CaptureSink : public logging::Sink {
 public:
  void write(const logging::Record& r) noexcept override {
    std::string line = test::record_line(r, {.float_placeholder = true});
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      hook = on_line_;
    }
    if (hook) hook(line);
  }
  // Runs `hook` with every line from now on, on the task that logs it, after
  // the line is kept; an empty one ends that.
  void on_line(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    on_line_ = std::move(hook);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards lines_ and on_line_
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> on_line_;
};

// A logger at trace level writing to a new CaptureSink.
inline std::pair<logging::Logger, std::shared_ptr<CaptureSink>> capture_logger(
    logging::Level level = logging::Level::trace) {
  auto sink = std::make_shared<CaptureSink>();
  return {logging::Logger(sink, level), sink};
}

}  // namespace tandril::matrix::testing
