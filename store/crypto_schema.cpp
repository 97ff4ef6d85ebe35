/*
 * Holds the crypto tables' SQL in two forms, one script for the newest layout and a chain of small
 * scripts for older files, and wraps both into the table that CryptoStore::upgrade() runs. A new
 * file takes entry 0 straight to version 17; an older one enters at the index of its own version
 * and follows `to` from entry to entry. Both routes must end in tables the same statements can
 * use, so a layout change belongs in the latest script and in a new step. Order matters, since
 * later scripts alter what earlier ones made.
 */
#include "store/crypto_schema.h"

#include <string>
#include <utility>

namespace tandril::store {

// The share records (crypto_megolm_outbound_session_shared) are keyed by
// session first, in a table without rowid: the rows of one share, all of
// one session, then fill neighbouring pages instead of landing each on its
// own page of an index ordered by user. A file made by an earlier build
// keeps its key ordered by user, and every statement works on either.
const std::string_view kCryptoLatestSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS crypto_account (
  account_id         TEXT    PRIMARY KEY,
  device_id          TEXT    NOT NULL,
  shared             BOOLEAN NOT NULL,
  sync_token         TEXT    NOT NULL,
  account            bytea   NOT NULL,
  key_backup_version TEXT    NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS crypto_message_index (
  sender_key CHAR(43),
  session_id CHAR(43),
  "index"    INTEGER,
  event_id   TEXT    NOT NULL,
  timestamp  BIGINT  NOT NULL,
  PRIMARY KEY (sender_key, session_id, "index")
);
CREATE TABLE IF NOT EXISTS crypto_tracked_user (
  user_id          TEXT    PRIMARY KEY,
  devices_outdated BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE TABLE IF NOT EXISTS crypto_device (
  user_id      TEXT,
  device_id    TEXT,
  identity_key CHAR(43) NOT NULL,
  signing_key  CHAR(43) NOT NULL,
  trust        SMALLINT NOT NULL,
  deleted      BOOLEAN  NOT NULL,
  name         TEXT     NOT NULL,
  PRIMARY KEY (user_id, device_id)
);
CREATE TABLE IF NOT EXISTS crypto_olm_session (
  account_id     TEXT,
  session_id     CHAR(43),
  sender_key     CHAR(43)  NOT NULL,
  session        bytea     NOT NULL,
  created_at     timestamp NOT NULL,
  last_decrypted timestamp NOT NULL,
  last_encrypted timestamp NOT NULL,
  PRIMARY KEY (account_id, session_id)
);
CREATE INDEX crypto_olm_session_sender_key_idx ON crypto_olm_session (account_id, sender_key);
CREATE TABLE crypto_olm_message_hash (
  account_id   TEXT   NOT NULL,
  received_at  BIGINT NOT NULL,
  message_hash bytea  NOT NULL PRIMARY KEY,
  CONSTRAINT crypto_olm_message_hash_account_fkey FOREIGN KEY (account_id)
    REFERENCES crypto_account (account_id) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX crypto_olm_message_hash_account_idx ON crypto_olm_message_hash (account_id);
CREATE TABLE IF NOT EXISTS crypto_megolm_inbound_session (
  account_id         TEXT,
  session_id         CHAR(43),
  sender_key         CHAR(43)  NOT NULL,
  signing_key        CHAR(43),
  room_id            TEXT      NOT NULL,
  session            bytea,
  forwarding_chains  bytea,
  withheld_code      TEXT,
  withheld_reason    TEXT,
  ratchet_safety     jsonb,
  received_at        timestamp,
  max_age            BIGINT,
  max_messages       INTEGER,
  is_scheduled       BOOLEAN   NOT NULL DEFAULT false,
  key_backup_version TEXT      NOT NULL DEFAULT '',
  PRIMARY KEY (account_id, session_id)
);
CREATE TABLE IF NOT EXISTS crypto_megolm_outbound_session (
  account_id    TEXT,
  room_id       TEXT,
  session_id    CHAR(43)  NOT NULL UNIQUE,
  session       bytea     NOT NULL,
  shared        BOOLEAN   NOT NULL,
  max_messages  INTEGER   NOT NULL,
  message_count INTEGER   NOT NULL,
  max_age       BIGINT    NOT NULL,
  created_at    timestamp NOT NULL,
  last_used     timestamp NOT NULL,
  PRIMARY KEY (account_id, room_id)
);
CREATE TABLE IF NOT EXISTS crypto_megolm_outbound_session_shared (
  user_id      TEXT     NOT NULL,
  identity_key CHAR(43) NOT NULL,
  session_id   CHAR(43) NOT NULL,
  PRIMARY KEY (session_id, user_id, identity_key)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS crypto_cross_signing_keys (
  user_id        TEXT,
  usage          TEXT,
  key            CHAR(43) NOT NULL,
  first_seen_key CHAR(43) NOT NULL,
  PRIMARY KEY (user_id, usage)
);
CREATE TABLE IF NOT EXISTS crypto_cross_signing_signatures (
  signed_user_id TEXT,
  signed_key     TEXT,
  signer_user_id TEXT,
  signer_key     TEXT,
  signature      CHAR(88) NOT NULL,
  PRIMARY KEY (signed_user_id, signed_key, signer_user_id, signer_key)
);
CREATE TABLE IF NOT EXISTS crypto_secrets (
  account_id TEXT  NOT NULL,
  name       TEXT  NOT NULL,
  secret     bytea NOT NULL,
  PRIMARY KEY (account_id, name)
);
)sql";

namespace {

// Step 3 -> 4: the cross-signing tables in their first shape.
constexpr std::string_view kV4CrossSigning = R"sql(
CREATE TABLE IF NOT EXISTS crypto_cross_signing_keys (
  user_id VARCHAR(255) NOT NULL,
  usage   VARCHAR(20)  NOT NULL,
  key     CHAR(43)     NOT NULL,
  PRIMARY KEY (user_id, usage)
);
CREATE TABLE IF NOT EXISTS crypto_cross_signing_signatures (
  signed_user_id VARCHAR(255) NOT NULL,
  signed_key     VARCHAR(255) NOT NULL,
  signer_user_id VARCHAR(255) NOT NULL,
  signer_key     VARCHAR(255) NOT NULL,
  signature      CHAR(88)     NOT NULL,
  PRIMARY KEY (signed_user_id, signed_key, signer_user_id, signer_key)
);
)sql";

// The rename comes first because the UPDATE reads the column under its new name. SQLite adds a NOT
// NULL column only with a non-null default, so last_encrypted is nullable here, though not in a
// fresh file. A session last used at 12:00 gets 12:00 as both times.
constexpr std::string_view kV6SplitLastUsed = R"sql(
ALTER TABLE crypto_olm_session RENAME COLUMN last_used TO last_decrypted;
ALTER TABLE crypto_olm_session ADD COLUMN last_encrypted timestamp;
UPDATE crypto_olm_session SET last_encrypted = last_decrypted;
)sql";

// Old trust values: 1 verified, 2 blacklisted, 3 ignored (now unset).
constexpr std::string_view kV7TrustValues = R"sql(
UPDATE crypto_device SET trust = CASE trust WHEN 1 THEN 300 WHEN 2 THEN -100 WHEN 3 THEN 0 ELSE trust END
WHERE trust IN (1, 2, 3);
)sql";

// The key seen first was not recorded before this step, so the current key stands in for it in
// existing rows. The column stays nullable here, while the latest script declares it NOT NULL.
constexpr std::string_view kV8FirstSeenKey = R"sql(
ALTER TABLE crypto_cross_signing_keys ADD COLUMN first_seen_key CHAR(43);
UPDATE crypto_cross_signing_keys SET first_seen_key = key;
)sql";

// max_age was kept in nanoseconds.
constexpr std::string_view kV9MaxAgeMillis = R"sql(
UPDATE crypto_megolm_outbound_session SET max_age = max_age / 1000000;
)sql";

