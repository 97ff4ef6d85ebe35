#include "matrix/crypto/megolm_decryption.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "matrix/crypto/wire.h"
#include "olm/errors.h"

namespace tandril::matrix::crypto {

namespace {

using nlohmann::json;
using std::chrono::steady_clock;

// Plaintexts nested deeper than this are refused: copying, comparing and
// writing JSON recurse once per level, so a hostile sender could otherwise
// exhaust a task's stack with a few tens of kilobytes of brackets.
constexpr int kMaxPlaintextDepth = 64;

bool ends_with_local(const std::string& s) { return s.ends_with(".local"); }

// Whether the JSON text opens more than `limit` arrays and objects inside
// each other (brackets within strings do not count).
bool nested_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The parsed Megolm plaintext: "room_id", "type" and "content"; any other
// member (a "state_key" among them) is dropped.
struct MegolmPayload {
  std::string room_id;
  std::string type;
  json content;  // null when absent
};

Result<MegolmPayload> parse_payload(const std::string& plaintext) {
  if (nested_deeper_than(plaintext, kMaxPlaintextDepth)) return Error("JSON nested too deeply");
  json parsed = json::parse(plaintext, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Error("invalid JSON");
  if (!parsed.is_object()) return Error("not a JSON object");
  MegolmPayload p;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"room_id", &p.room_id},
                          std::pair<const char*, std::string*>{"type", &p.type}}) {
    auto it = parsed.find(key);
    if (it == parsed.end() || it->is_null()) continue;
    if (!it->is_string()) return Error("\"" + std::string(key) + "\" is not a string");
    *out = std::move(it->get_ref<std::string&>());
  }
  if (auto it = parsed.find("content"); it != parsed.end()) p.content = std::move(*it);
  return p;
}

// How often, and after how long each time, a long wait looks again for a
// session announced but not found in the store.
constexpr int kArrivalRetries = 3;
constexpr std::chrono::milliseconds kArrivalRetryDelay{100};

std::int64_t whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Marks an outcome of decrypt_all() that no step has decided yet.
constexpr ErrorTag kUndecided{"megolm event not decrypted"};

}  // namespace

struct MegolmDecryption::Pending {
  std::optional<EncryptedContent> parsed_content;  // when the event had none
  bool open = false;                               // open_event() passed
  logging::Logger log;
  std::string room_id;
  MegolmPayload payload;
  Content parsed;
  std::int64_t index = 0;

  const EncryptedContent& content(const Event& event) const {
    return parsed_content ? *parsed_content : *event.as<EncryptedContent>();
  }
};

MegolmDecryption::MegolmDecryption(Env& env, OwnAccount& account, Devices& devices,
                                   KeyWaiters& waiters, TaskGroup& tasks, KeyRequests& requests)
    : env_(env),
      account_(account),
      devices_(devices),
      waiters_(waiters),
      tasks_(tasks),
      requests_(requests) {
  waiters_.set_listener([this](const std::string& session_id) { session_notified(session_id); });
}

std::string MegolmDecryption::check_room(const Event& event) {
  // Rooms of a local test setup may stand in for the room the event was
  // first sent to.
  if (ends_with_local(event.room_id)) {
    std::string original = string_member(event.raw, "com.strelm.original_room_id");
    if (ends_with_local(original)) return original;
  }
  return event.room_id;
}

Result<void> MegolmDecryption::open_event(const Event& event, Pending& p) const {
  if (event.as<EncryptedContent>() == nullptr) {
    // Not prepared by the dispatcher: parse the content as it came.
    auto parsed = parse_content("m.room.encrypted", event.raw);
    if (!parsed.ok())
      return Error::wrap("failed to parse encrypted event content", std::move(parsed).error());
    p.parsed_content = std::get<EncryptedContent>(std::move(*parsed));
  }
  const EncryptedContent& content = p.content(event);
  if (content.algorithm != kMegolmAlgorithm) return Error("unsupported event encryption algorithm");
  p.log = decryption_logger(event, content.sender_key, content.session_id);
  p.room_id = check_room(event);
  return {};
}

