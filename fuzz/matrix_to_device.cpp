// Fuzz target: what other devices send to this one, through the encryption
// machine on a real crypto store.
//
// The first byte picks the road: even, the rest is a keys/claim reply for one
// device that was asked for; odd, the rest is the plaintext of an Olm message
// that a peer encrypts with a real session and the sync delivers as a
// to-device event. The checks: nothing crashes; Olm sessions are made only
// for the device that was asked for; an inbound group session is stored only
// from a payload that names this device as recipient, the peer as sender,
// and a Megolm room key whose session key gives the announced session ID.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "matrix/crypto/machine.h"
#include "matrix/crypto/wire.h"
#include "olm/base64.h"
#include "olm/inbound_group_session.h"
#include "tests/matrix/machine_bed.h"

namespace tandril::matrix::fuzz {
namespace {

using nlohmann::json;

void require(bool condition) {
  if (!condition) std::abort();
}

struct Bed : testing::MachineBed {
  Bed() {
    require(ok);
    server.set_handler([this](const testing::RecordedRequest& r) {
      if (r.target.find("/keys/query") != std::string::npos) return query_reply();
      return testing::CannedResponse{200, "{}"};
    });
    bot_ed = parts(*machine).account().ed25519_key();
    bot_curve = parts(*machine).account().curve25519_key();
    peer_curve = olm::base64_encode(peer.curve25519_key());
    peer_ed = olm::base64_encode(peer.ed25519_key());
    session = std::make_unique<olm::Session>(session_to_bot(peer));
  }

  testing::CannedResponse query_reply() {
    json keys = {{"user_id", "@peer:ex.org"},
                 {"device_id", "P1"},
                 {"algorithms", {"m.megolm.v1.aes-sha2", "m.olm.v1.curve25519-aes-sha2"}},
                 {"keys", {{"curve25519:P1", peer_curve}, {"ed25519:P1", peer_ed}}}};
    keys["signatures"]["@peer:ex.org"]["ed25519:P1"] = peer.sign(olm::as_bytes(keys.dump()));
    return {200, json{{"device_keys", {{"@peer:ex.org", {{"P1", keys}}}}}}.dump()};
  }

