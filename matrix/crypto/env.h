// What every room of the encryption machine works with: the client (own user
// and device, homeserver requests), the helper's logger (component "crypto"),
// the crypto store and the room state store.
//
// The machine builds one Env and hands it by reference to each of its parts;
// everything it names outlives the machine.
#pragma once

#include <string>

#include "logging/logger.h"
#include "matrix/client.h"
#include "matrix/stores.h"
#include "store/crypto_store.h"

namespace tandril::matrix::crypto {

struct Env {
  Client& client;
  logging::Logger log;
  store::CryptoStore& store;
  StateStore& state;

  std::string user_id() const { return client.user_id(); }
  std::string device_id() const { return client.device_id(); }
};

}  // namespace tandril::matrix::crypto