logging::Logger MegolmDecryption::decryption_logger(const Event& event, std::string_view sender_key,
                                                    std::string_view session_id) const {
  return env_.log.with_str("action", "decrypt megolm event")
      .with_str("event_id", event.event_id)
      .with_str("sender", event.sender)
      .with_str("sender_key", sender_key)
      .with_str("session_id", session_id);
}

Result<void> MegolmDecryption::check_event(const Event& event, Pending& p,
                                           store::InboundGroupSessionRecord& session) const {
  const EncryptedContent& content = p.content(event);
  if (!content.sender_key.empty() && content.sender_key != session.sender_key)
    return Error("sender keys in content and megolm session do not match");
  static const std::string kNoCiphertext;
  const std::string& ciphertext = content.ciphertext.is_string()
                                      ? content.ciphertext.get_ref<const std::string&>()
                                      : kNoCiphertext;
  auto plain = session.session->decrypt(ciphertext);
  if (!plain.ok()) {
    Error inner = std::move(plain).error();
    if (inner.is(olm::kUnknownMessageIndex))
      inner = Error(olm::kUnknownMessageIndex,
                    "attempt to decode a message whose index is earlier than our earliest known "
                    "session key")
                  .set_number(inner.find(olm::kUnknownMessageIndex)->number().value_or(0));
    return Error::wrap("failed to decrypt megolm event", std::move(inner));
  }
  p.index = plain->message_index;

  // The plaintext is checked before anything is recorded: a payload
  // that is refused (a copy of a message of another room, above all)
  // must not take the message index from the genuine event.
  auto pp = parse_payload(plain->plaintext);
  if (!pp.ok()) return Error::wrap("failed to parse megolm payload", std::move(pp).error());
  p.payload = std::move(*pp);
  if (p.payload.room_id != p.room_id)
    return Error("encrypted megolm event is not intended for this room");
  if (content.relates_to) {
    auto outer = event.raw.is_object() ? event.raw.find("m.relates_to") : event.raw.end();
    json& inner = p.payload.content;
    if (outer == event.raw.end()) {
      p.log.warn().msg(
          "Failed to find m.relates_to in raw encrypted event even though it was present "
          "in parsed content");
    } else if (inner.is_null() || inner.is_object()) {
      auto have = inner.is_object() ? inner.find("m.relates_to") : inner.end();
      if (!inner.is_object() || have == inner.end() || !have->is_object())
        inner["m.relates_to"] = *outer;
    } else {
      p.log.warn()
          .err(Error("decrypted content is not an object"))
          .msg("Failed to copy m.relates_to to decrypted payload");
    }
  }
  if (!is_known_type(p.payload.type, event.cls)) {
    p.log.warn().msg("Unsupported event type in encrypted event");
  } else {
    auto c = parse_content(p.payload.type, event.cls, p.payload.content);
    if (!c.ok())
      return Error::wrap("failed to parse content of megolm payload event", std::move(c).error());
    p.parsed = std::move(c).value();
  }
  return {};
}

