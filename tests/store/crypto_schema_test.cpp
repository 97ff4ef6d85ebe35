// The crypto tables of a fresh file, upgrades from older layouts, and the
// version edge cases.
#include "store/crypto_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>

#include "crypto_test_support.h"
#include "store/upgrade.h"

namespace tandril::store {
namespace {

using testing::CryptoFixture;
using testing::row_count;
using testing::schema_listing;

// Checks what the store's upgrade() makes of a database file: an empty one, old layouts at
// versions 3 to 17, unsupported and newer versions, and a file whose step fails halfway. A test
// builds its starting file with raw SQL through the fixture, runs the upgrade, then compares a
// textual schema listing, the moved row values and the logged steps with expected ones. The
// listing below is the shared reference: fresh files must equal it line for line, while upgraded
// files are compared after old column definitions and table order are put in. Later calls on the
// same store show that the resulting tables can be used.
const std::vector<std::string> kFreshListing = {
    "crypto_version col version INTEGER notnull=0 default=- pk=0",
    "crypto_version col compat INTEGER notnull=0 default=- pk=0",
    "crypto_account col account_id TEXT notnull=0 default=- pk=1",
    "crypto_account col device_id TEXT notnull=1 default=- pk=0",
    "crypto_account col shared BOOLEAN notnull=1 default=- pk=0",
    "crypto_account col sync_token TEXT notnull=1 default=- pk=0",
    "crypto_account col account bytea notnull=1 default=- pk=0",
    "crypto_account col key_backup_version TEXT notnull=1 default='' pk=0",
    "crypto_account idx sqlite_autoindex_crypto_account_1 unique=1 pk (account_id)",
    "crypto_message_index col sender_key CHAR(43) notnull=0 default=- pk=1",
    "crypto_message_index col session_id CHAR(43) notnull=0 default=- pk=2",
    "crypto_message_index col index INTEGER notnull=0 default=- pk=3",
    "crypto_message_index col event_id TEXT notnull=1 default=- pk=0",
    "crypto_message_index col timestamp BIGINT notnull=1 default=- pk=0",
    "crypto_message_index idx sqlite_autoindex_crypto_message_index_1 unique=1 pk "
    "(sender_key,session_id,index)",
    "crypto_tracked_user col user_id TEXT notnull=0 default=- pk=1",
    "crypto_tracked_user col devices_outdated BOOLEAN notnull=1 default=FALSE pk=0",
    "crypto_tracked_user idx sqlite_autoindex_crypto_tracked_user_1 unique=1 pk (user_id)",
    "crypto_device col user_id TEXT notnull=0 default=- pk=1",
    "crypto_device col device_id TEXT notnull=0 default=- pk=2",
    "crypto_device col identity_key CHAR(43) notnull=1 default=- pk=0",
    "crypto_device col signing_key CHAR(43) notnull=1 default=- pk=0",
    "crypto_device col trust SMALLINT notnull=1 default=- pk=0",
    "crypto_device col deleted BOOLEAN notnull=1 default=- pk=0",
    "crypto_device col name TEXT notnull=1 default=- pk=0",
    "crypto_device idx sqlite_autoindex_crypto_device_1 unique=1 pk (user_id,device_id)",
    "crypto_olm_session col account_id TEXT notnull=0 default=- pk=1",
    "crypto_olm_session col session_id CHAR(43) notnull=0 default=- pk=2",
    "crypto_olm_session col sender_key CHAR(43) notnull=1 default=- pk=0",
    "crypto_olm_session col session bytea notnull=1 default=- pk=0",
    "crypto_olm_session col created_at timestamp notnull=1 default=- pk=0",
    "crypto_olm_session col last_decrypted timestamp notnull=1 default=- pk=0",
    "crypto_olm_session col last_encrypted timestamp notnull=1 default=- pk=0",
    "crypto_olm_session idx crypto_olm_session_sender_key_idx unique=0 c (account_id,sender_key)",
    "crypto_olm_session idx sqlite_autoindex_crypto_olm_session_1 unique=1 pk "
    "(account_id,session_id)",
    "crypto_olm_message_hash col account_id TEXT notnull=1 default=- pk=0",
    "crypto_olm_message_hash col received_at BIGINT notnull=1 default=- pk=0",
    "crypto_olm_message_hash col message_hash bytea notnull=1 default=- pk=1",
    "crypto_olm_message_hash idx crypto_olm_message_hash_account_idx unique=0 c (account_id)",
    "crypto_olm_message_hash idx sqlite_autoindex_crypto_olm_message_hash_1 unique=1 pk "
    "(message_hash)",
    "crypto_olm_message_hash fk account_id -> crypto_account(account_id) update=CASCADE "
    "delete=CASCADE",
    "crypto_megolm_inbound_session col account_id TEXT notnull=0 default=- pk=1",
    "crypto_megolm_inbound_session col session_id CHAR(43) notnull=0 default=- pk=2",
    "crypto_megolm_inbound_session col sender_key CHAR(43) notnull=1 default=- pk=0",
    "crypto_megolm_inbound_session col signing_key CHAR(43) notnull=0 default=- pk=0",
    "crypto_megolm_inbound_session col room_id TEXT notnull=1 default=- pk=0",
    "crypto_megolm_inbound_session col session bytea notnull=0 default=- pk=0",
    "crypto_megolm_inbound_session col forwarding_chains bytea notnull=0 default=- pk=0",
    "crypto_megolm_inbound_session col withheld_code TEXT notnull=0 default=- pk=0",
    "crypto_megolm_inbound_session col withheld_reason TEXT notnull=0 default=- pk=0",
    "crypto_megolm_inbound_session col ratchet_safety jsonb notnull=0 default=- pk=0",
    "crypto_megolm_inbound_session col received_at timestamp notnull=0 default=- pk=0",
    "crypto_megolm_inbound_session col max_age BIGINT notnull=0 default=- pk=0",
    "crypto_megolm_inbound_session col max_messages INTEGER notnull=0 default=- pk=0",
    "crypto_megolm_inbound_session col is_scheduled BOOLEAN notnull=1 default=false pk=0",
    "crypto_megolm_inbound_session col key_backup_version TEXT notnull=1 default='' pk=0",
    "crypto_megolm_inbound_session idx sqlite_autoindex_crypto_megolm_inbound_session_1 unique=1 "
    "pk (account_id,session_id)",
    "crypto_megolm_outbound_session col account_id TEXT notnull=0 default=- pk=1",
    "crypto_megolm_outbound_session col room_id TEXT notnull=0 default=- pk=2",
    "crypto_megolm_outbound_session col session_id CHAR(43) notnull=1 default=- pk=0",
    "crypto_megolm_outbound_session col session bytea notnull=1 default=- pk=0",
    "crypto_megolm_outbound_session col shared BOOLEAN notnull=1 default=- pk=0",
    "crypto_megolm_outbound_session col max_messages INTEGER notnull=1 default=- pk=0",
    "crypto_megolm_outbound_session col message_count INTEGER notnull=1 default=- pk=0",
    "crypto_megolm_outbound_session col max_age BIGINT notnull=1 default=- pk=0",
    "crypto_megolm_outbound_session col created_at timestamp notnull=1 default=- pk=0",
    "crypto_megolm_outbound_session col last_used timestamp notnull=1 default=- pk=0",
    "crypto_megolm_outbound_session idx sqlite_autoindex_crypto_megolm_outbound_session_1 "
    "unique=1 u (session_id)",
    "crypto_megolm_outbound_session idx sqlite_autoindex_crypto_megolm_outbound_session_2 "
    "unique=1 pk (account_id,room_id)",
    "crypto_megolm_outbound_session_shared col user_id TEXT notnull=1 default=- pk=2",
    "crypto_megolm_outbound_session_shared col identity_key CHAR(43) notnull=1 default=- pk=3",
    "crypto_megolm_outbound_session_shared col session_id CHAR(43) notnull=1 default=- pk=1",
    "crypto_megolm_outbound_session_shared idx "
    "sqlite_autoindex_crypto_megolm_outbound_session_shared_1 unique=1 pk "
    "(session_id,user_id,identity_key)",
    "crypto_cross_signing_keys col user_id TEXT notnull=0 default=- pk=1",
    "crypto_cross_signing_keys col usage TEXT notnull=0 default=- pk=2",
    "crypto_cross_signing_keys col key CHAR(43) notnull=1 default=- pk=0",
    "crypto_cross_signing_keys col first_seen_key CHAR(43) notnull=1 default=- pk=0",
    "crypto_cross_signing_keys idx sqlite_autoindex_crypto_cross_signing_keys_1 unique=1 pk "
    "(user_id,usage)",
    "crypto_cross_signing_signatures col signed_user_id TEXT notnull=0 default=- pk=1",
    "crypto_cross_signing_signatures col signed_key TEXT notnull=0 default=- pk=2",
    "crypto_cross_signing_signatures col signer_user_id TEXT notnull=0 default=- pk=3",
    "crypto_cross_signing_signatures col signer_key TEXT notnull=0 default=- pk=4",
    "crypto_cross_signing_signatures col signature CHAR(88) notnull=1 default=- pk=0",
    "crypto_cross_signing_signatures idx sqlite_autoindex_crypto_cross_signing_signatures_1 "
    "unique=1 pk (signed_user_id,signed_key,signer_user_id,signer_key)",
    "crypto_secrets col account_id TEXT notnull=1 default=- pk=1",
    "crypto_secrets col name TEXT notnull=1 default=- pk=2",
    "crypto_secrets col secret bytea notnull=1 default=- pk=0",
    "crypto_secrets idx sqlite_autoindex_crypto_secrets_1 unique=1 pk (account_id,name)",
};

// The version table is left out on purpose, because it holds one row in a fresh file while the
// tables named here must be empty. A table added to the layout needs a name here as well as its
// lines in the listing, or its emptiness goes untested.
const std::vector<std::string> kCryptoTables = {
    "crypto_account",
    "crypto_message_index",
    "crypto_tracked_user",
    "crypto_device",
    "crypto_olm_session",
    "crypto_olm_message_hash",
    "crypto_megolm_inbound_session",
    "crypto_megolm_outbound_session",
    "crypto_megolm_outbound_session_shared",
    "crypto_cross_signing_keys",
    "crypto_cross_signing_signatures",
    "crypto_secrets",
};

// Reads the version pair back through read_version, the library's own reader, so a NULL compat
// column is seen as the reader interprets it and not as raw SQL would show it.
SchemaVersion version_of(CryptoFixture& f) {
  auto v = read_version(*f.db, f.ctx, "crypto_version");
  // An ASSERT cannot be used in a function that returns a value, so a failed read is recorded here
  // and the function carries on. The error text is evaluated only if the check fails.
  EXPECT_TRUE(v.ok()) << v.error().text();
  // The pair -1, -1 matches no version expected in these tests, so after a failed read the
  // caller's comparisons fail too, and an absent value is not dereferenced.
  return v.ok() ? *v : SchemaVersion{-1, -1};
}

// Runs the upgrade twice on one file. The first run must build the latest layout in a single step,
// and the second must recognise it and leave it alone.
TEST(CryptoSchema, FreshFileHasTheWholeLayoutEmptyAtTheLatestVersion) {
  CryptoFixture f;
  auto r = f.store->upgrade(f.ctx);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The vectors are compared whole, so the order of tables, columns and indexes counts along with
  // their text. In a listing line, pk is the position in the primary key counted from 1, with 0
  // for a column outside it; the share table, for example, has session_id at 1 although it is
  // declared third.
  EXPECT_EQ(schema_listing(*f.db, "crypto_"), kFreshListing);
  for (const auto& t : kCryptoTables) EXPECT_EQ(row_count(*f.db, t), 0) << t;
  EXPECT_EQ(row_count(*f.db, "crypto_version"), 1);
  SchemaVersion v = version_of(f);
  // Version 17 is the layout itself. Compat 15 is the oldest version a program may know and still
  // open this file, which the edge cases further down test with a file at version 20.
  EXPECT_EQ(v.version, 17);
  EXPECT_EQ(v.compat, 15);
  // A file with no version table counts as version 0 and goes from 0 to 17 in one logged step. An
  // upgrade from an older file logs a line for each version it passes through instead.
  EXPECT_EQ(f.sink->take({"Preparing to update database schema", "Upgrading database",
                          "Database is up to date"}),
            (std::vector<std::string>{
                "info Preparing to update database schema db_section=crypto current_version=0 "
                "oldest_compatible_version=0 latest_known_version=17",
                "info Upgrading database db_section=crypto from=0 to=17 txn_mode=on "
                "description=Latest revision",
            }));

  // The next start finds it up to date and changes nothing.
  f.reopen();
  // Version 17 equals the latest known version, so neither the preparing line nor an upgrading
  // line may appear, just the one that says the file is up to date. The listing afterwards must
  // still match the reference exactly.
  ASSERT_TRUE(f.store->upgrade(f.ctx).ok());
  EXPECT_EQ(f.sink->take({"Preparing to update database schema", "Upgrading database",
                          "Database is up to date"}),
            (std::vector<std::string>{
                "info Database is up to date db_section=crypto current_version=17 "
                "oldest_compatible_version=15 latest_known_version=17",
            }));
  EXPECT_EQ(schema_listing(*f.db, "crypto_"), kFreshListing);
}

TEST(CryptoSchema, JournalModeAndForeignKeysAreOn) {
  CryptoFixture f;
  ASSERT_TRUE(f.store->upgrade(f.ctx).ok());
  auto mode = f.db->query_row(f.ctx, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok() && mode->has_value());
  // SQLite reports "wal" only if the switch took effect. An in-memory database would answer
  // "memory", so this also requires the fixture to work on a real file.
  EXPECT_EQ((*mode)->text(0), "wal");
  // A hash needs the account row.
  auto r = f.store->put_olm_hash(f.ctx, std::string(32, 'h'), TimePoint{});
  // No account was stored in this fresh file, so the hash row would point at a missing
  // crypto_account row. SQLite enforces foreign keys per connection and by default does not, so
  // without the setting this insert would succeed and leave an orphan.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "FOREIGN KEY constraint failed");
}

// --- old layouts -------------------------------------------------------------

// Crypto version 3: the tables before cross-signing, with VARCHAR columns,
// last_used on Olm sessions, the old trust values, max_age in nanoseconds,
// and a version table without `compat`.
constexpr std::string_view kVersion3 = R"sql(
CREATE TABLE crypto_version (version INTEGER);
INSERT INTO crypto_version (version) VALUES (3);
CREATE TABLE crypto_account (
  account_id VARCHAR(255) PRIMARY KEY, device_id VARCHAR(255) NOT NULL, shared BOOLEAN NOT NULL,
  sync_token TEXT NOT NULL, account bytea NOT NULL);
CREATE TABLE crypto_message_index (
  sender_key CHAR(43), session_id CHAR(43), "index" INTEGER, event_id VARCHAR(255) NOT NULL,
  timestamp BIGINT NOT NULL, PRIMARY KEY (sender_key, session_id, "index"));
CREATE TABLE crypto_tracked_user (user_id VARCHAR(255) PRIMARY KEY);
CREATE TABLE crypto_device (
  user_id VARCHAR(255), device_id VARCHAR(255), identity_key CHAR(43) NOT NULL,
  signing_key CHAR(43) NOT NULL, trust SMALLINT NOT NULL, deleted BOOLEAN NOT NULL,
  name VARCHAR(255) NOT NULL, PRIMARY KEY (user_id, device_id));
CREATE TABLE crypto_olm_session (
  account_id VARCHAR(255), session_id CHAR(43), sender_key CHAR(43) NOT NULL,
  session bytea NOT NULL, created_at timestamp NOT NULL, last_used timestamp NOT NULL,
  PRIMARY KEY (account_id, session_id));
CREATE TABLE crypto_megolm_inbound_session (
  account_id VARCHAR(255), session_id CHAR(43), sender_key CHAR(43) NOT NULL,
  signing_key CHAR(43), room_id VARCHAR(255) NOT NULL, session bytea, forwarding_chains bytea,
  withheld_code VARCHAR(255), withheld_reason TEXT, PRIMARY KEY (account_id, session_id));
CREATE TABLE crypto_megolm_outbound_session (
  account_id VARCHAR(255), room_id VARCHAR(255), session_id CHAR(43) NOT NULL UNIQUE,
  session bytea NOT NULL, shared BOOLEAN NOT NULL, max_messages INTEGER NOT NULL,
  message_count INTEGER NOT NULL, max_age BIGINT NOT NULL, created_at timestamp NOT NULL,
  last_used timestamp NOT NULL, PRIMARY KEY (account_id, room_id));

INSERT INTO crypto_account VALUES ('', 'DEVICE', true, 'batch_1', CAST('pickle' AS BLOB));
INSERT INTO crypto_device VALUES
  ('@a:x', 'A1', 'ik1', 'sk1', 1, false, ''), ('@a:x', 'A2', 'ik2', 'sk2', 2, false, ''),
  ('@a:x', 'A3', 'ik3', 'sk3', 3, false, ''), ('@a:x', 'A4', 'ik4', 'sk4', 0, false, '');
INSERT INTO crypto_olm_session VALUES
  ('', 'olm1', 'sender', CAST('p' AS BLOB), '2024-01-02 03:04:05+00:00', '2024-02-03 04:05:06+00:00');
INSERT INTO crypto_megolm_outbound_session VALUES
  ('', '!r:x', 'out1', CAST('p' AS BLOB), true, 100, 3, 604800000000000,
   '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00');
INSERT INTO crypto_megolm_inbound_session VALUES
  ('', 'in1', 'sender', 'signer', '!r:x', CAST('p' AS BLOB), CAST('' AS BLOB), NULL, NULL);
)sql";

// Crypto version 9: version 3 after the steps up to 9 as they stood then.
constexpr std::string_view kVersion9 = R"sql(
CREATE TABLE crypto_version (version INTEGER, compat INTEGER);
INSERT INTO crypto_version VALUES (9, 9);
CREATE TABLE crypto_account (
  account_id TEXT PRIMARY KEY, device_id TEXT NOT NULL, shared BOOLEAN NOT NULL,
  sync_token TEXT NOT NULL, account bytea NOT NULL);
CREATE TABLE crypto_message_index (
  sender_key CHAR(43), session_id CHAR(43), "index" INTEGER, event_id TEXT NOT NULL,
  timestamp BIGINT NOT NULL, PRIMARY KEY (sender_key, session_id, "index"));
CREATE TABLE crypto_tracked_user (user_id TEXT PRIMARY KEY);
CREATE TABLE crypto_device (
  user_id TEXT, device_id TEXT, identity_key CHAR(43) NOT NULL, signing_key CHAR(43) NOT NULL,
  trust SMALLINT NOT NULL, deleted BOOLEAN NOT NULL, name TEXT NOT NULL,
  PRIMARY KEY (user_id, device_id));
CREATE TABLE crypto_olm_session (
  account_id TEXT, session_id CHAR(43), sender_key CHAR(43) NOT NULL, session bytea NOT NULL,
  created_at timestamp NOT NULL, last_decrypted timestamp NOT NULL, last_encrypted timestamp,
  PRIMARY KEY (account_id, session_id));
CREATE TABLE crypto_megolm_inbound_session (
  account_id TEXT, session_id CHAR(43), sender_key CHAR(43) NOT NULL, signing_key CHAR(43),
  room_id TEXT NOT NULL, session bytea, forwarding_chains bytea, withheld_code TEXT,
  withheld_reason TEXT, PRIMARY KEY (account_id, session_id));
CREATE TABLE crypto_megolm_outbound_session (
  account_id TEXT, room_id TEXT, session_id CHAR(43) NOT NULL UNIQUE, session bytea NOT NULL,
  shared BOOLEAN NOT NULL, max_messages INTEGER NOT NULL, message_count INTEGER NOT NULL,
  max_age BIGINT NOT NULL, created_at timestamp NOT NULL, last_used timestamp NOT NULL,
  PRIMARY KEY (account_id, room_id));
CREATE TABLE crypto_cross_signing_keys (
  user_id VARCHAR(255) NOT NULL, usage VARCHAR(20) NOT NULL, key CHAR(43) NOT NULL,
  first_seen_key CHAR(43), PRIMARY KEY (user_id, usage));
CREATE TABLE crypto_cross_signing_signatures (
  signed_user_id VARCHAR(255) NOT NULL, signed_key VARCHAR(255) NOT NULL,
  signer_user_id VARCHAR(255) NOT NULL, signer_key VARCHAR(255) NOT NULL,
  signature CHAR(88) NOT NULL,
  PRIMARY KEY (signed_user_id, signed_key, signer_user_id, signer_key));

INSERT INTO crypto_account VALUES ('', 'DEVICE', true, 'batch_9', CAST('pickle' AS BLOB));
INSERT INTO crypto_tracked_user VALUES ('@a:x');
INSERT INTO crypto_cross_signing_keys VALUES ('@a:x', 'master', 'mk', 'mk');
INSERT INTO crypto_megolm_inbound_session VALUES
  ('', 'in1', 'sender', 'signer', '!r:x', CAST('p' AS BLOB), CAST('' AS BLOB), NULL, NULL);
INSERT INTO crypto_megolm_outbound_session VALUES
  ('', '!r:x', 'out1', CAST('p' AS BLOB), true, 100, 3, 604800000,
   '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00');
)sql";

