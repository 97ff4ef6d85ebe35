#include "matrix/crypto/machine.h"

#include <cstdio>
#include <ctime>

#include "olm/base64.h"
#include "olm/primitives.h"

namespace tandril::matrix::crypto {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The current time of day with microseconds, "15:04:05.000000", which ties
// together the lines of one key upload.
std::string trace_id() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
            1000000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06lld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(us));
  return buf;
}

// Canonical JSON: sorted keys, no white space, UTF-8 as is.
std::string canonical(const json& obj) {
  json copy = obj;
  if (copy.is_object()) {
    copy.erase("signatures");
    copy.erase("unsigned");
  }
  return copy.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace

Machine::Machine(Client& client, logging::Logger log, store::CryptoStore& store, StateStore& state)
    : client_(client), log_(std::move(log)), store_(store), state_(state) {}

Result<void> Machine::load_account(const Context& ctx) {
  TANDRIL_ASSIGN(std::optional<store::AccountRecord> record, store_.load_account(ctx));
  std::lock_guard lock(account_mu_);
  if (!record) {
    account_ = olm::Account::create();
    shared_ = false;
    return {};
  }
  TANDRIL_ASSIGN(olm::Account account,
                 olm::Account::unpickle(record->pickle, olm::as_bytes(store_.pickle_key())));
  account_ = std::move(account);
  shared_ = record->shared;
  key_backup_version_ = record->key_backup_version;
  return {};
}

bool Machine::account_shared() const {
  std::lock_guard lock(account_mu_);
  return shared_;
}

std::string Machine::ed25519_key() const {
  std::lock_guard lock(account_mu_);
  return account_ ? olm::base64_encode(account_->ed25519_key()) : std::string();
}

std::string Machine::curve25519_key() const {
  std::lock_guard lock(account_mu_);
  return account_ ? olm::base64_encode(account_->curve25519_key()) : std::string();
}

void Machine::set_last_upload(std::chrono::steady_clock::time_point t) {
  std::lock_guard lock(otk_upload_mu_);
  last_upload_ = t;
}

std::string Machine::sign_json(const json& obj) const {
  const std::string text = canonical(obj);
  return account_->sign(olm::as_bytes(text));
}

ordered_json Machine::device_keys() const {
  const std::string user = client_.user_id();
  const std::string device = client_.device_id();
  std::lock_guard lock(account_mu_);
  ordered_json keys = {
      {"user_id", user},
      {"device_id", device},
      {"algorithms", {"m.megolm.v1.aes-sha2", "m.olm.v1.curve25519-aes-sha2"}},
      {"keys",
       {{"curve25519:" + device, olm::base64_encode(account_->curve25519_key())},
        {"ed25519:" + device, olm::base64_encode(account_->ed25519_key())}}},
  };
  std::string sig = sign_json(json(keys));
  keys["signatures"] = {{user, {{"ed25519:" + device, sig}}}};
  return keys;
}

bool Machine::process_sync(const Context& ctx, const json& response) {
  if (auto it = response.find("device_lists"); it != response.end()) handle_device_lists(ctx, *it);
  if (auto td = response.find("to_device"); td != response.end() && td->is_object()) {
    if (auto events = td->find("events"); events != td->end() && events->is_array()) {
      for (const json& obj : *events) {
        auto ev = event_from_json(json(obj), "", EventClass::to_device);
        if (!ev.ok()) {
          log_.warn()
              .str("event_type", obj.is_object() && obj.contains("type") && obj["type"].is_string()
                                     ? obj["type"].get<std::string>()
                                     : std::string())
              .err(ev.error())
              .msg("Failed to parse to-device event");
          continue;
        }
        auto content = parse_content(ev->type, ev->cls, ev->raw);
        if (!content.ok()) {
          log_.warn()
              .str("event_type", ev->type)
              .err(content.error())
              .msg("Failed to parse to-device event");
          continue;
        }
        ev->content = std::move(content).value();
        handle_to_device(ctx, *ev);
      }
    }
  }
  handle_otk_counts(ctx, response);
  (void)hash_pruner_.after_sync(store_, ctx, std::chrono::system_clock::now());
  return true;
}

void Machine::handle_device_lists(const Context&, const json&) {
  // Slot for device-list tracking: no device lists are tracked yet, and
  // changes of untracked users are ignored.
}

void Machine::handle_to_device(const Context&, const Event&) {
  // Slot for to-device handling (room keys, key requests): not yet handled.
}

void Machine::handle_otk_counts(const Context& ctx, const json& response) {
  int count = 0;
  if (auto c = response.find("device_one_time_keys_count"); c != response.end() && c->is_object()) {
    if (auto n = c->find("signed_curve25519"); n != c->end() && n->is_number_integer())
      count = n->get<int>();
  }
  if (count >= kOneTimeKeyTarget) return;
  const std::string tid = trace_id();
  logging::Logger log = log_.with_str("trace_id", tid);
  log.debug()
      .i64("keys_left", count)
      .msg(
          "Sync response said we have less than 50 signed curve25519 keys left, sharing new "
          "ones...");
  if (Result<void> r = share_keys(ctx, count); !r.ok())
    log.error().err(r.error()).msg("Failed to share keys");
  else
    log.debug().msg("Successfully shared keys");
}

Result<void> Machine::save_account(const Context& ctx) {
  store::AccountRecord record;
  {
    std::lock_guard lock(account_mu_);
    record.shared = shared_;
    record.key_backup_version = key_backup_version_;
    record.pickle = account_->pickle(olm::as_bytes(store_.pickle_key()));
  }
  if (Result<void> r = store_.save_account(ctx, record); !r.ok()) {
    log_.error().err(r.error()).msg("Failed to save account");
    return r;
  }
  return {};
}

// Lock order: the one-time-key upload lock, then the account lock.
Result<void> Machine::share_keys(const Context& ctx, int count) {
  std::lock_guard upload_lock(otk_upload_mu_);
  const auto now = std::chrono::steady_clock::now();
  if ((last_upload_ && now - *last_upload_ < 60s) || count < 0) {
    log_.debug().msg(
        "Checking OTK count from server due to suspiciously close share keys requests or "
        "negative OTK count");
    auto resp = client_.upload_keys(ctx, ordered_json::object());
    if (!resp.ok()) return Error::wrap("failed to check current OTK counts", resp.error());
    int server = 0;
    if (auto c = resp->find("one_time_key_counts"); c != resp->end() && c->is_object())
      if (auto n = c->find("signed_curve25519"); n != c->end() && n->is_number_integer())
        server = n->get<int>();
    log_.debug()
        .i64("input_count", count)
        .i64("server_count", server)
        .msg("Fetched current OTK count from server");
    count = server;
  }

  std::optional<ordered_json> device_keys_obj;
  if (!account_shared()) {
    device_keys_obj = device_keys();
    store::DeviceRecord own;
    own.user_id = client_.user_id();
    own.device_id = client_.device_id();
    own.identity_key = curve25519_key();
    own.signing_key = ed25519_key();
    // Stored like every other device: trust 0 and no name. The own device
    // counts as verified through its keys, not through this row.
    own.trust = store::TrustState::unverified;
    if (Result<void> r = store_.put_device(ctx, own); !r.ok())
      return Error::wrap("failed to save initial keys", r.error());
    log_.debug().msg("Going to upload initial account keys");
  }

  ordered_json one_time_keys = ordered_json::object();
  {
    const std::string user = client_.user_id();
    const std::string key_id = "ed25519:" + client_.device_id();
    std::lock_guard lock(account_mu_);
    if (kOneTimeKeyTarget - count > 0)
      account_->generate_one_time_keys(static_cast<std::size_t>(kOneTimeKeyTarget - count));
    for (const auto& [id, key] : account_->unpublished_one_time_keys()) {
      ordered_json k = {{"key", key}};
      k["signatures"] = {{user, {{key_id, sign_json(json{{"key", key}})}}}};
      one_time_keys["signed_curve25519:" + id] = std::move(k);
    }
  }
  if (one_time_keys.empty() && !device_keys_obj) {
    log_.debug().msg("No one-time keys nor device keys got when trying to share keys");
    return {};
  }

  TANDRIL_TRY(save_account(ctx));
  log_.debug()
      .i64("count", static_cast<std::int64_t>(one_time_keys.size()))
      .msg("Uploading one-time keys");
  ordered_json body = ordered_json::object();
  if (device_keys_obj) body["device_keys"] = std::move(*device_keys_obj);
  body["one_time_keys"] = std::move(one_time_keys);
  TANDRIL_TRY(client_.upload_keys(ctx, body));
  last_upload_ = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(account_mu_);
    account_->mark_keys_as_published();
    shared_ = true;
  }
  return save_account(ctx);
}

void Machine::handle_member_event(const Context& ctx, const Event& event) {
  const auto* member = event.as<MemberContent>();
  if (member == nullptr) return;
  auto encrypted = state_.is_encrypted(ctx, event.room_id);
  if (!encrypted.ok()) {
    log_.error()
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
  log_.trace()
      .str("room_id", event.room_id)
      .str("prev_membership", prev)
      .str("membership", now)
      .msg("Got membership state change, invalidating group session in room");
  if (Result<void> r = store_.remove_outbound_group_session(ctx, event.room_id); !r.ok())
    log_.warn()
        .err(r.error())
        .str("room_id", event.room_id)
        .msg("Failed to invalidate outbound group session");
}

}  // namespace tandril::matrix::crypto
