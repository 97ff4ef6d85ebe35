// Versioned schema upgrades, shared by the state store and the crypto store.
//
// Each store has a version table (`version` INTEGER, `compat` INTEGER, one
// row after the first completed step) and an upgrade table: a list of steps
// indexed by the version each starts from, whose length is the store's latest
// known version. upgrade() brings the version table to its current shape,
// refuses a file that needs newer code, and runs the steps from the file's
// version up to the latest, logging as it goes. The stores call it from their
// own upgrade functions during the session set-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "store/database.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::store {

// Tag of the refusal "unsupported database schema version: ...".
inline constexpr ErrorTag kUnsupportedSchema{"unsupported database schema version"};

enum class TxnMode {
  on,   // the action and the version update run in one transaction
  off,  // they run one after the other, without a transaction
};

struct UpgradeStep {
  // The action: gets the database and a Context (carrying the transaction in
  // mode on; carrying the logger upgrade() logs to either way). Empty: the
  // index is passed over and nothing else of the step is used.
  using Action = std::function<Result<void>(Database& db, const Context& ctx)>;

  int to = 0;      // target version
  int compat = 0;  // written to `compat`; 0 means `to`
  std::string description;
  TxnMode mode = TxnMode::on;
  Action action;

  bool empty() const { return !action; }
};

// Index i holds the step that starts from version i; size() is the latest
// known version.
using UpgradeTable = std::vector<UpgradeStep>;

// Upgrades the store whose version table is `version_table` (a plain
// identifier: letters, digits, "_"; any other name fails with "invalid
// version table name"). Entries go to `log` unless `ctx` carries a logger.
// Errors:
//   - while bringing the version table to shape: "failed to check if
//     version table is up to date: <cause>", "failed to check if version
//     table exists: <cause>", "failed to add compat column to version
//     table: <cause>", "failed to create version table: <cause>";
//   - "failed to read version table: <cause>";
//   - "unsupported database schema version: currently on v<version>
//     (compatible down to v<compat>), latest known: v<latest>" (tagged
//     kUnsupportedSchema), with the file left unchanged;
//   - "failed to run upgrade v<from>->v<to>: <cause>", <from> being the
//     index the step starts from and <cause> the action's error or
//     "failed to update version table: <cause>";
//   - "upgrade step v<from> has target v<to>" for a step that does not move
//     forward (a mistake in the table).
Result<void> upgrade(Database& db, const Context& ctx, std::string_view version_table,
                     const UpgradeTable& table, const logging::Logger& log);

// The version table's first row: (version, compat), compat normalised
// (NULL or 0 reads as version); (0, 0) for an empty table. For tests and
// diagnostics; upgrade() reads it itself.
struct SchemaVersion {
  int version = 0;
  int compat = 0;
};
Result<SchemaVersion> read_version(Database& db, const Context& ctx,
                                   std::string_view version_table);

}  // namespace tandril::store
