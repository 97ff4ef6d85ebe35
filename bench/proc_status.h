// This process's figures from /proc/self, for the benchmarks that report
// threads and memory.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace tandril::bench {

// A value of /proc/self/status ("Threads", "VmRSS", "VmHWM") in its own
// unit (kB for sizes); none when the line is missing.
inline std::optional<long> proc_status(const char* name) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(name) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return std::nullopt;
}

// Sets the peak resident set (VmHWM) back to the current one, so that the
// peak read afterwards is the peak of what ran in between; false when
// /proc/self/clear_refs cannot be written.
inline bool reset_peak_rss() {
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";
  reset.close();
  return static_cast<bool>(reset);
}

}  // namespace tandril::bench
