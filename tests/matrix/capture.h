// A log sink for the Matrix tests: keeps every record and renders each as
// one line "level message name=value ..." (fields in their order; texts as
// they are, JSON compact), so tests compare whole lines.
#pragma once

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
