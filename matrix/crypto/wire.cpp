/*
 * Produces the exact JSON text that signatures cover, and checks keys and signatures carried
 * inside JSON objects. The readers test a value's type before using it, so a member of the wrong
 * shape comes back as empty, null, none or false instead of as an exception. verify_signed_json()
 * rests on canonical_json(), and cross_signing_public_key() on the two member readers. No state is
 * kept between calls.
 */
#include "matrix/crypto/wire.h"

#include <cstdio>
#include <ctime>

#include "olm/base64.h"

namespace tandril::matrix::crypto {

// IDs, keys and base64 are printable ASCII without quotes or backslashes,
// which a dump writes as they stand; anything else goes through the JSON
// library (its escaping and its check of the UTF-8).
void append_json_string(std::string& out, std::string_view s) {
  // A single byte outside the plain set sends the whole text to the library before anything is
  // appended. Invalid UTF-8 makes dump() throw there, with `out` still unchanged.
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
      out += nlohmann::ordered_json(s).dump();
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

using nlohmann::json;

Result<std::string> canonical_json(const json& obj) {
  json copy = obj;
  // Only top-level members are removed; a nested "unsigned" stays in the signed text.
  if (copy.is_object()) {
    copy.erase("signatures");
    copy.erase("unsigned");
  }
  try {
    // nlohmann::json holds members in a sorted map, which gives the key order. The strict handler
    // throws on invalid UTF-8; replacing bytes would alter the signed text.
    return copy.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

Result<bool> verify_signed_json(const json& obj, std::string_view user_id, std::string_view key_id,
                                std::string_view ed25519_key) {
  // Decoded first, so a bad key is an error even when the object carries no signature.
  auto key = olm::decode_key32(ed25519_key);
  if (!key.ok()) return key.error();
  if (!obj.is_object()) return false;
  auto sigs = obj.find("signatures");
  if (sigs == obj.end() || !sigs->is_object()) return false;
  auto by_user = sigs->find(std::string(user_id));
  if (by_user == sigs->end() || !by_user->is_object()) return false;
  auto sig = by_user->find(std::string(key_id));
  if (sig == by_user->end() || !sig->is_string()) return false;
  auto raw = olm::base64_decode(sig->get_ref<const std::string&>());
  // The length must be checked before the copy below, which has no bounds check.
  if (!raw.ok() || raw->size() != 64) return false;
  TANDRIL_ASSIGN(std::string text, canonical_json(obj));
  olm::Ed25519Signature s;
  std::copy(raw->begin(), raw->end(), s.begin());
  return olm::ed25519_verify(*key, olm::as_bytes(text), s);
}

std::string trace_id() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The remainder keeps the part below one second: 1700000000000042 gives 42, printed as
  // ".000042".
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
            1000000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06lld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(us));
  return buf;
}

std::string string_member(const json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(std::string(key));
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The pointer leads into `j`, so it is valid only while `j` lives and is not changed.
const json* object_member(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::optional<std::string> cross_signing_public_key(const nlohmann::json& obj,
                                                    std::string_view user_id,
                                                    std::string_view usage) {
  if (!obj.is_object() || string_member(obj, "user_id") != user_id) return std::nullopt;
  auto usages = obj.find("usage");
  if (usages == obj.end() || !usages->is_array()) return std::nullopt;
  bool has_usage = false;
  for (const nlohmann::json& u : *usages)
    has_usage |= u.is_string() && u.get_ref<const std::string&>() == usage;
  if (!has_usage) return std::nullopt;
  const nlohmann::json* keys = object_member(obj, "keys");
  if (keys == nullptr || keys->size() != 1 || !keys->begin()->is_string()) return std::nullopt;
  const std::string& key = keys->begin()->get_ref<const std::string&>();
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters, so a padded form of 44
  // is refused.
  if (keys->begin().key() != "ed25519:" + key || key.size() != 43 || !olm::decode_key32(key).ok())
    return std::nullopt;
  return key;
}

nlohmann::ordered_json withheld_notice(std::string_view room_id, std::string_view session_id,
                                       std::string_view sender_key, std::string_view code,
                                       std::string_view reason) {
  return {{"room_id", room_id},
          {"algorithm", kMegolmAlgorithm},
          {"session_id", session_id},
          {"sender_key", sender_key},
          {"code", code},
          {"reason", reason}};
}

}  // namespace tandril::matrix::crypto
