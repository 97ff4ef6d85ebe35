// Group sessions, sending side: the room's outbound Megolm session, sharing
// its key with the room's devices, and encrypting room events with it.
//
// The helper's encrypt operation calls encrypt_event() for every event sent
// into an encrypted room; the machine routes "m.room.member" events of
// encrypted rooms to handle_member_event(). A session lives until it has
// encrypted its maximum number of messages or outlived its maximum age, or
// until a membership or device change discards it (outbound_discards.h);
// the next send then makes and shares a new one. A live session is never
// shared again.
//
// Locks: the encryption lock guards encryption, sharing and the recipient
// lists. Sharing holds it while it queries keys, claims one-time keys and,
// under the Olm lock taken after it, encrypts and sends the room keys.
// Discarding does not take it, so a membership change never waits for a
// share's requests; the discard generations keep a share from storing a
// session that was discarded while it ran.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "events/events.h"
#include "matrix/crypto/account.h"
#include "matrix/crypto/devices.h"
#include "matrix/crypto/env.h"
#include "matrix/crypto/olm_transport.h"
#include "matrix/crypto/outbound_discards.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace tandril::matrix::crypto {

// The failures of Megolm encryption that a new shared session mends.
inline constexpr ErrorTag kNoGroupSession{"no group session"};
inline constexpr ErrorTag kSessionNotShared{"session not shared"};
inline constexpr ErrorTag kSessionExpired{"session expired"};
// The room's session was discarded while an encryption or a share used it.
inline constexpr ErrorTag kSessionDiscarded{"session discarded"};
// A share found a live shared session: nothing to share.
inline constexpr ErrorTag kAlreadyShared{"already shared"};

// How many times one encrypt_event() shares a room key before it gives up:
// each discard that lands while a key is shared, or between the share and
// the encryption, costs one round, and each round is a to-device request to
// every device of the room.
inline constexpr int kMaxShareRounds = 3;

// How many messages one write of the room's outbound row covers: the row
// holds the ratchet this many indices ahead of the message that wrote it,
// so a restart after a crash skips at most this many indices and never
// uses one twice. A clean shutdown writes the rows back exactly.
inline constexpr std::uint32_t kWriteAhead = 32;

// The limits of a new outbound session: 7 days and 100 messages, or the
// room's "rotation_period_ms" (raised to at least 1 hour, cut to at most 365
// days) and "rotation_period_msgs" (raised to at least 1, cut to at most
// 10000).
struct RotationLimits {
  std::int64_t max_age_ms = 7LL * 24 * 3600 * 1000;
  std::int64_t max_messages = 100;

  static RotationLimits from(const std::optional<EncryptionContent>& encryption);
};

class GroupSessions {
 public:
  GroupSessions(Env& env, OwnAccount& account, Devices& devices, OlmTransport& olm,
                OutboundDiscards& discards)
      : env_(env), account_(account), devices_(devices), olm_(olm), discards_(discards) {
    discards_.set_on_discard([this](const std::string& room_id) { drop_held(room_id); });
  }
  ~GroupSessions() { discards_.set_on_discard({}); }
  GroupSessions(const GroupSessions&) = delete;
  GroupSessions& operator=(const GroupSessions&) = delete;

  // Encrypts an event for the room with its outbound session; when there is
  // none, it is not shared, it is used up or it was discarded meanwhile,
  // shares a new room key with the room's joined and invited members (read
  // anew for each share) and encrypts once more, up to kMaxShareRounds
  // shares.
  Result<nlohmann::ordered_json> encrypt_event(const Context& ctx, const std::string& room_id,
                                               const std::string& event_type,
                                               const nlohmann::ordered_json& content);

  // Megolm encryption with the room's stored outbound session. Fails with
  // "no group session created", "session has not been shared", "session
  // has expired" or "group session was discarded while encrypting" (tagged
  // as above) or a store error.
  Result<nlohmann::ordered_json> encrypt(const Context& ctx, const std::string& room_id,
                                         const std::string& event_type,
                                         const nlohmann::ordered_json& content);

  // Shares a room key for the room with every device of `user_ids`, making a
  // new outbound session when the room has none or its session is used up.
  // Fails with "group session already shared" (kAlreadyShared) for a live
  // shared session, and with "group session was discarded while it was
  // being shared" (kSessionDiscarded) when a discard came after the share
  // began: the key went out, but the session is not stored.
  Result<void> share(const Context& ctx, const std::string& room_id,
                     const std::vector<std::string>& user_ids) TANDRIL_EXCLUDES(mu_);

