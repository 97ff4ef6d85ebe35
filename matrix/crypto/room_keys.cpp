/*
 * Takes in Megolm room keys, either sent directly or forwarded by another device, and notices that
 * a key is withheld. Both key paths build an inbound group session, check that its own ID equals
 * the announced one, write it to the store and finish in stored(), which informs the key requests
 * and wakes the waiters. A forwarded key must first pass forward_allowed() and must improve on
 * what is stored. A withheld notice is saved and wakes the waiters too, but leaves the requests
 * alone. Failures are logged and not returned.
 */
#include "matrix/crypto/room_keys.h"

#include "matrix/crypto/group_sessions.h"
#include "matrix/crypto/wire.h"
#include "olm/inbound_group_session.h"

namespace tandril::matrix::crypto {

namespace {
using nlohmann::json;

store::TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// A missing member, a non-integer and an explicit 0 all give 0, which handle_room_key() reads as
// "no limit named in the key".
std::int64_t int_member(const json& j, std::string_view key) {
  auto it = j.find(std::string(key));
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

// Call only after the session has been written, so that a woken waiter can find it in the store.
void RoomKeys::stored(const std::string& session_id) {
  requests_.received(session_id);
  waiters_.notify(session_id);
}

void RoomKeys::handle_room_key(const Context& ctx, const OlmPayload& payload) {
  const json& c = payload.content;
  const std::string room_id = string_member(c, "room_id");
  const std::string session_id = string_member(c, "session_id");
  logging::Logger log = env_.log.with_str("room_id", room_id).with_str("session_id", session_id);
  // The claimed Ed25519 key becomes the signing key of the record, so a payload without one is
  // dropped.
  if (string_member(c, "algorithm") != kMegolmAlgorithm || payload.claimed_ed25519.empty()) {
    log.debug().msg("Ignoring weird room key");
    return;
  }

  store::InboundGroupSessionRecord record;
  // Failing to read the room's encryption settings does not cost us the key; it is then stored
  // with just the limits it names itself.
  auto encryption = env_.state.encryption(ctx, room_id);
  if (!encryption.ok())
    log.error().err(encryption.error()).msg("Failed to get encryption event for room");
  const std::int64_t max_age = int_member(c, kMaxAgeKey);
  const std::int64_t max_messages = int_member(c, kMaxMessagesKey);
  if (encryption.ok() && *encryption) {
    const RotationLimits room = RotationLimits::from(*encryption);
    // Each limit is chosen separately, and the key's own value wins. With a key saying 0 for the
    // age and 50 for the messages in a room set to 1000 and 100, the record gets 1000 and 50.
    record.max_age_ms = max_age != 0 ? max_age : room.max_age_ms;
    record.max_messages = max_messages != 0 ? max_messages : room.max_messages;
  } else {
    record.max_age_ms = max_age;
    record.max_messages = max_messages;
  }
  if (auto s = c.find(kIsScheduledKey); s != c.end() && s->is_boolean())
    record.is_scheduled = s->get<bool>();

  auto session = olm::InboundGroupSession::from_session_key(string_member(c, "session_key"));
  if (!session.ok()) {
    log.error().err(session.error()).msg("Failed to create inbound group session");
    return;
  }
  // The session derives its ID from the key material, so this catches a key announced under
  // another session's ID before it is stored under that ID.
  if (session->session_id() != session_id) {
    log.warn().msg("Mismatched session ID while creating inbound group session");
    log.error()
        .err(Error("mismatched session ID while creating inbound group session"))
        .msg("Failed to create inbound group session");
    return;
  }
  record.session_id = session_id;
  // Sender and signing key come from the Olm payload, not from the content, so they name the
  // device whose Olm session delivered the key.
  record.sender_key = payload.sender_key;
  record.signing_key = payload.claimed_ed25519;
  record.room_id = room_id;
  record.received_at = now();
  record.session = std::move(session).value();
  if (Result<void> r = env_.store.put_group_session(ctx, record); !r.ok()) {
    log.error().err(r.error()).msg("Failed to store new inbound group session");
    return;
  }
  stored(session_id);
  log.debug().str("sender_key", payload.sender_key).msg("Received inbound group session");
}

// The tests run from cheap to costly. An unrequested key is refused outright. The session's own
// sender may then forward it; anyone else has to be a device of our own user whose trust level
// reaches kKeySharingMinimum. A device that cannot be looked up counts as not allowed.
bool RoomKeys::forward_allowed(const Context& ctx, const OlmPayload& payload,
                               const std::string& session_id,
                               const std::string& session_sender_key) {
  if (!requests_.was_requested(session_id)) return false;
  if (payload.sender_key == session_sender_key) return true;
  if (payload.sender != env_.user_id()) return false;
  auto device = devices_.get_or_fetch_device_by_key(ctx, payload.sender, payload.sender_key);
  if (!device.ok() || !*device) return false;
  return devices_.trust_level(ctx, **device) >= kKeySharingMinimum;
}

void RoomKeys::handle_forwarded_key(const Context& ctx, const OlmPayload& payload) {
  const json& c = payload.content;
  const std::string room_id = string_member(c, "room_id");
  const std::string session_id = string_member(c, "session_id");
  const std::string sender_key = string_member(c, "sender_key");
  logging::Logger log = env_.log.with_str("room_id", room_id).with_str("session_id", session_id);
  if (string_member(c, "algorithm") != kMegolmAlgorithm) {
    log.debug().msg("Ignoring weird forwarded room key");
    return;
  }
  // Comes before the import, so a refused key is never parsed.
  if (!forward_allowed(ctx, payload, session_id, sender_key)) {
    log.warn()
        .str("sender", payload.sender)
        .str("forwarder_key", payload.sender_key)
        .str("sender_key", sender_key)
        .msg("Dropping forwarded room key that was not requested or not from a trusted device");
    return;
  }
  auto session = olm::InboundGroupSession::import_session(string_member(c, "session_key"));
  if (!session.ok()) {
    log.error().err(session.error()).msg("Failed to import inbound group session");
    return;
  }
  if (session->session_id() != session_id) {
    log.warn().msg("Mismatched session ID while creating inbound group session from forward");
    return;
  }
  // Messages before this index cannot be decrypted with the session, so a lower value is better.
  const std::uint32_t first = session->first_known_index();
  if (first > 0) log.warn().u64("first_known_index", first).msg("Importing partial session");

  auto existing = env_.store.get_group_session(ctx, room_id, session_id);
  // With a stored session starting at 5, a forwarded one starting at 8 is dropped, and so is
  // another starting at 5; one starting at 3 replaces it. When the look-up fails or the record has
  // no session object, the forwarded key is stored.
  if (existing.ok() && *existing && (*existing)->session &&
      (*existing)->session->first_known_index() <= first) {
    log.debug().msg("Keeping the stored session, which starts no later than the forwarded one");
    return;
  }
  store::InboundGroupSessionRecord record;
  record.session_id = session_id;
  record.sender_key = sender_key;
  // Unlike in handle_room_key(), this key and sender_key are the forwarder's statement about the
  // original sender.
  record.signing_key = string_member(c, "sender_claimed_ed25519_key");
  record.room_id = room_id;
  if (auto chain = c.find("forwarding_curve25519_key_chain"); chain != c.end() && chain->is_array())
    for (const json& k : *chain)
      if (k.is_string()) record.forwarding_chain.push_back(k.get<std::string>());
  // The device that handed us the key is added at the end: a chain of A received from B is stored
  // as A, B. Entries that are not strings were skipped above.
  record.forwarding_chain.push_back(payload.sender_key);
  record.received_at = now();
  // The room's settings are not consulted here, so a limit that the forward does not name stays 0.
  record.max_age_ms = int_member(c, kMaxAgeKey);
  record.max_messages = int_member(c, kMaxMessagesKey);
  if (auto s = c.find(kIsScheduledKey); s != c.end() && s->is_boolean())
    record.is_scheduled = s->get<bool>();
  record.session = std::move(session).value();
  if (Result<void> r = env_.store.put_group_session(ctx, record); !r.ok()) {
    log.error().err(r.error()).msg("Failed to store new inbound group session");
    return;
  }
  stored(session_id);
  log.debug().msg("Received forwarded inbound group session");
}

// Reads the event itself, not a decrypted payload, so the notice is recorded as it states itself.
void RoomKeys::handle_withheld(const Context& ctx, const Event& event) {
  const json& c = event.raw;
  const std::string algorithm = string_member(c, "algorithm");
  if (algorithm != kMegolmAlgorithm) {
    env_.log.debug()
        .str("algorithm", algorithm)
        .msg("Received withheld notice for another algorithm");
    return;
  }
  store::WithheldRecord notice;
  notice.room_id = string_member(c, "room_id");
  notice.algorithm = algorithm;
  notice.session_id = string_member(c, "session_id");
  notice.sender_key = string_member(c, "sender_key");
  notice.code = string_member(c, "code");
  notice.reason = string_member(c, "reason");
  // Without both IDs the notice could not be matched to a session that someone waits for.
  if (notice.session_id.empty() || notice.room_id.empty()) {
    env_.log.debug().msg("Ignoring withheld notice without room or session");
    return;
  }
  if (Result<void> r = env_.store.put_withheld(ctx, notice); !r.ok()) {
    env_.log.error().err(r.error()).msg("Failed to save room key withheld event");
    return;
  }
  // Waiters are woken although no key came, after the notice is stored, so they need not sit out
  // their wait.
  waiters_.notify(notice.session_id);
}

}  // namespace tandril::matrix::crypto
