/*
 * Turns key material that other devices send into rows of the crypto store. For a key received
 * over Olm, the content is checked first, the session built from it must carry the session ID the
 * content names, and stage() then compares the record with what is stored before adding it to the
 * caller's batch. A forwarded key passes through judge_forward() beforehand, perhaps twice with
 * fetch_forwarder() in between. The caller commits the batch and then reports back through
 * stored() or not_stored(). Withheld notices take a path of their own: handle_withheld() writes
 * its batch itself and wakes the waiters.
 */
#include "matrix/crypto/room_keys.h"

#include "matrix/crypto/group_sessions.h"
#include "matrix/crypto/wire.h"
#include "olm/inbound_group_session.h"

namespace tandril::matrix::crypto {

namespace {
using nlohmann::json;

// Gives 0 for a missing member and for any value that is not a JSON integer: the string "100" and
// the float 100.0 both read as 0. Callers can therefore treat 0 as "not given".
std::int64_t int_member(const json& j, std::string_view key) {
  auto it = j.find(std::string(key));
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

// Forwarded keys from the own user's other devices are taken from this
// trust level on: devices that the own cross-signing identity vouches for.
constexpr store::TrustState kForwarderMinimum = store::TrustState::cross_signed_tofu;

void RoomKeys::set_limits(const Context& ctx, const logging::Logger& log, const json& content,
                          store::InboundGroupSessionRecord& record) {
  auto encryption = env_.state.encryption(ctx, string_member(content, "room_id"));
  if (!encryption.ok())
    log.error().err(encryption.error()).msg("Failed to get encryption event for room");
  const std::int64_t max_age = int_member(content, kMaxAgeKey);
  const std::int64_t max_messages = int_member(content, kMaxMessagesKey);
  // A failed read and a room without encryption state end in the same branch: the key is still
  // processed, with whatever limits its own content gives. A store error here is logged and does
  // not fail the batch.
  if (encryption.ok() && *encryption) {
    const RotationLimits room = RotationLimits::from(*encryption);
    // Each limit falls back on its own. With max_messages 50 and no max age in the content, and a
    // room at 100 messages and 604800000 ms, the record gets 50 messages and 604800000 ms.
    record.max_age_ms = max_age != 0 ? max_age : room.max_age_ms;
    record.max_messages = max_messages != 0 ? max_messages : room.max_messages;
  } else {
    record.max_age_ms = max_age;
    record.max_messages = max_messages;
  }
  if (auto s = content.find(kIsScheduledKey); s != content.end() && s->is_boolean())
    record.is_scheduled = s->get<bool>();
}

// Takes the same three values that was_requested() is asked about, so the key must be reported
// under the session's sender key, not the forwarder's. The request is settled before the waiters
// wake.
void RoomKeys::stored(const StoredSession& s) {
  requests_.received(s.room_id, s.sender_key, s.session_id);
  waiters_.notify(s.session_id);
}

Result<bool> RoomKeys::may_store(const Context& ctx, const logging::Logger& log,
                                 const store::InboundGroupSessionRecord& record) {
  // The owner is looked up by session ID alone. The read further down also takes the room ID, so
  // by itself it could not reveal a session held under another room.
  TANDRIL_ASSIGN(std::optional<store::GroupSessionOwner> owner,
                 env_.store.get_group_session_owner(ctx, record.session_id));
  // Nothing stored, or only a withheld notice: the session may come.
  if (!owner || !owner->holds_session) return true;
  if (owner->sender_key != record.sender_key || owner->room_id != record.room_id) {
    log.warn()
        .str("sender_key", record.sender_key)
        .str("stored_sender_key", owner->sender_key)
        .str("stored_room_id", owner->room_id)
        .msg("Refusing room key for a session stored under another sender key or room");
    return false;
  }
  TANDRIL_ASSIGN(std::optional<store::InboundGroupSessionRecord> existing,
                 env_.store.get_group_session(ctx, record.room_id, record.session_id));
  // A lower first index decrypts more of the session. With a stored copy starting at 5, a received
  // one starting at 3 replaces it, while one starting at 5 or 8 is dropped, so a repeated key
  // changes nothing. `record.session` must be set by now, as it is dereferenced here.
  if (existing && existing->session &&
      existing->session->first_known_index() <= record.session->first_known_index()) {
    log.debug().msg("Keeping the stored session, which starts no later than the received one");
    return false;
  }
  return true;
}

namespace {

void log_not_stored(const logging::Logger& log, const Error& error) {
  log.error().err(error).msg("Failed to store new inbound group session");
}

}  // namespace

// `out` is touched only when the record is allowed. A refusal comes back as false and lets the
// rest of the batch go on; an error is passed up through the callers.
Result<bool> RoomKeys::stage(const Context& ctx, const logging::Logger& log,
                             store::InboundGroupSessionRecord record, store::CryptoChanges& out) {
  Result<bool> allowed = may_store(ctx, log, record);
  if (!allowed.ok()) {
    log_not_stored(log, allowed.error());
    return std::move(allowed).error();
  }
  if (*allowed) out.inbound_sessions.push_back(std::move(record));
  return *allowed;
}

void RoomKeys::not_stored(const StoredSession& session, const Error& error) {
  // The batch also carries other changes, so its failure may have nothing to do with this session;
  // such errors are left to the caller.
  if (!error.is(store::kInboundSessionNotStored)) return;
  log_not_stored(
      env_.log.with_str("room_id", session.room_id).with_str("session_id", session.session_id),
      error);
}

Result<std::optional<StoredSession>> RoomKeys::room_key_changes(const Context& ctx,
                                                                const OlmPayload& payload,
                                                                store::CryptoChanges& out) {
  using Out = std::optional<StoredSession>;
  const json& c = payload.content;
  const std::string room_id = string_member(c, "room_id");
  const std::string session_id = string_member(c, "session_id");
  logging::Logger log = env_.log.with_str("room_id", room_id).with_str("session_id", session_id);
  // The claimed Ed25519 key becomes the record's signing key below, so a payload without one is
  // ignored like one for another algorithm.
  if (string_member(c, "algorithm") != kMegolmAlgorithm || payload.claimed_ed25519.empty()) {
    log.debug().msg("Ignoring weird room key");
    return Out();
  }

  store::InboundGroupSessionRecord record;
  set_limits(ctx, log, c, record);
  auto session = olm::InboundGroupSession::from_session_key(string_member(c, "session_key"));
  if (!session.ok()) {
    log.error().err(session.error()).msg("Failed to create inbound group session");
    return Out();
  }
  // The ID is computed from the key itself. Without this comparison a sender could file one
  // session under the ID of another, and look-ups by ID would return a session that cannot decrypt
  // the messages.
  if (session->session_id() != session_id) {
    log.warn().msg("Mismatched session ID while creating inbound group session");
    log.error()
        .err(Error("mismatched session ID while creating inbound group session"))
        .msg("Failed to create inbound group session");
    return Out();
  }
  record.session_id = session_id;
  // Taken from the Olm payload, not from the content, so a sender cannot file a session under
  // another device's key.
  record.sender_key = payload.sender_key;
  record.signing_key = payload.claimed_ed25519;
  record.room_id = room_id;
  record.received_at = now();
  record.session = std::move(session).value();
  TANDRIL_ASSIGN(bool staged, stage(ctx, log, std::move(record), out));
  if (!staged) return Out();
  log.debug().str("sender_key", payload.sender_key).msg("Received inbound group session");
  return Out(StoredSession{room_id, payload.sender_key, session_id});
}

// The checks run from cheap to costly: the request table first, then the sender's key and user,
// and only then the store and the trust level. A `query` verdict is not logged as a refusal, since
// the caller is to judge again.
RoomKeys::Forward RoomKeys::judge_forward(const Context& ctx, const OlmPayload& payload,
                                          bool queried) {
  const json& c = payload.content;
  const std::string room_id = string_member(c, "room_id");
  const std::string session_id = string_member(c, "session_id");
  const std::string sender_key = string_member(c, "sender_key");
  const auto verdict = [&] {
    if (!requests_.was_requested(room_id, sender_key, session_id)) return Forward::refuse;
    // The creator itself: the Olm channel proved the session's sender key.
    if (payload.sender_key == sender_key) return Forward::take;
    if (payload.sender != env_.user_id()) return Forward::refuse;
    // Judged from the stored device list: a device not listed there needs
    // the user's keys queried first (without the Olm lock), once.
    auto device = env_.store.find_device_by_key(ctx, payload.sender, payload.sender_key);
    // A store error refuses the key; it is not reported to the caller as an error.
    if (!device.ok()) return Forward::refuse;
    // A device marked deleted counts as unlisted. The first pass answers `query`; the second, with
    // `queried` set, answers `refuse`, which keeps the caller from querying without end.
    if (!*device || (*device)->deleted) return queried ? Forward::refuse : Forward::query;
    // This device's own entry in the list does not count as a forwarder.
    if ((*device)->device_id == env_.device_id()) return Forward::refuse;
    return devices_.trust_level(ctx, **device) >= kForwarderMinimum ? Forward::take
                                                                    : Forward::refuse;
  }();
  if (verdict == Forward::refuse)
    env_.log.warn()
        .str("room_id", room_id)
        .str("session_id", session_id)
        .str("sender", payload.sender)
        .str("forwarder_key", payload.sender_key)
        .str("sender_key", sender_key)
        .msg("Dropping forwarded room key that was not requested or not from a trusted device");
  return verdict;
}

void RoomKeys::fetch_forwarder(const Context& ctx, const OlmPayload& payload) {
  // Devices spaces the queries of one user out, so a flood of forwarded
  // keys from unlisted devices costs no query each; a failure leaves the
  // device unlisted, which refuses the key.
  (void)devices_.get_or_fetch_device_by_key(ctx, payload.sender, payload.sender_key);
}

Result<std::optional<StoredSession>> RoomKeys::forwarded_key_changes(const Context& ctx,
                                                                     const OlmPayload& payload,
                                                                     store::CryptoChanges& out) {
  using Out = std::optional<StoredSession>;
  const json& c = payload.content;
  const std::string room_id = string_member(c, "room_id");
  const std::string session_id = string_member(c, "session_id");
  const std::string sender_key = string_member(c, "sender_key");
  logging::Logger log = env_.log.with_str("room_id", room_id).with_str("session_id", session_id);
  if (string_member(c, "algorithm") != kMegolmAlgorithm) {
    log.debug().msg("Ignoring weird forwarded room key");
    return Out();
  }
  // A forwarded key comes in the session export format, which, unlike the session key of a room
  // key, carries no signature by the session's creator. That is why judge_forward() has to accept
  // the payload first.
  auto session = olm::InboundGroupSession::import_session(string_member(c, "session_key"));
  if (!session.ok()) {
    log.error().err(session.error()).msg("Failed to import inbound group session");
    return Out();
  }
  if (session->session_id() != session_id) {
    log.warn().msg("Mismatched session ID while creating inbound group session from forward");
    return Out();
  }
  const std::uint32_t first = session->first_known_index();
  // A session starting at index 12 cannot decrypt messages 0 to 11. It is still imported, and
  // may_store() can later let an earlier copy replace it.
  if (first > 0) log.warn().u64("first_known_index", first).msg("Importing partial session");

  store::InboundGroupSessionRecord record;
  record.session_id = session_id;
  // Here the sender key does come from the content, because the Olm sender may be just a
  // forwarder. judge_forward() has matched it against the request.
  record.sender_key = sender_key;
  record.signing_key = string_member(c, "sender_claimed_ed25519_key");
  record.room_id = room_id;
  if (auto chain = c.find("forwarding_curve25519_key_chain"); chain != c.end() && chain->is_array())
    for (const json& k : *chain)
      if (k.is_string()) record.forwarding_chain.push_back(k.get<std::string>());
  // The device that sent this payload is added last: a chain of [A] received from B is stored as
  // [A, B]. Entries that are not strings were skipped above.
  record.forwarding_chain.push_back(payload.sender_key);
  record.received_at = now();
  set_limits(ctx, log, c, record);
  record.session = std::move(session).value();
  TANDRIL_ASSIGN(bool staged, stage(ctx, log, std::move(record), out));
  if (!staged) return Out();
  log.debug().msg("Received forwarded inbound group session");
  return Out(StoredSession{room_id, sender_key, session_id});
}

Result<bool> RoomKeys::is_device_of(const Context& ctx, const std::string& user_id,
                                    const std::string& identity_key) {
  // A tracked user's list is kept current by the sync's device-list changes:
  // looking there first means a flood of notices costs no key query each.
  TANDRIL_ASSIGN(std::optional<DeviceMap> listed, devices_.stored_devices(ctx, user_id));
  // An existing list settles the question, even an empty one; only a user without a stored list
  // can lead to a key query.
  if (listed) {
    for (const auto& [id, d] : *listed)
      if (d.identity_key == identity_key) return true;
    return false;
  }
  TANDRIL_ASSIGN(auto device, devices_.get_or_fetch_device_by_key(ctx, user_id, identity_key));
  return device.has_value();
}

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
  // Without both IDs the notice could not be tied to a session.
  if (notice.session_id.empty() || notice.room_id.empty()) {
    env_.log.debug().msg("Ignoring withheld notice without room or session");
    return;
  }
  const logging::Logger log = env_.log.with_str("sender", event.sender)
                                  .with_str("sender_key", notice.sender_key)
                                  .with_str("room_id", notice.room_id)
                                  .with_str("session_id", notice.session_id);
  // Only the session's own device can say that it withholds the session:
  // the notice travels in the clear, so its sender key proves nothing by
  // itself, but the homeserver vouches for the sending user.
  Result<bool> own = is_device_of(ctx, event.sender, notice.sender_key);
  // A failed check drops the notice: nothing is stored and no waiter is woken.
  if (!own.ok()) {
    log.warn().err(own.error()).msg("Ignoring withheld notice whose sender could not be checked");
    return;
  }
  if (!*own) {
    log.warn().msg("Ignoring withheld notice for a session of another device");
    return;
  }
  // Copied before the notice is moved into the batch, as the waiters are notified by this ID
  // afterwards.
  const std::string session_id = notice.session_id;
  store::CryptoChanges changes;
  changes.withheld.push_back(std::move(notice));
  if (Result<void> r = env_.store.apply(ctx, changes); !r.ok()) {
    env_.log.error().err(r.error()).msg("Failed to save room key withheld event");
    return;
  }
  // Reached only once the notice is stored, so a woken waiter can find it. Unlike stored(), this
  // leaves the key request as it is, since no session has arrived.
  waiters_.notify(session_id);
}

}  // namespace tandril::matrix::crypto
