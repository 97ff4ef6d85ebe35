#include "matrix/crypto/key_requests.h"

#include <optional>
#include <string_view>
#include <utility>

#include "matrix/crypto/wire.h"
#include "olm/primitives.h"

namespace tandril::matrix::crypto {

namespace {
using nlohmann::json;
using nlohmann::ordered_json;

// The code and reason of the withheld notice that refuses a key request.
struct Refusal {
  std::string_view code;
  std::string_view reason;
};

constexpr Refusal kBlacklisted{"m.blacklisted", "You have been blacklisted by this device"};
constexpr Refusal kUnverified{"m.unverified",
                              "This device does not share keys to unverified devices"};
constexpr Refusal kNotRecipient{"m.unauthorised",
                                "You were not in the original recipient list for that session, or "
                                "that session didn't originate from this device"};
constexpr Refusal kUnavailable{"m.unavailable", "Requested session ID not found on this device"};
constexpr Refusal kInternalError{
    "m.unavailable", "An internal error occurred while trying to share the requested session"};

// One "m.room_key_request" with "action" = "request", every member checked.
struct RequestedKey {
  std::string sender;      // the requesting user (the event's sender)
  std::string device_id;   // "requesting_device_id"
  std::string request_id;  // "request_id"
  std::string room_id;     // "body"."room_id"
  std::string sender_key;  // "body"."sender_key"
  std::string session_id;  // "body"."session_id"
};

// The request in a key request event's content; none for any other action
// (cancellations). Every member the answer needs must be a non-empty text,
// and the algorithm must be Megolm: a request for anything else cannot be
// answered with a Megolm session.
Result<std::optional<RequestedKey>> parse_key_request(const Event& event) {
  const json& c = event.raw;
  if (!c.is_object()) return Error("content is not an object");
  const auto action = c.find("action");
  if (action == c.end() || !action->is_string()) return Error("missing or invalid \"action\"");
  if (action->get_ref<const std::string&>() != "request") return std::optional<RequestedKey>();

  RequestedKey req;
  req.sender = event.sender;
  if (req.sender.empty()) return Error("missing sender");
  auto text = [](const json& obj, std::string_view key, std::string& out) -> Result<void> {
    out = string_member(obj, key);
    if (out.empty()) return Error("missing or invalid \"" + std::string(key) + "\"");
    return {};
  };
  TANDRIL_TRY(text(c, "requesting_device_id", req.device_id));
  TANDRIL_TRY(text(c, "request_id", req.request_id));
  const auto body = c.find("body");
  if (body == c.end() || !body->is_object()) return Error("missing or invalid \"body\"");
  if (string_member(*body, "algorithm") != kMegolmAlgorithm)
    return Error("missing or unsupported \"body\".\"algorithm\"");
  TANDRIL_TRY(text(*body, "room_id", req.room_id));
  TANDRIL_TRY(text(*body, "sender_key", req.sender_key));
  TANDRIL_TRY(text(*body, "session_id", req.session_id));
  return std::optional<RequestedKey>(std::move(req));
}

// Answers one key request from a device other than this one: the default
// policy, then the session look-up and the forwarded key, or a refusal.
// Runs in a task of its own; `log` carries the request's fields.
class Answer {
 public:
  Answer(Env& env, Devices& devices, OlmTransport& olm, const Context& ctx,
         const logging::Logger& log, const RequestedKey& req)
      : env_(env), devices_(devices), olm_(olm), ctx_(ctx), log_(log), req_(req) {}

  void run() {
    log_.debug().msg("Received key request");
    auto device = devices_.get_or_fetch_device(ctx_, req_.sender, req_.device_id);
    if (!device.ok() || !*device) {
      // A device that its user's key list does not hold cannot be answered:
      // there is no key to encrypt for or to check the session record by.
      const Error e = device.ok()
                          ? Error("device " + req_.device_id + " of " + req_.sender + " not found")
                          : device.error();
      log_.error().err(e).msg("Failed to fetch device that requested keys");
      return;
    }
    device_ = std::move(**device);
    if (!allowed()) return;
    forward();
  }

 private:
  // The default policy. True when the request is to be answered; otherwise
  // the refusal (if any) has been sent.
  bool allowed() {
    if (device_.user_id != env_.user_id()) {
      // Another user gets a session only when this device sent it to that
      // very device (by its identity key) in the first place.
      auto shared = env_.store.is_group_session_shared(ctx_, device_.user_id, device_.identity_key,
                                                       req_.session_id);
      if (!shared.ok()) {
        log_.error()
            .err(shared.error())
            .msg("Rejecting key request due to internal error when checking session sharing");
        return false;
      }
      if (!*shared) {
        log_.debug().msg("Rejecting key request for unshared session");
        refuse(kNotRecipient);
        return false;
      }
      log_.debug().msg("Accepting key request for shared session");
      return true;
    }
    if (device_.trust == store::TrustState::blacklisted) {
      log_.debug().msg("Rejecting key request from blacklisted device");
      refuse(kBlacklisted);
      return false;
    }
    const store::TrustState trust = devices_.trust_level(ctx_, device_);
    if (trust < kKeySharingMinimum) {
      log_.debug()
          .str("min_trust", store::trust_state_name(kKeySharingMinimum))
          .str("device_trust", store::trust_state_name(trust))
          .msg("Rejecting key request from untrusted device");
      refuse(kUnverified);
      return false;
    }
    log_.debug()
        .str("min_trust", store::trust_state_name(kKeySharingMinimum))
        .str("device_trust", store::trust_state_name(trust))
        .msg("Accepting key request from trusted device");
    return true;
  }