// Sessions already stored get NULL in the first four columns, so readers have to accept a missing
// receive time, limit or ratchet record.
constexpr std::string_view kV10RatchetSafety = R"sql(
ALTER TABLE crypto_megolm_inbound_session ADD COLUMN ratchet_safety jsonb;
ALTER TABLE crypto_megolm_inbound_session ADD COLUMN received_at timestamp;
ALTER TABLE crypto_megolm_inbound_session ADD COLUMN max_age BIGINT;
ALTER TABLE crypto_megolm_inbound_session ADD COLUMN max_messages INTEGER;
ALTER TABLE crypto_megolm_inbound_session ADD COLUMN is_scheduled BOOLEAN NOT NULL DEFAULT false;
)sql";

constexpr std::string_view kV11DevicesOutdated = R"sql(
ALTER TABLE crypto_tracked_user ADD COLUMN devices_outdated BOOLEAN NOT NULL DEFAULT FALSE;
)sql";

// Here a secret is keyed by name alone. kV15FixSecrets later rebuilds the table from these two
// columns.
constexpr std::string_view kV12Secrets = R"sql(
CREATE TABLE IF NOT EXISTS crypto_secrets (
  name   TEXT  PRIMARY KEY NOT NULL,
  secret bytea NOT NULL
);
)sql";

