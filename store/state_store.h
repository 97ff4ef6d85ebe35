// The state store: what the sync has taught us about rooms, in the `mx_`
// tables of the shared database file. Each member's membership, display
// name, avatar and name skeleton per room (`mx_user_profile`), and each
// room's power levels and encryption settings (`mx_room_state`).
//
// The encryption helper creates it on the shared Database and upgrades it
// during the session set-up; the Matrix layer writes it from the sync and
// reads it when sending and when sharing room keys. Every operation returns
// the SQLite error unless its comment names another.
//
// Batched writes. A sync response carries thousands of state events, and a
// commit for each costs more than the rest of their handling. So while a
// response is dispatched, the set_member(), set_encryption() and
// set_power_levels() calls whose Context carries a StateWriteBatch are held
// back in memory (after their checks, which still fail at once) and applied
// together in one transaction: when the batch is finished (the end of the
// dispatch), when what is waiting reaches kFlushBytes, and before any other
// operation of the store runs, from any thread. A reader thus always sees
// every write made before it asked, while no transaction stays open across the
// handlers that run in between (which may wait seconds for a room key or
// make requests). The one exception: a read made inside a transaction of
// its caller's (a Context carrying one) does not wait for a flush running
// elsewhere; it sees what is applied. A crash loses the held-back writes of
// the response being dispatched, as it loses the rest of that response,
// whose position is saved before its dispatch.
//
// The store takes and gives the event model's content types (events/events.h)
// and keeps no types of its own for them. The JSON in the file is their
// stored form, to_json(), dumped compact: `power_levels` as JSON text,
// `encryption` as JSON in a BLOB. to_json() writes the top-level members in
// a fixed order and the keys of `users` and `events` in byte order, so the
// same content always gives the same bytes.
//
// Thread safety: a StateStore may be used from any thread. Its one state of
// its own is the list of held-back writes, under its locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "events/events.h"
#include "logging/logger.h"
#include "store/database.h"
#include "store/skeleton.h"
#include "store/upgrade.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"

namespace tandril::store {

// The statement set_member() writes a member's row with (room ID, user ID,
// membership, display name, avatar URL, name skeleton); a row found as it
// would be written is left untouched. Here so that the store benchmark runs
// the very statement bare.
inline constexpr const char* kMemberUpsertSql = R"(
    INSERT INTO mx_user_profile (room_id, user_id, membership, displayname, avatar_url, name_skeleton)
    VALUES (?, ?, ?, ?, ?, ?)
    ON CONFLICT (room_id, user_id) DO UPDATE SET
      membership = excluded.membership,
      displayname = excluded.displayname,
      avatar_url = excluded.avatar_url,
      name_skeleton = excluded.name_skeleton
    WHERE membership IS NOT excluded.membership OR displayname IS NOT excluded.displayname
      OR avatar_url IS NOT excluded.avatar_url OR name_skeleton IS NOT excluded.name_skeleton)";

class StateStore;

// The state writes of one sync response's dispatch, handed down in the
// Context (Context::with_state_batch()). The sync loop makes one per
// response and finishes it when the dispatch ends. Before each write, the
// writer names the event it comes from (set_origin()), so that a write that
// fails when it is applied can be reported with that event.
class StateWriteBatch {
 public:
  struct Origin {
    std::string event_id;
    std::string event_type;
    const logging::Logger* logger = nullptr;  // the writer's Context's logger
  };
  struct Failure {
    Origin origin;
    Error error;
  };

  StateWriteBatch() = default;
  StateWriteBatch(const StateWriteBatch&) = delete;
  StateWriteBatch& operator=(const StateWriteBatch&) = delete;
  // Finishes the batch if finish() was not called; failures are dropped.
  ~StateWriteBatch();

  void set_origin(Origin origin) { origin_ = std::move(origin); }
  const Origin& origin() const { return origin_; }

  // Applies what the batch still holds back, in every store it wrote to,
  // and returns every write of the batch that failed, in the order written.
  // The batch may be used again afterwards.
  std::vector<Failure> finish(const Context& ctx);

 private:
  friend class StateStore;
  void joined(StateStore* store);
  void failed(const Origin& origin, Error error);