// The fresh listing with the columns that an upgraded file keeps in their
// older definitions replaced.
std::vector<std::string> upgraded_listing(const std::map<std::string, std::string>& changed) {
  // Rewrites the reference listing line by line, keeping its order. Callers that expect another
  // table order sort the result themselves.
  std::vector<std::string> out;
  for (const auto& line : kFreshListing) {
    // Cuts off "<table> col <name>". In "crypto_device col name TEXT ..." the marker is found at
    // 13, the name starts at 18 and ends before the space at 22, so the prefix is "crypto_device
    // col name". On a line without the marker, npos + 5 wraps round to 4 and the prefix is just
    // the table name, which the next line does not look up.
    std::string prefix = line.substr(0, line.find(' ', line.find(" col ") + 5));
    // Index and foreign key lines go straight to end() and are copied unchanged. The keys of the
    // map must therefore name columns, spelled exactly like the prefix; a key that fits no line
    // has no effect on the result.
    auto it = line.find(" col ") != std::string::npos ? changed.find(prefix) : changed.end();
    // The replacement holds everything after the column name, that is type, notnull, default and
    // pk, so an entry must restate the parts that did not change too.
    out.push_back(it == changed.end() ? line : prefix + " " + it->second);
  }
  return out;
}

// What every upgraded file keeps from the old steps.
const std::map<std::string, std::string> kOldColumnsFromSteps = {
    {"crypto_olm_session col last_encrypted", "timestamp notnull=0 default=- pk=0"},
    {"crypto_cross_signing_keys col user_id", "VARCHAR(255) notnull=1 default=- pk=1"},
    {"crypto_cross_signing_keys col usage", "VARCHAR(20) notnull=1 default=- pk=2"},
    {"crypto_cross_signing_keys col first_seen_key", "CHAR(43) notnull=0 default=- pk=0"},
    {"crypto_cross_signing_signatures col signed_user_id", "VARCHAR(255) notnull=1 default=- pk=1"},
    {"crypto_cross_signing_signatures col signed_key", "VARCHAR(255) notnull=1 default=- pk=2"},
    {"crypto_cross_signing_signatures col signer_user_id", "VARCHAR(255) notnull=1 default=- pk=3"},
    {"crypto_cross_signing_signatures col signer_key", "VARCHAR(255) notnull=1 default=- pk=4"},
};

