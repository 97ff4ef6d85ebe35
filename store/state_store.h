// The state store: what the sync has taught us about rooms, in the `mx_`
// tables of the shared database file. Each member's membership, display
// name, avatar and name skeleton per room (`mx_user_profile`), and each
// room's power levels and encryption settings (`mx_room_state`).
//
// The encryption helper creates it on the shared Database and upgrades it
// during the session set-up; the Matrix layer writes it from the sync (one
// upsert per state event, no explicit transaction) and reads it when sending
// and when sharing room keys. Every operation returns the SQLite error
// unless its comment names another.
//
// JSON kept in the file. `power_levels` is JSON text and `encryption` JSON
// in a BLOB, both compact, trimmed to the members listed at the operations.
// Top-level members are written in the listed order (nlohmann ordered_json);
// the keys of `users` and `events` in byte order (nlohmann's sorted json), so
// the same content always gives the same bytes.
//
// Thread safety: a StateStore may be used from any thread; it holds no state
// of its own beyond the Database.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "store/database.h"
#include "store/upgrade.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::store {

// The parts of an "m.room.member" content that the store keeps. An absent
// display name or avatar URL is the empty text.
struct MemberContent {
  std::string membership;  // "join", "leave", "invite", "ban" or "knock"
  std::string displayname;
  std::string avatar_url;
};

// The encryption settings as read back. Zero stands for absent.
struct EncryptionSettings {
  std::string algorithm;
  std::int64_t rotation_period_ms = 0;
  std::int64_t rotation_period_msgs = 0;
};

// The algorithm that makes a room count as encrypted.
inline constexpr std::string_view kMegolmAlgorithm = "m.megolm.v1.aes-sha2";

class StateStore {
 public:
  // `log` is the encryption helper's logger; the store adds
  // db_section=matrix_state to it. `db` must outlive the store.
  StateStore(Database& db, const logging::Logger& log);

  const logging::Logger& logger() const { return log_; }

  // The upgrade table: "Latest revision" (0 -> 7) and the steps 1 -> 7.
  static const UpgradeTable& upgrades();
  // Brings the `mx_` tables to version 7 (upgrade.h). The caller wraps a
  // failure as "failed to upgrade client state store: %w".
  Result<void> upgrade(const Context& ctx);

  // Inserts the member row with this membership, empty display name and
  // avatar and NULL skeleton; an existing row only gets the membership.
  Result<void> set_membership(const Context& ctx, std::string_view room_id,
                              std::string_view user_id, std::string_view membership);
  // Inserts the member row, or replaces membership, display name, avatar URL
  // and name skeleton (NULL for an empty display name).
  Result<void> set_member(const Context& ctx, std::string_view room_id, std::string_view user_id,
                          const MemberContent& member);
  // Records the room's encryption content, trimmed to `algorithm` (always,
  // "" when missing) and `rotation_period_ms` / `rotation_period_msgs`
  // (left out when 0 or absent). Replaces only `encryption` of an existing
  // row. Content that cannot be written (wrong member types, invalid UTF-8)
  // fails with "failed to marshal content JSON: %w".
  Result<void> set_encryption(const Context& ctx, std::string_view room_id,
                              const nlohmann::json& content);
  // Records the room's power levels, trimmed to `users`, `users_default`,
  // `events`, `events_default`, `notifications` (`room` only),
  // `state_default`, `invite`, `kick`, `ban`, `redact`; members the content
  // lacks are left out, and so are `users_default` / `events_default` when
  // 0 and `users` / `events` when empty. Replaces only `power_levels`.
  // Content that cannot be written fails with
  // "failed to marshal content JSON: %w".
  Result<void> set_power_levels(const Context& ctx, std::string_view room_id,
                                const nlohmann::json& content);

  // The room's encryption settings; nullopt when the row is missing or the
  // column is NULL. Unreadable JSON: "failed to parse content JSON: %w".
  Result<std::optional<EncryptionSettings>> get_encryption(const Context& ctx,
                                                           std::string_view room_id);
  // True when the room has encryption settings with kMegolmAlgorithm.
  Result<bool> is_encrypted(const Context& ctx, std::string_view room_id);
  // User IDs of the room's members with membership "join" or "invite", in
  // no particular order.
  Result<std::vector<std::string>> get_joined_or_invited_members(const Context& ctx,
                                                                 std::string_view room_id);
  // Room IDs of every member row of `user_id` (any membership) whose room
  // has encryption settings.
  Result<std::vector<std::string>> find_shared_rooms(const Context& ctx, std::string_view user_id);

  // The trimmed JSON texts the setters store (exposed for tests and for
  // callers that want to log what is kept).
  static Result<std::string> trim_power_levels(const nlohmann::json& content);
  static Result<std::string> trim_encryption(const nlohmann::json& content);

 private:
  Database& db_;
  const logging::Logger log_;
};

}  // namespace tandril::store
