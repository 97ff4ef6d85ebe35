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
// The store takes and gives the event model's content types (matrix/events.h)
// and keeps no types of its own for them. The JSON in the file is their
// stored form, to_json(), dumped compact: `power_levels` as JSON text,
// `encryption` as JSON in a BLOB. to_json() writes the top-level members in
// a fixed order and the keys of `users` and `events` in byte order, so the
// same content always gives the same bytes.
//
// Thread safety: a StateStore may be used from any thread; it holds no state
// of its own beyond the Database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "matrix/events.h"
#include "store/database.h"
#include "store/upgrade.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::store {

class StateStore {
 public:
  // `log` is the encryption helper's logger; the store adds
  // db_section=matrix_state to it. `db` must outlive the store.
  StateStore(Database& db, const logging::Logger& log);

  const logging::Logger& logger() const { return log_; }

  // The upgrade table: "Latest revision" (0 -> 7) and the steps 1 -> 7.
  static const UpgradeTable& upgrades();
  // Brings the `mx_` tables to version 7 (upgrade.h). Besides the errors of
  // upgrade(), the step 4 -> 5 can fail with "failed to check if portal
  // table exists: <cause>". The caller wraps a failure as "failed to upgrade
  // client state store: <cause>".
  Result<void> upgrade(const Context& ctx);

  // Inserts the member row with this membership, empty display name and
  // avatar and NULL skeleton; an existing row only gets the membership.
  Result<void> set_membership(const Context& ctx, std::string_view room_id,
                              std::string_view user_id, std::string_view membership);
  // Inserts the member row, or replaces membership, display name, avatar URL
  // and name skeleton (NULL for an empty display name). `is_direct` and
  // `reason` of the content are not kept. A failure of the skeleton's
  // Unicode library comes back as name_skeleton() gives it.
  Result<void> set_member(const Context& ctx, std::string_view room_id, std::string_view user_id,
                          const matrix::MemberContent& member);
  // Records the room's encryption settings in their stored form (`algorithm`
  // always, the rotation values when given and not 0). Replaces only
  // `encryption` of an existing row. A text that is not valid UTF-8 fails
  // with "failed to marshal content JSON: <the JSON library's error>".
  Result<void> set_encryption(const Context& ctx, std::string_view room_id,
                              const matrix::EncryptionContent& content);
  // Records the room's power levels in their stored form (the members the
  // content has; `users_default` / `events_default` left out when 0 and
  // `users` / `events` when empty). Replaces only `power_levels` of an
  // existing row. A text that is not valid UTF-8 fails with
  // "failed to marshal content JSON: <the JSON library's error>".
  Result<void> set_power_levels(const Context& ctx, std::string_view room_id,
                                const matrix::PowerLevelsContent& content);

  // The room's encryption settings; nullopt when the row is missing or the
  // column is NULL. A missing or null `algorithm` reads as "", a missing,
  // null or 0 rotation value as not given (so a row marked only for resync,
  // {"resync":true}, reads as settings with an empty algorithm). A column
  // that is not JSON, not an object or has a member of the wrong type fails
  // with "failed to parse content JSON: <what is wrong>".
  Result<std::optional<matrix::EncryptionContent>> get_encryption(const Context& ctx,
                                                                  std::string_view room_id);
  // True when the room has encryption settings with matrix::kMegolmAlgorithm.
  Result<bool> is_encrypted(const Context& ctx, std::string_view room_id);
  // User IDs of the room's members with membership "join" or "invite", in
  // no particular order.
  Result<std::vector<std::string>> get_joined_or_invited_members(const Context& ctx,
                                                                 std::string_view room_id);
  // Room IDs of every member row of `user_id` (any membership) whose room
  // has encryption settings.
  Result<std::vector<std::string>> find_shared_rooms(const Context& ctx, std::string_view user_id);

 private:
  Database& db_;
  const logging::Logger log_;
};

}  // namespace tandril::store
