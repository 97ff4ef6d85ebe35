// Shared pieces of the database, upgrade and state store tests: a temporary
// directory, a logger that records entries as text lines, and listings of a
// file's schema and rows that tests compare whole.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "store/database.h"
#include "support/log_lines.h"

namespace tandril::store::state_testing {

// Records every entry as "level message field=value ... caller=...": the
// fields in order, the caller (when the entry has one) last.
class Lines final : public logging::Sink {
 public:
  void write(const logging::Record& r) noexcept override {
    std::string line = test::record_line(r, {.with_caller = true});
    {
      std::lock_guard lock(mu_);
      lines_.push_back({r.message, std::move(line)});
    }
    written_.notify_all();
  }

  // Waits until at least `count` lines with `message` are recorded (since the
  // last take); false when `limit` passes first.
  bool wait_for(const std::string& message, std::size_t count, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](auto& l) {
               return l.first == message;
             })) >= count;
    });
  }

  // The recorded lines whose message is one of `messages` (all when empty);
  // forgets every recorded line.
  std::vector<std::string> take(const std::vector<std::string>& messages = {}) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [message, line] : lines_)
      if (messages.empty() ||
          std::find(messages.begin(), messages.end(), message) != messages.end())
        out.push_back(line);
    lines_.clear();
    return out;
  }

 private:
  std::mutex mu_;                                           // guards lines_
  std::condition_variable written_;                         // a line was recorded
  std::vector<std::pair<std::string, std::string>> lines_;  // message, line
};

// `text` with every regular-expression special character escaped.
inline std::string re_quote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A logger at `level` writing into a Lines sink.
struct CapturedLog {
  explicit CapturedLog(logging::Level level = logging::Level::trace)
      : lines(std::make_shared<Lines>()), log(lines, level) {}
  std::shared_ptr<Lines> lines;
  logging::Logger log;
};

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "state_store_XXXXXX").string();
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a raw SQL script; fails the test on error.
inline void sql(Database& db, const std::string& script) {
  Result<void> r = db.exec_script(Context(), script);
  ASSERT_TRUE(r.ok()) << r.error().text() << "\n" << script;
}

// Every row of a query, each row its columns as text joined by "|" (NULL as
// "NULL", blobs as "x'<hex>'").
inline std::vector<std::string> rows(Database& db, const std::string& query) {
  std::vector<std::string> out;
  Result<Rows> r = db.query(Context(), query);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().text();
    return out;
  }
  for (;;) {
    Result<bool> more = r->next();
    if (!more.ok()) {
      ADD_FAILURE() << more.error().text();
      break;
    }
    if (!*more) break;
    std::string line;
    for (int i = 0; i < r->column_count(); ++i) {
      if (i > 0) line += "|";
      if (r->is_null(i)) {
        line += "NULL";
      } else if (r->decltype_of(i) == "bytea") {
        static constexpr char kHex[] = "0123456789abcdef";
        line += "x'";
        const std::string bytes = *r->blob(i);
        for (unsigned char c : bytes) {
          line += kHex[c >> 4];
          line += kHex[c & 0xF];
        }
        line += "'";
      } else {
        line += r->text(i);
      }
    }
    out.push_back(line);
  }
  return out;
}

// The schema catalogue: "type name: sql", in creation order, internal
// objects left out.
inline std::vector<std::string> schema(Database& db) {
  return rows(db,
              "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master "
              "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
}

}  // namespace tandril::store::state_testing
