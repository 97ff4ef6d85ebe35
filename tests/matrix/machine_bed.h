// A test bed for the encryption machine, shared by its unit tests,
// benchmarks and fuzz targets: the machine of "@bot:ex.org" device "BOTDEV"
// on a real crypto store in a temporary folder, its account generated and
// stored, a state store with members per room, and a local HTTP server
// standing in for the homeserver (its handler is the caller's).
//
// No test framework is needed, so that benchmarks and fuzz targets can use it.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "matrix/crypto/machine.h"
#include "olm/base64.h"
#include "store/crypto_store.h"
#include "store/database.h"
#include "tests/matrix/fakes.h"
#include "tests/matrix/machine_access.h"
#include "tests/matrix/test_server.h"

namespace tandril::matrix::testing {

// A state store with members per room on top of the recording one.
class RoomStateStore : public MemoryStateStore {
 public:
  std::map<std::string, std::vector<std::string>> members;  // joined or invited, by room

  Result<std::vector<std::string>> joined_or_invited_members(const Context&,
                                                             const std::string& room) override {
    if (fail_with) return Error(*fail_with);
    return members[room];
  }
  Result<std::vector<std::string>> shared_rooms(const Context&, const std::string& user) override {
    std::vector<std::string> out;
    for (const auto& [room, users] : members)
      if (std::find(users.begin(), users.end(), user) != users.end()) out.push_back(room);
    return out;
  }
  void encrypted_room(const std::string& room, std::vector<std::string> users,
                      std::optional<std::int64_t> period_ms = {},
                      std::optional<std::int64_t> period_msgs = {}) {
    encryption_by_room[room] = EncryptionContent{"m.megolm.v1.aes-sha2", period_ms, period_msgs};
    members[room] = std::move(users);
  }
};

// A machine whose decrypted events go to the client's dispatcher, as the
// helper has it.
inline std::unique_ptr<crypto::Machine> make_machine(Client& client, logging::Logger log,
                                                     store::CryptoStore& store, StateStore& state) {
  auto machine = std::make_unique<crypto::Machine>(client, std::move(log), store, state);
  machine->set_decrypted_handler([c = &client](const Context& ctx, const Event& ev) {
    c->dispatcher().dispatch_event(ctx, ev);
  });
  return machine;
}

struct MachineBed {
  static constexpr const char* kBot = "@bot:ex.org";
  static constexpr const char* kBotDevice = "BOTDEV";

  // `log` receives every line (the machine's with component "crypto"); by
  // default nothing is logged.
  explicit MachineBed(logging::Logger log = logging::Logger(nullptr, logging::Level::error)) {
    char templ[] = "/tmp/tandril-machine-XXXXXX";
    dir = mkdtemp(templ);
    client = std::move(Client::create(server.url(), kBot, "tok").value());
    client->set_credentials(kBot, kBotDevice, "tok");
    client->set_logger(log);
    db = std::make_unique<store::Database>((dir / "bot.db").string(), log);
    store = std::make_unique<store::CryptoStore>(*db, log, "pickle-key", "", kBotDevice);
    ok = store->upgrade(Context()).ok();
    machine = make_machine(*client, log.with_str("component", "crypto"), *store, state);
    ok = ok && machine->load_account(Context()).ok() &&
         parts(*machine).account().save(Context()).ok();
  }
  ~MachineBed() {
    machine.reset();
    store.reset();
    if (db) (void)db->close();
    std::filesystem::remove_all(dir);
  }
  MachineBed(const MachineBed&) = delete;
  MachineBed& operator=(const MachineBed&) = delete;

  // A one-time key of the machine's account, as a claim would hand it out.
  olm::Curve25519PublicKey bot_one_time_key() {
    return parts(*machine).account().with_account([](olm::Account& a) {
      a.generate_one_time_keys(1);
      return olm::decode_key32(a.unpublished_one_time_keys().front().second).value();
    });
  }
  // An outbound Olm session from `peer` to the machine's device.
  olm::Session session_to_bot(const olm::Account& peer) {
    auto curve = olm::decode_key32(parts(*machine).account().curve25519_key()).value();
    return peer.create_outbound_session(curve, bot_one_time_key()).value();
  }

  bool ok = false;  // whether the set-up succeeded
  std::filesystem::path dir;
  TestServer server;
  std::unique_ptr<Client> client;
  std::unique_ptr<store::Database> db;
  std::unique_ptr<store::CryptoStore> store;
  RoomStateStore state;
  std::unique_ptr<crypto::Machine> machine;
};

}  // namespace tandril::matrix::testing