  void forward() {
    auto found = env_.store.get_group_session(ctx_, req_.room_id, req_.session_id);
    if (!found.ok()) {
      if (found.error().is(store::kGroupSessionWithheld)) {
        log_.debug().err(found.error()).msg("Requested group session not available");
        refuse(kUnavailable);
      } else {
        log_.error().err(found.error()).msg("Failed to get group session to forward");
        refuse(kInternalError);
      }
      return;
    }
    if (!*found || !(*found)->session) {
      log_.error().msg("Didn't find group session to forward");
      refuse(kUnavailable);
      return;
    }
    store::InboundGroupSessionRecord& s = **found;
    auto exported = s.session->export_at(s.session->first_known_index());
    if (!exported.ok()) {
      log_.error().err(exported.error()).msg("Failed to export group session to forward");
      refuse(kInternalError);
      return;
    }
    // The keys are the stored session's: the look-up went by room and session
    // ID only, so the request's sender key is not taken on trust.
    ordered_json content = {
        {"algorithm", kMegolmAlgorithm},
        {"room_id", req_.room_id},
        {"session_id", req_.session_id},
        {"session_key", std::move(exported).value()},
        {"sender_key", s.sender_key},
        {"sender_claimed_ed25519_key", s.signing_key.value_or("")},
        {"forwarding_curve25519_key_chain", s.forwarding_chain},
        {kMaxAgeKey, 0},
        {kMaxMessagesKey, 0},
        {kIsScheduledKey, false},
    };
    Result<void> sent = olm_.send_encrypted(ctx_, device_, "m.forwarded_room_key", content);
    if (!sent.ok()) {
      log_.error().err(sent.error()).msg("Failed to encrypt and send group session");
      return;
    }
    log_.debug().msg("Successfully sent forwarded group session");
  }

  // Sends the withheld notice for the requested session to the requesting
  // device, unencrypted, under both event types.
  void refuse(const Refusal& refusal) {
    const ordered_json notice = withheld_notice(req_.room_id, req_.session_id, req_.sender_key,
                                                refusal.code, refusal.reason);
    ordered_json messages = ordered_json::object();
    messages[device_.user_id][device_.device_id] = notice;
    if (Result<void> r = env_.client.send_to_device(ctx_, "m.room_key.withheld", messages); !r.ok())
      log_.warn()
          .err(r.error())
          .str("code", refusal.code)
          .str("user_id", device_.user_id)
          .str("device_id", device_.device_id)
          .msg("Failed to send key share rejection");
    if (Result<void> r = env_.client.send_to_device(ctx_, "org.matrix.room_key.withheld", messages);
        !r.ok())
      log_.warn()
          .err(r.error())
          .str("code", refusal.code)
          .str("user_id", device_.user_id)
          .str("device_id", device_.device_id)
          .msg("Failed to send key share rejection (legacy event type)");
  }

