#include "matrix/crypto/group_sessions.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "matrix/crypto/wire.h"
#include "olm/inbound_group_session.h"
#include "olm/megolm.h"
#include "olm/outbound_group_session.h"

namespace tandril::matrix::crypto {

namespace {
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Bounds for a room's rotation period. The year comes to 31,536,000,000 ms, which does not fit in
// 32 bits, so the arithmetic is done in 64 bits.
constexpr std::int64_t kHourMs = 3600LL * 1000;
constexpr std::int64_t kYearMs = 365LL * 24 * kHourMs;

// True for a session that can encrypt right now. The count check is strict and the age check is
// not: with a maximum of 100, a count of 99 passes and 100 fails, while an age exactly at the
// limit still passes.
bool usable(const store::OutboundGroupSessionRecord& s) {
  return s.shared && s.message_count < s.max_messages &&
         now() - s.created_at <= std::chrono::milliseconds(s.max_age_ms);
}

// The exact opposite of the two limit checks in usable(), without a look at the shared flag. An
// unshared session within its limits is therefore neither usable nor used up, and share_locked
// carries on with it instead of making a new one.
bool used_up(const store::OutboundGroupSessionRecord& s) {
  return s.message_count >= s.max_messages ||
         now() - s.created_at > std::chrono::milliseconds(s.max_age_ms);
}

bool is_session_error(const Error& e) {
  return e.is(kNoGroupSession) || e.is(kSessionNotShared) || e.is(kSessionExpired) ||
         e.is(kSessionDiscarded);
}

// A withheld notice for one device, sent unencrypted.
struct Withheld {
  // Held by value, because the device lists that share_locked reads go out of scope before the
  // notices are sent.
  store::DeviceRecord device;
  // Both views point at string literals in share_locked, so they stay valid; text built at run
  // time would need an owning string here.
  std::string_view code;
  std::string_view reason;
};

}  // namespace

// Fields the room leaves out keep their defaults. A period of 60,000 ms is raised to 3,600,000,
// and 20,000 messages are cut to 10,000. Zero is treated differently in the two fields: a period
// of 0 becomes one hour, but a count of 0 leaves the default of 100.
RotationLimits RotationLimits::from(const std::optional<EncryptionContent>& encryption) {
  RotationLimits limits;
  if (!encryption) return limits;
  if (encryption->rotation_period_ms)
    limits.max_age_ms = std::clamp(*encryption->rotation_period_ms, kHourMs, kYearMs);
  // A message count of 0 means none was given.
  if (encryption->rotation_period_msgs && *encryption->rotation_period_msgs != 0)
    limits.max_messages = std::clamp<std::int64_t>(*encryption->rotation_period_msgs, 1, 10000);
  return limits;
}

Result<ordered_json> GroupSessions::encrypt_event(const Context& ctx, const std::string& room_id,
                                                  const std::string& event_type,
                                                  const ordered_json& content) {
  Result<ordered_json> out = encrypt(ctx, room_id, event_type, content);
  if (out.ok() || !is_session_error(out.error())) return out;
  // A discard that lands while the key is shared, or between the share and
  // the encryption, leaves a session that must not be used: share again
  // (with the members as they are now), a bounded number of times.
  for (int round = 1;; ++round) {
    env_.log.debug()
        .err(out.error())
        .str("room_id", room_id)
        .msg("Got session error while encrypting event, sharing group session and trying again");
    auto members = env_.state.joined_or_invited_members(ctx, room_id);
    if (!members.ok()) return Error::wrap("failed to get room member list", members.error());
    // "Already shared": a share that finished in between left a live
    // session, which the encryption below uses.
    if (Result<void> r = share(ctx, room_id, *members); !r.ok() && !r.error().is(kAlreadyShared)) {
      if (!r.error().is(kSessionDiscarded) || round == kMaxShareRounds)
        return Error::wrap("failed to share group session", r.error());
      out = r.error();
      continue;
    }
    out = encrypt(ctx, room_id, event_type, content);
    if (out.ok()) return out;
    if (!is_session_error(out.error()) || round == kMaxShareRounds)
      return Error::wrap("failed to encrypt event after re-sharing group session", out.error());
  }
}

Result<void> GroupSessions::begin_turn(const Context& ctx, const std::string& room_id) {
  MutexLock lock(mu_);
  // The room's entry stays (entries are never removed), so the reference
  // holds while the lock is released in the wait.
  Room& room = rooms_[room_id];
  ++room.waiting;
  bool stopped = false;
  while (room.busy && !stopped) stopped = !turn_free_.wait(mu_, ctx.stop_token());
  --room.waiting;
  if (stopped) return Context::canceled_error();
  room.busy = true;
  return {};
}

std::size_t GroupSessions::waiting_for_turn(const std::string& room_id) {
  MutexLock lock(mu_);
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? 0 : it->second.waiting;
}

void GroupSessions::end_turn(const std::string& room_id) {
  {
    MutexLock lock(mu_);
    rooms_[room_id].busy = false;
  }
  turn_free_.notify_all();
}

Result<ordered_json> GroupSessions::encrypt(const Context& ctx, const std::string& room_id,
                                            const std::string& event_type,
                                            const ordered_json& content) {
  TANDRIL_TRY(begin_turn(ctx, room_id));
  Turn turn(*this, room_id);
  return encrypt_in_turn(ctx, room_id, event_type, content);
}

Result<std::shared_ptr<GroupSessions::HeldOutbound>> GroupSessions::held_session(
    const Context& ctx, const std::string& room_id, std::uint64_t generation) {
  {
    MutexLock lock(mu_);
    Room& room = rooms_[room_id];
    if (room.held) {
      if (room.held->generation == generation) return room.held;
      room.held.reset();  // discarded since it was read or stored
    }
  }
  TANDRIL_ASSIGN(std::optional<store::OutboundGroupSessionRecord> stored,
                 env_.store.get_outbound_group_session(ctx, room_id));
  if (!stored || !stored->session) return std::shared_ptr<HeldOutbound>();
  // The pickle text is rewritten by every write; the held copy keeps only
  // the object.
  stored->pickle.clear();
  const std::uint32_t stored_index = stored->session->message_index();
  auto held =
      std::make_shared<HeldOutbound>(HeldOutbound{generation, std::move(*stored), stored_index});
  hold(room_id, held);
  return held;
}

void GroupSessions::hold(const std::string& room_id, std::shared_ptr<HeldOutbound> held) {
  MutexLock lock(mu_);
  // A discard raises the generation before it drops the room's copy, so a
  // copy checked here is either refused or dropped by that discard.
  if (discards_.current(room_id, held->generation)) rooms_[room_id].held = std::move(held);
}

void GroupSessions::drop_held(const std::string& room_id) {
  MutexLock lock(mu_);
  if (auto it = rooms_.find(room_id); it != rooms_.end()) it->second.held.reset();
}

void GroupSessions::write_back_held(const Context& ctx) {
  std::vector<std::string> rooms;
  {
    MutexLock lock(mu_);
    for (const auto& [room_id, room] : rooms_)
      if (room.held) rooms.push_back(room_id);
  }
  for (const std::string& room_id : rooms) {
    if (!begin_turn(ctx, room_id).ok()) return;  // cancelled
    Turn turn(*this, room_id);
    std::shared_ptr<HeldOutbound> h;
    {
      MutexLock lock(mu_);
      h = rooms_[room_id].held;
    }
    if (!h || !h->record.session || h->stored_index == h->record.session->message_index()) continue;
    if (!discards_.current(room_id, h->generation)) continue;  // its row is gone
    if (Result<void> r = env_.store.update_outbound_group_session(ctx, h->record); !r.ok()) {
      env_.log.warn()
          .err(r.error())
          .str("room_id", room_id)
          .msg("Failed to write back outbound group session");
      continue;
    }
    h->stored_index = h->record.session->message_index();
  }
}

GroupSessions::Recipients GroupSessions::recipients(const std::string& room_id) {
  MutexLock lock(mu_);
  return rooms_[room_id].recipients;
}

void GroupSessions::set_recipients(const std::string& room_id, Recipients r) {
  MutexLock lock(mu_);
  rooms_[room_id].recipients = std::move(r);
}

Result<ordered_json> GroupSessions::encrypt_in_turn(const Context& ctx, const std::string& room_id,
                                                    const std::string& event_type,
                                                    const ordered_json& content) {
  const std::uint64_t generation = discards_.generation(room_id);
  auto loaded = held_session(ctx, room_id, generation);
  if (!loaded.ok()) return Error::wrap("failed to get outbound group session", loaded.error());
  if (*loaded == nullptr) return Error(kNoGroupSession, "no group session created");
  const std::shared_ptr<HeldOutbound> held = std::move(loaded).value();
  store::OutboundGroupSessionRecord& session = held->record;

  const ordered_json plaintext = {{"room_id", room_id}, {"type", event_type}, {"content", content}};
  env_.log.trace()
      .str("event_type", event_type)
      .str("state_key", "")
      .str("room_id", room_id)
      .str("session_id", session.session_id)
      .u64("expected_index", session.session->message_index())
      .msg("Encrypting event...");
  if (!session.shared) return Error(kSessionNotShared, "session has not been shared");
  if (used_up(session)) return Error(kSessionExpired, "session has expired");

  const std::uint32_t index_used = session.session->message_index();
  const bool write_ahead = index_used >= held->stored_index;
  session.message_count++;
  session.last_used = now();
  const std::string text = plaintext.dump();
  std::string ciphertext = session.session->encrypt(olm::as_bytes(text));

  auto index = olm::megolm_message_index(ciphertext);
  if (!index.ok())
    env_.log.warn().err(index.error()).msg("Failed to get megolm message index of encrypted event");
  env_.log.debug()
      .str("room_id", room_id)
      .str("session_id", session.session_id)
      .u64("message_index", index.ok() ? *index : 0)
      .msg("Encrypted event successfully");
  // Before the ciphertext leaves, the stored ratchet is past its index: a
  // restart then starts past it. One write moves the row kWriteAhead - 1
  // steps beyond the session's new state, which covers this message and the
  // next ones up to that index. The write-back is keyed by the session ID,
  // so it never brings back a row that a discard deleted meanwhile; but a
  // ciphertext of a session discarded since it was loaded is not handed out
  // either.
  if (write_ahead) {
    if (Result<void> r = env_.store.update_outbound_group_session(ctx, session, kWriteAhead - 1);
        !r.ok()) {
      // The stored row is the truth again: its index was never handed out.
      drop_held(room_id);
      return Error::wrap("failed to update outbound group session after encrypting", r.error());
    }
    held->stored_index = session.session->message_index() + (kWriteAhead - 1);
  }
  if (!discards_.current(room_id, generation)) {
    drop_held(room_id);
    return Error(kSessionDiscarded, "group session was discarded while encrypting");
  }

  ordered_json out = {
      {"algorithm", kMegolmAlgorithm},       {"sender_key", account_.curve25519_key()},
      {"device_id", env_.device_id()},       {"session_id", session.session_id},
      {"ciphertext", std::move(ciphertext)},
  };
  if (content.is_object())
    if (auto rel = content.find("m.relates_to"); rel != content.end()) out["m.relates_to"] = *rel;
  return out;
}

Result<void> GroupSessions::share(const Context& ctx, const std::string& room_id,
                                  const std::vector<std::string>& user_ids) {
  // A share that had to wait for the room's turn usually finds the session
  // that the share before it stored, live: "group session already shared".
  TANDRIL_TRY(begin_turn(ctx, room_id));
  Turn turn(*this, room_id);
  return share_in_turn(ctx, room_id, user_ids);
}

Result<store::OutboundGroupSessionRecord> GroupSessions::new_session(const Context& ctx,
                                                                     const std::string& room_id) {
  auto encryption = env_.state.encryption(ctx, room_id);
  if (!encryption.ok()) {
    env_.log.error()
        .err(encryption.error())
        .str("room_id", room_id)
        .msg("Failed to get encryption event in room");
    return Error::wrap("failed to get encryption event in room " + room_id, encryption.error());
  }
  const RotationLimits limits = RotationLimits::from(*encryption);

  store::OutboundGroupSessionRecord out;
  out.session = olm::OutboundGroupSession::create();
  out.room_id = room_id;
  out.session_id = out.session->session_id();
  out.max_age_ms = limits.max_age_ms;
  out.max_messages = limits.max_messages;
  out.created_at = out.last_used = now();

  // The own inbound copy, so that our messages decrypt when the sync brings
  // them back.
  store::InboundGroupSessionRecord in;
  in.session_id = out.session_id;
  in.sender_key = account_.curve25519_key();
  in.signing_key = account_.ed25519_key();
  in.room_id = room_id;
  in.received_at = now();
  in.max_age_ms = limits.max_age_ms;
  in.max_messages = limits.max_messages;
  auto inbound = olm::InboundGroupSession::from_session_key(out.session->session_key());
  Result<void> stored = inbound.ok() ? Result<void>() : Result<void>(inbound.error());
  if (inbound.ok()) {
    in.session = std::move(inbound).value();
    stored = env_.store.put_group_session(ctx, in);
  }
  if (!stored.ok())
    env_.log.error()
        .err(stored.error())
        .str("room_id", room_id)
        .str("session_id", out.session_id)
        .msg("Failed to store new inbound group session");
  return out;
}

Result<void> GroupSessions::share_in_turn(const Context& ctx, const std::string& room_id,
                                          const std::vector<std::string>& user_ids) {
  // Noted before the session and the device lists are read: a discard from
  // now on means that what this share reads may be out of date.
  const std::uint64_t generation = discards_.generation(room_id);
  TANDRIL_ASSIGN(std::shared_ptr<HeldOutbound> held, held_session(ctx, room_id, generation));
  store::OutboundGroupSessionRecord* stored = held ? &held->record : nullptr;
  if (stored != nullptr && usable(*stored))
    return Error(kAlreadyShared, "group session already shared");
  store::OutboundGroupSessionRecord session;
  // From here until the share stores its session the room holds none in
  // memory: a share that fails half-way leaves the stored row to the next.
  if (stored != nullptr && !used_up(*stored)) {
    session = std::move(*stored);
    drop_held(room_id);
  } else {
    drop_held(room_id);
    TANDRIL_ASSIGN(session, new_session(ctx, room_id));
  }
  // The room's list, worked on here and put back however the share ends;
  // nothing else touches it while this share has the room's turn.
  Recipients recipients = this->recipients(room_id);
  if (recipients.session_id != session.session_id) recipients = Recipients{session.session_id, {}};
  struct PutBack {
    GroupSessions& owner;
    const std::string& room_id;
    Recipients& recipients;
    ~PutBack() { owner.set_recipients(room_id, std::move(recipients)); }
  } put_back{*this, room_id, recipients};

  env_.log.debug()
      .str("room_id", room_id)
      .json("users", json(user_ids))
      .msg("Sharing group session for room");

  const std::string own_user = env_.user_id();
  const std::string own_device = env_.device_id();
  std::vector<store::DeviceRecord> chosen;
  std::vector<Withheld> withheld;
  std::set<std::pair<std::string, std::string>> handled;  // devices placed by this share
  std::vector<std::string> to_fetch;
  std::vector<store::DeviceRecord> need_session;
  std::set<std::string> set_aside_users;

  // Places one device: not sent (own, blacklisted, below the minimum),
  // chosen (has an Olm session), or set aside for a new Olm session.
  // Returns false when the device has no session.
  auto place = [&](const store::DeviceRecord& d) -> bool {
    const auto id = std::make_pair(d.user_id, d.device_id);
    if (recipients.devices.contains(id) || handled.contains(id)) return true;
    if (d.user_id == own_user && d.device_id == own_device) {
      recipients.devices[id] = false;
      return true;
    }
    if (d.trust == store::TrustState::blacklisted) {
      recipients.devices[id] = false;
      withheld.push_back({d, "m.blacklisted", "Device is blacklisted"});
      return true;
    }
    // With the sending minimum at "unverified" only blacklisted devices fall
    // below it, so the trust level needs no look-up.
    if (kSendingMinimum > store::TrustState::unverified &&
        devices_.trust_level(ctx, d) < kSendingMinimum) {
      recipients.devices[id] = false;
      withheld.push_back(
          {d, "m.unverified", "This device does not encrypt messages for unverified devices"});
      return true;
    }
    auto olm_session = env_.store.get_latest_session(ctx, d.identity_key);
    if (!olm_session.ok()) {
      env_.log.error()
          .err(olm_session.error())
          .str("user_id", d.user_id)
          .str("device_id", d.device_id)
          .msg("Failed to get olm session to encrypt group session");
      handled.insert(id);
      return true;
    }
    if (!*olm_session) return false;
    handled.insert(id);
    chosen.push_back(d);
    return true;
  };

  for (const std::string& user : user_ids) {
    auto devices = devices_.stored_devices(ctx, user);
    if (!devices.ok()) return Error::wrap("failed to get devices of user " + user, devices.error());
    if (!*devices) {
      to_fetch.push_back(user);
      continue;
    }
    for (const auto& [id, d] : **devices) {
      if (place(d)) continue;
      env_.log.warn()
          .str("user_id", d.user_id)
          .str("device_id", d.device_id)
          .msg("Didn't find olm session to encrypt group session");
      need_session.push_back(d);
      set_aside_users.insert(user);
    }
  }

  if (!to_fetch.empty()) {
    env_.log.debug().json("users", json(to_fetch)).msg("Fetching missing keys");
    auto fetched = devices_.query_keys(ctx, to_fetch);
    if (!fetched.ok()) return Error::wrap("failed to fetch missing keys", fetched.error());
    // The own device never receives the key, so it needs no Olm session:
    // claiming one would spend one of its own one-time keys.
    for (const auto& [user, devices] : *fetched)
      for (const auto& [id, d] : devices)
        if (user != own_user || id != own_device) need_session.push_back(d);
  }
  if (!need_session.empty())
    if (Result<void> r = olm_.create_missing_sessions(ctx, need_session); !r.ok())
      return Error::wrap("failed to create missing olm sessions", r.error());

  std::vector<std::string> again = to_fetch;
  again.insert(again.end(), set_aside_users.begin(), set_aside_users.end());
  for (const std::string& user : again) {
    auto devices = devices_.stored_devices(ctx, user);
    if (!devices.ok()) return Error::wrap("failed to get devices of user " + user, devices.error());
    if (!*devices) continue;
    // A device still without an Olm session gets neither a key nor a notice.
    for (const auto& [id, d] : **devices) (void)place(d);
  }

  const ordered_json room_key = {
      {"algorithm", kMegolmAlgorithm},
      {"room_id", room_id},
      {"session_id", session.session_id},
      {"session_key", session.session->session_key()},
      {kMaxAgeKey, 0},
      {kMaxMessagesKey, 0},
      {kIsScheduledKey, false},
  };
  const std::string room_key_json = room_key.dump();
  std::vector<const store::DeviceRecord*> sent;
  // The request's messages object, written as JSON text (byte for byte the
  // dump of the document it stands for): by user in the order their first
  // device was encrypted, each with its devices in order. `chosen` holds
  // each device once (`handled`), so no key repeats.
  struct UserPayloads {
    std::string_view user_id;
    std::string text;  // "<device>":{content},... of this user
  };
  std::vector<UserPayloads> by_user;
  std::unordered_map<std::string_view, std::size_t> user_at;  // index in by_user
  {
    // Encrypted under the Olm lock, sent once it is released. The sessions'
    // new states go to the store in one batch, before the request: a session
    // that moved on is never written back older, and a ciphertext never
    // leaves ahead of its session's state.
    MutexLock olm_lock(olm_.mutex());
    store::CryptoChanges changes;
    const store::TimePoint encrypted_at = now();
    std::string content;
    Result<void> encrypted = env_.store.apply(
        ctx, changes,
        [&](const Context& tx, store::CryptoChanges& out)
            TANDRIL_REQUIRES(olm_.mutex()) -> Result<void> {
              for (const store::DeviceRecord& d : chosen) {
                content.clear();
                auto written = olm_.encrypt_dumped_text_locked(tx, d, "m.room_key", room_key_json,
                                                               encrypted_at, out, content);
                if (!written.ok()) {
                  env_.log.debug()
                      .err(written.error())
                      .str("user_id", d.user_id)
                      .str("device_id", d.device_id)
                      .msg("Skipping device without usable olm session");
                  continue;
                }
                auto [at, added] = user_at.try_emplace(d.user_id, by_user.size());
                if (added) by_user.push_back({d.user_id, {}});
                std::string& text = by_user[at->second].text;
                if (!text.empty()) text += ',';
                append_json_string(text, d.device_id);
                text += ':';
                text += content;
                sent.push_back(&d);
              }
              return {};
            });
    if (!encrypted.ok()) {
      olm_.encrypt_not_stored(changes, encrypted.error());
      return Error::wrap("failed to share group session", encrypted.error());
    }
  }
  {
    std::size_t size = 2;
    for (const UserPayloads& u : by_user) size += u.user_id.size() + u.text.size() + 8;
    std::string messages;
    messages.reserve(size);
    messages += '{';
    for (const UserPayloads& u : by_user) {
      if (messages.size() > 1) messages += ',';
      append_json_string(messages, u.user_id);
      messages += ":{";
      messages += u.text;
      messages += '}';
    }
    messages += '}';
    by_user.clear();
    if (Result<void> r = env_.client.send_to_device_text(ctx, "m.room.encrypted", messages);
        !r.ok())
      return Error::wrap("failed to share group session", r.error());
  }
  {
    // Who got the key, in one commit.
    store::CryptoChanges changes;
    store::CryptoChanges::Share& share = changes.shares.emplace_back();
    share.session_id = session.session_id;
    share.recipients.reserve(sent.size());
    for (const store::DeviceRecord* d : sent) {
      recipients.devices[{d->user_id, d->device_id}] = true;
      share.recipients.push_back({d->user_id, d->identity_key});
    }
    Result<void> marked = env_.store.apply(ctx, changes);
    std::vector<std::pair<std::size_t, Error>>& failed = share.failed;
    auto warn = [&](const store::DeviceRecord& d, const Error& e) {
      env_.log.warn()
          .err(e)
          .str("user_id", d.user_id)
          .str("device_id", d.device_id)
          .msg("Failed to mark outbound group session shared");
    };
    if (!marked.ok()) {
      for (const store::DeviceRecord* d : sent) warn(*d, marked.error());
    } else {
      for (const auto& [i, e] : failed) warn(*sent[i], e);
    }
  }

  if (!withheld.empty()) {
    ordered_json messages = ordered_json::object();
    for (const Withheld& w : withheld)
      messages[w.device.user_id][w.device.device_id] =
          withheld_notice(room_id, session.session_id, account_.curve25519_key(), w.code, w.reason);
    if (Result<void> r = env_.client.send_to_device(ctx, "org.matrix.room_key.withheld", messages);
        !r.ok())
      env_.log.warn().err(r.error()).msg("Failed to report withheld keys (legacy event type)");
    if (Result<void> r = env_.client.send_to_device(ctx, "m.room_key.withheld", messages); !r.ok())
      env_.log.warn().err(r.error()).msg("Failed to report withheld keys");
  }

  env_.log.debug()
      .str("room_id", room_id)
      .str("session_id", session.session_id)
      .msg("Group session successfully shared");
  session.shared = true;
  TANDRIL_ASSIGN(bool kept, discards_.store_if_current(ctx, session, generation));
  if (!kept) {
    // The devices that got this key keep it, and the records of who got it
    // stay true; the room's next share starts with a new session.
    recipients = Recipients{};
    env_.log.debug()
        .str("room_id", room_id)
        .str("session_id", session.session_id)
        .msg("Group session was discarded while it was being shared");
    return Error(kSessionDiscarded, "group session was discarded while it was being shared");
  }
  const std::uint32_t stored_index = session.session->message_index();
  hold(room_id,
       std::make_shared<HeldOutbound>(HeldOutbound{generation, std::move(session), stored_index}));
  return {};
}

void GroupSessions::handle_member_event(const Context& ctx, const Event& event) {
  const auto* member = event.as<MemberContent>();
  if (member == nullptr) return;
  auto encrypted = env_.state.is_encrypted(ctx, event.room_id);
  if (!encrypted.ok()) {
    env_.log.error()
        .err(encrypted.error())
        .str("room_id", event.room_id)
        .msg("Failed to check if room is encrypted to handle member event");
    return;
  }
  if (!*encrypted) return;
  std::string prev = "unknown";
  if (event.unsigned_data.is_object()) {
    auto pc = event.unsigned_data.find("prev_content");
    if (pc != event.unsigned_data.end() && pc->is_object()) {
      auto m = pc->find("membership");
      if (m != pc->end() && m->is_string()) prev = m->get<std::string>();
    }
  }
  const std::string& now = member->membership;
  if (prev == now || (prev == "invite" && now == "join") || (prev == "ban" && now == "leave") ||
      (prev == "leave" && now == "ban"))
    return;
  env_.log.trace()
      .str("room_id", event.room_id)
      .str("prev_membership", prev)
      .str("membership", now)
      .msg("Got membership state change, invalidating group session in room");
  if (Result<void> r = discards_.discard(ctx, event.room_id); !r.ok())
    env_.log.warn()
        .err(r.error())
        .str("room_id", event.room_id)
        .msg("Failed to invalidate outbound group session");
}

}  // namespace tandril::matrix::crypto