// Turns one result row into a string, with the columns joined by a bar, so that a test can compare
// several values at once. Queries over several rows fold them into one with group_concat first.
std::string text_of(CryptoFixture& f, const std::string& sql) {
  auto row = f.db->query_row(f.ctx, sql);
  EXPECT_TRUE(row.ok() && row->has_value()) << sql;
  if (!row.ok() || !row->has_value()) return "<none>";
  std::string out;
  // A NULL is written as the word NULL and an empty string as nothing, which keeps the two apart.
  // The values NULL, 0 and '' give "NULL|0|", where the trailing bar is the sign of the empty last
  // column.
  for (int i = 0; i < (*row)->column_count(); ++i)
    out += (i ? "|" : "") + ((*row)->is_null(i) ? std::string("NULL") : (*row)->text(i));
  return out;
}

// Whether `table` is a WITHOUT ROWID table.
bool without_rowid(CryptoFixture& f, const std::string& table) {
  return text_of(f, "SELECT wr FROM pragma_table_list WHERE name = '" + table + "'") == "1";
}

// Takes the oldest supported layout through the whole chain of steps and checks three things in
// turn: the schema, the values the steps convert, and the store's calls on the result.
TEST(CryptoSchema, UpgradeFromVersion3) {
  CryptoFixture f;
  // The rows are chosen so that a step has something to convert. The four devices carry the old
  // trust values 1, 2, 3 and 0, which must come out as 300, -100, 0 and 0, and the outbound
  // session has its max_age in nanoseconds.
  f.script(kVersion3);
  auto r = f.store->upgrade(f.ctx);
  ASSERT_TRUE(r.ok()) << r.error().text();
  SchemaVersion v = version_of(f);
  // The old version table has no compat column, so the upgrade has to add one before it can record
  // this pair. The reference listing, used further down, expects that column too.
  EXPECT_EQ(v.version, 17);
  EXPECT_EQ(v.compat, 15);

  // The VARCHAR columns the version-3 file already had stay as they were.
  auto changed = kOldColumnsFromSteps;
  // The steps do not rebuild these tables, so the declared types survive. SQLite gives VARCHAR and
  // TEXT the same text affinity, which is why values behave alike under either declaration and the
  // difference shows only in the listing.
  changed["crypto_account col account_id"] = "VARCHAR(255) notnull=0 default=- pk=1";
  changed["crypto_account col device_id"] = "VARCHAR(255) notnull=1 default=- pk=0";
  changed["crypto_message_index col event_id"] = "VARCHAR(255) notnull=1 default=- pk=0";
  changed["crypto_tracked_user col user_id"] = "VARCHAR(255) notnull=0 default=- pk=1";
  changed["crypto_device col user_id"] = "VARCHAR(255) notnull=0 default=- pk=1";
  changed["crypto_device col device_id"] = "VARCHAR(255) notnull=0 default=- pk=2";
  changed["crypto_device col name"] = "VARCHAR(255) notnull=1 default=- pk=0";
  changed["crypto_olm_session col account_id"] = "VARCHAR(255) notnull=0 default=- pk=1";
  changed["crypto_megolm_inbound_session col account_id"] = "VARCHAR(255) notnull=0 default=- pk=1";
  changed["crypto_megolm_inbound_session col room_id"] = "VARCHAR(255) notnull=1 default=- pk=0";
  // Its neighbour withheld_reason was declared TEXT in version 3 already, so it needs no entry
  // here.
  changed["crypto_megolm_inbound_session col withheld_code"] =
      "VARCHAR(255) notnull=0 default=- pk=0";
  changed["crypto_megolm_outbound_session col account_id"] =
      "VARCHAR(255) notnull=0 default=- pk=1";
  changed["crypto_megolm_outbound_session col room_id"] = "VARCHAR(255) notnull=0 default=- pk=2";
  // Tables created by the steps come after the old ones.
  std::vector<std::string> expected = upgraded_listing(changed);
  // Ranks a listing line by its table. The order is that in which an upgraded file lists its
  // tables: the old ones first, then those the steps add. crypto_secrets follows the share table
  // although it first appears at version 12, because version 15 changes its primary key, which
  // SQLite can only do by making a new table.
  auto table_rank = [](const std::string& line) {
    static const std::vector<std::string> order = {"crypto_version",
                                                   "crypto_account",
                                                   "crypto_message_index",
                                                   "crypto_tracked_user",
                                                   "crypto_device",
                                                   "crypto_olm_session",
                                                   "crypto_megolm_inbound_session",
                                                   "crypto_megolm_outbound_session",
                                                   "crypto_cross_signing_keys",
                                                   "crypto_cross_signing_signatures",
                                                   "crypto_megolm_outbound_session_shared",
                                                   "crypto_secrets",
                                                   "crypto_olm_message_hash"};
    // The table name is the text before the first space. A table missing from the order gets rank
    // 13, the size of the vector, and sorts behind the known ones, so a new table should be added
    // here at its proper place.
    return std::find(order.begin(), order.end(), line.substr(0, line.find(' '))) - order.begin();
  };
  // The sort has to be stable because lines of one table compare equal. Their columns, indexes and
  // foreign keys keep the reference order that way, while a plain std::sort could mix them and
  // break the exact comparison below.
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const auto& a, const auto& b) { return table_rank(a) < table_rank(b); });
  EXPECT_EQ(schema_listing(*f.db, "crypto_"), expected);

  // The data moved by the steps.
  EXPECT_EQ(text_of(f,
                    "SELECT group_concat(device_id || '=' || trust, ',') FROM "
                    "(SELECT * FROM crypto_device ORDER BY device_id)"),
            "A1=300,A2=-100,A3=0,A4=0");
  // The old table had a single last_used column. Its value must appear in both new columns, so an
  // upgraded session starts with equal times for decrypting and encrypting.
  EXPECT_EQ(text_of(f, "SELECT last_decrypted, last_encrypted FROM crypto_olm_session"),
            "2024-02-03 04:05:06+00:00|2024-02-03 04:05:06+00:00");
  // Seven days, from nanoseconds to milliseconds.
  EXPECT_EQ(text_of(f, "SELECT max_age FROM crypto_megolm_outbound_session"), "604800000");
  // Columns added without a default are NULL in the existing row. is_scheduled was added with the
  // default false, stored as 0, and key_backup_version with the empty string, which is what the
  // closing bar stands for.
  EXPECT_EQ(text_of(f,
                    "SELECT ratchet_safety, received_at, max_age, max_messages, is_scheduled, "
                    "key_backup_version FROM crypto_megolm_inbound_session"),
            "NULL|NULL|NULL|NULL|0|");
  // The backup version comes first and is empty, hence the leading bar. The sync token must have
  // come through the steps unchanged.
  EXPECT_EQ(text_of(f, "SELECT key_backup_version, sync_token FROM crypto_account"), "|batch_1");

  // The upgraded file is used like a fresh one.
  ASSERT_TRUE(f.store->put_cross_signing_key(f.ctx, "@a:x", "master", "mk").ok());
  ASSERT_TRUE(f.store->put_signature(f.ctx, "@a:x", "dk", "@a:x", "mk", "sig").ok());
  // The message index table of the old file is empty, so index 0 of this session has not been
  // claimed by an event yet and the first claim has to be accepted.
  auto valid = f.store->validate_message_index(f.ctx, "sender", "in1", "$e", 0, 5);
  ASSERT_TRUE(valid.ok()) << valid.error().text();
  EXPECT_TRUE(*valid);
  // The Olm session from the version 3 script must be found under its sender key, which shows that
  // the queries work with the renamed and added time columns.
  auto has = f.store->has_session(f.ctx, "sender");
  ASSERT_TRUE(has.ok()) << has.error().text();
  EXPECT_TRUE(*has);
  auto created = f.store->newest_session_creation(f.ctx, "sender");
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_TRUE(created->has_value());
  // The fixture's pickles are not real ones.
  auto igs = f.store->get_group_session(f.ctx, "!r:x", "in1");
  // The failure expected here comes from decoding the stored bytes. It shows that the session row
  // was found and read in the upgraded table, which an empty result would not.
  ASSERT_FALSE(igs.ok());
  EXPECT_EQ(igs.error().text(), "decrypt pickle: invalid base64");
  // The same call fails in the foreign key test above, where no account exists. Here the script's
  // account row, whose ID is the empty string, satisfies the constraint.
  ASSERT_TRUE(f.store->put_olm_hash(f.ctx, std::string(32, 'h'), TimePoint{}).ok());
}

