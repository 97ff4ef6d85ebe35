#include "matrix/crypto/machine.h"

#include <optional>

#include "matrix/crypto/wire.h"
#include "store/database.h"

namespace tandril::matrix::crypto {

using nlohmann::json;

Machine::Machine(Client& client, logging::Logger log, store::CryptoStore& store, StateStore& state)
    : env_{client, std::move(log), store, state},
      tasks_(env_.log),
      discards_(store),
      account_(env_),
      devices_(env_, account_, discards_),
      olm_(env_, account_, devices_, tasks_),
      group_sessions_(env_, account_, devices_, olm_, discards_),
      key_requests_(env_, devices_, olm_, tasks_),
      megolm_(env_, account_, devices_, waiters_, tasks_, key_requests_),
      room_keys_(env_, devices_, waiters_, key_requests_) {}

Machine::~Machine() { end_background(); }

void Machine::shutdown() {
  end_background();
  group_sessions_.write_back_held(Context());
}

void Machine::end_background() {
  tasks_.shutdown();
  megolm_.end_waits();
}

Result<void> Machine::load_account(const Context& ctx) { return account_.load(ctx); }
bool Machine::account_shared() const { return account_.shared(); }
const std::string& Machine::ed25519_key() const { return account_.ed25519_key(); }
const std::string& Machine::curve25519_key() const { return account_.curve25519_key(); }
Result<void> Machine::mark_account_shared(const Context& ctx) { return account_.mark_shared(ctx); }

void Machine::set_identity(IdentitySettings settings, Secret password) {
  identity_ = std::make_unique<OwnIdentity>(env_, account_, devices_, std::move(settings),
                                            std::move(password));
}

Result<void> Machine::run_identity(const Context& ctx, const json& own_keys_reply) {
  if (!identity_ || identity_->ran() || !account_.shared()) return {};
  if (own_keys_reply.is_null()) return identity_->run(ctx);
  return identity_->run(ctx, own_keys_reply);
}

void Machine::set_decrypted_handler(DecryptedHandler handler) {
  megolm_.set_decrypted_handler(std::move(handler));
}

void Machine::handle_room_event(const Context& ctx, const Event& event) {
  megolm_.handle_event(ctx, event);
}

void Machine::look_ahead(const Context& ctx, std::span<const Event> run) {
  megolm_.look_ahead(ctx, run);
}

void Machine::handle_member_event(const Context& ctx, const Event& event) {
  group_sessions_.handle_member_event(ctx, event);
}

Result<nlohmann::ordered_json> Machine::encrypt(const Context& ctx, const std::string& room_id,
                                                const std::string& event_type,
                                                const nlohmann::ordered_json& content) {
  return group_sessions_.encrypt_event(ctx, room_id, event_type, content);
}

Result<bool> Machine::process_sync(const Context& ctx, const json& response,
                                   const ToDeviceEvents& to_device) {
  begin_sync(ctx, response);
  for (const ToDeviceEvent& e : to_device) TANDRIL_TRY(handle_entry(ctx, e));
  end_sync(ctx, response);
  return true;
}

Result<bool> Machine::process_sync(const Context& ctx, const json& response) {
  begin_sync(ctx, response);
  // Nothing else needs these events: each is parsed as it is handled.
  if (auto td = response.find("to_device"); td != response.end() && td->is_object())
    if (auto events = td->find("events"); events != td->end() && events->is_array())
      for (const json& obj : *events) TANDRIL_TRY(handle_entry(ctx, parse_to_device_event(obj)));
  end_sync(ctx, response);
  return true;
}

void Machine::begin_sync(const Context& ctx, const json& response) {
  // Runs before the response's room events are dispatched.
  megolm_.begin_response();
  if (auto it = response.find("device_lists"); it != response.end())
    devices_.handle_device_list_changes(ctx, *it);
}

void Machine::end_sync(const Context& ctx, const json& response) {
  account_.handle_otk_counts(ctx, response);
  (void)hash_pruner_.after_sync(env_.store, ctx, now());
}

Result<void> Machine::handle_entry(const Context& ctx, const ToDeviceEvent& e) {
  if (e.error) {
    env_.log.warn().str("event_type", e.type).err(*e.error).msg("Failed to parse to-device event");
    return {};
  }
  return handle_to_device(ctx, e);
}

Result<void> Machine::handle_to_device(const Context& ctx, const ToDeviceEvent& entry) {
  if (entry.addressed &&
      (entry.to_user_id != env_.user_id() || entry.to_device_id != env_.device_id())) {
    env_.log.debug()
        .str("to_user_id", entry.to_user_id)
        .str("to_device_id", entry.to_device_id)
        .msg("Dropping to-device event targeted to someone else");
    return {};
  }
  const Event& event = *entry.event;
  logging::Logger log = env_.log.with_str("trace_id", trace_id())
                            .with_str("sender", event.sender)
                            .with_str("type", event.type);
  if (event.type == "m.room.encrypted") {
    return handle_olm_event(ctx, log, event);
  } else if (event.type == "m.room_key_request") {
    key_requests_.handle_request(event);
  } else if (event.type == "m.secret.request") {
    if (string_member(event.raw, "action") == "request")
      key_requests_.handle_secret_request(ctx, event);
  } else if (event.type == "m.room_key.withheld") {
    room_keys_.handle_withheld(ctx, event);
  } else if (event.type == "com.strelm.room_key.ack") {
    auto known = env_.store.get_group_session(ctx, string_member(event.raw, "room_id"),
                                              string_member(event.raw, "session_id"));
    if (known.ok() && !*known)
      log.warn()
          .str("session_id", string_member(event.raw, "session_id"))
          .msg("Got key backup ack for unknown session");
    else
      log.debug()
          .str("session_id", string_member(event.raw, "session_id"))
          .msg("Received room key ack");
  } else {
    log.debug().msg("Unhandled to-device event");
  }
  return {};
}

Result<void> Machine::handle_olm_event(const Context& ctx, const logging::Logger& log,
                                       const Event& event) {
  // A forwarded key whose forwarder the stored device lists do not know
  // needs a key query, which must not hold up the Olm lock: the decryption is
  // then given up in memory (nothing of it was stored, so the event decrypts
  // again), the query made with no lock held, and the event decrypted again,
  // once.
  std::optional<OlmPayload> forwarder;
  for (bool queried = false;; queried = true) {
    if (forwarder) room_keys_.fetch_forwarder(ctx, *forwarder);
    // The Olm lock is held from the decryption until the batch of what it
    // changed is stored, with the payload handled in between.
    MutexLock olm_lock(olm_.mutex());
    auto decrypted = olm_.decrypt(ctx, event);
    if (!decrypted.ok()) {
      log.error().err(decrypted.error()).msg("Failed to decrypt to-device event");
      return {};
    }
    const OlmPayload& p = decrypted->payload;
    bool take_forward = false;
    if (p.type == "m.forwarded_room_key") {
      const RoomKeys::Forward verdict = room_keys_.judge_forward(ctx, p, queried);
      if (verdict == RoomKeys::Forward::query) {
        olm_.abandon(*decrypted);
        forwarder = p;
        continue;
      }
      take_forward = verdict == RoomKeys::Forward::take;
    }

    std::optional<StoredSession> key;
    // What the decryption changed and what the payload brings are stored in
    // one batch, or not at all; the room key is judged against what is
    // stored, inside the batch's transaction.
    store::CryptoChanges changes;
    Result<void> r = env_.store.apply(
        ctx, changes, [&](const Context& tx, store::CryptoChanges& out) -> Result<void> {
          olm_.changes(*decrypted, out);
          if (p.type == "m.room_key") {
            TANDRIL_ASSIGN(key, room_keys_.room_key_changes(tx, p, out));
          } else if (take_forward) {
            TANDRIL_ASSIGN(key, room_keys_.forwarded_key_changes(tx, p, out));
          }
          return {};
        });
    if (!r.ok()) {
      olm_.abandon(*decrypted);
      olm_.not_stored(*decrypted, r.error());
      if (key) room_keys_.not_stored(*key, r.error());
      log.error().err(r.error()).msg("Failed to store decrypted to-device event");
      // With the database unavailable the event must come again: the sync
      // stops before it saves its position. Anything else would fail the
      // same way again, and the event is dropped as undecryptable.
      if (store::is_database_unavailable(r.error()))
        return Error::wrap("failed to store decrypted to-device event", std::move(r).error());
      return {};
    }
    olm_.committed(*decrypted);
    if (key) room_keys_.stored(*key);
    if (p.type == "m.secret.send") {
      // Secrets are taken only as answers to our own requests, and this
      // device asks for none.
      log.debug().msg("Ignoring secret that was not requested");
    } else if (p.type == "m.dummy") {
      log.debug().msg("Received encrypted dummy event");
    } else if (p.type != "m.room_key" && p.type != "m.forwarded_room_key") {
      log.debug().str("decrypted_type", p.type).msg("Unhandled encrypted to-device event");
    }
    return {};
  }
}

}  // namespace tandril::matrix::crypto