std::vector<MegolmDecryption::Decrypted> MegolmDecryption::decrypt_all(
    const Context& ctx, std::span<const Event* const> events) {
  std::vector<Decrypted> out;
  out.reserve(events.size());
  std::vector<Pending> pending(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    Result<void> opened = open_event(*events[i], pending[i]);
    out.push_back(Decrypted{opened.ok() ? Result<Event>(Error(kUndecided, "not decrypted"))
                                        : Result<Event>(std::move(opened).error())});
    pending[i].open = opened.ok();
  }
  if (std::none_of(pending.begin(), pending.end(), [](const Pending& p) { return p.open; }))
    return out;

  // The sessions are read, the message indices claimed and the
  // ratchet-safety records written in one batch: a key stored meanwhile
  // waits for it and is not overwritten, and the records reach the file in
  // one commit, before any of the events is handed on. Each session is read
  // once and its record written once, with every index it decrypted. The
  // decryption lock keeps two tasks decrypting with one session from waiting
  // on each other's write lock.
  struct Slot {
    std::string room_id, session_id;
    std::optional<Result<std::optional<store::InboundGroupSessionRecord>>> got;
    std::vector<std::int64_t> indices;
    std::size_t decryption = 0;  // its entry in the batch's decryptions
  };
  std::vector<Slot> slots;
  std::vector<std::size_t> slot_of(events.size(), 0);
  std::vector<bool> staged(events.size(), false);
  bool began = false, any_staged = false;
  store::CryptoChanges changes;
  // The batch's own lines (the records' writes) carry the event's fields
  // when there is one event.
  const Context bctx = events.size() == 1 ? ctx.with_logger(&pending[0].log) : ctx;
  ReleasableMutexLock lock(decrypt_mu_);
  Result<void> done = env_.store.apply(
      bctx, changes, [&](const Context& tx, store::CryptoChanges& batch) -> Result<void> {
        began = true;
        for (std::size_t i = 0; i < events.size(); ++i) {
          if (!pending[i].open) continue;
          const Event& event = *events[i];
          Pending& p = pending[i];
          const std::string& session_id = p.content(event).session_id;
          // The transaction's context, with the lines of the store in this
          // event's fields.
          const Context tctx = tx.with_logger(&p.log);
          std::size_t k = 0;
          while (k < slots.size() &&
                 (slots[k].session_id != session_id || slots[k].room_id != p.room_id))
            ++k;
          if (k == slots.size()) slots.push_back(Slot{p.room_id, session_id, std::nullopt, {}, 0});
          Slot& slot = slots[k];
          slot_of[i] = k;
          if (!slot.got) slot.got = env_.store.get_group_session(tctx, p.room_id, session_id);
          if (!slot.got->ok()) {
            out[i].event = Error::wrap("failed to get group session", Error(slot.got->error()));
            continue;
          }
          if (!slot.got->value().has_value()) {
            out[i].event = Error::wrap(
                "failed to decrypt megolm event",
                Error(kNoSession, "no session with given ID found (ID " + session_id + ")"));
            continue;
          }
          store::InboundGroupSessionRecord& session = *slot.got->value();
          if (Result<void> checked = check_event(event, p, session); !checked.ok()) {
            out[i].event = std::move(checked).error();
            continue;
          }
          auto first_seen =
              env_.store.validate_message_index(tctx, session.sender_key, session_id,
                                                event.event_id, p.index, event.origin_server_ts);
          // A failed write ends the batch: nothing of it is stored.
          if (!first_seen.ok())
            return Error::wrap("failed to check if message index is duplicate",
                               std::move(first_seen).error());
          if (!*first_seen) {
            out[i].event = Error("duplicate megolm message index " + std::to_string(p.index));
            continue;
          }
          slot.indices.push_back(p.index);
          staged[i] = true;
          any_staged = true;
        }
        for (Slot& slot : slots) {
          if (slot.indices.empty()) continue;
          slot.decryption = batch.decryptions.size();
          batch.decryptions.push_back({std::move(*slot.got->value()), std::move(slot.indices)});
        }
        return {};
      });
  lock.release();
  if (!done.ok()) {
    // A batch of several events that fails is decrypted again one event at
    // a time, so that each gets the failure of its own.
    if (events.size() > 1) {
      out.clear();
      for (const Event* e : events) out.push_back(std::move(decrypt_all(ctx, {&e, 1}).front()));
      return out;
    }
    // The checks' own failures come as they are; the transaction's begin
    // fails the read of the session, and the batch's write or commit the
    // records' write.
    if (!any_staged && !out[0].event.error().is(kUndecided)) return out;
    if (!began)
      out[0].event = Error::wrap("failed to get group session", std::move(done).error());
    else if (any_staged) {
      pending[0].log.error().err(done.error()).msg("Failed to store updated ratchet safety data");
      out[0].event = Error("failed to ratchet session after use");
    } else if (out[0].event.error().is(kUndecided)) {
      out[0].event = std::move(done).error();
    }
    return out;
  }

  // The trust look-up may query keys from the homeserver: not under the
  // lock. Events of one sender in one session share it.
  std::vector<std::optional<std::pair<std::string, Result<Event::Decryption>>>> trust(slots.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!staged[i]) continue;
    const Event& event = *events[i];
    Pending& p = pending[i];
    const Slot& slot = slots[slot_of[i]];
    const store::InboundGroupSessionRecord& session = changes.decryptions[slot.decryption].session;
    auto& known = trust[slot_of[i]];
    if (!known || known->first != event.sender)
      known.emplace(event.sender, resolve_trust(ctx.with_logger(&p.log), p.log, event, session));
    if (!known->second.ok()) {
      out[i].event = Error(known->second.error());
      continue;
    }
    Event e;
    e.type = std::move(p.payload.type);
    e.cls = event.cls;
    e.room_id = event.room_id;
    e.section = event.section;
    e.sender = event.sender;
    e.event_id = event.event_id;
    e.origin_server_ts = event.origin_server_ts;
    e.raw = std::move(p.payload.content);
    e.content = std::move(p.parsed);
    e.unsigned_data = event.unsigned_data;
    e.decrypted = *known->second;
    out[i].event = std::move(e);
    out[i].index = p.index;
  }
  return out;
}