// Starts in the middle of the chain, from a file whose early conversions are already done. Steps
// below version 9 must therefore be skipped and not applied a second time.
TEST(CryptoSchema, UpgradeFromVersion9) {
  CryptoFixture f;
  f.script(kVersion9);
  auto r = f.store->upgrade(f.ctx);
  ASSERT_TRUE(r.ok()) << r.error().text();
  SchemaVersion v = version_of(f);
  EXPECT_EQ(v.version, 17);
  EXPECT_EQ(v.compat, 15);
  // One entry is logged per step, from 9 to 10 up to 16 to 17, which makes eight.
  EXPECT_EQ(f.sink->take({"Upgrading database"}).size(), 8u);

  // No VARCHAR entries are added to the map this time. The version 9 script already declares its
  // older tables with TEXT, so only the columns left by the steps themselves differ from a fresh
  // file.
  std::vector<std::string> expected = upgraded_listing(kOldColumnsFromSteps);
  // The order is the same as for version 3, since the tables that the remaining steps add are
  // appended in the same sequence.
  auto table_rank = [](const std::string& line) {
    static const std::vector<std::string> order = {"crypto_version",
                                                   "crypto_account",
                                                   "crypto_message_index",
                                                   "crypto_tracked_user",
                                                   "crypto_device",
                                                   "crypto_olm_session",
                                                   "crypto_megolm_inbound_session",
                                                   "crypto_megolm_outbound_session",
                                                   "crypto_cross_signing_keys",
                                                   "crypto_cross_signing_signatures",
                                                   "crypto_megolm_outbound_session_shared",
                                                   "crypto_secrets",
                                                   "crypto_olm_message_hash"};
    return std::find(order.begin(), order.end(), line.substr(0, line.find(' '))) - order.begin();
  };
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const auto& a, const auto& b) { return table_rank(a) < table_rank(b); });
  EXPECT_EQ(schema_listing(*f.db, "crypto_"), expected);
  // This file holds milliseconds from the start, and the value must stay as it is. Dividing it by
  // 1,000,000 once more would turn seven days into about 604 milliseconds.
  EXPECT_EQ(text_of(f, "SELECT max_age FROM crypto_megolm_outbound_session"), "604800000");
  // The column arrives with the default FALSE, which SQLite stores as 0, so a user tracked before
  // the upgrade is not marked as outdated by it.
  EXPECT_EQ(text_of(f, "SELECT devices_outdated FROM crypto_tracked_user"), "0");

  auto keys = f.store->get_cross_signing_keys(f.ctx, "@a:x");
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  // The pair holds the key and the first key seen for that usage, both of which the script sets to
  // the same value.
  EXPECT_EQ(*keys, (std::map<std::string, CrossSigningKey>{{"master", {"mk", "mk"}}}));
  auto batch = f.store->load_next_batch(f.ctx, "@bot:x");
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(*batch, "batch_9");
}

