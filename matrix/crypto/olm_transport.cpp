#include "matrix/crypto/olm_transport.h"

#include "matrix/crypto/wire.h"
#include "olm/base64.h"

namespace tandril::matrix::crypto {

namespace {
using nlohmann::json;
using nlohmann::ordered_json;

store::TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}
}  // namespace

void OlmTransport::mark_for_repair(const std::string& identity_key) {
  std::lock_guard lock(repair_mu_);
  repair_marks_.insert(identity_key);
}

bool OlmTransport::marked_for_repair(const std::string& identity_key) {
  std::lock_guard lock(repair_mu_);
  return repair_marks_.contains(identity_key);
}

Result<bool> OlmTransport::needs_session(const Context& ctx, const store::DeviceRecord& device) {
  {
    std::lock_guard lock(repair_mu_);
    if (repair_marks_.erase(device.identity_key) > 0) return true;
  }
  TANDRIL_ASSIGN(bool has, env_.store.has_session(ctx, device.identity_key));
  return !has;
}

Result<void> OlmTransport::create_missing_sessions(
    const Context& ctx, const std::vector<store::DeviceRecord>& devices) {
  std::map<std::string, DeviceMap> asked;
  ordered_json wanted = ordered_json::object();
  for (const store::DeviceRecord& d : devices) {
    if (asked[d.user_id].contains(d.device_id)) continue;
    TANDRIL_ASSIGN(bool needed, needs_session(ctx, d));
    if (!needed) continue;
    asked[d.user_id][d.device_id] = d;
    wanted[d.user_id][d.device_id] = kSignedCurve25519;
  }
  if (wanted.empty()) return {};
  ordered_json body = {{"one_time_keys", std::move(wanted)}, {"timeout", 10000}};
  auto reply = env_.client.claim_keys(ctx, body);
  if (!reply.ok()) return Error::wrap("failed to claim keys", reply.error());
  apply_claim_reply(ctx, asked, *reply);
  return {};
}

void OlmTransport::apply_claim_reply(const Context& ctx,
                                     const std::map<std::string, DeviceMap>& asked,
                                     const json& reply) {
  if (!reply.is_object()) return;
  auto otks = reply.find("one_time_keys");
  if (otks == reply.end() || !otks->is_object()) return;
  for (const auto& [user_id, devices] : otks->items()) {
    auto user = asked.find(user_id);
    if (user == asked.end() || !devices.is_object()) continue;
    for (const auto& [device_id, keys] : devices.items()) {
      auto device = user->second.find(device_id);
      if (device == user->second.end() || !keys.is_object()) continue;
      for (const auto& [key_id, key] : keys.items())
        create_session(ctx, device->second, key_id, key);
    }
  }
}

void OlmTransport::create_session(const Context& ctx, const store::DeviceRecord& device,
                                  const std::string& key_id, const json& key) {
  logging::Logger log = env_.log.with_str("peer_user_id", device.user_id)
                            .with_str("peer_device_id", device.device_id)
                            .with_str("peer_otk_id", key_id);
  const auto colon = key_id.find(':');
  if (key_id.substr(0, colon) != kSignedCurve25519) {
    log.warn().msg("Unexpected key ID algorithm in one-time key response");
    return;
  }
  auto valid =
      verify_signed_json(key, device.user_id, "ed25519:" + device.device_id, device.signing_key);
  if (!valid.ok()) {
    log.error().err(valid.error()).msg("Failed to verify signature of one-time key");
    return;
  }
  if (!*valid) {
    log.warn().msg("One-time key has invalid signature from device");
    return;
  }
  Result<olm::Session> session = [&]() -> Result<olm::Session> {
    TANDRIL_ASSIGN(olm::Curve25519PublicKey identity, olm::decode_key32(device.identity_key));
    TANDRIL_ASSIGN(olm::Curve25519PublicKey one_time, olm::decode_key32(string_member(key, "key")));
    return account_.with_account(
        [&](const olm::Account& a) { return a.create_outbound_session(identity, one_time); });
  }();
  if (!session.ok()) {
    log.error()
        .err(session.error())
        .msg("Failed to create outbound session with claimed one-time key");
    return;
  }
  auto record = std::make_shared<store::OlmSessionRecord>();
  record->session_id = session->session_id();
  record->sender_key = device.identity_key;
  record->created_at = record->last_decrypted = record->last_encrypted = now();
  record->session = std::move(session).value();
  if (Result<void> r = env_.store.add_session(ctx, record); !r.ok()) {
    log.error().err(r.error()).msg("Failed to store created outbound session");
    return;
  }
  log.debug().str("session_id", record->session_id).msg("Created new Olm session");
}

Result<ordered_json> OlmTransport::encrypt_locked(const Context& ctx,
                                                  const store::DeviceRecord& device,
                                                  std::string_view type,
                                                  const ordered_json& content) {
  TANDRIL_ASSIGN(store::CryptoStore::OlmSessionPtr session,
                 env_.store.get_latest_session(ctx, device.identity_key));
  if (!session || !session->session)
    return Error("didn't find created outbound session for device " + device.device_id + " of " +
                 device.user_id);
  ordered_json plaintext = {
      {"sender", env_.user_id()},
      {"sender_device", env_.device_id()},
      {"keys", {{"ed25519", account_.ed25519_key()}}},
      {"recipient", device.user_id},
      {"recipient_keys", {{"ed25519", device.signing_key}}},
      {"type", type},
      {"content", content},
  };
  const std::string text = plaintext.dump();
  TANDRIL_ASSIGN(olm::OlmMessage message, session->session->encrypt(olm::as_bytes(text)));
  session->last_encrypted = now();
  if (Result<void> r = env_.store.update_session(ctx, *session); !r.ok())
    env_.log.error()
        .err(r.error())
        .str("session_id", session->session_id)
        .msg("Failed to update olm session in crypto store after encrypting");
  return ordered_json{
      {"algorithm", kOlmAlgorithm},
      {"sender_key", account_.curve25519_key()},
      {"ciphertext", {{device.identity_key, {{"type", message.type}, {"body", message.body}}}}},
  };
}

Result<void> OlmTransport::send_encrypted(const Context& ctx, const store::DeviceRecord& device,
                                          std::string_view type, const ordered_json& content) {
  TANDRIL_TRY(create_missing_sessions(ctx, {device}));
  auto olm_lock = lock();
  TANDRIL_ASSIGN(ordered_json encrypted, encrypt_locked(ctx, device, type, content));
  ordered_json messages = {{device.user_id, {{device.device_id, std::move(encrypted)}}}};
  return env_.client.send_to_device(ctx, "m.room.encrypted", messages);
}

}  // namespace tandril::matrix::crypto