Result<Event> MegolmDecryption::decrypt(const Context& ctx, const Event& event) {
  const Event* one = &event;
  Decrypted d = std::move(decrypt_all(ctx, {&one, 1}).front());
  if (d.event.ok()) log_decrypted(event, d);
  return std::move(d.event);
}

void MegolmDecryption::look_ahead(const Context& ctx, std::span<const Event> run) {
  std::vector<const Event*> encrypted;
  for (const Event& e : run)
    if (e.type == "m.room.encrypted" && e.cls == EventClass::message) encrypted.push_back(&e);
  std::vector<Decrypted> outcomes;
  // One event gains nothing from going first: it is decrypted as it comes.
  if (encrypted.size() > 1) outcomes = decrypt_all(ctx, encrypted);
  MutexLock lock(prepared_mu_);
  prepared_.clear();
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    prepared_.emplace(encrypted[i], std::pair(encrypted[i]->event_id, std::move(outcomes[i])));
}

std::optional<MegolmDecryption::Decrypted> MegolmDecryption::take_prepared(const Event& event) {
  MutexLock lock(prepared_mu_);
  auto it = prepared_.find(&event);
  if (it == prepared_.end() || it->second.first != event.event_id) return std::nullopt;
  std::optional<Decrypted> d(std::move(it->second.second));
  prepared_.erase(it);
  return d;
}

void MegolmDecryption::log_decrypted(const Event& event, const Decrypted& d) const {
  if (!env_.log.enabled(logging::Level::debug)) return;
  const auto* content = event.as<EncryptedContent>();
  decryption_logger(event, content ? content->sender_key : string_member(event.raw, "sender_key"),
                    content ? content->session_id : string_member(event.raw, "session_id"))
      .debug()
      .i64("message_index", d.index)
      .str("decrypted_event_type", d.event->type)
      .msg("Event decrypted successfully");
}

