/*
 * Sets up or recovers the account's cross-signing identity once per start, and gets this device
 * signed by it where it can. The server's public keys are read and checked, compared with the
 * private keys in the local store, and the result picks one step: create, keep, reset, restore,
 * accept a signature made elsewhere, or only warn. Private keys reach the local store before their
 * public halves are uploaded, and the device is signed only with a self-signing key the server
 * already has. Secret storage on the server is the second home of the keys, opened with the
 * recovery key. Most failures are logged and end the step, so run() returns an error only for
 * cancellation.
 */
#include "matrix/crypto/cross_signing.h"

#include <string.h>

#include <cstdlib>
#include <cstring>

#include "matrix/crypto/wire.h"
#include "olm/base64.h"
#include "olm/recovery_key.h"
#include "olm/secret_storage.h"

namespace tandril::matrix::crypto {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The one algorithm accepted when a storage key is opened, and the one written into a new key's
// description.
constexpr std::string_view kStorageAlgorithm = "m.secret_storage.v1.aes-hmac-sha2";
constexpr std::string_view kDefaultKeyType = "m.secret_storage.default_key";
constexpr std::string_view kKeyTypePrefix = "m.secret_storage.key.";
constexpr std::string_view kWaysOut =
    "start tandril with TANDRIL_RECOVERY_KEY set to the account's recovery key, or verify this "
    "device from a client that holds the account's identity";

struct Usage {
  std::string_view usage;
  std::string_view secret;
};
// The order matters: the loops below use the same index here and in their own arrays of pairs or
// expected public keys, which are laid out master, self-signing, user-signing. Reordering one
// without the others would store a seed under the wrong secret name.
constexpr Usage kUsages[] = {
    {"master", kMasterKeySecret},
    {"self_signing", kSelfSigningKeySecret},
    {"user_signing", kUserSigningKeySecret},
};

// Finds reply[section][user_id], or null when the section or the user is absent. The result points
// into the reply, so it must not be used after the reply is gone.
const json* user_entry(const json& reply, std::string_view section, const std::string& user_id) {
  const json* users = object_member(reply, section);
  if (users == nullptr) return nullptr;
  auto it = users->find(user_id);
  return it == users->end() ? nullptr : &*it;
}

// An error during verification, such as a malformed object, counts as "not signed", so callers
// have a single negative case. The signer's public key serves both as the key ID and as the key to
// verify with.
bool signed_by(const json& obj, const std::string& user_id, const std::string& signer) {
  Result<bool> ok = verify_signed_json(obj, user_id, "ed25519:" + signer, signer);
  return ok.ok() && *ok;
}

// A new secret storage key ID: 32 letters and digits.
std::string new_key_id() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 32> raw;
  olm::random_bytes(raw);
  std::string id;
  // The remainder maps each byte onto the 62 characters: 0 gives 'A', 61 gives '9', 62 gives 'A'
  // again and 255 gives 'H' (255 - 4 * 62 = 7).
  for (std::uint8_t b : raw) id += kChars[b % kChars.size()];
  return id;
}

// The encrypted secret under `key_id` in a secret's account data.
std::optional<olm::EncryptedSecret> encrypted_part(const json& content, const std::string& key_id) {
  const json* encrypted = object_member(content, "encrypted");
  const json* part = encrypted ? object_member(*encrypted, key_id) : nullptr;
  if (part == nullptr) return std::nullopt;
  olm::EncryptedSecret s{string_member(*part, "iv"), string_member(*part, "ciphertext"),
                         string_member(*part, "mac")};
  // All three parts are needed to decrypt, so an entry lacking one is treated like no entry:
  // reading then reports the secret as not encrypted with this key, and writing replaces the
  // entry.
  if (s.iv.empty() || s.ciphertext.empty() || s.mac.empty()) return std::nullopt;
  return s;
}

