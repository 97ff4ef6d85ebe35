// The bot's own cross-signing identity: the account's master, self-signing
// and user-signing keys, and the self-signing key's signature of this device,
// which clients that exclude insecure devices require before they share room
// keys with it or trust its messages.
//
// The encryption helper runs OwnIdentity once per start, as soon as the
// device keys are on the server: at initialisation on a device whose keys
// were uploaded before, else after the first key upload. It then
//   - makes a new identity when the account has none: the private keys are
//     stored (crypto_secrets, under the pickle key) before the public keys
//     are published, so a start that is killed half-way is finished by the
//     next one with the same keys;
//   - keeps an identity whose private keys it holds, and signs this device
//     when the server shows no valid signature of it;
//   - never replaces an identity made elsewhere on its own: with the
//     recovery key it reads the private keys from the account's secret
//     storage, checks each against the public key on the server, stores them
//     and signs this device; without it (or when a check fails) it logs a
//     warning with the ways out and goes on unsigned;
//   - replaces the identity only when the operator asks for it
//     (IdentitySettings::reset) and the bot does not hold it already.
// Nothing here ever ends the program: every failure is logged and the device
// goes on as it is.
//
// Thread safety: run() is called from one task at a time (the main thread at
// start-up, or the sync task).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/crypto/account.h"
#include "matrix/crypto/devices.h"
#include "matrix/crypto/env.h"
#include "olm/primitives.h"
#include "util/context.h"
#include "util/error.h"
#include "util/secret.h"

namespace tandril::matrix::crypto {

// The names of the three private keys, in crypto_secrets and in secret
// storage alike.
inline constexpr std::string_view kMasterKeySecret = "m.cross_signing.master";
inline constexpr std::string_view kSelfSigningKeySecret = "m.cross_signing.self_signing";
inline constexpr std::string_view kUserSigningKeySecret = "m.cross_signing.user_signing";

// One cross-signing key pair, made from its 32-byte seed. The seed never
// leaves this object except as seed_text() for storing.
class CrossSigningKeyPair {
 public:
  static CrossSigningKeyPair generate();
  // From the base64 of the seed (how both stores hold it). Fails with
  // "not a cross-signing private key" for anything but 32 bytes of base64.
  static Result<CrossSigningKeyPair> from_seed_text(std::string_view text);

