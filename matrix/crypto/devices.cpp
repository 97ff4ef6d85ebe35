/*
 * Queries the server for users' device keys, keeps what passes the checks in the store, and works
 * out from the store how far a device can be trusted. query_keys() sends the request and hands the
 * reply to process_query_reply(), which checks the devices, stores the cross-signing keys and
 * their signatures, then writes each user's device list, and discards the group sessions of shared
 * rooms when a list changed. trust_level() later follows the stored signatures from master key to
 * self-signing key to device. mu_ guards the queries in flight, the refetch times and the cached
 * own keys, and is not held across a network or store call.
 */
#include "matrix/crypto/devices.h"

#include <optional>
#include <string_view>

#include "matrix/crypto/wire.h"
#include "olm/base64.h"

namespace tandril::matrix::crypto {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The three cross-signing sections of a key-query reply, in the order they
// are stored: the master key first, so that the keys it signs find it.
struct CrossSigningSection {
  // The member of the reply that holds the section; `usage` is the name under which its keys are
  // checked and stored.
  std::string_view field;
  std::string_view usage;
};
constexpr CrossSigningSection kCrossSigningSections[] = {
    {"master_keys", "master"},
    {"self_signing_keys", "self_signing"},
    {"user_signing_keys", "user_signing"},
};

// Logged for a failed look-up of whether a master key signed (or was
// signed by) a cross-signing key.
constexpr std::string_view kMasterSignatureReadError =
    "Error retrieving cross-signing signatures for master key of user from database";

// The member `key` of `j` when `j` is an object and the member a text.
const std::string* text_member(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  // Points into `j`, so it is valid only while `j` lives unchanged.
  return &it->get_ref<const std::string&>();
}

// A 32-byte key in its unpadded base64 form.
bool is_key(std::string_view text) { return text.size() == 43 && olm::decode_key32(text).ok(); }

// "<what> (expected <expected>, got <got>)"
Error mismatch(std::string_view what, std::string_view expected, std::string_view got) {
  return Error(std::string(what) + " (expected " + std::string(expected) + ", got " +
               std::string(got) + ")");
}

// The checks a device object of a key-query reply must pass before it is
// stored, in order. `stored` is the row already kept for that device, if any.
Result<store::DeviceRecord> check_device(const std::string& user_id, const std::string& device_id,
                                         const json& obj,
                                         const std::optional<store::DeviceRecord>& stored) {
  // The ID under which the server lists the object must be the one inside it, which the signature
  // covers; otherwise a correctly signed object could be passed off as another device. A missing
  // ID, or one that is not a text, is reported as an empty "got".
  const std::string* got_device = text_member(obj, "device_id");
  if (got_device == nullptr || *got_device != device_id)
    return mismatch("mismatching device ID in parameter and keys object", device_id,
                    got_device ? *got_device : "");
  const std::string* got_user = text_member(obj, "user_id");
  if (got_user == nullptr || *got_user != user_id)
    return mismatch("mismatching user ID in parameter and keys object", user_id,
                    got_user ? *got_user : "");

  // The key names carry the device ID: for device ABC they are "ed25519:ABC" and "curve25519:ABC".
  const json* keys = object_member(obj, "keys");
  const std::string* ed25519 = keys ? text_member(*keys, "ed25519:" + device_id) : nullptr;
  if (ed25519 == nullptr || ed25519->empty()) return Error("didn't find ed25519 signing key");
  // An identity key that is not a key could never carry an Olm session.
  const std::string* curve25519 = keys ? text_member(*keys, "curve25519:" + device_id) : nullptr;
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding (256 / 6
  // = 42.67), so is_key() turns down the padded form of 44.
  if (curve25519 == nullptr || !is_key(*curve25519))
    return Error("didn't find curve25519 identity key");

  // A device ID stays bound to the signing key first stored for it. This comes before the
  // signature check because a new key can sign its own object correctly and would pass there.
  if (stored && stored->signing_key != *ed25519)
    return mismatch("received update for device with different signing key", stored->signing_key,
                    *ed25519);

  // The device signs its own object, which ties the curve25519 key to the ed25519 key. An error
  // means the check could not be carried out, false that it was and the signature does not match.
  Result<bool> verified = verify_signed_json(obj, user_id, "ed25519:" + device_id, *ed25519);
  if (!verified.ok()) return Error::wrap("failed to verify signature", verified.error());
  if (!*verified) return Error("invalid signature on device keys");

  store::DeviceRecord device;
  device.user_id = user_id;
  device.device_id = device_id;
  device.identity_key = *curve25519;
  device.signing_key = *ed25519;
  device.trust = store::TrustState::unverified;
  // A device that had left the list and is in a reply again counts as present from here on.
  device.deleted = false;
  // The Matrix signature leaves out "unsigned", so the name is for display only and must not
  // decide anything.
  const json* unsigned_data = object_member(obj, "unsigned");
  const std::string* name =
      unsigned_data ? text_member(*unsigned_data, "device_display_name") : nullptr;
  device.name = name ? *name : device_id;
  return device;
}

}  // namespace

// Only the users in "changed" whose lists are tracked are queried again. The query does not join
// one in flight, since that may have been answered before the change this notice tells of. Its
// result is dropped because query_keys() has stored the lists by then.
void Devices::handle_device_list_changes(const Context& ctx, const json& device_lists) {
  auto changed = device_lists.is_object() ? device_lists.find("changed") : device_lists.end();
  if (!device_lists.is_object() || changed == device_lists.end() || !changed->is_array()) return;
  std::vector<std::string> users;
  for (const json& u : *changed)
    if (u.is_string()) users.push_back(u.get<std::string>());
  if (users.empty()) return;

  const logging::Logger log = env_.log.with_str("trace_id", trace_id());
  log.debug().json("changes", ordered_json(users)).msg("Device list changes in /sync");
  // A failure here, like a failed query, is mended by the user's next change
  // notice; the query's request log line shows it.
  if (auto tracked = env_.store.filter_tracked_users(ctx, users); tracked.ok() && !tracked->empty())
    (void)query_keys(ctx, *tracked);
  log.debug().msg("Finished handling device list changes");
}

Result<std::map<std::string, DeviceMap>> Devices::query_keys(
    const Context& ctx, const std::vector<std::string>& user_ids) {
  // Sends a request of its own even when one for the same user is in flight, for callers that need
  // an answer no older than their call.
  return query_keys(ctx, user_ids, /*join=*/false);
}

// Splits the users into those asked here and, with `join`, those another call is already asking
// for; runs its own query first and then waits for the others. One failure fails the whole call,
// though what other replies brought is in the store by then.
Result<std::map<std::string, DeviceMap>> Devices::query_keys(
    const Context& ctx, const std::vector<std::string>& user_ids, bool join) {
  using Answer = std::map<std::string, DeviceMap>;
  // Duplicates are dropped with the order kept: a, b, a becomes a, b. With `join`, a second "a"
  // would otherwise find the flight its first one has just registered.
  std::vector<std::string> users;
  std::set<std::string> seen;
  for (const auto& u : user_ids)
    if (seen.insert(u).second) users.push_back(u);
  if (users.empty()) return Answer();

  // The users asked here, and those whose query in flight is waited for.
  auto flight = std::make_shared<Flight>();
  std::vector<std::string> mine;
  std::map<std::shared_ptr<Flight>, std::vector<std::string>> joined;
  {
    // Looking up and registering happen under one lock, so two joining calls cannot both find a
    // user free and both ask.
    MutexLock lock(mu_);
    for (const auto& u : users) {
      auto it = flights_.find(u);
      if (join && it != flights_.end()) {
        joined[it->second].push_back(u);
      } else {
        mine.push_back(u);
        // May replace the flight of an older call, so later joiners wait for the newest query.
        // Those already waiting for the older one hold it by shared_ptr and still get its result.
        flights_[u] = flight;
      }
    }
  }
  if (!joined.empty()) {
    ordered_json waited = ordered_json::array();
    for (const auto& [f, us] : joined)
      for (const auto& u : us) waited.push_back(u);
    env_.log.debug().json("user_ids", waited).msg("Waiting for key query in flight");
  }

  Answer out;
  std::optional<Error> failure;
  if (!mine.empty()) {
    // The flight ends however the query does, so that no waiter is left
    // hanging.
    auto land = [&](Result<Answer> r) {
      {
        MutexLock lock(mu_);
        // The result is written before `done` is set and under the same lock, so a waiter that
        // sees `done` also sees the result.
        flight->result = std::move(r);
        flight->done = true;
        // Only entries that still point to this flight are removed. If a later call has registered
        // its own flight for u, erasing by name alone would hide that running query from joiners.
        for (const auto& u : mine)
          if (auto it = flights_.find(u); it != flights_.end() && it->second == flight)
            flights_.erase(it);
      }
      // One condition variable serves all flights, so every waiter is woken and looks at the
      // `done` of its own flight.
      flights_cv_.notify_all();
    };
    Result<Answer> r = Answer();
    try {
      // An empty array asks for all devices of the user. The timeout is in milliseconds: the
      // server gives other servers 10 seconds to answer.
      ordered_json device_keys = ordered_json::object();
      for (const auto& u : mine) device_keys[u] = ordered_json::array();
      ordered_json body = {{"device_keys", std::move(device_keys)}, {"timeout", 10000}};
      Result<json> reply = env_.client.query_keys(ctx, body);
      if (!reply.ok())
        r = Error::wrap("failed to query keys", reply.error());
      else
        r = process_query_reply(ctx, mine, *reply);
    } catch (...) {
      // Waiters get an error in place of the exception, which goes on to this caller only.
      land(Error("failed to query keys: the query ended with an exception"));
      throw;
    }
    // Passes a copy, as `r` is still read below. A failure here does not end the call: the joined
    // flights are waited for all the same.
    land(r);
    if (!r.ok())
      failure = r.error();
    else
      out = std::move(r).value();
  }
  // The own flight has landed by now, so nobody who waits for it is held up by the waits here.
  for (const auto& [f, us] : joined) {
    bool done = false;
    {
      MutexLock lock(mu_);
      // `done` is read again after each wake-up, since the wake-up may be for another flight. When
      // wait() gives false the loop ends with `done` still false, which is taken as cancellation
      // below.
      while (!(done = f->done) && flights_cv_.wait(mu_, ctx.stop_token())) {
      }
    }
    if (!done) {
      failure = Error::wrap("failed to query keys", Context::canceled_error());
      continue;
    }
    // Written once before done was set, read-only from then on.
    if (!f->result.ok()) {
      failure = f->result.error();
      continue;
    }
    // Copied out, because other waiters may read the same result. A user the flight got no list
    // for is left out without an error.
    for (const auto& u : us)
      if (auto it = f->result->find(u); it != f->result->end()) out.emplace(u, it->second);
  }
  if (failure) return *failure;
  return out;
}

// Returns the checked devices of each user the reply answered for. Failures that concern one user
// are logged and do not stop the others; a user whose devices could not be checked is missing from
// the result, while one whose list could not be written is still in it.
std::map<std::string, DeviceMap> Devices::process_query_reply(
    const Context& ctx, const std::vector<std::string>& user_ids, const json& reply) {
  // Keys are taken only for users this query asked about, in the device section and the
  // cross-signing sections alike.
  const std::set<std::string> asked(user_ids.begin(), user_ids.end());
  auto update_failed = [&](const std::string& user_id, const Error& e) {
    env_.log.warn().str("user_id", user_id).err(e).msg("Failed to update device list");
  };

  // Only logged. A user of such a server who is also missing from "device_keys" gets the warning
  // at the end.
  if (const json* failures = object_member(reply, "failures"))
    for (const auto& [server, failure] : failures->items())
      env_.log.warn()
          .json("query_error", failure)
          .str("server", server)
          .msg("Query keys failure for server");

  // The devices of every answered user are checked first, then the
  // cross-signing keys stored, and only then the device lists, so that a
  // device signed by a self-signing key of the same reply is recognised.
  std::map<std::string, UserUpdate> updates;
  std::set<std::string> answered;
  if (const json* device_keys = object_member(reply, "device_keys")) {
    for (const auto& [user_id, objects] : device_keys->items()) {
      if (!asked.contains(user_id)) {
        env_.log.debug().str("user_id", user_id).msg("Ignoring keys of user that was not queried");
        continue;
      }
      // Anything but an object is no answer: the stored list stays.
      if (!objects.is_object()) continue;
      // Marked before the check, so that a user whose check fails is not also reported as having
      // no keys.
      answered.insert(user_id);
      Result<UserUpdate> update = check_user_devices(ctx, user_id, objects);
      if (!update.ok()) {
        update_failed(user_id, update.error());
        continue;
      }
      updates.emplace(user_id, std::move(update).value());
    }
  }

  store_cross_signing_keys(ctx, reply, updates, asked);

  std::map<std::string, DeviceMap> result;
  for (auto& [user_id, update] : updates) {
    // The user's list and the signatures of its devices, in one batch.
    store::CryptoChanges changes;
    device_signature_changes(ctx, user_id, update, reply, changes);
    // The reference holds because nothing else is appended to device_lists of this batch.
    std::vector<store::DeviceRecord>& list = changes.device_lists.emplace_back().devices;
    changes.device_lists.back().user_id = user_id;
    list.reserve(update.devices.size());
    for (const auto& [id, device] : update.devices) list.push_back(device);
    if (Result<void> r = env_.store.apply(ctx, changes); !r.ok()) {
      // A signature that failed is named by its index in the batch.
      if (const Error* e = r.error().find(store::kSignatureNotStored)) {
        // The error's number is the position in changes.signatures: 1 names the second signature
        // put there by device_signature_changes(). Reordering that list before this look-up would
        // blame the wrong key.
        const auto& sig = changes.signatures.at(static_cast<std::size_t>(e->number().value_or(0)));
        store_signature_failed(sig.signed_user_id, sig.signed_key, sig.signer_user_id,
                               sig.signer_key, r.error());
      }
      update_failed(user_id, r.error());
    }
    // Comes after the list is written, so that a group session made once the old one is gone can
    // find the new list in the store.
    if (update.changed) invalidate_shared_rooms(ctx, user_id);
    result.emplace(user_id, std::move(update.devices));
  }

  // insert() succeeds only for users not answered, and only once for each, so a user named twice
  // gives one warning.
  for (const auto& user_id : user_ids)
    if (answered.insert(user_id).second)
      env_.log.warn().str("user_id", user_id).msg("Didn't get any keys for user");
  return result;
}

Result<Devices::UserUpdate> Devices::check_user_devices(const Context& ctx,
                                                        const std::string& user_id,
                                                        const json& objects) {
  // Empty when no list is stored for the user. `changed` then stays false: a first list replaces
  // nothing.
  TANDRIL_ASSIGN(std::optional<DeviceMap> listed, env_.store.get_devices(ctx, user_id));
  UserUpdate update;
  // Points into the reply, which must outlive the update; device_signature_changes() reads the
  // signatures from there.
  update.objects = &objects;
  for (const auto& [device_id, obj] : objects.items()) {
    std::optional<store::DeviceRecord> stored;
    if (listed) {
      if (auto it = listed->find(device_id); it != listed->end()) stored = it->second;
    }
    if (!stored) {
      // A row kept from before (a device that left the list, or the own
      // device stored at the first upload) keeps its signing key as well.
      TANDRIL_ASSIGN(stored, env_.store.get_device(ctx, user_id, device_id));
    }
    Result<store::DeviceRecord> device = check_device(user_id, device_id, obj, stored);
    // One bad device does not spoil the list. It is left out, and if it was listed before, the
    // count below sees it as gone.
    if (!device.ok()) {
      env_.log.error()
          .str("user_id", user_id)
          .str("device_id", device_id)
          .err(device.error())
          .msg("Failed to validate device");
      continue;
    }
    // Together with the count after the loop this finds any difference in the set of device IDs.
    // From the stored A, B to A, C the count stays 2, but C is new; from A, B to A nothing is new,
    // but 1 differs from 2. A new display name alone changes nothing.
    if (listed && !listed->contains(device_id)) update.changed = true;
    update.devices.emplace(device_id, std::move(device).value());
  }
  if (listed && update.devices.size() != listed->size()) update.changed = true;
  return update;
}

// Takes each section in turn: drops the signatures of a replaced key, stores the new key, then
// stores the signatures on it that verify. `updates` must hold the checked devices of the same
// reply, as a cross-signing key may be signed by one of them.
void Devices::store_cross_signing_keys(const Context& ctx, const json& reply,
                                       const std::map<std::string, UserUpdate>& updates,
                                       const std::set<std::string>& asked) {
  for (const CrossSigningSection& section : kCrossSigningSections) {
    const json* users = object_member(reply, section.field);
    if (users == nullptr) continue;
    for (const auto& [user_id, obj] : users->items()) {
      if (!asked.contains(user_id)) continue;
      std::optional<std::string> key = cross_signing_public_key(obj, user_id, section.usage);
      if (!key) {
        env_.log.debug()
            .str("user_id", user_id)
            .str("usage", section.usage)
            .msg("Ignoring malformed cross-signing key");
        continue;
      }
      const std::string usage(section.usage);
      // Read before the new key is put in its place, while the key it replaces can still be seen.
      if (auto current = current_cross_signing_keys(ctx, user_id)) {
        auto old = current->find(usage);
        if (old != current->end() && old->second.key != *key) {
          // Whatever the replaced key signed no longer counts.
          Result<std::int64_t> dropped =
              env_.store.drop_signatures_by_key(ctx, user_id, old->second.key);
          if (!dropped.ok())
            env_.log.error()
                .str("user_id", user_id)
                .str("old_key", old->second.key)
                .str("usage", usage)
                .err(dropped.error())
                .msg("Error deleting old signatures made by user");
          else
            env_.log.debug()
                .str("user_id", user_id)
                .str("old_key", old->second.key)
                .str("usage", usage)
                .i64("signature_count", *dropped)
                .msg("Dropped signatures made by old key as it has been replaced");
        }
      }
      if (Result<void> r = env_.store.put_cross_signing_key(ctx, user_id, usage, *key); !r.ok())
        env_.log.error()
            .str("user_id", user_id)
            .str("key", *key)
            .str("usage", usage)
            .err(r.error())
            .msg("Error storing cross-signing key");

      // Signatures are nested by signer and key ID, as in signatures.<user>."ed25519:<name>". The
      // signer may be another user, for example one who signed this master key with their
      // user-signing key.
      const json* signatures = object_member(obj, "signatures");
      if (signatures == nullptr) continue;
      for (const auto& [signer_user_id, by_key] : signatures->items()) {
        if (!by_key.is_object()) continue;
        for (const auto& [key_id, signature] : by_key.items()) {
          // The reply gives only the ID of the signing key, so the key itself is looked up first.
          // Nothing is stored unless the signature then verifies with it.
          std::optional<std::string> signer = signer_key(ctx, signer_user_id, key_id, updates);
          if (!signer) {
            env_.log.trace()
                .str("user_id", user_id)
                .str("signer_user_id", signer_user_id)
                .str("key_id", key_id)
                .msg("Ignoring cross-signing key signature from unknown key");
            continue;
          }
          if (auto sig = verify_signature(user_id, *key, obj, signer_user_id, key_id, *signer))
            store_signature(ctx, user_id, *key, signer_user_id, *signer, *sig);
        }
      }
    }
  }
}

// Collects the signatures by the user's own self-signing key in `out` without writing them;
// process_query_reply() writes them with the device list. Signatures on devices by other keys are
// not looked at.
void Devices::device_signature_changes(const Context& ctx, const std::string& user_id,
                                       const UserUpdate& update, const json& reply,
                                       store::CryptoChanges& out) {
  if (update.devices.empty()) return;
  // The self-signing key as this reply gives it (already stored), else as
  // stored before.
  std::optional<std::string> ssk;
  if (const json* sections = object_member(reply, "self_signing_keys")) {
    if (auto it = sections->find(user_id); it != sections->end())
      ssk = cross_signing_public_key(*it, user_id, "self_signing");
  }
  // Reached when the reply has no self-signing key for the user or a malformed one. With none
  // stored either, there is nothing to verify against and the devices go in without signatures.
  if (!ssk) {
    auto current = current_cross_signing_keys(ctx, user_id);
    if (!current) return;
    auto it = current->find("self_signing");
    if (it == current->end()) return;
    ssk = it->second.key;
  }
  // A cross-signing key is named by its own public key, where a device key is named by the device
  // ID.
  const std::string key_id = "ed25519:" + *ssk;
  // Verified first, then written with the list: a list of many
  // cross-signed devices costs one commit, and no write lock is held while
  // the signatures are checked.
  for (const auto& [device_id, device] : update.devices) {
    // Every valid device came from this object of the reply.
    const json& obj = update.objects->at(device_id);
    const json* signatures = object_member(obj, "signatures");
    const json* by_user = signatures ? object_member(*signatures, user_id) : nullptr;
    // A device that is not cross-signed is passed over here, as verify_signature() would log a
    // warning for it.
    if (by_user == nullptr || !by_user->contains(key_id)) continue;
    if (auto sig = verify_signature(user_id, device.signing_key, obj, user_id, key_id, *ssk))
      out.signatures.push_back({user_id, device.signing_key, user_id, *ssk, std::move(*sig)});
  }
}

// Finds the public key behind a key ID. What follows "ed25519:" is either a device ID or a public
// key, and devices are tried first.
std::optional<std::string> Devices::signer_key(const Context& ctx,
                                               const std::string& signer_user_id,
                                               const std::string& key_id,
                                               const std::map<std::string, UserUpdate>& updates) {
  constexpr std::string_view kPrefix = "ed25519:";
  if (!key_id.starts_with(kPrefix)) return std::nullopt;
  const std::string name = key_id.substr(kPrefix.size());
  // A device of the signer: as this reply gives it when it passed the
  // checks, else as stored.
  if (auto u = updates.find(signer_user_id); u != updates.end()) {
    if (auto d = u->second.devices.find(name); d != u->second.devices.end())
      return d->second.signing_key;
  }
  // A failed read counts as not found. A device that has left the list no longer serves as a
  // signer.
  Result<std::optional<store::DeviceRecord>> stored =
      env_.store.get_device(ctx, signer_user_id, name);
  if (stored.ok() && *stored && !(*stored)->deleted) return (*stored)->signing_key;
  // Otherwise a cross-signing key, which is named by itself. Whose key it is
  // stays unproven, but the trust checks only ever ask for signatures by the
  // keys stored for a user, so a stored signature by a stranger's key is inert.
  if (is_key(name)) return name;
  return std::nullopt;
}

// Gives the signature text when it verifies. Both an error and a wrong signature give nothing and
// differ only in the log, so callers need no error handling of their own.
std::optional<std::string> Devices::verify_signature(
    const std::string& signed_user_id, const std::string& signed_key, const json& signed_obj,
    const std::string& signer_user_id, const std::string& key_id, const std::string& signer_key) {
  Result<bool> verified = verify_signed_json(signed_obj, signer_user_id, key_id, signer_key);
  if (!verified.ok()) {
    env_.log.warn()
        .str("user_id", signed_user_id)
        .str("key", signed_key)
        .str("signer_user_id", signer_user_id)
        .str("signer_key", signer_key)
        .err(verified.error())
        .msg("Error verifying cross-signing key signature");
    return std::nullopt;
  }
  // Must stay ahead of the read below: operator[] on a const object is undefined for a missing
  // member, and only a verified signature is known to be there.
  if (!*verified) {
    env_.log.warn()
        .str("user_id", signed_user_id)
        .str("key", signed_key)
        .str("signer_user_id", signer_user_id)
        .str("signer_key", signer_key)
        .msg("Cross-siging key signature is invalid");
    return std::nullopt;
  }
  // verify_signed_json() found the signature as a text.
  return signed_obj["signatures"][signer_user_id][key_id].get<std::string>();
}

void Devices::store_signature(const Context& ctx, const std::string& signed_user_id,
                              const std::string& signed_key, const std::string& signer_user_id,
                              const std::string& signer_key, const std::string& signature) {
  // A failed write is logged and not passed on, so the remaining signatures are still stored.
  if (Result<void> r = env_.store.put_signature(ctx, signed_user_id, signed_key, signer_user_id,
                                                signer_key, signature);
      !r.ok())
    store_signature_failed(signed_user_id, signed_key, signer_user_id, signer_key, r.error());
}

// Shared by single writes and by the batch in process_query_reply(), so both failures give the
// same log line.
void Devices::store_signature_failed(const std::string& signed_user_id,
                                     const std::string& signed_key,
                                     const std::string& signer_user_id,
                                     const std::string& signer_key, const Error& error) {
  env_.log.error()
      .str("user_id", signed_user_id)
      .str("key", signed_key)
      .str("signer_user_id", signer_user_id)
      .str("signer_key", signer_key)
      .err(error)
      .msg("Error storing cross-signing key signature");
}

// Nothing means the store could not be read; a user without keys gives an empty map.
std::optional<std::map<std::string, store::CrossSigningKey>> Devices::current_cross_signing_keys(
    const Context& ctx, const std::string& user_id) {
  auto keys = env_.store.get_cross_signing_keys(ctx, user_id);
  if (!keys.ok()) {
    env_.log.error()
        .str("user_id", user_id)
        .err(keys.error())
        .msg("Error fetching current cross-signing keys of user");
    return std::nullopt;
  }
  return std::move(keys).value();
}

// Drops the outbound group session of each room shared with the user, so that later messages use a
// session made for the new set of devices. A room that fails is logged and the rest are still
// done.
void Devices::invalidate_shared_rooms(const Context& ctx, const std::string& user_id) {
  Result<std::vector<std::string>> rooms = env_.state.shared_rooms(ctx, user_id);
  if (!rooms.ok()) {
    env_.log.error()
        .str("user_id", user_id)
        .err(rooms.error())
        .msg("Failed to find shared rooms to invalidate group sessions");
    return;
  }
  for (const auto& room_id : *rooms) {
    env_.log.debug()
        .str("user_id", user_id)
        .str("room_id", room_id)
        .msg("Invalidating group session in room due to device change notification");
    if (Result<void> r = discards_.discard(ctx, room_id); !r.ok())
      env_.log.error()
          .str("user_id", user_id)
          .str("room_id", room_id)
          .err(r.error())
          .msg("Failed to invalidate outbound group session");
  }
}

Result<std::optional<DeviceMap>> Devices::stored_devices(const Context& ctx,
                                                         const std::string& user_id) {
  // Reads the store only; nothing when no list is stored for the user.
  return env_.store.get_devices(ctx, user_id);
}

Result<std::optional<store::DeviceRecord>> Devices::get_or_fetch_device(
    const Context& ctx, const std::string& user_id, const std::string& device_id) {
  using Out = std::optional<store::DeviceRecord>;
  // The store answers when it can. Otherwise the user's whole list is fetched, and a device
  // missing from that gives an empty result, not an error.
  TANDRIL_ASSIGN(Out stored, env_.store.get_device(ctx, user_id, device_id));
  // A device that left its user's list is not taken from the store: only a
  // fresh list can bring it back.
  if (stored && !stored->deleted) return stored;
  // Joins a query in flight, so several look-ups for one user at the same time cost one request.
  TANDRIL_ASSIGN(auto fetched, query_keys(ctx, {user_id}, /*join=*/true));
  auto user = fetched.find(user_id);
  if (user == fetched.end()) return Out();
  auto device = user->second.find(device_id);
  if (device == user->second.end()) return Out();
  return Out(device->second);
}

Result<std::optional<store::DeviceRecord>> Devices::get_or_fetch_device_by_key(
    const Context& ctx, const std::string& user_id, const std::string& identity_key) {
  using Out = std::optional<store::DeviceRecord>;
  // As get_or_fetch_device(), but by curve25519 identity key.
  TANDRIL_ASSIGN(Out stored, env_.store.find_device_by_key(ctx, user_id, identity_key));
  if (stored && !stored->deleted) return stored;
  // A key that is in no list stays unknown after a query too, so without this limit each look-up
  // of it would ask the server again. A look-up held back gives the same empty result as a device
  // not found.
  if (!may_refetch(user_id)) return Out();
  TANDRIL_ASSIGN(auto fetched, query_keys(ctx, {user_id}));
  auto user = fetched.find(user_id);
  if (user == fetched.end()) return Out();
  for (const auto& [id, device] : user->second)
    if (device.identity_key == identity_key) return Out(device);
  return Out();
}

// Grants a user one query per interval and notes the time under the same lock, so two tasks cannot
// both be let through. With an interval of 60 s, calls at 0, 30 and 70 s give true, false and
// true. A refused call leaves the noted time alone, so constant asking does not put off the next
// query.
bool Devices::may_refetch(const std::string& user_id) {
  // Taken before the lock, so another task may have noted a slightly later time. The difference is
  // then negative and counts as recent.
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(mu_);
  const auto interval = refetch_interval_;
  const auto recent = [&](const auto& entry) { return now - entry.second < interval; };
  auto it = last_refetch_.find(user_id);
  if (it != last_refetch_.end()) {
    if (recent(*it)) return false;
    it->second = now;
    return true;
  }
  // Old entries are cleared out only when the map is full, which bounds its size without a scan on
  // each call.
  if (last_refetch_.size() >= kMaxRefetchUsers)
    std::erase_if(last_refetch_, [&](const auto& entry) { return !recent(entry); });
  // Still full of users queried within the interval: this one waits too.
  if (last_refetch_.size() >= kMaxRefetchUsers) return false;
  last_refetch_.emplace(user_id, now);
  return true;
}

// Goes from the strongest ground to the weakest: a decision kept on the device itself, this very
// device, then the chain of stored signatures. A missing link or a failed read gives unverified,
// so an error never raises the trust.
store::TrustState Devices::trust_level(const Context& ctx, const store::DeviceRecord& device) {
  using store::TrustState;
  if (device.trust == TrustState::verified || device.trust == TrustState::blacklisted)
    return device.trust;
  // The signing key is compared as well, so another key listed under this device's ID does not
  // count as this device.
  if (device.user_id == env_.user_id() && device.device_id == env_.device_id() &&
      device.signing_key == account_.ed25519_key())
    return TrustState::verified;

  auto keys = env_.store.get_cross_signing_keys(ctx, device.user_id);
  if (!keys.ok()) {
    env_.log.error()
        .str("user_id", device.user_id)
        .err(keys.error())
        .msg("Error retrieving cross-signing key of user from database");
    return TrustState::unverified;
  }
  auto master = keys->find("master");
  // Logged at debug only, as a user need not have cross-signing; a master key without a
  // self-signing key, below, is logged as an error.
  if (master == keys->end()) {
    env_.log.debug().str("user_id", device.user_id).msg("Master key of user not found");
    return TrustState::unverified;
  }
  auto ssk = keys->find("self_signing");
  if (ssk == keys->end()) {
    env_.log.error().str("user_id", device.user_id).msg("Self-signing key of user not found");
    return TrustState::unverified;
  }
  // The server delivers both keys, so the self-signing key counts only with the master key's
  // signature. Without this link any key handed out as self-signing could vouch for devices.
  Result<bool> ssk_signed = env_.store.is_key_signed_by(ctx, device.user_id, ssk->second.key,
                                                        device.user_id, master->second.key);
  if (!ssk_signed.ok()) {
    env_.log.error()
        .str("user_id", device.user_id)
        .err(ssk_signed.error())
        .msg(kMasterSignatureReadError);
    return TrustState::unverified;
  }
  if (!*ssk_signed) {
    env_.log.error()
        .str("user_id", device.user_id)
        .msg("Self-signing key of user is not signed by their master key");
    return TrustState::unverified;
  }
  Result<bool> device_signed = env_.store.is_key_signed_by(ctx, device.user_id, device.signing_key,
                                                           device.user_id, ssk->second.key);
  if (!device_signed.ok()) {
    env_.log.error()
        .str("user_id", device.user_id)
        .str("device_id", device.device_id)
        .err(device_signed.error())
        .msg("Error retrieving cross-signing signatures for device from database");
    return TrustState::unverified;
  }
  // An ordinary state for a device its owner has not signed, hence no log line.
  if (!*device_signed) return TrustState::unverified;

  // Trust on first use rests on the first master key seen. If that was K1 and K2 is stored now,
  // the device is signed but its identity has changed.
  if (master->second.key != master->second.first_seen_key)
    return TrustState::cross_signed_untrusted;
  Result<bool> verified = user_verified(ctx, device.user_id, master->second.key);
  // user_verified() has logged the error already.
  if (!verified.ok()) return TrustState::unverified;
  return *verified ? TrustState::cross_signed_verified : TrustState::cross_signed_tofu;
}

// Follows the own side of the chain: own master key to own user-signing key to the other user's
// master key. The arguments of is_key_signed_by() are the signed user and key, then the signing
// user and key.
Result<bool> Devices::user_verified(const Context& ctx, const std::string& user_id,
                                    const std::string& master_key) {
  std::optional<OwnCrossSigningKeys> own = own_cross_signing_keys(ctx);
  // Without an own master key there is nothing to start from, and no user counts as verified, the
  // own one included.
  if (!own || own->master.empty()) return false;
  const std::string own_user = env_.user_id();
  // The own identity needs no user-signing key; that one is for other users.
  if (user_id == own_user) return true;
  if (own->user_signing.empty()) return false;
  // The own user-signing key counts only when the own master key signed it.
  Result<bool> usk_signed =
      env_.store.is_key_signed_by(ctx, own_user, own->user_signing, own_user, own->master);
  if (!usk_signed.ok()) {
    env_.log.error()
        .err(usk_signed.error())
        .msg("Error retrieving our self-signing key signatures from database");
    return usk_signed.error();
  }
  if (!*usk_signed) return false;
  Result<bool> master_signed =
      env_.store.is_key_signed_by(ctx, user_id, master_key, own_user, own->user_signing);
  if (!master_signed.ok()) {
    env_.log.error()
        .str("user_id", user_id)
        .err(master_signed.error())
        .msg(kMasterSignatureReadError);
    return master_signed.error();
  }
  return *master_signed;
}

// Gives the own public keys from the cache, else the store, else a query. Failures are not cached,
// so the next call tries again.
std::optional<OwnCrossSigningKeys> Devices::own_cross_signing_keys(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (own_keys_) return own_keys_;
  }
  auto failed = [&](const Error& e) {
    env_.log.error().err(e).msg("Failed to get own cross-signing public keys");
    return std::nullopt;
  };
  const std::string own_user = env_.user_id();
  auto keys = env_.store.get_cross_signing_keys(ctx, own_user);
  if (!keys.ok()) return failed(keys.error());
  // query_keys() puts the cross-signing keys in the store but does not return them, hence the
  // second read.
  if (keys->empty()) {
    // No lock is held across the query; two tasks that get here at once
    // both ask, and both keep the same answer.
    if (auto fetched = query_keys(ctx, {own_user}); !fetched.ok()) return failed(fetched.error());
    keys = env_.store.get_cross_signing_keys(ctx, own_user);
    if (!keys.ok()) return failed(keys.error());
  }
  auto key_of = [&](const char* usage) {
    auto it = keys->find(usage);
    return it == keys->end() ? std::string() : it->second.key;
  };
  OwnCrossSigningKeys own{key_of("master"), key_of("self_signing"), key_of("user_signing")};
  MutexLock lock(mu_);
  // Cached even when the account has no keys, as three empty texts, so that such an account is not
  // queried on each call. That is why user_verified() also tests for an empty master key.
  own_keys_ = own;
  return own;
}

// Until this is called, own_cross_signing_keys() goes on giving the cached keys, even after a
// query reply has stored others. The next call then reads the store again.
void Devices::forget_own_cross_signing_keys() {
  MutexLock lock(mu_);
  own_keys_.reset();
}

}  // namespace tandril::matrix::crypto