// Takes a variable out of the environment and overwrites its "name=value"
// text in the environment block the process started with, which is what
// /proc/<pid>/environ shows.
Secret take_env_secret(std::string_view name) {
  // getenv() needs a terminated string, which a string_view does not promise. As the environment
  // is changed below, no other thread may be using it during this call.
  const std::string key(name);
  char* v = std::getenv(key.c_str());
  if (v == nullptr) return Secret();
  // The value must be copied before the wipe, because v points into the very bytes that are
  // overwritten.
  Secret value{std::string_view(v)};
  // Steps back over the name and the '=' to the start of the entry. For "KEY=abc", v points at
  // 'a', the entry starts 4 bytes earlier and the length is 3 + 1 + 3 = 7; the closing NUL is left
  // alone.
  char* entry = v - (key.size() + 1);
  const std::size_t length = key.size() + 1 + std::strlen(v);
  // Unset first, while the name in the entry can still be matched; after the wipe unsetenv() would
  // no longer find it. The length was taken beforehand for the same reason, as strlen() would then
  // return 0.
  unsetenv(key.c_str());
  explicit_bzero(entry, length);
  return value;
}

}  // namespace

// --- key pairs -----------------------------------------------------------------

CrossSigningKeyPair CrossSigningKeyPair::generate() {
  // The seed is the private key that gets stored and backed up; the pair and the base64 public key
  // are derived from it, so the three always agree.
  olm::SecretArray<32> seed;
  olm::random_bytes(seed.span());
  CrossSigningKeyPair k;
  k.seed_ = seed;
  k.pair_ = olm::Ed25519KeyPair::from_seed(seed);
  k.public_key_ = olm::base64_encode(k.pair_.public_key);
  return k;
}

Result<CrossSigningKeyPair> CrossSigningKeyPair::from_seed_text(std::string_view text) {
  Result<olm::SecretBuffer> raw = olm::base64_decode_secret(text);
  // Text that does not decode and text of the wrong length give the same error. The length check
  // also guards the fixed 32-byte copy below.
  if (!raw.ok() || raw->size() != 32) return Error("not a cross-signing private key");
  CrossSigningKeyPair k;
  for (std::size_t i = 0; i < 32; ++i) k.seed_[i] = raw->data()[i];
  k.pair_ = olm::Ed25519KeyPair::from_seed(k.seed_);
  k.public_key_ = olm::base64_encode(k.pair_.public_key);
  return k;
}

// The inverse of from_seed_text(): the base64 form that goes to the local store and, encrypted, to
// secret storage.
Secret CrossSigningKeyPair::seed_text() const { return Secret(olm::base64_encode(seed_.bytes())); }

std::string CrossSigningKeyPair::sign(std::string_view message) const {
  return olm::base64_encode(pair_.sign(olm::as_bytes(message)));
}

ordered_json cross_signing_key_object(std::string_view user_id, std::string_view usage,
                                      std::string_view public_key) {
  // The braces matter to the JSON library: {usage} becomes a one-element array, while the doubly
  // braced pair becomes an object. For usage "master" and public key K the result holds "usage":
  // ["master"] and "keys": {"ed25519:K": "K"}.
  return ordered_json{{"user_id", user_id},
                      {"usage", {usage}},
                      {"keys", {{"ed25519:" + std::string(public_key), public_key}}}};
}

Result<void> sign_key_object(ordered_json& obj, std::string_view user_id,
                             const CrossSigningKeyPair& signer) {
  // The text to sign is taken before the object is touched. The new signature is then added beside
  // those already listed for the user, so device keys keep the device's own signature. On an error
  // the object is unchanged.
  TANDRIL_ASSIGN(std::string text, canonical_json(json(obj)));
  obj["signatures"][std::string(user_id)]["ed25519:" + signer.public_key()] = signer.sign(text);
  return {};
}

// --- what the server holds ------------------------------------------------------

