// Checks of JSON objects for the fuzz targets of the key query and the own
// identity, written independently of the code under test.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "olm/base64.h"
#include "olm/primitives.h"

namespace tandril::matrix::fuzz {

// The member `key` of `j`, or null when `j` is no object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& j, const std::string& key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Whether `signature` (base64) is an Ed25519 signature by `key` over the
// canonical JSON of `obj`: nlohmann's sorted, compact dump of the object
// without "signatures" and "unsigned".
inline bool signature_verifies(const nlohmann::json& obj, const std::string& signature,
                               const std::string& key) {
  if (!obj.is_object()) return false;
  nlohmann::json copy = obj;
  copy.erase("signatures");
  copy.erase("unsigned");
  std::string text;
  try {
    text = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  auto pk = olm::decode_key32(key);
  auto raw = olm::base64_decode(signature);
  if (!pk.ok() || !raw.ok() || raw->size() != 64) return false;
  olm::Ed25519Signature sig;
  std::copy(raw->begin(), raw->end(), sig.begin());
  return olm::ed25519_verify(*pk, olm::as_bytes(text), sig);
}

}  // namespace tandril::matrix::fuzz