Result<Event::Decryption> MegolmDecryption::resolve_trust(
    const Context& ctx, const logging::Logger& log, const Event& event,
    const store::InboundGroupSessionRecord& session) {
  using store::TrustState;
  Event::Decryption info;
  info.sender_key = session.sender_key;
  const auto& chain = session.forwarding_chain;
  // A session is its creator's: an event of another user that carries it (a
  // copy of the creator's ciphertext, re-sent) would put the creator's words
  // under the other user's name.
  const Error not_the_creator("megolm session belongs to a device of another user");
  if (session.sender_key == account_.curve25519_key() && event.sender != env_.user_id())
    return not_the_creator;
  if (chain.empty() && session.sender_key == account_.curve25519_key() &&
      session.signing_key == account_.ed25519_key()) {
    info.trust = static_cast<std::int32_t>(TrustState::verified);
    info.device_id = env_.device_id();
    return info;
  }
  auto device = devices_.get_or_fetch_device_by_key(ctx, event.sender, session.sender_key);
  if (device.ok() && !device->has_value()) {
    auto owner = env_.store.find_user_of_device_key(ctx, session.sender_key);
    if (owner.ok() && *owner && **owner != event.sender) return not_the_creator;
  }
  if (!device.ok()) {
    log.debug().err(device.error()).msg("Failed to get device to verify session");
    info.trust = static_cast<std::int32_t>(TrustState::unknown_device);
    info.forwarded = !chain.empty();
    return info;
  }
  if (chain.empty() || (chain.size() == 1 && chain[0] == session.sender_key)) {
    if (!device->has_value()) {
      log.debug().msg("Couldn't resolve trust level of session: sent by unknown device");
      info.trust = static_cast<std::int32_t>(TrustState::unknown_device);
      return info;
    }
    const store::DeviceRecord& d = **device;
    if (d.signing_key != session.signing_key.value_or("") || d.identity_key != session.sender_key)
      return Error("device keys in event and verified device info do not match");
    info.trust = static_cast<std::int32_t>(devices_.trust_level(ctx, d));
    info.device_id = d.device_id;
    return info;
  }
  // Forwarded: the trust is that of the device that forwarded it last, when
  // it is known; a device that left its user's list counts as unknown.
  info.forwarded = true;
  auto forwarder = env_.store.find_device_by_key(ctx, event.sender, chain.back());
  if (forwarder.ok() && forwarder->has_value() && !(*forwarder)->deleted) {
    info.trust = static_cast<std::int32_t>(devices_.trust_level(ctx, **forwarder));
    info.device_id = (*forwarder)->device_id;
    return info;
  }
  log.debug().err(forwarder).msg(
      "Couldn't resolve trust level of session: forwarding chain ends with unknown device");
  info.trust = static_cast<std::int32_t>(TrustState::forwarded);
  return info;
}

bool MegolmDecryption::session_arrived(const Context& ctx, const std::string& room_id,
                                       const std::string& session_id) {
  auto got = env_.store.get_group_session(ctx, room_id, session_id);
  if (got.ok()) return got->has_value();
  // A withheld notice answers the wait as well: decrypting again then
  // reports it.
  return got.error().is(store::kGroupSessionWithheld);
}