ServerIdentity read_server_identity(const json& reply, const std::string& user_id,
                                    const std::string& device_id) {
  // Each early return leaves what was verified so far. A result with `problem` set may still carry
  // the master key, which is used for logging, but its other fields must not be relied on.
  ServerIdentity s;
  const json* master = user_entry(reply, "master_keys", user_id);
  // No master key means no identity at all, which is not a problem: `exists` stays unset and a new
  // identity may be created. With a master key present, anything wrong further down becomes a
  // problem instead, so that a damaged identity is not mistaken for a missing one.
  if (master == nullptr) return s;
  s.exists = true;
  auto master_key = cross_signing_public_key(*master, user_id, "master");
  if (!master_key) {
    s.problem = "the account's master key on the server is malformed";
    return s;
  }
  s.master = *master_key;
  const json* ssk = user_entry(reply, "self_signing_keys", user_id);
  if (ssk == nullptr) {
    s.problem = "the server has no self-signing key for the account";
    return s;
  }
  auto ssk_key = cross_signing_public_key(*ssk, user_id, "self_signing");
  if (!ssk_key) {
    s.problem = "the account's self-signing key on the server is malformed";
    return s;
  }
  // The self-signing key counts only once the master key vouches for it. It is recorded after this
  // check, and the device signature below is then verified against it, which makes a chain from
  // master to self-signing to device.
  if (!signed_by(*ssk, user_id, s.master)) {
    s.problem = "the account's self-signing key on the server is not signed by its master key";
    return s;
  }
  s.self_signing = *ssk_key;
  // The user-signing key is optional: without one the field stays empty, and later comparisons
  // skip it. One that is present must be well formed and signed by the master key, like the
  // self-signing key.
  if (const json* usk = user_entry(reply, "user_signing_keys", user_id)) {
    auto usk_key = cross_signing_public_key(*usk, user_id, "user_signing");
    if (!usk_key) {
      s.problem = "the account's user-signing key on the server is malformed";
      return s;
    }
    if (!signed_by(*usk, user_id, s.master)) {
      s.problem = "the account's user-signing key on the server is not signed by its master key";
      return s;
    }
    s.user_signing = *usk_key;
  }
  // Only this device's entry is looked at. If the reply does not list the device, it counts as
  // unsigned.
  if (const json* devices = user_entry(reply, "device_keys", user_id)) {
    if (auto d = devices->find(device_id); d != devices->end())
      s.device_signed = signed_by(*d, user_id, s.self_signing);
  }
  return s;
}

// The order of the tests is the policy. For example, with a sound identity on the server, nothing
// stored and the device already signed, the step is signed_elsewhere; add a recovery key and it
// becomes restore, add the reset flag and it becomes reset.
IdentityStep decide_identity_step(const ServerIdentity& server, const StoredIdentity& stored,
                                  bool have_recovery_key, bool reset) {
  if (!server.exists) return IdentityStep::create;
  // Held means that the stored private keys are the ones behind the server's public keys. A
  // user-signing key missing on the server does not break the match, but one that differs does.
  const bool held = server.problem.empty() && stored.complete() && stored.master == server.master &&
                    stored.self_signing == server.self_signing &&
                    (server.user_signing.empty() || stored.user_signing == server.user_signing);
  if (held) return IdentityStep::keep;
  // Tested after `held`, so a reset happens once: on the next start, with the variable still set,
  // the new keys match the server and the step is keep. Tested before `problem`, so a reset can
  // also replace an identity that is malformed.
  if (reset) return IdentityStep::reset;
  // Restoring compares private keys with the server's public ones, so an identity with a problem
  // cannot be restored even when a recovery key is given.
  if (!server.problem.empty()) return IdentityStep::unusable;
  if (have_recovery_key) return IdentityStep::restore;
  if (server.device_signed) return IdentityStep::signed_elsewhere;
  return IdentityStep::unusable;
}

// The recovery key is removed from the environment as it is read, so a second call returns
// settings without one. The reset flag stays in place, and only the exact text "1" turns it on.
IdentitySettings identity_settings_from_env() {
  IdentitySettings s;
  s.recovery_key = take_env_secret("TANDRIL_RECOVERY_KEY");
  const char* reset = std::getenv("TANDRIL_RESET_IDENTITY");
  s.reset = reset != nullptr && std::string_view(reset) == "1";
  return s;
}

// --- secret storage ---------------------------------------------------------------