// IF NOT EXISTS leaves a table that is already there untouched, whatever its key. A new one starts
// empty, so earlier shares are not known to it.
constexpr std::string_view kV13OutboundShared = R"sql(
CREATE TABLE IF NOT EXISTS crypto_megolm_outbound_session_shared (
  user_id      TEXT     NOT NULL,
  identity_key CHAR(43) NOT NULL,
  session_id   CHAR(43) NOT NULL,
  PRIMARY KEY (session_id, user_id, identity_key)
) WITHOUT ROWID;
)sql";

// SQLite accepts these NOT NULL columns in ADD COLUMN because they bring a non-null default, which
// existing rows then show.
constexpr std::string_view kV14KeyBackupVersion = R"sql(
ALTER TABLE crypto_account ADD COLUMN key_backup_version TEXT NOT NULL DEFAULT '';
ALTER TABLE crypto_megolm_inbound_session ADD COLUMN key_backup_version TEXT NOT NULL DEFAULT '';
)sql";

// The secrets move under the account ID of the newest account row. Without
// any account row they keep the empty account ID instead of becoming NULL,
// which the NOT NULL column would refuse on every start.
constexpr std::string_view kV15FixSecrets = R"sql(
CREATE TABLE crypto_secrets_new (
  account_id TEXT  NOT NULL,
  name       TEXT  NOT NULL,
  secret     bytea NOT NULL,
  PRIMARY KEY (account_id, name)
);
INSERT INTO crypto_secrets_new (account_id, name, secret) SELECT '', name, secret FROM crypto_secrets;
DROP TABLE crypto_secrets;
ALTER TABLE crypto_secrets_new RENAME TO crypto_secrets;
UPDATE crypto_secrets SET account_id = (SELECT account_id FROM crypto_account ORDER BY rowid DESC LIMIT 1)
WHERE EXISTS (SELECT 1 FROM crypto_account);
)sql";

// The primary key (account_id, session_id) narrows a search by sender key only to the account;
// this index goes straight to the rows. Without IF NOT EXISTS the script fails when the index
// exists, but a fresh file starts at 17, past this step.
constexpr std::string_view kV16SenderKeyIndex = R"sql(
CREATE INDEX crypto_olm_session_sender_key_idx ON crypto_olm_session (account_id, sender_key);
)sql";

// The hash alone is the key, so it can be stored once in the whole file, not once per account.
// Where the connection enforces foreign keys, a hash needs an account row and is deleted with it;
// the index lets that cascade find its rows without a full scan.
constexpr std::string_view kV17MessageHash = R"sql(
CREATE TABLE crypto_olm_message_hash (
  account_id   TEXT   NOT NULL,
  received_at  BIGINT NOT NULL,
  message_hash bytea  NOT NULL PRIMARY KEY,
  CONSTRAINT crypto_olm_message_hash_account_fkey FOREIGN KEY (account_id)
    REFERENCES crypto_account (account_id) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX crypto_olm_message_hash_account_idx ON crypto_olm_message_hash (account_id);
)sql";

// A step whose action runs a fixed script.
UpgradeStep script_step(int to, int compat, std::string description, std::string_view sql) {
  UpgradeStep step;
  step.to = to;
  step.compat = compat;
  step.description = std::move(description);
  step.mode = TxnMode::on;
  // The lambda keeps the view, not a copy of the text, so `sql` must outlive the step. The scripts
  // passed here are string literals, which live as long as the program.
  step.action = [sql](Database& db, const Context& ctx) { return db.exec_script(ctx, sql); };
  return step;
}

