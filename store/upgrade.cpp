/*
 * Brings a database schema from its recorded version to the latest by running a table of steps in
 * order. upgrade() first makes sure that the version table exists in its present shape, then reads
 * the version and compat numbers and refuses the file if the code is too old for it. Each action
 * that succeeds is followed by a write of the new version, so a later call resumes after the last
 * step recorded.
 */
#include "store/upgrade.h"

namespace tandril::store {

namespace {

// Version-table names are fixed by the stores; they are checked anyway
// because they are written into SQL text.
bool plain_identifier(std::string_view name) {
  // Table names cannot be bound as SQL parameters, so they are joined into the statements and must
  // pass this test first.
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// Step 1: the version table gets its `compat` column, or is created.
Result<void> ensure_version_table(Database& db, const Context& ctx, const std::string& table) {
  Result<std::optional<Row>> has_compat = db.query_row(
      ctx, "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?) WHERE name = 'compat')", {table});
  if (!has_compat.ok())
    return Error::wrap("failed to check if version table is up to date",
                       std::move(has_compat).error());
  if ((*has_compat)->int64(0) != 0) return {};

  Result<std::optional<Row>> exists = db.query_row(
      ctx, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?)", {table});
  if (!exists.ok())
    return Error::wrap("failed to check if version table exists", std::move(exists).error());
  if ((*exists)->int64(0) != 0) {
    // A row already present gets NULL in the new column, which read_version() takes as compat
    // equal to version.
    Result<std::int64_t> r = db.exec(ctx, "ALTER TABLE " + table + " ADD COLUMN compat INTEGER");
    if (!r.ok())
      return Error::wrap("failed to add compat column to version table", std::move(r).error());
  } else {
    Result<std::int64_t> r =
        db.exec(ctx, "CREATE TABLE " + table + " (version INTEGER, compat INTEGER)");
    if (!r.ok()) return Error::wrap("failed to create version table", std::move(r).error());
  }
  return {};
}

Result<void> write_version(Database& db, const Context& ctx, const std::string& table, int version,
                           int compat) {
  // Deleting first keeps the table at one row, which the LIMIT 1 in read_version() depends on.
  Result<std::int64_t> r = db.exec(ctx, "DELETE FROM " + table);
  if (r.ok())
    r = db.exec(ctx, "INSERT INTO " + table + " (version, compat) VALUES (?, ?)",
                {version, compat});
  if (!r.ok()) return Error::wrap("failed to update version table", std::move(r).error());
  return {};
}

}  // namespace

Result<SchemaVersion> read_version(Database& db, const Context& ctx,
                                   std::string_view version_table) {
  if (!plain_identifier(version_table)) return Error("invalid version table name");
  const std::string table(version_table);
  Result<std::optional<Row>> row =
      db.query_row(ctx, "SELECT version, compat FROM " + table + " LIMIT 1");
  if (!row.ok()) return Error::wrap("failed to read version table", std::move(row).error());
  SchemaVersion v;
  // No row means no step has been recorded yet: version 0 makes upgrade() start with step 0.
  if (!row->has_value()) return v;
  v.version = static_cast<int>((*row)->int64(0));
  v.compat = static_cast<int>((*row)->int64(1));
  if (v.compat == 0) v.compat = v.version;
  return v;
}

Result<void> upgrade(Database& db, const Context& outer, std::string_view version_table,
                     const UpgradeTable& table, const logging::Logger& log) {
  if (!plain_identifier(version_table)) return Error("invalid version table name");
  const Context ctx = logging::with_logger_for(outer, log);
  const logging::Logger& out = *ctx.logger();
  const std::string name(version_table);

  TANDRIL_TRY(ensure_version_table(db, ctx, name));
  TANDRIL_ASSIGN(SchemaVersion current, read_version(db, ctx, name));

  const int latest = static_cast<int>(table.size());
  // The compat number decides, not the version: a file at v9 with compat 7 opens with a latest
  // known version of 7, and one with compat 8 is refused.
  if (latest < current.compat)
    return Error(kUnsupportedSchema, "unsupported database schema version: currently on v" +
                                         std::to_string(current.version) +
                                         " (compatible down to v" + std::to_string(current.compat) +
                                         "), latest known: v" + std::to_string(latest));

  out.info()
      .i64("current_version", current.version)
      .i64("oldest_compatible_version", current.compat)
      .i64("latest_known_version", latest)
      .msg(current.version < latest ? "Preparing to update database schema"
                                    : "Database is up to date");

  int version = current.version;
  // Differs from `version` only after empty steps: with step 2 empty, a file at 2 logs from 2
  // while the step run is index 3.
  int recorded = current.version;  // what the version table says
  while (version < latest) {
    const UpgradeStep& step = table[static_cast<std::size_t>(version)];
    if (step.empty()) {
      ++version;
      continue;
    }
    if (step.to <= version)  // a table mistake; going on would loop for ever
      return Error("upgrade step v" + std::to_string(version) + " has target v" +
                   std::to_string(step.to));
    const int compat = step.compat != 0 ? step.compat : step.to;
    out.info()
        .i64("from", recorded)
        .i64("to", step.to)
        .str("txn_mode", step.mode == TxnMode::on ? "on" : "off")
        .str("description", step.description)
        .msg("Upgrading database");

    Result<void> r;
    if (step.mode == TxnMode::on) {
      // The action and the version row commit or roll back together. Both must use txn, the
      // context that carries the transaction.
      r = db.transaction(ctx, [&](const Context& txn) -> Result<void> {
        TANDRIL_TRY(step.action(db, txn));
        return write_version(db, txn, name, step.to, compat);
      });
    } else {
      // If the action succeeds and the version write fails, the same step runs again on the next
      // call, so an action in this mode must bear repeating.
      r = step.action(db, ctx);
      if (r.ok()) r = write_version(db, ctx, name, step.to, compat);
    }
    if (!r.ok())
      return Error::wrap(
          "failed to run upgrade v" + std::to_string(version) + "->v" + std::to_string(step.to),
          std::move(r).error());
    version = step.to;
    recorded = step.to;
  }
  return {};
}

}  // namespace tandril::store