namespace {

// The default key's ID and description, checked against `storage_key`.
Result<std::string> open_secret_storage(const Context& ctx, Client& client,
                                        const olm::SecretArray<32>& storage_key) {
  // Tells a failed request from data that is not set: the first is an error naming the type, the
  // second an empty optional that each caller judges for itself.
  auto fetch = [&](const std::string& type) -> Result<std::optional<json>> {
    auto got = client.get_account_data(ctx, type);
    if (!got.ok()) return Error::wrap("failed to read " + type, got.error());
    return got;
  };
  TANDRIL_ASSIGN(std::optional<json> default_key, fetch(std::string(kDefaultKeyType)));
  const std::string key_id = default_key ? string_member(*default_key, "key") : "";
  if (key_id.empty()) return Error("the account has no default secret storage key");
  TANDRIL_ASSIGN(std::optional<json> description, fetch(std::string(kKeyTypePrefix) + key_id));
  if (!description || !description->is_object())
    return Error("the description of secret storage key " + key_id + " is missing");
  const std::string algorithm = string_member(*description, "algorithm");
  if (algorithm != kStorageAlgorithm)
    return Error("secret storage key " + key_id + " has the unsupported algorithm \"" + algorithm +
                 "\"");
  const std::string iv = string_member(*description, "iv");
  const std::string mac = string_member(*description, "mac");
  // A description without a check leaves only the secrets' own MACs and the
  // public keys to tell a wrong key, which they do as well.
  if (!iv.empty() || !mac.empty()) {
    // Either field alone is enough to run the check, so a description with half a check is not
    // taken for one that has none.
    Result<bool> matches = olm::check_storage_key(storage_key, iv, mac);
    if (!matches.ok())
      return Error::wrap("secret storage key " + key_id + " has a malformed check",
                         matches.error());
    if (!*matches)
      return Error("the recovery key does not match the account's secret storage key " + key_id);
  }
  return key_id;
}

}  // namespace

// Reads all three private keys or fails; nothing is stored here. Callers pass a server identity
// without a problem, since its public keys are what the decrypted seeds are measured against.
Result<CrossSigningKeyPairs> read_secret_storage(const Context& ctx, Client& client,
                                                 const olm::SecretArray<32>& storage_key,
                                                 const ServerIdentity& server) {
  TANDRIL_ASSIGN(std::string key_id, open_secret_storage(ctx, client, storage_key));
  std::optional<CrossSigningKeyPair> pairs[3];
  const std::string* expected[3] = {&server.master, &server.self_signing, &server.user_signing};
  for (int i = 0; i < 3; ++i) {
    const std::string name(kUsages[i].secret);
    auto content = client.get_account_data(ctx, name);
    if (!content.ok()) return Error::wrap("failed to read " + name, content.error());
    if (!*content) return Error("secret " + name + " is not in secret storage");
    auto part = encrypted_part(**content, key_id);
    if (!part) return Error("secret " + name + " is not encrypted with key " + key_id);
    // The secret's name takes part in the decryption, so it must be the same name the secret was
    // encrypted under.
    Result<olm::SecretBuffer> plain = olm::decrypt_secret(storage_key, name, *part);
    if (!plain.ok()) return Error::wrap("secret " + name + " cannot be decrypted", plain.error());
    auto pair = CrossSigningKeyPair::from_seed_text(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!pair.ok()) return Error::wrap("secret " + name, pair.error());
    // Decrypting proves only that the storage key fits. This comparison proves that the seed
    // belongs to the current identity and not to one that was replaced since. An empty expected
    // key, as when the server has no user-signing key, skips it.
    if (!expected[i]->empty() && pair->public_key() != *expected[i])
      return Error("the private key in secret " + name +
                   " does not belong to the public key on the server");
    pairs[i] = std::move(pair).value();
  }
  return CrossSigningKeyPairs{std::move(*pairs[0]), std::move(*pairs[1]), std::move(*pairs[2])};
}

// --- the identity step ----------------------------------------------------------

OwnIdentity::OwnIdentity(Env& env, OwnAccount& account, Devices& devices, IdentitySettings settings,
                         Secret password)
    : env_(env),
      account_(account),
      devices_(devices),
      settings_(std::move(settings)),
      password_(std::move(password)) {}

// Makes the key query itself, for a caller that has no reply at hand. A failed lookup also uses up
// the single run: it is logged and, unless the context was canceled, reported as success, so the
// caller carries on without an identity step.
Result<void> OwnIdentity::run(const Context& ctx) {
  if (ran_) return {};
  const std::string user = env_.user_id();
  ordered_json body = {{"device_keys", {{user, {env_.device_id()}}}}};
  auto reply = env_.client.query_keys(ctx, body);
  if (!reply.ok()) {
    ran_ = true;
    if (ctx.canceled()) return reply.error();
    env_.log.error().err(reply.error()).msg("Failed to look up the account's cross-signing keys");
    return {};
  }
  // ran_ is still false here on purpose: the other overload sets it, and would return at once if
  // it were already set.
  return run(ctx, *reply);
}