  olm::Account peer = olm::Account::create();
  std::unique_ptr<olm::Session> session;
  std::string bot_ed, bot_curve, peer_ed, peer_curve;
};

Bed& bed() {
  // Kept for the whole run; only its folder is removed at the end.
  static Bed* b = [] {
    auto* made = new Bed();
    static std::filesystem::path dir = made->dir;
    std::atexit([] { std::filesystem::remove_all(dir); });
    return made;
  }();
  return *b;
}

std::int64_t session_rows(Bed& b, const char* where) {
  auto row = b.db->query_row(Context(),
                             std::string("SELECT COUNT(*) FROM crypto_olm_session WHERE ") + where,
                             {b.peer_curve});
  require(row.ok() && *row);
  return (*row)->int64(0);
}

// Whether the reply holds, for the asked device, a one-time key signed by it.
bool has_signed_key(const Bed& b, const json& reply) {
  if (!reply.is_object() || !reply.contains("one_time_keys")) return false;
  const json& otks = reply["one_time_keys"];
  if (!otks.is_object() || !otks.contains("@peer:ex.org") || !otks["@peer:ex.org"].is_object() ||
      !otks["@peer:ex.org"].contains("P1") || !otks["@peer:ex.org"]["P1"].is_object())
    return false;
  for (const auto& [id, key] : otks["@peer:ex.org"]["P1"].items()) {
    if (!id.starts_with("signed_curve25519")) continue;
    auto ok = crypto::verify_signed_json(key, "@peer:ex.org", "ed25519:P1", b.peer_ed);
    if (ok.ok() && *ok) return true;
  }
  return false;
}

void claim_reply(Bed& b, const std::string& text) {
  json reply = json::parse(text, nullptr, false);
  if (reply.is_discarded()) return;
  // A key object whose "signatures" is the text "SIGN" gets the peer's real
  // signature, so that inputs can reach the session creation.
  if (reply.is_object() && reply.contains("one_time_keys") && reply["one_time_keys"].is_object())
    for (auto& [user, devices] : reply["one_time_keys"].items())
      if (devices.is_object())
        for (auto& [device, keys] : devices.items())
          if (keys.is_object())
            for (auto& [id, key] : keys.items())
              if (key.is_object() && key.value("signatures", json()) == "SIGN") {
                key.erase("signatures");
                key["signatures"]["@peer:ex.org"]["ed25519:P1"] =
                    b.peer.sign(olm::as_bytes(key.dump()));
              }
  const std::int64_t before = session_rows(b, "sender_key = ?1");
  store::DeviceRecord asked;
  asked.user_id = "@peer:ex.org";
  asked.device_id = "P1";
  asked.identity_key = b.peer_curve;
  asked.signing_key = b.peer_ed;
  parts(*b.machine).olm().apply_claim_reply(Context(), {{"@peer:ex.org", {{"P1", asked}}}}, reply);
  // Sessions only with the asked device, and only from a key it signed.
  require(session_rows(b, "sender_key != ?1") == 0);
  if (session_rows(b, "sender_key = ?1") > before) require(has_signed_key(b, reply));
}

void olm_payload(Bed& b, std::string plaintext) {
  // "BOT_ED25519" stands for this device's Ed25519 key, so that inputs can
  // pass the recipient check.
  for (auto at = plaintext.find("BOT_ED25519"); at != std::string::npos;
       at = plaintext.find("BOT_ED25519"))
    plaintext.replace(at, 11, b.bot_ed);
  auto m = b.session->encrypt(olm::as_bytes(plaintext));
  require(m.ok());
  json ev = {{"type", "m.room.encrypted"},
             {"sender", "@peer:ex.org"},
             {"content",
              {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
               {"sender_key", b.peer_curve},
               {"ciphertext", {{b.bot_curve, {{"type", m->type}, {"body", m->body}}}}}}}};
  // What a payload must be for its room key to be stored.
  json p = json::parse(plaintext, nullptr, false);
  std::string room, session_id;
  bool acceptable = false;
  if (p.is_object() && p.value("type", json()) == "m.room_key" && p.contains("content") &&
      p["content"].is_object()) {
    const json& c = p["content"];
    room = c.value("room_id", json()).is_string() ? c["room_id"].get<std::string>() : "";
    session_id =
        c.value("session_id", json()).is_string() ? c["session_id"].get<std::string>() : "";
    auto key = c.value("session_key", json());
    auto s = key.is_string() ? olm::InboundGroupSession::from_session_key(key.get<std::string>())
                             : Result<olm::InboundGroupSession>(Error("no key"));
    acceptable = p.value("sender", json()) == "@peer:ex.org" &&
                 p.value("recipient", json()) == "@bot:ex.org" && p.contains("recipient_keys") &&
                 p["recipient_keys"].is_object() &&
                 p["recipient_keys"].value("ed25519", json()) == b.bot_ed &&
                 c.value("algorithm", json()) == "m.megolm.v1.aes-sha2" && s.ok() &&
                 s->session_id() == session_id;
  }
  auto stored = [&] {
    if (session_id.empty()) return false;
    auto s = b.store->get_group_session(Context(), room, session_id);
    return s.ok() && s->has_value();
  };
  const bool before = stored();
  (void)b.machine->process_sync(Context(),
                                json{{"to_device", {{"events", {ev}}}},
                                     {"device_one_time_keys_count", {{"signed_curve25519", 50}}}});
  if (!before && stored()) require(acceptable);
}

}  // namespace

int matrix_to_device(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bed& b = bed();
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    claim_reply(b, rest);
  else
    olm_payload(b, rest);
  return 0;
}

}  // namespace tandril::matrix::fuzz

#ifndef TANDRIL_CORPUS_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tandril::matrix::fuzz::matrix_to_device(data, size);
}
#endif
