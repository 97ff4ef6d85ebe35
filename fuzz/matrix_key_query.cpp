// Fuzz target: keys/query replies as a hostile homeserver could send them,
// through the checks of each device, the device-list replacement and the
// cross-signing keys and signatures, on a real crypto store.
//
// Before each input the store holds one known device of "@alice:example.org"
// (DEVOLD, keys from fixed seeds, which the seed corpus reuses) and nothing
// else; the reply answers a query for alice, "@bob:example.org" and the own
// user. Afterwards the target checks, with its own signature verification:
//   - every device stored for an answered user comes from the reply, names
//     that user and device, carries the stored keys and a valid signature by
//     its stored Ed25519 key, and is what the call returned;
//   - nothing at all is stored for users that were not asked for;
//   - every stored cross-signing key is in the reply under its usage, and
//     every stored signature is one that the reply carries and that verifies
//     by its signer key.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/json_checks.h"
#include "logging/logger.h"
#include "matrix/client.h"
#include "matrix/crypto/account.h"
#include "matrix/crypto/devices.h"
#include "matrix/crypto/env.h"
#include "matrix/stores.h"
#include "olm/base64.h"
#include "olm/primitives.h"
#include "store/crypto_store.h"
#include "store/database.h"

namespace tandril::matrix::fuzz {
namespace {

using nlohmann::json;

// The three users that every input asks about; kOwn is also the user that World gives the client,
// so a reply can carry keys for the own account too.
constexpr const char* kAlice = "@alice:example.org";
constexpr const char* kBob = "@bob:example.org";
constexpr const char* kOwn = "@bot:example.org";

// Uses abort() and not assert(), so the checks also hold in a build with NDEBUG and a failed one
// ends the process, which the fuzzer records as a finding.
void require(bool condition) {
  if (!condition) std::abort();
}

// The Ed25519 key pair of alice's stored device: seed bytes all 1.
olm::Ed25519KeyPair old_device_key() {
  olm::SecretArray<32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = 1;
  return olm::Ed25519KeyPair::from_seed(seed);
}

// A null pointer, a missing member and a value of another JSON type all read as empty. An absent
// signature thus reaches signature_verifies() as "", which cannot decode to 64 bytes, and is
// refused there.
std::string text(const json* j) { return j && j->is_string() ? j->get<std::string>() : ""; }

class NullSink final : public logging::Sink {
 public:
  void write(const logging::Record&) noexcept override {}
};

// Answers with constants and records nothing, so no room state carries over from one input to the
// next: any room counts as encrypted, with alice and bob as its members.
class OneRoomStateStore final : public StateStore {
 public:
  Result<void> record_membership(const Context&, const std::string&, const std::string&,
                                 const std::string&) override {
    return {};
  }
  Result<void> record_member(const Context&, const std::string&, const std::string&,
                             const MemberContent&) override {
    return {};
  }
  Result<void> record_encryption(const Context&, const std::string&,
                                 const EncryptionContent&) override {
    return {};
  }
  Result<void> record_power_levels(const Context&, const std::string&,
                                   const PowerLevelsContent&) override {
    return {};
  }
  Result<bool> is_encrypted(const Context&, const std::string&) override { return true; }
  Result<std::optional<EncryptionContent>> encryption(const Context&, const std::string&) override {
    // Success holding an empty optional, which is not an error: no encryption content is on
    // record, although is_encrypted() says true.
    return std::optional<EncryptionContent>();
  }
  Result<std::vector<std::string>> joined_or_invited_members(const Context&,
                                                             const std::string&) override {
    return std::vector<std::string>{kAlice, kBob};
  }
  Result<std::vector<std::string>> shared_rooms(const Context&, const std::string&) override {
    return std::vector<std::string>{"!room:example.org"};
  }
};

// The store, client and devices, made once per process.
struct World {
  // Each member is built from ones declared above it, and destruction runs from the bottom up.
  // Keep that order when adding a member.
  std::filesystem::path dir;
  std::unique_ptr<store::Database> db;
  std::unique_ptr<store::CryptoStore> store;
  std::unique_ptr<Client> client;
  OneRoomStateStore state;
  std::unique_ptr<crypto::Env> env;
  std::unique_ptr<crypto::OwnAccount> account;
  std::unique_ptr<crypto::OutboundDiscards> discards;
  std::unique_ptr<crypto::Devices> devices;
  store::DeviceRecord old_device;