// Takes the reply of a key query that covers this user and this device. Only the first call does
// anything, whatever its outcome.
Result<void> OwnIdentity::run(const Context& ctx, const json& own_keys_reply) {
  if (ran_) return {};
  ran_ = true;
  const std::string user = env_.user_id();
  const ServerIdentity server = read_server_identity(own_keys_reply, user, env_.device_id());
  const StoredIdentity stored = stored_identity(ctx);
  const IdentityStep step =
      decide_identity_step(server, stored, !settings_.recovery_key.empty(), settings_.reset);
  switch (step) {
    case IdentityStep::create: {
      // Keys stored by a start that ended before publishing them are the
      // ones to publish: nobody has seen them, and nothing else may be made.
      std::optional<CrossSigningKeyPairs> keys = stored_key_pairs(ctx);
      // Stored keys are published again without being stored again. New ones are made only when no
      // full, usable set was read back.
      const bool fresh = !keys;
      if (fresh)
        keys =
            CrossSigningKeyPairs{CrossSigningKeyPair::generate(), CrossSigningKeyPair::generate(),
                                 CrossSigningKeyPair::generate()};
      env_.log.info()
          .str("master_key", keys->master.public_key())
          .msg("The account has no cross-signing identity, setting one up");
      publish(ctx, *keys, fresh, false);
      break;
    }
    case IdentityStep::keep: {
      env_.log.info()
          .str("master_key", server.master)
          .msg("This device holds the account's cross-signing identity");
      std::optional<CrossSigningKeyPairs> keys = stored_key_pairs(ctx);
      if (!keys) break;  // stored_identity() read them a moment ago
      // A signature already on the server is not uploaded again. When it is missing, for instance
      // because an earlier start published the keys but failed to sign, it is made up for here,
      // and a failure skips the steps below.
      if (server.device_signed)
        env_.log.info()
            .str("device_id", env_.device_id())
            .str("self_signing_key", server.self_signing)
            .msg("This device is signed with the self-signing key");
      else if (!sign_device(ctx, keys->self_signing))
        break;
      if (!settings_.recovery_key.empty()) write_secret_storage(ctx, *keys);
      refresh_own_keys(ctx);
      break;
    }
    case IdentityStep::reset: {
      CrossSigningKeyPairs keys{CrossSigningKeyPair::generate(), CrossSigningKeyPair::generate(),
                                CrossSigningKeyPair::generate()};
      env_.log.warn()
          .str("old_master_key", server.master)
          .str("master_key", keys.master.public_key())
          .msg("Replacing the account's cross-signing identity, as TANDRIL_RESET_IDENTITY asks");
      // Both flags are set: the new keys must be stored first, and the check that the account has
      // no identity is left out, because replacing one is the point.
      publish(ctx, keys, true, true);
      break;
    }
    case IdentityStep::restore:
      restore(ctx, server);
      break;
    case IdentityStep::signed_elsewhere:
      env_.log.info()
          .str("master_key", server.master)
          .str("self_signing_key", server.self_signing)
          .msg("This device is signed by the account's cross-signing identity held elsewhere");
      refresh_own_keys(ctx);
      break;
    case IdentityStep::unusable:
      // An empty problem here means that the identity itself is sound but out of reach: no
      // matching private keys, no recovery key and no signature on this device.
      warn_unsigned(server.problem.empty()
                        ? "the account's cross-signing identity was made elsewhere and this "
                          "device does not hold its private keys"
                        : server.problem,
                    server.master);
      break;
  }
  // The steps above log their failures and return nothing, so cancellation has to be picked up
  // from the context.
  if (ctx.canceled()) return Context::canceled_error();
  return {};
}

StoredIdentity OwnIdentity::stored_identity(const Context& ctx) {
  StoredIdentity s;
  // The public keys are derived from the stored seeds, not stored beside them. Without a full set
  // the identity stays empty, so a partial set cannot match the server.
  if (std::optional<CrossSigningKeyPairs> keys = stored_key_pairs(ctx)) {
    s.master = keys->master.public_key();
    s.self_signing = keys->self_signing.public_key();
    s.user_signing = keys->user_signing.public_key();
  }
  return s;
}