  Origin origin_;  // used by the dispatching thread only
  Mutex mu_;
  std::vector<StateStore*> stores_ TANDRIL_GUARDED_BY(mu_);
  std::vector<Failure> failures_ TANDRIL_GUARDED_BY(mu_);
};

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
  // Unicode library comes back as name_skeleton() gives it (at once, also
  // in a batch).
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

  // Applies the held-back writes now (see the top of this file). Their
  // failures go to the batches they came with.
  void flush(const Context& ctx) TANDRIL_EXCLUDES(flush_mu_, pending_mu_);

  // A flush starts once the held-back writes take this many bytes (their
  // texts and a record each, some 250 bytes for a member): about 16,000
  // member writes, so that the first sync of an account in thousands of
  // rooms takes a handful of transactions (each commit writes every page it
  // changed again, and a first sync changes pages all over the member
  // table), while what waits in memory stays bounded whatever the size of
  // the response. A single write bigger than this is not held back.
  static constexpr std::size_t kFlushBytes = std::size_t{4} << 20;

 private:
  enum class Kind : std::uint8_t { member, encryption, power_levels };
  // One write as a set_*() call makes it, its texts borrowed.
  struct Write {
    Kind kind = Kind::member;
    std::string_view room_id;
    std::string_view user_id;                // member
    std::string_view membership;             // member
    std::string_view displayname;            // member
    std::string_view avatar_url;             // member
    std::span<const std::uint8_t> skeleton;  // member with a display name (else empty)
    std::string_view json;                   // encryption, power levels: the stored form
  };
  // The held-back writes: their texts one after the other in one arena, and
  // a record per write that places them there (a room ID and an event type
  // equal to the previous write's are shared with it).
  class PendingList {
   public:
    bool empty() const { return held_.empty(); }
    std::size_t bytes() const { return arena_.size() + held_.size() * sizeof(Held); }
    // False (and nothing added) when the texts of `w` with its origin take
    // more than kFlushBytes, or would not fit the arena's 32-bit offsets.
    bool add(const Write& w, StateWriteBatch* batch, const StateWriteBatch::Origin& origin);
    std::size_t size() const { return held_.size(); }
    Write write(std::size_t i) const;
    // The row write `i` changes: its kind (its table), room and user.
    std::tuple<Kind, std::string_view, std::string_view> row(std::size_t i) const {
      const Held& h = held_[i];
      return {h.kind, view(h.room_id), view(h.user_id)};
    }
    StateWriteBatch* batch(std::size_t i) const { return held_[i].batch; }
    StateWriteBatch::Origin origin(std::size_t i) const;
    void swap(PendingList& other) noexcept {
      arena_.swap(other.arena_);
      held_.swap(other.held_);
    }

   private:
    struct Text {
      std::uint32_t at = 0;
      std::uint32_t size = 0;
    };
    struct Held {
      Kind kind = Kind::member;
      Text room_id, user_id, membership, displayname, avatar_url, json, skeleton;
      Text event_id, event_type;
      const logging::Logger* logger = nullptr;
      StateWriteBatch* batch = nullptr;
    };
    Text put(std::string_view s);
    std::string_view view(Text t) const { return std::string_view(arena_).substr(t.at, t.size); }

    std::string arena_;
    std::vector<Held> held_;
  };

  // Holds `w` back in the Context's batch; false when there is none (or `w`
  // is too big to wait).
  bool hold_back(const Context& ctx, const Write& w) TANDRIL_EXCLUDES(flush_mu_, pending_mu_);
  // The flush that readers and direct writes make first.
  void flush_before(const Context& ctx) TANDRIL_EXCLUDES(flush_mu_, pending_mu_);
  // hold_back(), or else the write made at once (after what is held back).
  Result<void> write(const Context& ctx, const Write& w) TANDRIL_EXCLUDES(flush_mu_, pending_mu_);
  Result<void> apply(const Context& ctx, const Write& w);

  // name_skeleton() of `name`, from a small cache: a user has the same
  // display name in every room of a first sync.
  Result<NameSkeleton> skeleton_of(const std::string& name) TANDRIL_EXCLUDES(skeleton_mu_);

  Database& db_;
  const logging::Logger log_;
  Mutex skeleton_mu_;
  std::map<std::string, NameSkeleton, std::less<>> skeletons_ TANDRIL_GUARDED_BY(skeleton_mu_);
  // flush_mu_ is held while held-back writes are applied, so that a reader
  // waits for a flush under way; taken before pending_mu_, which guards the
  // list alone (cheap to take for every write).
  Mutex flush_mu_ TANDRIL_ACQUIRED_BEFORE(pending_mu_);
  Mutex pending_mu_;
  PendingList pending_ TANDRIL_GUARDED_BY(pending_mu_);
};

}  // namespace tandril::store