// Interrupts the chain halfway to put rows into a layout that exists only between two steps, then
// lets the store finish. Two files are used, one with accounts and one without.
TEST(CryptoSchema, SecretsMoveUnderTheNewestAccount) {
  CryptoFixture f;
  f.script(kVersion9);
  // Stop at version 14, where secrets still have no account ID.
  UpgradeTable first = crypto_upgrade_steps();
  // The number of entries decides the latest version a run knows, so a table cut to 14 entries
  // ends at version 14. The full table has 17.
  first.resize(14);
  // The general upgrade function is called here with the shortened table, since the store's own
  // upgrade() would run through to version 17 at once.
  ASSERT_TRUE(upgrade(*f.db, f.ctx, "crypto_version", first, f.log).ok());
  // The script has to run at this point, as the secrets table takes two values now and three after
  // version 15. The account insert names its columns because version 14 has added
  // key_backup_version, which is left to its default. The account 'other' is inserted after the
  // one with the empty ID and so is the newer of the two.
  f.script(R"sql(
    INSERT INTO crypto_account (account_id, device_id, shared, sync_token, account)
      VALUES ('other', 'D2', false, '', CAST('p' AS BLOB));
    INSERT INTO crypto_secrets VALUES ('m.cross_signing.master', CAST('s1' AS BLOB));
  )sql");
  ASSERT_TRUE(f.store->upgrade(f.ctx).ok());
  // The secret is a blob, so the cast makes it readable as text. The single row must now belong to
  // 'other' and not to the older account, with name and content unchanged.
  EXPECT_EQ(text_of(f, "SELECT account_id, name, CAST(secret AS TEXT) FROM crypto_secrets"),
            "other|m.cross_signing.master|s1");

  // Without an account row the secrets keep the empty account ID.
  CryptoFixture g;
  g.script(kVersion9);
  // The account has to go before the upgrade runs on, so that the step that assigns secrets to an
  // account finds none.
  g.script("DELETE FROM crypto_account");
  ASSERT_TRUE(upgrade(*g.db, g.ctx, "crypto_version", first, g.log).ok());
  g.script("INSERT INTO crypto_secrets VALUES ('s', CAST('v' AS BLOB))");
  auto r = g.store->upgrade(g.ctx);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The leading bar is the empty account ID. The row is kept even though there is no account to
  // attach it to, which is possible because crypto_secrets has no foreign key to crypto_account.
  EXPECT_EQ(text_of(g, "SELECT account_id, name FROM crypto_secrets"), "|s");
  // Reading through the store shows that the secret can still be reached under the empty ID, and
  // that its bytes came through the move.
  auto secret = g.store->get_secret_pickle(g.ctx, "s");
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(*secret, std::optional<std::string>("v"));
}

// Makes a step in the middle of the chain fail and checks where the file stands afterwards. Steps
// are kept one by one, so the failure undoes its own step and not the ones before it.
TEST(CryptoSchema, FailingStepLeavesNoTrace) {
  CryptoFixture f;
  f.script(kVersion3);
  // Step 5->6 renames a column of crypto_olm_session; without the table it fails.
  f.script("DROP TABLE crypto_olm_session");
  auto r = f.store->upgrade(f.ctx);
  ASSERT_FALSE(r.ok());
  // The message names the step that failed and ends with SQLite's own text, so the test depends on
  // the wording of both.
  EXPECT_EQ(r.error().text(), "failed to run upgrade v5->v6: no such table: crypto_olm_session");
  SchemaVersion v = version_of(f);
  // The version is that of the last step that succeeded, so a later start would resume at the step
  // from 5 to 6. Compat is also 5, since at this stage of the chain it still equals the version.
  EXPECT_EQ(v.version, 5);
  EXPECT_EQ(v.compat, 5);
  // Steps 3->4 and 4->5 stay done.
  EXPECT_EQ(row_count(*f.db, "crypto_cross_signing_keys"), 0);
}

// One row of the table test below: how the version table is filled, what the upgrade logs and
// returns, and what the version table says afterwards.
struct VersionCase {
  const char* name;
  const char* version_sql;
  std::vector<std::string> lines;  // upgrade entries logged
  std::string error;               // empty: success
  // The pair as read_version reports it, which for a NULL compat is the version itself.
  SchemaVersion after;
};