std::optional<CrossSigningKeyPairs> OwnIdentity::stored_key_pairs(const Context& ctx) {
  std::optional<CrossSigningKeyPair> pairs[3];
  int present = 0;
  for (int i = 0; i < 3; ++i) {
    auto secret = env_.store.get_secret(ctx, kUsages[i].secret);
    if (!secret.ok()) {
      env_.log.error()
          .str("secret_name", kUsages[i].secret)
          .err(secret.error())
          .msg("Failed to read a cross-signing private key from the store");
      continue;
    }
    if (!*secret) continue;
    // Counted before parsing: with three keys found and one unusable, `present` is 3 and only the
    // error below is logged, not the warning about a partial set.
    ++present;
    auto pair = CrossSigningKeyPair::from_seed_text((*secret)->view());
    if (!pair.ok()) {
      env_.log.error()
          .str("secret_name", kUsages[i].secret)
          .err(pair.error())
          .msg("Stored cross-signing private key is unusable");
      continue;
    }
    pairs[i] = std::move(pair).value();
  }
  if (!pairs[0] || !pairs[1] || !pairs[2]) {
    if (present > 0 && present < 3)
      env_.log.warn().i64("stored", present).msg("Only some cross-signing private keys are stored");
    return std::nullopt;
  }
  return CrossSigningKeyPairs{std::move(*pairs[0]), std::move(*pairs[1]), std::move(*pairs[2])};
}

Result<void> OwnIdentity::store_key_pairs(const Context& ctx, const CrossSigningKeyPairs& keys) {
  // All three or none, in one batch: a start that ends in between must not
  // leave a mix of two identities.
  const CrossSigningKeyPair* pairs[3] = {&keys.master, &keys.self_signing, &keys.user_signing};
  store::CryptoChanges changes;
  for (int i = 0; i < 3; ++i)
    changes.secrets.emplace_back(std::string(kUsages[i].secret), pairs[i]->seed_text());
  return env_.store.apply(ctx, changes);
}

// The order is store, sign, upload, sign the device, back up, refresh, and a failure up to the
// device signature ends it. If the upload fails after storing, the private keys remain in the
// store, and the next start that still finds no identity publishes those same keys.
void OwnIdentity::publish(const Context& ctx, const CrossSigningKeyPairs& keys, bool fresh,
                          bool replacing) {
  const std::string user = env_.user_id();
  if (fresh) {
    if (Result<void> r = store_key_pairs(ctx, keys); !r.ok()) {
      // Nothing is published that could not be kept.
      env_.log.error().err(r.error()).msg("Failed to store cross-signing private keys");
      return;
    }
    env_.log.info()
        .str("master_key", keys.master.public_key())
        .str("self_signing_key", keys.self_signing.public_key())
        .str("user_signing_key", keys.user_signing.public_key())
        .msg("Created and stored cross-signing keys");
  }

  ordered_json master = cross_signing_key_object(user, "master", keys.master.public_key());
  ordered_json ssk = cross_signing_key_object(user, "self_signing", keys.self_signing.public_key());
  ordered_json usk = cross_signing_key_object(user, "user_signing", keys.user_signing.public_key());
  // The master key carries this device's signature too, as clients make it.
  Result<std::string> device_sig = account_.sign_json(json(master));
  Result<void> signed_ok = sign_key_object(ssk, user, keys.master);
  if (signed_ok.ok()) signed_ok = sign_key_object(usk, user, keys.master);
  if (!device_sig.ok() || !signed_ok.ok()) {
    env_.log.error()
        .err(device_sig.ok() ? signed_ok.error() : device_sig.error())
        .msg("Failed to sign cross-signing keys");
    return;
  }
  // Added after the signature was computed over the unsigned object. The key ID ends in the device
  // ID here, whereas signatures by cross-signing keys end in the signer's public key.
  master["signatures"][user]["ed25519:" + env_.device_id()] = *device_sig;
  ordered_json body = {
      {"master_key", master}, {"self_signing_key", ssk}, {"user_signing_key", usk}};
  // A new identity for an account that showed none needs no authentication
  // on most servers; one that asks for it may hold an identity after all
  // (a reply that left it out): it is looked up again before anything is
  // replaced.
  auto still_none = [&]() -> Result<void> {
    ordered_json query = {{"device_keys", {{user, {env_.device_id()}}}}};
    TANDRIL_ASSIGN(json reply, env_.client.query_keys(ctx, query));
    ServerIdentity now = read_server_identity(reply, user, env_.device_id());
    if (now.exists)
      return Error("the account has a cross-signing identity after all (master key " + now.master +
                   "), which is not replaced");
    return {};
  };
  std::function<Result<void>()> before_auth;
  // An empty function means no second look: a replacement already expects an identity to be there.
  if (!replacing) before_auth = still_none;
  if (Result<void> r =
          env_.client.upload_cross_signing_keys(ctx, body, password_.view(), before_auth);
      !r.ok()) {
    env_.log.error()
        .str("master_key", keys.master.public_key())
        .err(r.error())
        .msg("Failed to publish cross-signing keys");
    return;
  }
  env_.log.info()
      .str("master_key", keys.master.public_key())
      .str("self_signing_key", keys.self_signing.public_key())
      .str("user_signing_key", keys.user_signing.public_key())
      .msg("Published cross-signing keys");
  if (!sign_device(ctx, keys.self_signing)) return;
  if (!settings_.recovery_key.empty()) write_secret_storage(ctx, keys);
  refresh_own_keys(ctx);
}

