// Fuzzes the command-line parser and the password hiding: the input, split at
// NUL bytes, is the argument vector. Checks the parser's promises: an exit
// status of 0 or 2 only with the usage listing, password spans inside their
// arguments, the hidden argument keeping its length, and quoted values that
// open and close with a double quote.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tandril/flags.h"
#include "util/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandril::app;
  std::vector<std::string> storage{"tandril"};
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      storage.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  storage.push_back(cur);
  std::vector<std::string_view> views(storage.begin(), storage.end());
  const ParseResult r = parse_flags(views);
  const std::string usage = usage_text("tandril");
  if (r.exit_status) {
    if (*r.exit_status != 0 && *r.exit_status != 2) std::abort();
    if (r.diagnostics.size() < usage.size() ||
        r.diagnostics.compare(r.diagnostics.size() - usage.size(), usage.size(), usage) != 0)
      std::abort();
  } else if (!r.diagnostics.empty()) {
    std::abort();
  }

  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  std::vector<std::size_t> lengths;
  for (const std::string& s : storage) lengths.push_back(std::strlen(s.c_str()));
  for (const SecretSpan& span : r.password_spans)
    if (span.arg >= storage.size() || span.offset > storage[span.arg].size()) std::abort();
  scrub_password(argv.data(), static_cast<int>(argv.size()), r.password_spans);
  for (std::size_t i = 0; i < storage.size(); ++i)
    if (std::strlen(storage[i].c_str()) != lengths[i]) std::abort();

  const std::string q = tandril::quote(std::string_view(reinterpret_cast<const char*>(data), size));
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  return 0;
}