  // The unpadded base64 public key; the key ID is "ed25519:" and this.
  const std::string& public_key() const { return public_key_; }
  // The base64 of the seed (unpadded), as it is stored.
  Secret seed_text() const;
  // The unpadded base64 signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  olm::SecretArray<32> seed_;
  olm::Ed25519KeyPair pair_;
  std::string public_key_;
};

struct CrossSigningKeyPairs {
  CrossSigningKeyPair master;
  CrossSigningKeyPair self_signing;
  CrossSigningKeyPair user_signing;
};

// The public key object of one cross-signing key, unsigned.
nlohmann::ordered_json cross_signing_key_object(std::string_view user_id, std::string_view usage,
                                                std::string_view public_key);
// Adds to `obj` the signature of `signer` under
// signatures.<user_id>."ed25519:<signer public key>", keeping the others.
// Fails when the object cannot be written as canonical JSON.
Result<void> sign_key_object(nlohmann::ordered_json& obj, std::string_view user_id,
                             const CrossSigningKeyPair& signer);

// What a key-query reply says of the own identity and device.
struct ServerIdentity {
  // Whether the reply lists a master key for the user at all (of any form).
  bool exists = false;
  // Why the identity cannot be used as the server gives it (a malformed key
  // object, a key the master key did not sign); empty when it can.
  std::string problem;
  std::string master;
  std::string self_signing;
  std::string user_signing;  // empty when the reply has none
  // Whether the own device object carries a valid signature by the
  // self-signing key (only when `problem` is empty).
  bool device_signed = false;
};
ServerIdentity read_server_identity(const nlohmann::json& reply, const std::string& user_id,
                                    const std::string& device_id);

// The public keys of the private keys stored in crypto_secrets; each empty
// when that key is missing or unreadable.
struct StoredIdentity {
  std::string master;
  std::string self_signing;
  std::string user_signing;
  bool complete() const {
    return !master.empty() && !self_signing.empty() && !user_signing.empty();
  }
};

// What a start does with the own identity.
enum class IdentityStep {
  create,            // no identity: publish the stored keys, or new ones
  keep,              // the bot holds the identity: make sure this device is signed
  reset,             // the operator asked to replace an identity the bot does not hold
  restore,           // made elsewhere: read the private keys with the recovery key
  signed_elsewhere,  // made elsewhere, and this device is signed with it already
  unusable,          // made elsewhere or broken: warn and go on unsigned
};
IdentityStep decide_identity_step(const ServerIdentity& server, const StoredIdentity& stored,
                                  bool have_recovery_key, bool reset);

// What the operator set for the identity.
struct IdentitySettings {
  Secret recovery_key;  // the recovery key text; empty when not given
  bool reset = false;   // replace an identity made elsewhere
};

// TANDRIL_RECOVERY_KEY and TANDRIL_RESET_IDENTITY (set to "1"). The recovery
// key is removed from the environment and overwritten in the process's
// original environment block, like the pickle key.
IdentitySettings identity_settings_from_env();

// Reads the three private keys from the account's default secret storage
// with `storage_key`: the key description must be of the supported
// algorithm and its check must pass with the key, each secret's MAC must
// verify, and each private key must give the public key in `server`. Fails
// with a text that says which check failed.
Result<CrossSigningKeyPairs> read_secret_storage(const Context& ctx, Client& client,
                                                 const olm::SecretArray<32>& storage_key,
                                                 const ServerIdentity& server);

class OwnIdentity {
 public:
  // `env`, `account` and `devices` must outlive this object; `password` is
  // the login password, kept for the user-interactive authentication of the
  // key upload.
  OwnIdentity(Env& env, OwnAccount& account, Devices& devices, IdentitySettings settings,
              Secret password);

  // The identity step with `own_keys_reply`, a key-query reply for the own
  // device. Runs at most once per object; later calls do nothing. Fails only
  // when `ctx` is cancelled; everything else is logged.
  Result<void> run(const Context& ctx, const nlohmann::json& own_keys_reply);
  // The same, querying the own device's keys first.
  Result<void> run(const Context& ctx);
  bool ran() const { return ran_; }

 private:
  StoredIdentity stored_identity(const Context& ctx);
  std::optional<CrossSigningKeyPairs> stored_key_pairs(const Context& ctx);
  Result<void> store_key_pairs(const Context& ctx, const CrossSigningKeyPairs& keys);
  // Stores `keys` (when `fresh`), publishes them and signs this device.
  // Unless `replacing`, an upload that asks for authentication is made only
  // when the account still shows no identity.
  void publish(const Context& ctx, const CrossSigningKeyPairs& keys, bool fresh, bool replacing);
  // Signs this device with `ssk` and publishes the signature.
  bool sign_device(const Context& ctx, const CrossSigningKeyPair& ssk);
  void restore(const Context& ctx, const ServerIdentity& server);
  // Writes the three secrets into secret storage under the recovery key,
  // making the key description and the default key when there is none.
  void write_secret_storage(const Context& ctx, const CrossSigningKeyPairs& keys);
  // Reloads the own keys and signatures into the device store, so that
  // trust levels and secret requests see them.
  void refresh_own_keys(const Context& ctx);
  void warn_unsigned(const std::string& reason, const std::string& master);
  std::optional<olm::SecretArray<32>> storage_key(const char* purpose);

  Env& env_;
  OwnAccount& account_;
  Devices& devices_;
  IdentitySettings settings_;
  Secret password_;
  bool ran_ = false;
};

}  // namespace tandril::matrix::crypto