  Env& env_;
  Devices& devices_;
  OlmTransport& olm_;
  const Context& ctx_;
  const logging::Logger& log_;
  const RequestedKey& req_;
  store::DeviceRecord device_;
};

}  // namespace

void KeyRequests::request(const std::string& room_id, const std::string& sender_key,
                          const std::string& session_id, const std::string& user_id,
                          const std::string& device_id) {
  {
    MutexLock lock(mu_);
    if (requested_.emplace(room_id, sender_key, session_id).second)
      request_order_.emplace_back(room_id, sender_key, session_id);
    while (requested_.size() > kMaxOpenRequests || request_order_.size() > 2 * kMaxOpenRequests) {
      requested_.erase(request_order_.front());
      request_order_.pop_front();
    }
  }
  // The task's context is cancelled only at shutdown (the task group's stop
  // token), so that a request still in flight then does not hold it up.
  (void)tasks_.spawn(Lane::request, [this, room_id, sender_key, session_id, user_id,
                                     device_id = device_id.empty() ? std::string("*") : device_id](
                                        std::stop_token stop) {
    const Context ctx(std::move(stop));
    const std::string own_user = env_.user_id();
    const ordered_json content = {
        {"action", "request"},
        {"body",
         {{"algorithm", kMegolmAlgorithm},
          {"room_id", room_id},
          {"sender_key", sender_key},
          {"session_id", session_id}}},
        {"request_id", env_.client.make_txn_id()},
        {"requesting_device_id", env_.device_id()},
    };
    ordered_json messages = ordered_json::object();
    if (user_id != own_user) messages[user_id][device_id] = content;
    messages[own_user]["*"] = content;
    const logging::Logger log = env_.log.with_str("session_id", session_id)
                                    .with_str("user_id", user_id)
                                    .with_str("device_id", device_id)
                                    .with_str("room_id", room_id);
    if (Result<void> r = env_.client.send_to_device(ctx, "m.room_key_request", messages); !r.ok())
      log.warn().err(r.error()).msg("Failed to send key request");
    else
      log.debug().msg("Sent key request");
  });
}

bool KeyRequests::was_requested(const std::string& room_id, const std::string& sender_key,
                                const std::string& session_id) {
  MutexLock lock(mu_);
  return requested_.contains(std::tie(room_id, sender_key, session_id));
}

void KeyRequests::received(const std::string& room_id, const std::string& sender_key,
                           const std::string& session_id) {
  MutexLock lock(mu_);
  requested_.erase(std::tie(room_id, sender_key, session_id));
}

void KeyRequests::handle_request(const Event& event) {
  auto parsed = parse_key_request(event);
  if (!parsed.ok()) {
    env_.log.debug()
        .str("sender", event.sender)
        .err(parsed.error())
        .msg("Ignoring invalid key request");
    return;
  }
  if (!*parsed) return;  // a cancellation: nothing was promised, nothing to undo
  RequestedKey req = std::move(**parsed);
  if (req.sender == env_.user_id() && req.device_id == env_.device_id()) {
    env_.log.debug().msg("Ignoring key request from ourselves");
    return;
  }
  // Cancelled only at shutdown (the task group's stop token): an answer
  // still in flight then is dropped, as any failed answer is.
  (void)tasks_.spawn(Lane::answer, [this, req = std::move(req)](std::stop_token stop) {
    const Context ctx(std::move(stop));
    const logging::Logger log = env_.log.with_str("request_id", req.request_id)
                                    .with_str("device_id", req.device_id)
                                    .with_str("room_id", req.room_id)
                                    .with_str("session_id", req.session_id);
    Answer(env_, devices_, olm_, ctx, log, req).run();
  });
}

void KeyRequests::handle_secret_request(const Context& ctx, const Event& event) {
  const json& c = event.raw;
  if (!c.is_object() || string_member(c, "action") != "request") return;
  const std::string name = string_member(c, "name");
  const std::string request_id = string_member(c, "request_id");
  const std::string device_id = string_member(c, "requesting_device_id");
  const std::string own_user = env_.user_id();
  if (name.empty() || request_id.empty() || device_id.empty()) {
    env_.log.debug().str("sender", event.sender).msg("Ignoring invalid secret request");
    return;
  }
  // Secrets go only to the own user's other devices.
  if (event.sender != own_user || device_id == env_.device_id()) {
    env_.log.debug()
        .str("sender", event.sender)
        .str("device_id", device_id)
        .msg("Ignoring secret request not from another own device");
    return;
  }
  const logging::Logger log = env_.log.with_str("request_id", request_id)
                                  .with_str("device_id", device_id)
                                  .with_str("secret_name", name);

  auto keys = env_.store.get_cross_signing_keys(ctx, own_user);
  if (!keys.ok()) {
    log.error().err(keys.error()).msg("Failed to get cross signing keys from crypto store");
    return;
  }
  auto ssk = keys->find("self_signing");
  if (ssk == keys->end() || ssk->second.key.empty()) {
    log.warn().msg("Couldn't find self signing key to verify requesting device");
    return;
  }
  auto device = devices_.get_or_fetch_device(ctx, own_user, device_id);
  if (!device.ok() || !*device) {
    const Error e = device.ok() ? Error("device " + device_id + " of " + own_user + " not found")
                                : device.error();
    log.error().err(e).msg("Failed to get or fetch requesting device");
    return;
  }
  auto verified =
      env_.store.is_key_signed_by(ctx, own_user, (*device)->signing_key, own_user, ssk->second.key);
  if (!verified.ok()) {
    log.error().err(verified.error()).msg("Failed to check if requesting device is verified");
    return;
  }
  if (!*verified) {
    log.warn().msg("Requesting device is not verified, ignoring request");
    return;
  }
  auto secret = env_.store.get_secret(ctx, name);
  if (!secret.ok()) {
    log.error().err(secret.error()).msg("Failed to get secret from store");
    return;
  }
  if (!*secret) {
    log.debug().msg("Requested secret not stored");
    return;
  }
  // The secret's copies held here are wiped once it has gone out.
  ordered_json content = {{"request_id", request_id}, {"secret", (*secret)->view()}};
  Result<void> sent = olm_.send_encrypted(ctx, **device, "m.secret.send", content);
  auto& copy = content["secret"].get_ref<std::string&>();
  olm::secure_wipe(copy.data(), copy.size());
  if (!sent.ok()) {
    log.error().err(sent.error()).msg("Failed to send secret to requesting device");
    return;
  }
  log.debug().msg("Sent secret to requesting device");
}

}  // namespace tandril::matrix::crypto