// Logs its own failures, so callers only need to stop on false. The self-signing key must already
// be published, or the server has nothing to check the signature against.
bool OwnIdentity::sign_device(const Context& ctx, const CrossSigningKeyPair& ssk) {
  const std::string user = env_.user_id();
  const std::string device = env_.device_id();
  // Our own device keys, exactly as uploaded: the server's copy could be
  // anything, and a signature over anything else would not count.
  ordered_json keys = account_.device_keys();
  if (Result<void> r = sign_key_object(keys, user, ssk); !r.ok()) {
    env_.log.error().err(r.error()).msg("Failed to sign this device");
    return false;
  }
  ordered_json body = {{user, {{device, keys}}}};
  if (Result<void> r = env_.client.upload_signatures(ctx, body); !r.ok()) {
    env_.log.error()
        .str("device_id", device)
        .str("self_signing_key", ssk.public_key())
        .err(r.error())
        .msg("Failed to publish the signature of this device");
    return false;
  }
  env_.log.info()
      .str("device_id", device)
      .str("self_signing_key", ssk.public_key())
      .msg("Signed this device with the self-signing key");
  return true;
}

// Decodes the recovery key at each use; `purpose` only tells the log which use failed.
std::optional<olm::SecretArray<32>> OwnIdentity::storage_key(const char* purpose) {
  Result<olm::SecretArray<32>> key = olm::decode_recovery_key(settings_.recovery_key.view());
  if (!key.ok()) {
    env_.log.warn()
        .err(key.error())
        .str("purpose", purpose)
        .msg("TANDRIL_RECOVERY_KEY is not a valid recovery key");
    return std::nullopt;
  }
  return std::move(key).value();
}

void OwnIdentity::restore(const Context& ctx, const ServerIdentity& server) {
  std::optional<olm::SecretArray<32>> key = storage_key("restore the cross-signing keys");
  if (!key) {
    warn_unsigned("the recovery key given is not valid", server.master);
    return;
  }
  Result<CrossSigningKeyPairs> keys = read_secret_storage(ctx, env_.client, *key, server);
  if (!keys.ok()) {
    warn_unsigned(
        "the cross-signing keys cannot be restored from secret storage: " + keys.error().text(),
        server.master);
    return;
  }
  // Reached only with all three keys decrypted and checked, so a failed restore leaves the local
  // store as it was.
  if (Result<void> r = store_key_pairs(ctx, *keys); !r.ok()) {
    env_.log.error().err(r.error()).msg("Failed to store cross-signing private keys");
    return;
  }
  env_.log.info()
      .str("master_key", keys->master.public_key())
      .str("self_signing_key", keys->self_signing.public_key())
      .str("user_signing_key", keys->user_signing.public_key())
      .msg("Restored cross-signing keys from secret storage");
  // A device the server already shows as signed needs no second upload, only the refresh.
  if (!server.device_signed && !sign_device(ctx, keys->self_signing)) return;
  refresh_own_keys(ctx);
}

