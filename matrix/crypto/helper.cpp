#include "matrix/crypto/helper.h"

#include <cstdlib>

#include "logging/quote.h"
#include "matrix/crypto/machine.h"
#include "matrix/state_updater.h"
#include "olm/primitives.h"
#include "store/crypto_store.h"
#include "store/database.h"
#include "store/state_store.h"

namespace tandril::matrix::crypto {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The SQL state store as the client layer sees it.
class StateStoreAdapter final : public StateStore {
 public:
  explicit StateStoreAdapter(store::StateStore& s) : s_(s) {}

  Result<void> record_membership(const Context& ctx, const std::string& room_id,
                                 const std::string& user_id,
                                 const std::string& membership) override {
    return s_.set_membership(ctx, room_id, user_id, membership);
  }
  Result<void> record_member(const Context& ctx, const std::string& room_id,
                             const std::string& user_id, const MemberContent& m) override {
    return s_.set_member(ctx, room_id, user_id,
                         store::MemberContent{m.membership, m.displayname, m.avatar_url});
  }
  Result<void> record_encryption(const Context& ctx, const std::string& room_id,
                                 const EncryptionContent& content) override {
    return s_.set_encryption(ctx, room_id, json(content.to_json()));
  }
  Result<void> record_power_levels(const Context& ctx, const std::string& room_id,
                                   const PowerLevelsContent& content) override {
    return s_.set_power_levels(ctx, room_id, json(content.to_json()));
  }
  Result<bool> is_encrypted(const Context& ctx, const std::string& room_id) override {
    return s_.is_encrypted(ctx, room_id);
  }
  Result<std::optional<EncryptionContent>> encryption(const Context& ctx,
                                                      const std::string& room_id) override {
    TANDRIL_ASSIGN(std::optional<store::EncryptionSettings> e, s_.get_encryption(ctx, room_id));
    if (!e) return std::optional<EncryptionContent>();
    EncryptionContent c;
    c.algorithm = e->algorithm;
    if (e->rotation_period_ms != 0) c.rotation_period_ms = e->rotation_period_ms;
    if (e->rotation_period_msgs != 0) c.rotation_period_msgs = e->rotation_period_msgs;
    return std::optional<EncryptionContent>(std::move(c));
  }
  Result<std::vector<std::string>> joined_or_invited_members(const Context& ctx,
                                                             const std::string& room_id) override {
    return s_.get_joined_or_invited_members(ctx, room_id);
  }
  Result<std::vector<std::string>> shared_rooms(const Context& ctx,
                                                const std::string& user_id) override {
    return s_.find_shared_rooms(ctx, user_id);
  }

 private:
  store::StateStore& s_;
};

// The crypto store as the sync-position store. Its failures come unwrapped;
// the sync loop adds "unable to load/store batch".
class SyncStoreAdapter final : public SyncStore {
 public:
  explicit SyncStoreAdapter(store::CryptoStore& s) : s_(s) {}

  Result<std::string> load_next_batch(const Context& ctx, const std::string& user_id) override {
    return s_.load_next_batch(ctx, user_id);
  }
  Result<void> save_next_batch(const Context& ctx, const std::string& user_id,
                               const std::string& next_batch) override {
    return s_.save_next_batch(ctx, user_id, next_batch);
  }
  Result<std::string> load_filter_id(const Context&, const std::string& user_id) override {
    return s_.load_filter_id(user_id);
  }
  Result<void> save_filter_id(const Context&, const std::string& user_id,
                              const std::string& filter_id) override {
    s_.save_filter_id(user_id, filter_id);
    return {};
  }

 private:
  store::CryptoStore& s_;
};

}  // namespace

std::string pickle_key_from_env() {
  const char* v = std::getenv("TANDRIL_PICKLE_KEY");
  return v != nullptr ? std::string(v) : std::string();
}

struct CryptoHelper::Impl {
  Impl(Client& c, std::string key, std::string path)
      : client(c),
        log(c.logger().with_str("component", "crypto")),
        pickle_key(std::move(key)),
        db(std::move(path), log),
        state_store(db, log),
        state_adapter(state_store) {}
  ~Impl() {
    // The pickle key is a secret: leave no copy behind in freed memory.
    olm::secure_wipe(pickle_key.data(), pickle_key.size());
  }

  Result<void> login(const Context& ctx, const std::string& stored_device_id);
  Result<void> verify_device_keys(const Context& ctx);

  Client& client;
  logging::Logger log;
  std::string pickle_key;
  store::Database db;
  store::StateStore state_store;
  StateStoreAdapter state_adapter;
  std::unique_ptr<store::CryptoStore> crypto_store;
  std::unique_ptr<SyncStoreAdapter> sync_adapter;
  std::unique_ptr<Machine> machine;
  LoginRequest login_request;
  bool closed = false;
};