// Covers files where upgrade() must not change anything, either because it refuses them or because
// they are newer and still compatible.
TEST(CryptoSchema, VersionEdgeCases) {
  // The NULL compat of the first case is read as 1. Versions 1 and 2 both meet the one entry that
  // leads to version 3 and always fails, so both errors speak of v2->v3. For version 20 compat
  // decides: 15 is not above the known 17, so the file is accepted, while 18 is above it, so the
  // file is refused before a line is logged.
  const std::vector<VersionCase> cases = {
      {"v1",
       "INSERT INTO crypto_version VALUES (1, NULL)",
       {"info Preparing to update database schema db_section=crypto current_version=1 "
        "oldest_compatible_version=1 latest_known_version=17",
        "info Upgrading database db_section=crypto from=1 to=3 txn_mode=off "
        "description=Unsupported version"},
       "failed to run upgrade v2->v3: upgrading from versions 1 and 2 of the crypto store is no "
       "longer supported",
       {1, 1}},
      {"v2",
       "INSERT INTO crypto_version VALUES (2, 2)",
       {"info Preparing to update database schema db_section=crypto current_version=2 "
        "oldest_compatible_version=2 latest_known_version=17",
        "info Upgrading database db_section=crypto from=2 to=3 txn_mode=off "
        "description=Unsupported version"},
       "failed to run upgrade v2->v3: upgrading from versions 1 and 2 of the crypto store is no "
       "longer supported",
       {2, 2}},
      {"newer but compatible",
       "INSERT INTO crypto_version VALUES (20, 15)",
       {"info Database is up to date db_section=crypto current_version=20 "
        "oldest_compatible_version=15 latest_known_version=17"},
       "",
       {20, 15}},
      {"newer and incompatible",
       "INSERT INTO crypto_version VALUES (20, 18)",
       {},
       "unsupported database schema version: currently on v20 (compatible down to v18), latest "
       "known: v17",
       {20, 18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case gives it an empty file and a log without entries from the case
    // before.
    CryptoFixture f;
    f.script("CREATE TABLE crypto_version (version INTEGER, compat INTEGER);");
    f.script(c.version_sql);
    auto r = f.store->upgrade(f.ctx);
    // Success is mapped to the empty string so that one comparison covers both outcomes, and a
    // mismatch prints the actual error text.
    EXPECT_EQ(r.ok() ? std::string() : r.error().text(), c.error);
    EXPECT_EQ(f.sink->take({"Preparing to update database schema", "Upgrading database",
                            "Database is up to date"}),
              c.lines);
    SchemaVersion v = version_of(f);
    // Must equal the version put in, both for the accepted file and for the refused ones. A failed
    // upgrade that still moved the number would make the next start skip steps that were not done.
    EXPECT_EQ(v.version, c.after.version);
    EXPECT_EQ(v.compat, c.after.compat);
    // Nothing but the version table was made.
    EXPECT_EQ(schema_listing(*f.db, "crypto_").size(), 2u);
  }
}

// --- every intermediate version ----------------------------------------------

// A file at crypto version `v` (3..17) in the shape the upgrade steps imply,
// written here from the table descriptions rather than from the steps, with
// one row in each table whose values a later step moves.
std::string crypto_file_at(int v) {
  // Below 12 a file is compatible only down to its own version, from 12 to 14 down to 9, and from
  // 15 on down to 15. Version 11 thus gives 11, version 13 gives 9 and version 16 gives 15.
  const int compat = v >= 15 ? 15 : v >= 12 ? 9 : v;
  std::string s =
      "CREATE TABLE crypto_version (version INTEGER, compat INTEGER);\n"
      "INSERT INTO crypto_version VALUES (" +
      std::to_string(v) + ", " + std::to_string(compat) + ");\n";
  s += "CREATE TABLE crypto_account (account_id TEXT PRIMARY KEY, device_id TEXT NOT NULL, "
       "shared BOOLEAN NOT NULL, sync_token TEXT NOT NULL, account bytea NOT NULL";
  // The conditional covers the end of the statement in both branches, so the closing bracket and
  // semicolon must be kept in each. The same pattern is used for the tracked users below.
  s += v >= 14 ? ", key_backup_version TEXT NOT NULL DEFAULT '');\n" : ");\n";
  s += "CREATE TABLE crypto_message_index (sender_key CHAR(43), session_id CHAR(43), "
       "\"index\" INTEGER, event_id TEXT NOT NULL, timestamp BIGINT NOT NULL, "
       "PRIMARY KEY (sender_key, session_id, \"index\"));\n";
  s += "CREATE TABLE crypto_tracked_user (user_id TEXT PRIMARY KEY";
  s += v >= 11 ? ", devices_outdated BOOLEAN NOT NULL DEFAULT FALSE);\n" : ");\n";
  s += "CREATE TABLE crypto_device (user_id TEXT, device_id TEXT, identity_key CHAR(43) NOT NULL, "
       "signing_key CHAR(43) NOT NULL, trust SMALLINT NOT NULL, deleted BOOLEAN NOT NULL, "
       "name TEXT NOT NULL, PRIMARY KEY (user_id, device_id));\n";
  s += "CREATE TABLE crypto_olm_session (account_id TEXT, session_id CHAR(43), "
       "sender_key CHAR(43) NOT NULL, session bytea NOT NULL, created_at timestamp NOT NULL, ";
  // From version 6 the single last_used is split in two. last_encrypted has no NOT NULL here, as
  // in a file that was really upgraded, whereas a fresh file declares it with one.
  s += v >= 6 ? "last_decrypted timestamp NOT NULL, last_encrypted timestamp, "
              : "last_used timestamp NOT NULL, ";
  s += "PRIMARY KEY (account_id, session_id));\n";
  // The index is created apart from its table and only from version 16 on. Giving it to an older
  // file would make the name already taken when the step from 15 to 16 creates it.
  if (v >= 16)
    s += "CREATE INDEX crypto_olm_session_sender_key_idx ON crypto_olm_session "
         "(account_id, sender_key);\n";
  s += "CREATE TABLE crypto_megolm_inbound_session (account_id TEXT, session_id CHAR(43), "
       "sender_key CHAR(43) NOT NULL, signing_key CHAR(43), room_id TEXT NOT NULL, session bytea, "
       "forwarding_chains bytea, withheld_code TEXT, withheld_reason TEXT, ";
  // These columns and the one of version 14 stand before the PRIMARY KEY clause, since SQL wants
  // table constraints after the last column.
  if (v >= 10)
    s += "ratchet_safety jsonb, received_at timestamp, max_age BIGINT, max_messages INTEGER, "
         "is_scheduled BOOLEAN NOT NULL DEFAULT false, ";
  if (v >= 14) s += "key_backup_version TEXT NOT NULL DEFAULT '', ";
  s += "PRIMARY KEY (account_id, session_id));\n";
  s += "CREATE TABLE crypto_megolm_outbound_session (account_id TEXT, room_id TEXT, "
       "session_id CHAR(43) NOT NULL UNIQUE, session bytea NOT NULL, shared BOOLEAN NOT NULL, "
       "max_messages INTEGER NOT NULL, message_count INTEGER NOT NULL, max_age BIGINT NOT NULL, "
       "created_at timestamp NOT NULL, last_used timestamp NOT NULL, "
       "PRIMARY KEY (account_id, room_id));\n";
  if (v >= 4) {
    s += "CREATE TABLE crypto_cross_signing_keys (user_id VARCHAR(255) NOT NULL, "
         "usage VARCHAR(20) NOT NULL, key CHAR(43) NOT NULL, ";
    // The column is nullable, unlike in a fresh file. Files at versions 4 to 7 lack it, so the
    // step to version 8 has to fill it for the row inserted below.
    if (v >= 8) s += "first_seen_key CHAR(43), ";
    s += "PRIMARY KEY (user_id, usage));\n"
         "CREATE TABLE crypto_cross_signing_signatures (signed_user_id VARCHAR(255) NOT NULL, "
         "signed_key VARCHAR(255) NOT NULL, signer_user_id VARCHAR(255) NOT NULL, "
         "signer_key VARCHAR(255) NOT NULL, signature CHAR(88) NOT NULL, "
         "PRIMARY KEY (signed_user_id, signed_key, signer_user_id, signer_key));\n";
  }
  // From 12 to 14 a secret is identified by its name alone, and from 15 on by account and name.
  // The two conditions exclude each other, so the table is created once at most.
  if (v >= 12 && v < 15)
    s += "CREATE TABLE crypto_secrets (name TEXT PRIMARY KEY NOT NULL, secret bytea NOT NULL);\n";
  if (v >= 15)
    s += "CREATE TABLE crypto_secrets (account_id TEXT NOT NULL, name TEXT NOT NULL, "
         "secret bytea NOT NULL, PRIMARY KEY (account_id, name));\n";
  if (v >= 17)
    s += "CREATE TABLE crypto_olm_message_hash (account_id TEXT NOT NULL, "
         "received_at BIGINT NOT NULL, message_hash bytea NOT NULL PRIMARY KEY, "
         "CONSTRAINT crypto_olm_message_hash_account_fkey FOREIGN KEY (account_id) "
         "REFERENCES crypto_account (account_id) ON DELETE CASCADE ON UPDATE CASCADE);\n"
         "CREATE INDEX crypto_olm_message_hash_account_idx ON crypto_olm_message_hash "
         "(account_id);\n";
  // The key starts with user_id here and the table has a rowid, while a table made by the upgrade
  // or in a fresh file is keyed by session first and has none. Tests further down rely on this
  // difference.
  if (v >= 13)
    s += "CREATE TABLE crypto_megolm_outbound_session_shared (user_id TEXT NOT NULL, "
         "identity_key CHAR(43) NOT NULL, session_id CHAR(43) NOT NULL, "
         "PRIMARY KEY (user_id, identity_key, session_id));\n";

  // Rows. Trust 1 is "verified" before version 7; max_age is in
  // nanoseconds before version 9.
  s += "INSERT INTO crypto_account (account_id, device_id, shared, sync_token, account) "
       "VALUES ('', 'DEVICE', true, 'batch', CAST('p' AS BLOB));\n";
  s += "INSERT INTO crypto_tracked_user (user_id) VALUES ('@a:x');\n";
  // The literal is wrapped in std::string because two character pointers cannot be added. Every
  // file thus describes the same verified device, as 1 or as 300, and must end with 300 after the
  // upgrade.
  s += std::string("INSERT INTO crypto_device VALUES ('@a:x', 'A1', 'ik1', 'sk1', ") +
       (v >= 7 ? "300" : "1") + ", false, '');\n";
  // Without a column list the number of values must match the table exactly: seven from version 6
  // on, six before. The last two times are equal in the newer form, because that is what the step
  // to 6 produces from last_used.
  s += v >= 6 ? "INSERT INTO crypto_olm_session VALUES ('', 'olm1', 'sender', CAST('p' AS BLOB), "
                "'2024-01-02 03:04:05+00:00', '2024-02-03 04:05:06+00:00', "
                "'2024-02-03 04:05:06+00:00');\n"
              : "INSERT INTO crypto_olm_session VALUES ('', 'olm1', 'sender', CAST('p' AS BLOB), "
                "'2024-01-02 03:04:05+00:00', '2024-02-03 04:05:06+00:00');\n";
  // Naming the columns lets one statement serve all versions, although the table gains columns at
  // 10 and 14. Those take their defaults or NULL.
  s += "INSERT INTO crypto_megolm_inbound_session (account_id, session_id, sender_key, "
       "signing_key, room_id, session, forwarding_chains) VALUES ('', 'in1', 'sender', 'signer', "
       "'!r:x', CAST('p' AS BLOB), CAST('' AS BLOB));\n";
  // Seven days are written in the unit of the version, 604800000000000 nanoseconds before 9 and
  // 604800000 milliseconds from 9 on, so the upgraded value can be compared with one constant.
  s += std::string(
           "INSERT INTO crypto_megolm_outbound_session VALUES ('', '!r:x', 'out1', "
           "CAST('p' AS BLOB), true, 100, 3, ") +
       (v >= 9 ? "604800000" : "604800000000000") +
       ", '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00');\n";
  // From version 8 the row has a fourth value for first_seen_key. Before that the step to 8 must
  // supply it from the key, which is why both variants are expected to end as "mk|mk".
  if (v >= 4)
    s += v >= 8 ? "INSERT INTO crypto_cross_signing_keys VALUES ('@a:x', 'master', 'mk', 'mk');\n"
                : "INSERT INTO crypto_cross_signing_keys VALUES ('@a:x', 'master', 'mk');\n";
  if (v >= 12 && v < 15) s += "INSERT INTO crypto_secrets VALUES ('s', CAST('v' AS BLOB));\n";
  if (v >= 15) s += "INSERT INTO crypto_secrets VALUES ('', 's', CAST('v' AS BLOB));\n";
  if (v >= 13)
    s += "INSERT INTO crypto_megolm_outbound_session_shared VALUES ('@a:x', 'ik0', 'out0');\n";
  return s;
}

// "<table> col <name>" and "<table> idx <name>" of a listing: what must exist.
std::vector<std::string> names_of(const std::vector<std::string>& listing) {
  // Shortens listing lines so that files with older column types can be compared with a fresh one.
  // Types, defaults, key positions and index columns drop out.
  std::vector<std::string> out;
  for (const auto& line : listing) {
    // In "crypto_device col name TEXT ..." the first space is at 13, the one after the kind at 17
    // and the one after the name at 22, so the line is cut to "crypto_device col name".
    const auto kind = line.find(' ');
    const auto name_end = line.find(' ', line.find(' ', kind + 1) + 1);
    if (line.compare(kind, 5, " fk ") != 0) out.push_back(line.substr(0, name_end));
  }
  // An upgraded file lists its tables in the order the steps made them, which depends on the
  // starting version. Sorting both sides removes that difference.
  std::sort(out.begin(), out.end());
  return out;
}

// Repeats the upgrade from each version that still has a step to run, so that a step relying on
// something only an earlier step leaves behind is noticed.
TEST(CryptoSchema, EveryIntermediateVersionUpgradesToTheLatest) {
  for (int v = 3; v <= 16; ++v) {
    SCOPED_TRACE("from version " + std::to_string(v));
    CryptoFixture f;
    f.script(crypto_file_at(v));
    auto r = f.store->upgrade(f.ctx);
    ASSERT_TRUE(r.ok()) << r.error().text();
    SchemaVersion after = version_of(f);
    EXPECT_EQ(after.version, 17);
    EXPECT_EQ(after.compat, 15);
    std::vector<std::string> steps;
    // Expects one logged step per version and no jumps. From 15 that means "from=15 to=16" and
    // "from=16 to=17".
    for (int from = v; from < 17; ++from)
      steps.push_back("from=" + std::to_string(from) + " to=" + std::to_string(from + 1));
    std::vector<std::string> logged;
    for (const auto& line : f.sink->take({"Upgrading database"})) {
      // Cuts out the part between "from=" and " txn_mode". The transaction mode and the
      // description differ between steps and are not compared here.
      const auto at = line.find("from=");
      logged.push_back(line.substr(at, line.find(" txn_mode") - at));
    }
    EXPECT_EQ(logged, steps);

    // Every table, column and index of the latest layout is there.
    EXPECT_EQ(names_of(schema_listing(*f.db, "crypto_")), names_of(kFreshListing));
    // Files below version 7 started with trust 1 and the others with 300, so this catches both a
    // missed conversion and one applied to a value already converted.
    EXPECT_EQ(text_of(f, "SELECT trust FROM crypto_device"), "300");
    EXPECT_EQ(text_of(f, "SELECT last_decrypted, last_encrypted FROM crypto_olm_session"),
              "2024-02-03 04:05:06+00:00|2024-02-03 04:05:06+00:00");
    EXPECT_EQ(text_of(f, "SELECT max_age FROM crypto_megolm_outbound_session"), "604800000");
    // A version 3 file has no cross-signing table to put a row in. The table exists after the
    // upgrade but is empty, and text_of would report a missing row.
    if (v >= 4) {
      EXPECT_EQ(text_of(f, "SELECT key, first_seen_key FROM crypto_cross_signing_keys"), "mk|mk");
    }
    // Files from version 12 on have a secret. Those from 12 to 14 get their account ID during the
    // upgrade, and since the only account has an empty ID, the result looks the same as for 15 and
    // 16.
    if (v >= 12) {
      EXPECT_EQ(text_of(f, "SELECT account_id, name FROM crypto_secrets"), "|s");
    }
    // The share record exists in files from version 13 on. It must still be found by user, key and
    // session, whatever order the table's key has.
    if (v >= 13) {
      auto kept = f.store->is_group_session_shared(f.ctx, "@a:x", "ik0", "out0");
      ASSERT_TRUE(kept.ok()) << kept.error().text();
      EXPECT_TRUE(*kept);
    }
    // A table the file had already keeps its key; a table made by the
    // upgrade has the session first.
    EXPECT_EQ(without_rowid(f, "crypto_megolm_outbound_session_shared"), v < 13);
    EXPECT_EQ(text_of(f, "SELECT devices_outdated FROM crypto_tracked_user"), "0");
    EXPECT_EQ(text_of(f,
                      "SELECT is_scheduled, key_backup_version FROM "
                      "crypto_megolm_inbound_session"),
              "0|");

    // And it is used like a fresh one.
    ASSERT_TRUE(f.store->put_olm_hash(f.ctx, std::string(32, 'h'), TimePoint{}).ok());
    // The write names its values by role, so it must work on a share table of either form: made by
    // the upgrade for versions up to 12, brought along by the file for later ones.
    ASSERT_TRUE(f.store->mark_group_session_shared(f.ctx, "@a:x", "ik1", "out1").ok());
    ASSERT_TRUE(f.store->put_cross_signing_key(f.ctx, "@a:x", "self_signing", "ssk").ok());
    ASSERT_TRUE(f.store->put_signature(f.ctx, "@a:x", "ssk", "@a:x", "mk", "sig").ok());
    ASSERT_TRUE(f.store->put_devices(f.ctx, "@a:x", {}).ok());
    // The time comes from the Olm session inserted into the old file, so this reads a value
    // written before the upgrade through the store's current query.
    auto created = f.store->newest_session_creation(f.ctx, "sender");
    ASSERT_TRUE(created.ok()) << created.error().text();
    EXPECT_TRUE(created->has_value());
    auto batch = f.store->load_next_batch(f.ctx, "@bot:x");
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(*batch, "batch");
  }
}
// A version-17 file made by an earlier build, its share records keyed by
// user first, is used as it is (no upgrade step runs, its table keeps its
// key), and it answers every look-up and write as a fresh file, keyed by
// session first, does; each finds one record by a search of its key.
TEST(CryptoSchema, ShareRecordsAnswerAlikeInEitherLayout) {
  // The records overlap on purpose. The same user and key occur in two sessions, and one session
  // has two keys of one user and another user besides, so a look-up that ignored a column would
  // find a wrong record.
  const std::vector<std::array<std::string, 3>> rows = {
      {"@a:x", "ik1", "s1"}, {"@a:x", "ik2", "s1"}, {"@b:x", "ik3", "s1"},
      {"@a:x", "ik1", "s2"}, {"@b:x", "ik3", "s3"},
  };
  // Already at version 17, so its own script fills the share table before the upgrade is called.
  // The fresh file has no tables yet and receives the same records only after its upgrade.
  CryptoFixture old_file;
  old_file.script(crypto_file_at(17));
  for (const auto& [user, key, session] : rows)
    old_file.script("INSERT INTO crypto_megolm_outbound_session_shared VALUES ('" + user + "', '" +
                    key + "', '" + session + "')");
  CryptoFixture fresh;
  for (CryptoFixture* f : {&old_file, &fresh}) {
    SCOPED_TRACE(f == &fresh ? "fresh" : "earlier build");
    ASSERT_TRUE(f->store->upgrade(f->ctx).ok());
    EXPECT_EQ(without_rowid(*f, "crypto_megolm_outbound_session_shared"), f == &fresh);
    // The old file got its records by plain SQL above; marking them again would fail as a
    // duplicate, which is checked further down.
    if (f == &fresh)
      for (const auto& [user, key, session] : rows)
        ASSERT_TRUE(f->store->mark_group_session_shared(f->ctx, user, key, session).ok());
    // Sorting by the joined text hides the storage order, which differs between the two keys. The
    // old file has one record more, ik0 for out0, which crypto_file_at adds from version 13 on.
    EXPECT_EQ(text_of(*f,
                      "SELECT group_concat(r, ',') FROM (SELECT session_id || '/' || user_id || "
                      "'/' || identity_key AS r FROM crypto_megolm_outbound_session_shared "
                      "ORDER BY r)"),
              std::string(f == &fresh ? "" : "out0/@a:x/ik0,") +
                  "s1/@a:x/ik1,s1/@a:x/ik2,s1/@b:x/ik3,s2/@a:x/ik1,s3/@b:x/ik3");
    // Reads back by the full key, given in the order user, key, session for both files.
    for (const auto& [user, key, session] : rows) {
      auto shared = f->store->is_group_session_shared(f->ctx, user, key, session);
      ASSERT_TRUE(shared.ok());
      EXPECT_TRUE(*shared) << user << " " << key << " " << session;
    }
    // Each column of the key counts.
    for (const auto& [user, key, session] : std::vector<std::array<std::string, 3>>{
             {"@b:x", "ik1", "s1"}, {"@a:x", "ik3", "s1"}, {"@a:x", "ik2", "s2"}}) {
      // The three look-ups use values that exist in the table, but not together. The first differs
      // from a stored record only in the user, and the third only in the session, so a match on
      // two columns must not count.
      auto shared = f->store->is_group_session_shared(f->ctx, user, key, session);
      ASSERT_TRUE(shared.ok());
      EXPECT_FALSE(*shared) << user << " " << key << " " << session;
    }
    // The record for this user, key and session is already there, so the primary key refuses a
    // second one. The order of the key's columns makes no difference to what counts as a
    // duplicate.
    EXPECT_FALSE(f->store->mark_group_session_shared(f->ctx, "@b:x", "ik3", "s3").ok());
    // Session s4 is new in both files, so neither recipient collides with a stored record and the
    // returned collection must be empty.
    EXPECT_TRUE(
        f->store->mark_group_session_shared_with(f->ctx, "s4", {{"@a:x", "ik1"}, {"@b:x", "ik3"}})
            .empty());
    // Asks SQLite how it would run the look-up, without running it. The conditions cover the whole
    // key, and their order in the text does not matter to the planner.
    auto plan = f->db->query_row(f->ctx,
                                 "EXPLAIN QUERY PLAN SELECT 1 FROM "
                                 "crypto_megolm_outbound_session_shared WHERE user_id = 'u' AND "
                                 "identity_key = 'k' AND session_id = 's'");
    ASSERT_TRUE(plan.ok() && plan->has_value());
    // Column 3 is the readable detail of the plan. A WITHOUT ROWID table is stored as its primary
    // key and is searched directly. The older table is searched through its automatic index, which
    // covers the query because the three columns are all in it. SQLite does not promise to keep
    // this wording, so a library update may require new texts here.
    EXPECT_EQ((*plan)->text(3),
              f == &fresh ? "SEARCH crypto_megolm_outbound_session_shared USING PRIMARY KEY "
                            "(session_id=? AND user_id=? AND identity_key=?)"
                          : "SEARCH crypto_megolm_outbound_session_shared USING COVERING INDEX "
                            "sqlite_autoindex_crypto_megolm_outbound_session_shared_1 (user_id=? "
                            "AND identity_key=? AND session_id=?)");
  }
}
}  // namespace
}  // namespace tandril::store