// Safe to repeat: secrets already readable with the recovery key and equal to ours are skipped, so
// a second run writes and logs nothing. Any failure is a warning and ends the work, with the
// secrets written so far left in place.
void OwnIdentity::write_secret_storage(const Context& ctx, const CrossSigningKeyPairs& keys) {
  std::optional<olm::SecretArray<32>> storage = storage_key("store the cross-signing keys");
  if (!storage) return;
  auto failed = [&](const Error& e) {
    env_.log.warn().err(e).msg("Failed to store the cross-signing keys in secret storage");
  };
  Client& client = env_.client;
  auto default_key = client.get_account_data(ctx, std::string(kDefaultKeyType));
  if (!default_key.ok()) return failed(default_key.error());
  std::string key_id = *default_key ? string_member(**default_key, "key") : "";
  // Without a default key a new storage key is described on the server first. An existing one is
  // used only if the recovery key opens it; it is never replaced here.
  const bool make_key = key_id.empty();
  if (make_key) {
    key_id = new_key_id();
    olm::KeyCheck check = olm::make_storage_key_check(*storage);
    ordered_json description = {{"algorithm", kStorageAlgorithm},
                                {"iv", check.iv},
                                {"mac", check.mac},
                                {"name", "tandril recovery key"}};
    if (Result<void> r =
            client.put_account_data(ctx, std::string(kKeyTypePrefix) + key_id, description);
        !r.ok())
      return failed(r.error());
  } else if (Result<std::string> opened = open_secret_storage(ctx, client, *storage);
             !opened.ok()) {
    return failed(opened.error());
  }

  const CrossSigningKeyPair* pairs[3] = {&keys.master, &keys.self_signing, &keys.user_signing};
  int written = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string name(kUsages[i].secret);
    auto content = client.get_account_data(ctx, name);
    if (!content.ok()) return failed(content.error());
    // A secret that is absent or not an object is handled as an empty one, so the lookups below
    // find nothing and a new entry is written.
    json existing = *content && (*content)->is_object() ? **content : json::object();
    if (auto part = encrypted_part(existing, key_id)) {
      Result<olm::SecretBuffer> plain = olm::decrypt_secret(*storage, name, *part);
      const Secret seed = pairs[i]->seed_text();
      // The sizes are compared first because the byte comparison reads seed.size() bytes from both
      // sides. A copy that fails to decrypt or holds another seed, such as that of a replaced
      // identity, falls through and is overwritten.
      if (plain.ok() && plain->size() == seed.size() &&
          olm::constant_time_equal(plain->data(), seed.view().data(), seed.size()))
        continue;  // already there
    }
    const Secret seed = pairs[i]->seed_text();
    olm::EncryptedSecret enc = olm::encrypt_secret(*storage, name, olm::as_bytes(seed.view()));
    // Copies under other keys stay as they are.
    ordered_json updated = ordered_json::object();
    if (const json* encrypted = object_member(existing, "encrypted"))
      updated["encrypted"] = ordered_json::parse(encrypted->dump());
    updated["encrypted"][key_id] = {
        {"iv", enc.iv}, {"ciphertext", enc.ciphertext}, {"mac", enc.mac}};
    if (Result<void> r = client.put_account_data(ctx, name, updated); !r.ok())
      return failed(r.error());
    ++written;
  }
  // The default key last: until it is set, no reader looks at what is half
  // written.
  if (make_key) {
    // If an earlier write failed, this is not reached and the account still has no default key, so
    // the next attempt starts over with a new key ID.
    if (Result<void> r =
            client.put_account_data(ctx, std::string(kDefaultKeyType), {{"key", key_id}});
        !r.ok())
      return failed(r.error());
  }
  if (written > 0 || make_key)
    env_.log.info()
        .str("key_id", key_id)
        .msg("Stored the cross-signing keys in secret storage under the recovery key");
}

// Called after the uploads, so that the reply can include the keys and the signature just
// published.
void OwnIdentity::refresh_own_keys(const Context& ctx) {
  devices_.forget_own_cross_signing_keys();
  // The query stores the own keys and signatures it verifies; its failure
  // is logged there, and the next device list change asks again.
  (void)devices_.query_keys(ctx, {env_.user_id()});
}

// Shared by the unusable step and failed restores. `master` may be empty when the server's master
// key was malformed.
void OwnIdentity::warn_unsigned(const std::string& reason, const std::string& master) {
  env_.log.warn()
      .str("reason", reason)
      .str("master_key", master)
      .str("ways_out", std::string(kWaysOut))
      .msg(
          "This device is not cross-signed, clients that exclude insecure devices will not "
          "talk to it");
}

}  // namespace tandril::matrix::crypto