void MegolmDecryption::handle_event(const Context& ctx, const Event& event) {
  const EncryptedContent* content = event.as<EncryptedContent>();
  const std::string session_id =
      content != nullptr ? content->session_id : string_member(event.raw, "session_id");
  const logging::Logger log =
      env_.log.with_str("event_id", event.event_id).with_str("session_id", session_id);
  log.debug().msg("Decrypting received event");

  Result<Event> result = Error(kUndecided, "not decrypted");
  if (std::optional<Decrypted> d = take_prepared(event)) {
    if (d->event.ok()) log_decrypted(event, *d);
    result = std::move(d->event);
  } else {
    result = decrypt(ctx, event);
  }
  if (!result.ok() && result.error().is(kNoSession)) {
    const WaitKey key{check_room(event), session_id};
    const auto now = steady_clock::now();
    bool waiting_longer = false, first = false;
    steady_clock::time_point until;
    {
      MutexLock lock(waits_mu_);
      waiting_longer = long_waits_.contains(key);
      if (!waiting_longer) {
        // The first event of the response that waits sets the deadline that
        // all its other events share.
        first = !response_deadline_;
        if (first) response_deadline_ = now + short_wait_;
        until = *response_deadline_;
      }
    }
    // The session's short wait has run out before: join its long wait
    // instead of holding up the sync task again. Likewise once the
    // response's time for waiting on the sync task has been used up.
    if (waiting_longer || (!first && until <= now)) return wait_longer(ctx, event, key, log);

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    log.debug()
        .i64("wait_seconds", std::chrono::ceil<std::chrono::seconds>(left).count())
        .msg("Couldn't find session, waiting for keys to arrive...");
    const bool arrived = waiters_.wait(session_id, left, ctx.stop_token(),
                                       [&] { return session_arrived(ctx, key.first, session_id); });
    if (!arrived) return wait_longer(ctx, event, key, log);
    log.debug().msg("Got keys after waiting, trying to decrypt event again");
    result = decrypt(ctx, event);
  }
  if (!result.ok()) {
    log.warn().err(result.error()).msg("Failed to decrypt event");
    // The decryption-failure callback: the program wants nothing done.
    return;
  }
  // On the sync task a handler's exception goes to the dispatcher that
  // called this handler.
  if (decrypted_) decrypted_(ctx, *result);
}

void MegolmDecryption::begin_response() {
  MutexLock lock(waits_mu_);
  response_deadline_.reset();
}

void MegolmDecryption::wait_longer(const Context& ctx, const Event& event, const WaitKey& key,
                                   const logging::Logger& log) {
  log.debug()
      .i64("wait_seconds", whole_seconds(long_wait_))
      .msg("Couldn't find session, requesting keys and waiting longer...");
  const auto deadline = steady_clock::now() + long_wait_;
  bool fresh = false;
  std::uint64_t id = 0;
  {
    MutexLock lock(waits_mu_);
    auto [it, inserted] = long_waits_.try_emplace(key);
    if (inserted) it->second.id = ++next_wait_id_;
    it->second.events.push_back(Waiting{event, deadline});
    fresh = inserted;
    id = it->second.id;
  }
  if (!fresh) return;
  if (!tasks_.run_at(deadline, [this, key, id](std::stop_token stop) {
        on_deadline(key, id, std::move(stop));
      })) {
    // Shut down: no timer runs, so nothing waits.
    MutexLock lock(waits_mu_);
    long_waits_.erase(key);
    return;
  }
  // One key request for the whole wait, to the device of the event that
  // started it.
  const auto* c = event.as<EncryptedContent>();
  const std::string sender_key = c ? c->sender_key : string_member(event.raw, "sender_key");
  const std::string device_id = c ? c->device_id : string_member(event.raw, "device_id");
  requests_.request(key.first, sender_key, key.second, event.sender,
                    device_id.empty() ? std::string("*") : device_id);
  // A key stored after the last look and before the wait was entered woke
  // nobody: look once more.
  if (session_arrived(ctx, key.first, key.second)) queue_check(key);
}

void MegolmDecryption::session_notified(const std::string& session_id) {
  std::vector<WaitKey> keys;
  {
    MutexLock lock(waits_mu_);
    for (const auto& [key, wait] : long_waits_)
      if (key.second == session_id) keys.push_back(key);
  }
  for (const WaitKey& key : keys) queue_check(key);
}

void MegolmDecryption::queue_check(const WaitKey& key) {
  {
    MutexLock lock(waits_mu_);
    auto it = long_waits_.find(key);
    if (it == long_waits_.end() || it->second.check_queued) return;
    it->second.check_queued = true;
  }
  // Dropped when the wait lane is full: the deadline looks at the store
  // once more anyway.
  if (!tasks_.spawn(Lane::wait, [this, key](std::stop_token stop) {
        check_arrival(key, 0, std::move(stop));
      })) {
    MutexLock lock(waits_mu_);
    if (auto it = long_waits_.find(key); it != long_waits_.end()) it->second.check_queued = false;
  }
}