  World() {
    std::string templ = (std::filesystem::temp_directory_path() / "tandril-fuzz-XXXXXX").string();
    // mkdtemp() replaces the six X's in place, so `templ` must be a writable string and holds the
    // folder's real name only after this call.
    require(mkdtemp(templ.data()) != nullptr);
    dir = templ;
    db = std::make_unique<store::Database>((dir / "fuzz.db").string(), logging::Logger());
    logging::Logger log(std::make_shared<NullSink>(), logging::Level::trace);
    store = std::make_unique<store::CryptoStore>(*db, log, "fuzz pickle key");
    // Must come before account->load() and the first reset(): the DELETE statements there fail,
    // and so abort, if a table does not exist.
    require(store->upgrade(Context()).ok());
    client = std::move(Client::create("https://example.org", kOwn, "token").value());
    client->set_credentials(kOwn, "OWNDEV", "token");
    env = std::make_unique<crypto::Env>(crypto::Env{*client, log, *store, state});
    account = std::make_unique<crypto::OwnAccount>(*env);
    require(account->load(Context()).ok());
    discards = std::make_unique<crypto::OutboundDiscards>(*store);
    devices = std::make_unique<crypto::Devices>(*env, *account, *discards);
    old_device.user_id = kAlice;
    old_device.device_id = "DEVOLD";
    old_device.signing_key = olm::base64_encode(old_device_key().public_key);
    // Only the signing key comes from the fixed seed. This key is generated anew in each process,
    // and old_device keeps it so that each reset() writes back the same pair.
    old_device.identity_key = olm::base64_encode(olm::Curve25519KeyPair::generate().public_key);
    old_device.name = "old";
  }
  ~World() {
    // The store works on the database, so it goes before the close, and the folder is removed only
    // after the close. The error_code form of remove_all() is used because an exception leaving a
    // destructor would end the process.
    devices.reset();
    store.reset();
    if (db) (void)db->close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Has to run before each reply is processed. A device of bob left over from an earlier input
  // would be looked up in the current reply, not be found, and abort without cause. Other tables
  // are not cleared, so the account loaded once stays in use.
  void reset() {
    require(db->exec_script(Context(),
                            "DELETE FROM crypto_device; DELETE FROM crypto_tracked_user; "
                            "DELETE FROM crypto_cross_signing_keys; "
                            "DELETE FROM crypto_cross_signing_signatures;")
                .ok());
    require(store->put_devices(Context(), kAlice, {old_device}).ok());
  }
};

// Built on the first call and destroyed at a normal exit, which removes the folder. After an
// abort() no destructor runs and the folder stays behind.
World& world() {
  static World w;
  return w;
}

struct Row {
  std::vector<std::string> cols;
};
// `n` must equal the number of columns that `sql` selects. Values are read as text, so a number
// compares as "0". Rows are copied and the query is closed before returning, so callers can use
// the database while looping over them.
std::vector<Row> rows(store::Database& db, const std::string& sql, int n) {
  std::vector<Row> out;
  auto q = db.query(Context(), sql);
  require(q.ok());
  while (true) {
    auto more = q->next();
    require(more.ok());
    if (!*more) break;
    Row r;
    for (int i = 0; i < n; ++i) r.cols.push_back(q->text(i));
    out.push_back(std::move(r));
  }
  (void)q->close();
  return out;
}

// Works in both directions: first from the returned map to the store, then from the table's rows
// back to the reply. The second pass also finds a row that the call stored but did not return.
void check_devices(World& w, const json& reply, const std::set<std::string>& asked,
                   const std::map<std::string, crypto::DeviceMap>& result) {
  for (const auto& [user, devs] : result) {
    require(asked.contains(user));
    auto stored = w.store->get_devices(Context(), user);
    require(stored.ok() && stored->has_value());
    require(**stored == devs);
  }
  for (const Row& r : rows(*w.db,
                           "SELECT user_id, device_id, identity_key, signing_key, deleted "
                           "FROM crypto_device",
                           5)) {
    const std::string& user = r.cols[0];
    const std::string& device = r.cols[1];
    require(asked.contains(user));
    // A deleted device need not be in the reply, as when alice's answer no longer lists DEVOLD, so
    // there is nothing to compare it with. Its user has been checked by then.
    if (r.cols[4] != "0") continue;
    if (!result.contains(user)) {
      // Not answered: only the device stored before the reply.
      require(user == kAlice && device == "DEVOLD");
      continue;
    }
    require(result.at(user).contains(device));
    const json* obj = member(reply, "device_keys");
    // member() gives null for a missing key and for a value that is no object, and each step
    // passes a null on, so a reply of any shape ends in a failed check and not in an exception.
    obj = obj ? member(*obj, user) : nullptr;
    obj = obj ? member(*obj, device) : nullptr;
    require(obj != nullptr && obj->is_object());
    // The signature covers the IDs inside the object but not its place in the reply. Without this
    // check, a validly signed device could be stored under another user or device ID.
    require(text(member(*obj, "user_id")) == user && text(member(*obj, "device_id")) == device);
    const json* keys = member(*obj, "keys");
    require(keys != nullptr);
    require(text(member(*keys, "ed25519:" + device)) == r.cols[3]);
    require(text(member(*keys, "curve25519:" + device)) == r.cols[2]);
    require(olm::decode_key32(r.cols[2]).ok());
    const json* sigs = member(*obj, "signatures");
    sigs = sigs ? member(*sigs, user) : nullptr;
    // The signature is looked up under the device's own key ID, e.g. "ed25519:DEVOLD", and
    // verified with the stored key, which was matched to the reply above.
    require(sigs != nullptr &&
            signature_verifies(*obj, text(member(*sigs, "ed25519:" + device)), r.cols[3]));
  }
  for (const Row& r : rows(*w.db, "SELECT user_id FROM crypto_tracked_user", 1))
    require(asked.contains(r.cols[0]));
}

// The objects of the reply that carry the Ed25519 key `key` of `user`.
std::vector<const json*> objects_with_key(const json& reply, const std::string& user,
                                          const std::string& key) {
  // The pointers lead into `reply` itself, so they are good only while it lives unchanged.
  std::vector<const json*> out;
  for (const char* section : {"master_keys", "self_signing_keys", "user_signing_keys"}) {
    const json* obj = member(reply, section);
    obj = obj ? member(*obj, user) : nullptr;
    const json* keys = obj ? member(*obj, "keys") : nullptr;
    // A cross-signing key is its own key ID: key K stands under "ed25519:K" with the value K.
    // Device keys, searched below, stand under the device ID instead.
    if (keys && keys->is_object() && text(member(*keys, "ed25519:" + key)) == key)
      out.push_back(obj);
  }
  const json* devs = member(reply, "device_keys");
  devs = devs ? member(*devs, user) : nullptr;
  if (devs && devs->is_object()) {
    for (const auto& [id, obj] : devs->items()) {
      const json* keys = member(obj, "keys");
      // `obj` refers to the element in the reply, not to a copy, so its address outlasts the loop.
      if (keys && text(member(*keys, "ed25519:" + id)) == key) out.push_back(&obj);
    }
  }
  return out;
}

void check_cross_signing(World& w, const json& reply, const std::set<std::string>& asked) {
  for (const Row& r : rows(*w.db, "SELECT user_id, usage, key FROM crypto_cross_signing_keys", 3)) {
    require(asked.contains(r.cols[0]));
    // The usage column gives the section's name: "master" leads to "master_keys", "self_signing"
    // to "self_signing_keys".
    const json* obj = member(reply, r.cols[1] + "_keys");
    obj = obj ? member(*obj, r.cols[0]) : nullptr;
    require(obj != nullptr && text(member(*obj, "user_id")) == r.cols[0]);
    const json* usage = member(*obj, "usage");
    // The object must also claim the usage itself, so a key that was merely placed in another
    // section does not pass.
    require(usage != nullptr && usage->is_array() &&
            std::find(usage->begin(), usage->end(), json(r.cols[1])) != usage->end());
    const json* keys = member(*obj, "keys");
    require(keys != nullptr && text(member(*keys, "ed25519:" + r.cols[2])) == r.cols[2]);
  }
  for (const Row& r : rows(*w.db,
                           "SELECT signed_user_id, signed_key, signer_user_id, signer_key, "
                           "signature FROM crypto_cross_signing_signatures",
                           5)) {
    require(asked.contains(r.cols[0]));
    bool found = false;
    // The same key can stand in several objects, for example as master and self-signing key, each
    // with its own signatures. One object that bears out the row is enough.
    for (const json* obj : objects_with_key(reply, r.cols[0], r.cols[1])) {
      const json* sigs = member(*obj, "signatures");
      sigs = sigs ? member(*sigs, r.cols[2]) : nullptr;
      if (!sigs || !sigs->is_object()) continue;
      // The key ID is not compared, since verifying with the stored signer key settles who signed.
      // The text comparison comes first, so the costlier verification runs only for the matching
      // signature.
      for (const auto& [key_id, sig] : sigs->items())
        found |= sig.is_string() && sig.get<std::string>() == r.cols[4] &&
                 signature_verifies(*obj, r.cols[4], r.cols[3]);
    }
    require(found);
  }
}

}  // namespace

int matrix_key_query(const std::uint8_t* data, std::size_t size) {
  // With exceptions turned off, malformed input gives a discarded value. It returns before world()
  // is called, so such inputs never touch the store.
  json reply = json::parse(data, data + size, nullptr, false);
  if (reply.is_discarded()) return 0;
  World& w = world();
  w.reset();
  const std::vector<std::string> users = {kAlice, kBob, kOwn};
  const std::set<std::string> asked(users.begin(), users.end());
  // The reply goes in as parsed, whatever its JSON type, and the checks then read the same object.
  auto result = w.devices->process_query_reply(Context(), users, reply);
  check_devices(w, reply, asked, result);
  check_cross_signing(w, reply, asked);
  return 0;
}

}  // namespace tandril::matrix::fuzz

#ifndef TANDRIL_CORPUS_REPLAY
// Left out when TANDRIL_CORPUS_REPLAY is defined, as a program can hold only one function of this
// name. matrix_key_query() stands outside the unnamed namespace and can then be called directly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tandril::matrix::fuzz::matrix_key_query(data, size);
}
#endif