  // A membership change in an encrypted room other than invite to join, ban
  // to leave and leave to ban discards the room's outbound session. Never
  // waits for a share that is running.
  void handle_member_event(const Context& ctx, const Event& event) TANDRIL_EXCLUDES(mu_);

  // Writes each held session whose stored row runs ahead of it back as it
  // is, so that a clean restart goes on at the next index; at shutdown,
  // before the store closes. A failed write is logged and leaves the row
  // ahead, which is safe.
  void write_back_held(const Context& ctx) TANDRIL_EXCLUDES(mu_, held_mu_);

 private:
  // Who a session's key went to: for each (user ID, device ID), whether the
  // key was sent (true) or is not sent to it (false).
  struct Recipients {
    std::string session_id;
    std::map<std::pair<std::string, std::string>, bool> devices;
  };

  Result<void> share_locked(const Context& ctx, const std::string& room_id,
                            const std::vector<std::string>& user_ids) TANDRIL_REQUIRES(mu_);
  Result<nlohmann::ordered_json> encrypt_locked(const Context& ctx, const std::string& room_id,
                                                const std::string& event_type,
                                                const nlohmann::ordered_json& content)
      TANDRIL_REQUIRES(mu_);
  Result<store::OutboundGroupSessionRecord> new_session(const Context& ctx,
                                                        const std::string& room_id)
      TANDRIL_REQUIRES(mu_);
  // The rooms' outbound sessions held in memory, so that encrypting a
  // message reads and unpickles nothing: each is the stored row as of the
  // last write (the row is written before a ciphertext is handed out, so a
  // restart never reuses an index). A copy is tagged with the discard
  // generation under which it was read or stored; a discard drops it
  // (drop_held(), through OutboundDiscards) without waiting for the
  // encryption lock, and a user that still holds it finds its generation
  // out of date. The record is read and changed under the encryption lock.
  // The room's outbound session in memory. The stored row runs ahead of
  // it: its ratchet is at `stored_index`, and every index below that was
  // either handed out or may be skipped after a restart; an encryption at
  // `stored_index` or beyond first moves the row kWriteAhead steps on.
  struct HeldOutbound {
    std::uint64_t generation = 0;
    store::OutboundGroupSessionRecord record;
    std::uint32_t stored_index = 0;
  };

  // The room's outbound session as held in memory, read from the store (and
  // held) when no copy of the discard generation `generation` is held; null
  // when the room has none.
  Result<std::shared_ptr<HeldOutbound>> held_session(const Context& ctx, const std::string& room_id,
                                                     std::uint64_t generation) TANDRIL_REQUIRES(mu_)
      TANDRIL_EXCLUDES(held_mu_);
  // Holds `held` for the room unless a discard came after its generation.
  void hold(const std::string& room_id, std::shared_ptr<HeldOutbound> held)
      TANDRIL_EXCLUDES(held_mu_);
  void drop_held(const std::string& room_id) TANDRIL_EXCLUDES(held_mu_);

  Env& env_;
  OwnAccount& account_;
  Devices& devices_;
  OlmTransport& olm_;
  OutboundDiscards& discards_;

  // The encryption lock; guards recipients_ and the rooms' outbound rows
  // against other shares and encryptions (a discard deletes a row without
  // it, see outbound_discards.h). Second in the machine's lock order: taken
  // under the helper's read lock (encrypt operation); the Olm lock, the
  // account lock and leaf locks are taken under it. Sharing holds it across
  // its key query, its one-time-key claim, the room-key send and the
  // withheld notices, as the rules require: two shares for a room never run
  // at once, so a room never gets two live sessions and a session's
  // recipient list never misses a device that a parallel share reached. The
  // sync task never takes it.
  Mutex mu_;
  std::map<std::string, Recipients> recipients_ TANDRIL_GUARDED_BY(mu_);  // by room ID

  // The held-session lock: a leaf, taken under the encryption lock or none
  // (a discard's callback), held only to find, add or drop an entry; it
  // takes the discard lock under it (the generation check of hold()).
  Mutex held_mu_;
  std::map<std::string, std::shared_ptr<HeldOutbound>> outbound_
      TANDRIL_GUARDED_BY(held_mu_);  // by room ID
};

}  // namespace tandril::matrix::crypto
