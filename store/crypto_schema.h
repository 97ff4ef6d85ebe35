// The crypto store's table layout and its upgrade steps.
//
// The crypto store keeps the device's end-to-end-encryption state (Olm
// account, Olm and Megolm sessions, device lists, cross-signing keys, replay
// records, secrets, sync position) in tables whose names begin with
// "crypto_", versioned through the table "crypto_version". This header gives
// the SQL that creates the newest layout in one go and the list of steps that
// bring an older file up to it; CryptoStore::upgrade() runs them through the
// generic upgrade of store/upgrade.h. Tests use the SQL texts to check the
// layout of a fresh file.
#pragma once

#include <string_view>
#include <vector>

#include "store/upgrade.h"

namespace tandril::store {

// The name of the crypto store's version table.
inline constexpr std::string_view kCryptoVersionTable = "crypto_version";
// The newest crypto schema version (the length of the upgrade table).
inline constexpr int kCryptoLatestVersion = 17;
// The compatibility version that the newest layout records.
inline constexpr int kCryptoLatestCompat = 15;

// The statements of the latest-revision step: the twelve tables and their
// two indexes, in creation order.
extern const std::string_view kCryptoLatestSchemaSql;

// The crypto store's upgrade table: index i holds the step that starts from
// version i (index 1 is empty).
std::vector<UpgradeStep> crypto_upgrade_steps();

}  // namespace tandril::store
