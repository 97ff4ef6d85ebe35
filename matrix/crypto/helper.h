// The encryption helper: sets up the database, the state and crypto stores,
// logs in, loads the Olm account, checks the device keys on the server and
// registers the encryption handlers; then acts as the client's crypto
// provider.
//
// The program calls, in order: create(), set_login_request(), init(),
// bind(), and close() at shutdown after the sync task has ended. The helper
// owns the database and the stores; the client must outlive it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "logging/logger.h"
#include "matrix/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/secret.h"

namespace tandril::matrix::crypto {

class Machine;

// The pickle key from the environment variable TANDRIL_PICKLE_KEY; empty
// when unset (creation then fails with "pickle key must be provided"). The
// variable is removed from the environment, and its characters in the
// process's original environment block are overwritten, so that the key is
// not readable from /proc/<pid>/environ.
Secret pickle_key_from_env();

class CryptoHelper final : public CryptoProvider {
 public:
  // Names the database (nothing is opened yet), creates the SQL state store
  // on it and makes it the client's. Fails with "pickle key must be
  // provided" for an empty key. The client's logger must be set before.
  static Result<std::unique_ptr<CryptoHelper>> create(Client& client, Secret pickle_key,
                                                      std::string database_path);
  ~CryptoHelper() override;

  void set_login_request(LoginRequest req);

  // Upgrades both stores, logs in (reusing a stored device ID), loads or
  // creates the Olm account, checks the device keys on the server, takes
  // care of the own cross-signing identity when those keys are there
  // (matrix/crypto/cross_signing.h; TANDRIL_RECOVERY_KEY and
  // TANDRIL_RESET_IDENTITY are read from the environment here), and
  // registers the machine's sync listener, its membership handler, its
  // "m.room.encrypted" handler and the state-store updater, in this order,
  // with the dispatcher's dispatch_event() as the machine's decrypted
  // handler; a second sync listener after the first takes care of the
  // identity after the first key upload of a new device. Only a cancellation during the identity
  // step fails initialisation; its other failures are logged.
  Result<void> init(const Context& ctx);

  // Makes this helper the client's crypto provider.
  void bind();

  // Closes the database the helper opened. Safe to call once the sync task
  // has ended; later calls do nothing.
  Result<void> close();

  // Encrypts room content for sending (the crypto provider role).
  Result<nlohmann::ordered_json> encrypt(const Context& ctx, const std::string& room_id,
                                         const std::string& event_type,
                                         const nlohmann::ordered_json& content) override;

  const logging::Logger& logger() const;
  // The encryption machine, once init() made it (for tests).
  Machine* machine();

  struct Impl;

 private:
  explicit CryptoHelper(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandril::matrix::crypto