CryptoHelper::CryptoHelper(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CryptoHelper::~CryptoHelper() {
  // Leave the client without pointers into this helper.
  Client& c = impl_->client;
  if (c.crypto() == this) c.set_crypto(nullptr);
  if (c.state_store() == &impl_->state_adapter) c.set_state_store(nullptr);
  if (impl_->sync_adapter && &c.sync_store() == impl_->sync_adapter.get())
    c.set_sync_store(nullptr);
}

Result<std::unique_ptr<CryptoHelper>> CryptoHelper::create(Client& client, std::string pickle_key,
                                                           std::string database_path) {
  if (pickle_key.empty()) return Error("pickle key must be provided");
  auto impl = std::make_unique<Impl>(client, std::move(pickle_key), std::move(database_path));
  std::unique_ptr<CryptoHelper> helper(new CryptoHelper(std::move(impl)));
  if (client.state_store() == nullptr) client.set_state_store(&helper->impl_->state_adapter);
  return helper;
}

void CryptoHelper::set_login_request(LoginRequest req) { impl_->login_request = std::move(req); }

const logging::Logger& CryptoHelper::logger() const { return impl_->log; }
Machine* CryptoHelper::machine() { return impl_->machine.get(); }

Result<void> CryptoHelper::Impl::login(const Context& ctx, const std::string& stored_device_id) {
  LoginRequest req = login_request;
  req.device_id = stored_device_id;
  req.store_credentials = true;
  log.debug().str("username", req.user).str("device_id", req.device_id).msg("Logging in");
  TANDRIL_TRY(client.login(ctx, req));
  if (stored_device_id.empty()) crypto_store->set_device_id(client.device_id());
  return {};
}

Result<void> CryptoHelper::Impl::verify_device_keys(const Context& ctx) {
  log.debug().msg("Making sure our device has the expected keys on the server");
  const std::string user = client.user_id();
  const std::string device = client.device_id();
  ordered_json body = {{"device_keys", {{user, {device}}}}};
  auto resp = client.query_keys(ctx, body);
  if (!resp.ok())
    return Error::wrap("failed to query own keys to make sure device is properly configured",
                       resp.error());
  const json* entry = nullptr;
  if (auto dk = resp->find("device_keys"); dk != resp->end() && dk->is_object())
    if (auto u = dk->find(user); u != dk->end() && u->is_object())
      if (auto d = u->find(device); d != u->end() && d->is_object()) entry = &*d;
  const json* keys = nullptr;
  if (entry != nullptr)
    if (auto k = entry->find("keys"); k != entry->end() && k->is_object() && !k->empty())
      keys = &*k;
  const bool shared = machine->account_shared();
  if (keys != nullptr) {
    if (!shared)
      return Error("olm account is not marked as shared, but there are keys on the server");
    std::string server_key;
    if (auto k = keys->find("ed25519:" + device); k != keys->end() && k->is_string())
      server_key = k->get<std::string>();
    const std::string own_key = machine->ed25519_key();
    if (server_key != own_key)
      return Error("mismatching identity key on server (" + logging::quoted(own_key) +
                   " != " + logging::quoted(server_key) + ")");
    log.debug().msg("Olm account marked as shared and keys on server match, device is fine");
    return {};
  }
  if (shared)
    return Error("olm account is marked as shared, keys seem to have disappeared from the server");
  log.debug().msg("Olm account not shared and keys not on server, so device is probably fine");
  return {};
}

Result<void> CryptoHelper::init(const Context& ctx) {
  Impl& m = *impl_;
  if (Result<void> r = m.state_store.upgrade(ctx); !r.ok())
    return Error::wrap("failed to upgrade client state store", r.error());

  m.crypto_store =
      std::make_unique<store::CryptoStore>(m.db, m.log, m.pickle_key, "", m.client.device_id());
  if (m.client.has_memory_sync_store()) {
    m.sync_adapter = std::make_unique<SyncStoreAdapter>(*m.crypto_store);
    m.client.set_sync_store(m.sync_adapter.get());
  }
  if (Result<void> r = m.crypto_store->upgrade(ctx); !r.ok())
    return Error::wrap("failed to upgrade crypto state store", r.error());

  auto stored = m.crypto_store->find_device_id(ctx);
  if (!stored.ok()) return Error::wrap("failed to find existing device ID", stored.error());

  TANDRIL_TRY(m.login(ctx, *stored));
  if (m.client.user_id().empty() || m.client.device_id().empty())
    return Error("the client must be logged in");

  m.machine = std::make_unique<Machine>(m.client, m.log, *m.crypto_store, m.state_adapter);
  if (Result<void> r = m.machine->load_account(ctx); !r.ok())
    return Error::wrap("failed to load olm account", r.error());

  TANDRIL_TRY(m.verify_device_keys(ctx));

  Dispatcher& d = m.client.dispatcher();
  Machine* machine = m.machine.get();
  d.on_sync([machine](const Context& c, const json& resp, std::string_view) {
    return machine->process_sync(c, resp);
  });
  d.on("m.room.member", EventClass::state,
       [machine](const Context& c, const Event& ev) { machine->handle_member_event(c, ev); });
  d.on("m.room.encrypted", EventClass::message, [](const Context&, const Event&) {
    // Slot for the decryption handler: decryption of room events is not
    // implemented yet, so encrypted events are only seen by the all-events
    // handlers.
  });
  StateStore* state = m.client.state_store();
  d.on_event([state](const Context& c, const Event& ev) {
    if (state != nullptr) update_state_store(*state, c, ev);
  });
  return {};
}

void CryptoHelper::bind() { impl_->client.set_crypto(this); }

Result<void> CryptoHelper::close() {
  if (impl_->closed) return {};
  impl_->closed = true;
  return impl_->db.close();
}

Result<nlohmann::ordered_json> CryptoHelper::encrypt(const Context&, const std::string&,
                                                     const std::string&, const ordered_json&) {
  // The room encryption (outbound group sessions, room key sharing) is not
  // implemented yet; the send fails rather than going out in the clear.
  return Error("encrypting room events is not supported yet");
}

}  // namespace tandril::matrix::crypto