// A step that changes nothing in SQLite (it concerned another engine).
UpgradeStep noop_step(int to, int compat, std::string description) {
  UpgradeStep step;
  step.to = to;
  step.compat = compat;
  step.description = std::move(description);
  step.mode = TxnMode::on;
  // Success without a statement lets the upgrade go on to `to`, so the numbering has no gap.
  step.action = [](Database&, const Context&) -> Result<void> { return {}; };
  return step;
}

}  // namespace

std::vector<UpgradeStep> crypto_upgrade_steps() {
  // Indexes run from 0 to 16, and entry 16 leads to 17. A new step needs kCryptoLatestVersion
  // raised with it, or steps[17] would be written out of bounds.
  std::vector<UpgradeStep> steps(kCryptoLatestVersion);
  // The two constants must agree with the last entry, now 17 and 15, or fresh and upgraded files
  // would record different versions.
  steps[0] = script_step(kCryptoLatestVersion, kCryptoLatestCompat, "Latest revision",
                         kCryptoLatestSchemaSql);
  // steps[1] stays empty: version 1 is passed over to 2, which then fails.
  steps[2].to = 3;
  steps[2].compat = 3;
  steps[2].description = "Unsupported version";
  steps[2].mode = TxnMode::off;
  steps[2].action = [](Database&, const Context&) -> Result<void> {
    return Error("upgrading from versions 1 and 2 of the crypto store is no longer supported");
  };
  // first_seen_key is left out because entry 7 adds it; with the column here, that ALTER TABLE
  // would fail on a duplicate.
  steps[3] = script_step(4, 4, "Add tables for cross-signing keys", kV4CrossSigning);
  // SQLite gives VARCHAR(255) and TEXT the same affinity and does not enforce the length, so the
  // columns from entry 3 can stay as declared.
  steps[4] = noop_step(5, 5, "Switch from VARCHAR(255) to TEXT");
  steps[5] =
      script_step(6, 6, "Split last_used into last_encrypted and last_decrypted for Olm sessions",
                  kV6SplitLastUsed);
  // The results 300, -100 and 0 lie outside the 1, 2 and 3 that the WHERE picks, so a converted
  // row would not change again.
  steps[6] = script_step(7, 7, "Update trust state values", kV7TrustValues);
  steps[7] = script_step(8, 8, "Add expired field to cross signing keys", kV8FirstSeenKey);
  // Integer division turns 604800000000000 into 604800000, seven days in milliseconds. A converted
  // value looks like any other number, so a second run would shrink it again. The inbound max_age
  // only arrives with the next entry and needs no conversion.
  steps[8] = script_step(9, 9, "Change outbound megolm session max_age column to milliseconds",
                         kV9MaxAgeMillis);
  steps[9] =
      script_step(10, 10, "Add metadata for detecting when megolm sessions are safe to delete",
                  kV10RatchetSafety);
  steps[10] =
      script_step(11, 11, "Add devices_outdated field to crypto_tracked_user", kV11DevicesOutdated);
  // Versions 12 to 14 record compat 9: they add tables and defaulted columns and leave existing
  // columns alone.
  steps[11] = script_step(12, 9, "Add crypto_secrets table", kV12Secrets);
  steps[12] =
      script_step(13, 9, "Add crypto_megolm_outbound_session_shared table", kV13OutboundShared);
  steps[13] =
      script_step(14, 9, "Add key_backup_version column to account and igs", kV14KeyBackupVersion);
  // Compat rises to 15 because account_id is NOT NULL without a default, so an INSERT written for
  // the old two columns would fail. SQLite cannot change a primary key in place, hence the copy,
  // which must precede the DROP. Names were unique before, so putting them all under one account
  // ID cannot collide.
  steps[14] = script_step(15, 15, "Fix crypto_secrets table", kV15FixSecrets);
  steps[15] =
      script_step(16, 15, "Add index to crypto_olm_sessions to speedup lookups by sender_key",
                  kV16SenderKeyIndex);
  steps[16] = script_step(17, 15, "Add table for decrypted Olm message hashes", kV17MessageHash);
  return steps;
}

}  // namespace tandril::store
