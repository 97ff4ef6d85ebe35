// Fuzz target: what a keys/query reply says of the own user's cross-signing
// identity and of this device, as a hostile homeserver could write it,
// through read_server_identity() for "@bot:example.org" and device OWNDEV.
//
// The target checks the answer with its own reading of the reply and its own
// signature verification (canonical JSON as nlohmann's sorted, compact dump,
// Ed25519 through the olm library's verification, whose own target checks it
// against libsodium):
//   - "exists" says whether the reply lists a master key for the user;
//   - every key it gives is the one key of that user's object in the
//     reply's section for its usage, and that object names the user and the
//     usage; the self-signing and user-signing keys carry a signature by the
//     master key that verifies;
//   - "device_signed" only when the reply's object for this device carries a
//     signature by the self-signing key that verifies, and only for an
//     identity without a problem;
//   - and the other way round: a reply whose keys are well formed (one key
//     each, under its own ID) and signed is read without a problem, with this
//     device signed exactly when its object's signature verifies.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fuzz/json_checks.h"
#include "matrix/crypto/cross_signing.h"
#include "olm/base64.h"
#include "olm/primitives.h"

namespace tandril::matrix::fuzz {
namespace {

using nlohmann::json;

constexpr const char* kOwn = "@bot:example.org";
constexpr const char* kDevice = "OWNDEV";

void require(bool condition) {
  if (!condition) std::abort();
}

// The object of `user` in the reply's section `section` (of any type).
const json* entry(const json& reply, const std::string& section, const std::string& user) {
  const json* users = member(reply, section);
  return users && users->is_object() ? member(*users, user) : nullptr;
}

// Whether `obj` carries under signatures.<user>."ed25519:<key>" a signature
// by `key` over its canonical JSON.
bool signed_by(const json& obj, const std::string& user, const std::string& key) {
  const json* sigs = member(obj, "signatures");
  sigs = sigs ? member(*sigs, user) : nullptr;
  const json* sig = sigs ? member(*sigs, "ed25519:" + key) : nullptr;
  return sig != nullptr && sig->is_string() &&
         signature_verifies(obj, sig->get<std::string>(), key);
}

bool names_user_and_usage(const json& obj, const std::string& user, const std::string& usage) {
  const json* id = member(obj, "user_id");
  const json* usages = member(obj, "usage");
  return id && *id == user && usages && usages->is_array() &&
         std::find(usages->begin(), usages->end(), json(usage)) != usages->end();
}

// Whether `key` is a key of the user's object for `usage`, under its own ID,
// in an object that names the user and the usage.
bool key_in_reply(const json& reply, const std::string& usage, const std::string& key) {
  const json* obj = entry(reply, usage + "_keys", kOwn);
  if (obj == nullptr || !names_user_and_usage(*obj, kOwn, usage)) return false;
  const json* keys = member(*obj, "keys");
  const json* value = keys ? member(*keys, "ed25519:" + key) : nullptr;
  return value && *value == key && olm::decode_key32(key).ok();
}

// The key of a well-formed object for `usage`: it names the user and the
// usage and holds exactly one key, an unpadded 32-byte Ed25519 key under its
// own ID.
std::optional<std::string> well_formed_key(const json* obj, const std::string& usage) {
  if (obj == nullptr || !names_user_and_usage(*obj, kOwn, usage)) return std::nullopt;
  const json* keys = member(*obj, "keys");
  if (keys == nullptr || !keys->is_object() || keys->size() != 1) return std::nullopt;
  const auto only = keys->begin();
  if (!only->is_string()) return std::nullopt;
  const std::string key = only->get<std::string>();
  if (only.key() != "ed25519:" + key || key.size() != 43 || !olm::decode_key32(key).ok())
    return std::nullopt;
  return key;
}

bool device_signed_by(const json& reply, const std::string& ssk) {
  const json* devices = entry(reply, "device_keys", kOwn);
  const json* device = devices ? member(*devices, kDevice) : nullptr;
  return device && signed_by(*device, kOwn, ssk);
}

}  // namespace

int matrix_server_identity(const std::uint8_t* data, std::size_t size) {
  const json reply = json::parse(data, data + size, nullptr, false);
  if (reply.is_discarded()) return 0;
  const crypto::ServerIdentity s = crypto::read_server_identity(reply, kOwn, kDevice);

  const json* master_obj = entry(reply, "master_keys", kOwn);
  require(s.exists == (master_obj != nullptr));
  if (!s.exists)
    require(s.problem.empty() && s.master.empty() && s.self_signing.empty() &&
            s.user_signing.empty() && !s.device_signed);

  // What it accepts is in the reply and verifies.
  if (!s.master.empty()) require(key_in_reply(reply, "master", s.master));
  if (!s.self_signing.empty()) {
    require(!s.master.empty() && key_in_reply(reply, "self_signing", s.self_signing));
    require(signed_by(*entry(reply, "self_signing_keys", kOwn), kOwn, s.master));
  }
  if (!s.user_signing.empty()) {
    require(!s.master.empty() && key_in_reply(reply, "user_signing", s.user_signing));
    require(signed_by(*entry(reply, "user_signing_keys", kOwn), kOwn, s.master));
  }
  if (s.device_signed)
    require(s.problem.empty() && !s.self_signing.empty() &&
            device_signed_by(reply, s.self_signing));
  if (s.exists && s.problem.empty()) {
    require(!s.master.empty() && !s.self_signing.empty());
    // Without a user-signing key in the reply there is none to give.
    if (entry(reply, "user_signing_keys", kOwn) != nullptr) require(!s.user_signing.empty());
  }

  // What is well formed and signed is accepted.
  const auto master = well_formed_key(master_obj, "master");
  const json* ssk_obj = entry(reply, "self_signing_keys", kOwn);
  const json* usk_obj = entry(reply, "user_signing_keys", kOwn);
  const auto ssk = well_formed_key(ssk_obj, "self_signing");
  const auto usk = well_formed_key(usk_obj, "user_signing");
  if (master && ssk && signed_by(*ssk_obj, kOwn, *master) &&
      (usk_obj == nullptr || (usk && signed_by(*usk_obj, kOwn, *master)))) {
    require(s.problem.empty() && s.master == *master && s.self_signing == *ssk &&
            s.user_signing == (usk ? *usk : ""));
    require(s.device_signed == device_signed_by(reply, *ssk));
  }
  return 0;
}

}  // namespace tandril::matrix::fuzz

#ifndef TANDRIL_CORPUS_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tandril::matrix::fuzz::matrix_server_identity(data, size);
}
#endif
