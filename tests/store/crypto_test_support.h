// Shared pieces of the crypto store tests: a temporary database file, a
// logger that records entries as text lines, and a listing of a store's
// schema (columns, indexes, foreign keys) that tests compare whole.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "olm/account.h"
#include "olm/base64.h"
#include "olm/inbound_group_session.h"
#include "olm/outbound_group_session.h"
#include "olm/session.h"
#include "store/crypto_store.h"
#include "store/database.h"
#include "support/log_lines.h"

namespace tandril::store::testing {

// Records every entry as "level message field=value ...", fields in order.
class LineSink final : public logging::Sink {
 public:
  void write(const logging::Record& r) noexcept override {
    std::string line = test::record_line(r);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // The recorded lines whose message starts with one of `prefixes` (all
  // lines when empty), and forgets every line.
  std::vector<std::string> take(const std::vector<std::string>& messages = {}) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_) {
      if (messages.empty()) {
        out.push_back(l);
        continue;
      }
      for (const auto& m : messages) {
        auto space = l.find(' ');
        if (l.compare(space + 1, m.size(), m) == 0 &&
            (l.size() == space + 1 + m.size() || l[space + 1 + m.size()] == ' ')) {
          out.push_back(l);
          break;
        }
      }
    }
    lines_.clear();
    return out;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "crypto_store_XXXXXX").string();
    char* p = mkdtemp(templ.data());
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One line per column, index and foreign key of every table whose name
// starts with `prefix`, tables in creation order:
//   "<table> col <name> <type> notnull=<0|1> default=<text|-> pk=<n>"
//   "<table> idx <name> unique=<0|1> <origin> (<columns>)"
//   "<table> fk <from> -> <table>(<to>) update=<action> delete=<action>"
inline std::vector<std::string> schema_listing(Database& db, const std::string& prefix) {
  std::vector<std::string> out;
  Context ctx;
  auto tables = db.query(ctx,
                         "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE ?1 "
                         "ORDER BY rowid",
                         {prefix + "%"});
  EXPECT_TRUE(tables.ok());
  if (!tables.ok()) return out;
  std::vector<std::string> names;
  while (true) {
    auto more = tables->next();
    if (!more.ok() || !*more) break;
    names.push_back(tables->text(0));
  }
  (void)tables->close();
  auto each = [&](const std::string& sql, Args args, auto fn) {
    auto rows = db.query(ctx, sql, args);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().text());
    if (!rows.ok()) return;
    while (true) {
      auto more = rows->next();
      if (!more.ok() || !*more) break;
      fn(static_cast<const RowReader&>(*rows));
    }
    (void)rows->close();
  };
  for (const auto& t : names) {
    each("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid",
         {t}, [&](const RowReader& r) {
           out.push_back(t + " col " + r.text(0) + " " + r.text(1) +
                         " notnull=" + std::to_string(r.int64(2)) + " default=" +
                         (r.is_null(3) ? "-" : r.text(3)) + " pk=" + std::to_string(r.int64(4)));
         });
    each("SELECT name, \"unique\", origin FROM pragma_index_list(?1) ORDER BY name", {t},
         [&](const RowReader& r) {
           std::string cols;
           std::string idx = r.text(0);
           each("SELECT name FROM pragma_index_info(?1) ORDER BY seqno", {idx},
                [&](const RowReader& c) { cols += (cols.empty() ? "" : ",") + c.text(0); });
           out.push_back(t + " idx " + idx + " unique=" + std::to_string(r.int64(1)) + " " +
                         r.text(2) + " (" + cols + ")");
         });
    each(
        "SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?1)",
        {t}, [&](const RowReader& r) {
          out.push_back(t + " fk " + r.text(0) + " -> " + r.text(1) + "(" + r.text(2) +
                        ") update=" + r.text(3) + " delete=" + r.text(4));
        });
  }
  return out;
}

// A real Olm session (outbound, between two fresh accounts).
inline olm::Session make_olm_session() {
  olm::Account alice = olm::Account::create();
  olm::Account bob = olm::Account::create();
  bob.generate_one_time_keys(1);
  auto otk = olm::decode_key32(bob.unpublished_one_time_keys().at(0).second);
  EXPECT_TRUE(otk.ok());
  auto s = alice.create_outbound_session(bob.curve25519_key(), *otk);
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

// An inbound group session for a fresh outbound one.
inline olm::InboundGroupSession make_inbound_group_session() {
  auto in =
      olm::InboundGroupSession::from_session_key(olm::OutboundGroupSession::create().session_key());
  EXPECT_TRUE(in.ok());
  return std::move(in).value();
}

// The number of rows of `table`.
inline std::int64_t row_count(Database& db, const std::string& table) {
  auto row = db.query_row(Context(), "SELECT count(*) FROM " + table);
  EXPECT_TRUE(row.ok() && row->has_value());
  return row.ok() && row->has_value() ? (*row)->int64(0) : -1;
}

// A crypto store on a file in a temporary directory, with its entries
// recorded. The store is not upgraded: tests that need tables call upgrade().
struct CryptoFixture {
  TempDir dir;
  std::string path = (dir.path() / "tandril.db").string();
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  logging::Logger log{sink, logging::Level::trace};
  std::unique_ptr<Database> db = std::make_unique<Database>(path, logging::Logger());
  std::unique_ptr<CryptoStore> store = std::make_unique<CryptoStore>(*db, log, "test pickle key");
  Context ctx;

  // Runs raw SQL (fixtures of old shapes); fails the test on error.
  void script(std::string_view sql) {
    auto r = db->exec_script(ctx, sql);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // Drops the store and the handle and opens the same file again.
  void reopen(std::string pickle_key = "test pickle key") {
    store.reset();
    if (db) (void)db->close();
    db = std::make_unique<Database>(path, logging::Logger());
    store = std::make_unique<CryptoStore>(*db, log, std::move(pickle_key));
  }
};

}  // namespace tandril::store::testing