void MegolmDecryption::check_arrival(const WaitKey& key, int attempt, std::stop_token stop) {
  {
    MutexLock lock(waits_mu_);
    auto it = long_waits_.find(key);
    if (it == long_waits_.end()) return;
    if (attempt == 0)
      it->second.check_queued = false;  // a key stored from now on queues a new look
  }
  const Context ctx(std::move(stop));
  if (!session_arrived(ctx, key.first, key.second)) {
    // A key is announced while the transaction that stores it may still be
    // open, so it is looked for a few times more, shortly after; a wake-up
    // for the session ID in another room is no arrival here, and the
    // deadline looks once more anyway.
    if (attempt < kArrivalRetries)
      (void)tasks_.run_at(steady_clock::now() + kArrivalRetryDelay * (attempt + 1),
                          [this, key, attempt](std::stop_token s) {
                            check_arrival(key, attempt + 1, std::move(s));
                          });
    return;
  }
  std::deque<Waiting> events;
  {
    MutexLock lock(waits_mu_);
    auto it = long_waits_.find(key);
    if (it == long_waits_.end()) return;
    events.swap(it->second.events);
    long_waits_.erase(it);
  }
  finish(ctx, key.second, std::move(events), true);
}

void MegolmDecryption::on_deadline(const WaitKey& key, std::uint64_t id, std::stop_token stop) {
  const Context ctx(std::move(stop));
  std::deque<Waiting> due;
  {
    MutexLock lock(waits_mu_);
    auto it = long_waits_.find(key);
    if (it == long_waits_.end() || it->second.id != id) return;
    auto& events = it->second.events;
    const auto now = steady_clock::now();
    while (!events.empty() && events.front().deadline <= now) {
      due.push_back(std::move(events.front()));
      events.pop_front();
    }
  }
  // The store is looked at once more at the time limit.
  const bool arrived = !due.empty() && session_arrived(ctx, key.first, key.second);
  std::optional<steady_clock::time_point> next;
  {
    MutexLock lock(waits_mu_);
    auto it = long_waits_.find(key);
    if (it != long_waits_.end() && it->second.id == id) {
      auto& events = it->second.events;
      if (arrived) {
        for (Waiting& w : events) due.push_back(std::move(w));
        events.clear();
      }
      if (events.empty())
        long_waits_.erase(it);
      else
        next = events.front().deadline;
    }
  }
  // After shutdown no timer runs; end_waits() gives up what is left.
  if (next)
    (void)tasks_.run_at(*next,
                        [this, key, id](std::stop_token s) { on_deadline(key, id, std::move(s)); });
  finish(ctx, key.second, std::move(due), arrived);
}

void MegolmDecryption::finish(const Context& ctx, const std::string& session_id,
                              std::deque<Waiting> events, bool arrived) {
  for (Waiting& w : events) {
    const logging::Logger log =
        env_.log.with_str("event_id", w.event.event_id).with_str("session_id", session_id);
    if (!arrived) {
      log.debug().msg("Didn't get session, giving up");
      continue;  // the decryption-failure callback does nothing
    }
    log.debug().msg("Got keys after waiting longer, trying to decrypt event again");
    auto result = decrypt(ctx, w.event);
    if (!result.ok()) {
      log.error().err(result.error()).msg("Failed to decrypt event");
      continue;
    }
    try {
      if (decrypted_) decrypted_(ctx, *result);
    } catch (const std::exception& e) {
      log.error().err(Error(e.what())).msg("Failed to handle decrypted event");
    } catch (...) {
      log.error().err(Error("unknown exception")).msg("Failed to handle decrypted event");
    }
  }
}

void MegolmDecryption::end_waits() {
  std::map<WaitKey, LongWait> waits;
  {
    MutexLock lock(waits_mu_);
    waits.swap(long_waits_);
  }
  for (auto& [key, wait] : waits) finish(Context(), key.second, std::move(wait.events), false);
}

}  // namespace tandril::matrix::crypto
