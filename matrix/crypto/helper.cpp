#include "matrix/crypto/helper.h"

#include <string.h>

#include <cstdlib>
#include <cstring>

#include "matrix/crypto/cross_signing.h"
#include "matrix/crypto/machine.h"
#include "matrix/crypto/store_adapters.h"
#include "matrix/crypto/wire.h"
#include "matrix/state_updater.h"
#include "olm/primitives.h"
#include "store/crypto_store.h"
#include "store/database.h"
#include "store/state_store.h"
#include "util/quote.h"

namespace tandril::matrix::crypto {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

}  // namespace

// Returns an empty Secret when the variable is not set, which create() refuses. The variable is
// gone afterwards, so a second call finds nothing. Changing the environment is not thread-safe, so
// call this before other threads use it.
Secret pickle_key_from_env() {
  static constexpr std::string_view kName = "TANDRIL_PICKLE_KEY=";
  char* v = std::getenv("TANDRIL_PICKLE_KEY");
  if (v == nullptr) return Secret();
  Secret key{std::string_view(v)};
  // getenv points into the environment as the process received it, which is
  // what /proc/<pid>/environ shows: drop the variable, then overwrite the
  // whole "name=value" text there.
  char* entry = v - kName.size();
  // Measured before the text is wiped. The name with its equals sign has 19 characters, so a value
  // of 32 characters gives 51 bytes; the terminating zero is not counted.
  const std::size_t length = kName.size() + std::strlen(v);
  unsetenv("TANDRIL_PICKLE_KEY");
  // Unlike a plain memset, whose result nobody reads, this call is not removed by the optimiser.
  // The key was copied into the Secret above, so it survives the wipe.
  explicit_bzero(entry, length);
  return key;
}

struct CryptoHelper::Impl {
  Impl(Client& c, Secret key, std::string path)
      : client(c),
        log(c.logger().with_str("component", "crypto")),
        pickle_key(std::move(key)),
        db(std::move(path), log),
        state_store(db, log),
        state_adapter(state_store) {}

  Result<void> login(const Context& ctx, const std::string& stored_device_id);
  // The device key check; returns the key-query reply it made.
  Result<json> verify_device_keys(const Context& ctx);

  Client& client;
  logging::Logger log;
  Secret pickle_key;  // until init() hands it to the crypto store
  store::Database db;
  store::StateStore state_store;
  StateStoreAdapter state_adapter;
  std::unique_ptr<store::CryptoStore> crypto_store;
  std::unique_ptr<SyncStoreAdapter> sync_adapter;
  std::unique_ptr<Machine> machine;
  LoginRequest login_request;
  // The login password, kept (wiped at the end) for the authentication of
  // a cross-signing key upload; login_request holds none.
  Secret password;
  bool closed = false;
};

CryptoHelper::CryptoHelper(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CryptoHelper::~CryptoHelper() {
  // Leave the client without pointers into this helper.
  Client& c = impl_->client;
  // Each pointer is cleared only if it still refers to this helper; one that was replaced in the
  // meantime is left alone.
  if (c.crypto() == this) c.set_crypto(nullptr);
  if (c.state_store() == &impl_->state_adapter) c.set_state_store(nullptr);
  if (impl_->sync_adapter && &c.sync_store() == impl_->sync_adapter.get())
    c.set_sync_store(nullptr);
}

Result<std::unique_ptr<CryptoHelper>> CryptoHelper::create(Client& client, Secret pickle_key,
                                                           std::string database_path) {
  if (pickle_key.empty()) return Error("pickle key must be provided");
  auto impl = std::make_unique<Impl>(client, std::move(pickle_key), std::move(database_path));
  std::unique_ptr<CryptoHelper> helper(new CryptoHelper(std::move(impl)));
  // A state store the client already has is kept. The adapter lives inside the heap-allocated
  // Impl, so its address stays valid when the returned pointer is moved.
  if (client.state_store() == nullptr) client.set_state_store(&helper->impl_->state_adapter);
  return helper;
}

void CryptoHelper::set_login_request(LoginRequest req) {
  impl_->password = Secret(std::move(req.password));
  impl_->login_request = std::move(req);
}

const logging::Logger& CryptoHelper::logger() const { return impl_->log; }
Machine* CryptoHelper::machine() { return impl_->machine.get(); }

Result<void> CryptoHelper::Impl::login(const Context& ctx, const std::string& stored_device_id) {
  LoginRequest req = login_request;
  req.password = std::string(password.view());
  req.device_id = stored_device_id;
  req.store_credentials = true;
  log.debug().str("username", req.user).str("device_id", req.device_id).msg("Logging in");
  Result<LoginResponse> logged_in = client.login(ctx, req);
  explicit_bzero(req.password.data(), req.password.size());
  TANDRIL_TRY(logged_in);
  if (stored_device_id.empty()) crypto_store->set_device_id(client.device_id());
  return {};
}

Result<json> CryptoHelper::Impl::verify_device_keys(const Context& ctx) {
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
    const std::string own_key = machine->ed25519_key();
    if (!shared) {
      // An earlier first upload reached the server but its reply was lost
      // (or the program ended before saving): the server holds exactly this
      // account's identity keys, self-signed, so the upload did succeed.
      auto self_signed = verify_signed_json(*entry, user, "ed25519:" + device, own_key);
      if (string_member(*keys, "ed25519:" + device) == own_key &&
          string_member(*keys, "curve25519:" + device) == machine->curve25519_key() &&
          self_signed.ok() && *self_signed) {
        TANDRIL_TRY(machine->mark_account_shared(ctx));
        log.info().msg("Found this device's keys on the server, marked the account as shared");
        return std::move(resp).value();
      }
      return Error("olm account is not marked as shared, but there are keys on the server");
    }
    const std::string server_key = string_member(*keys, "ed25519:" + device);
    if (server_key != own_key)
      return Error("mismatching identity key on server (" + quote(own_key) +
                   " != " + quote(server_key) + ")");
    log.debug().msg("Olm account marked as shared and keys on server match, device is fine");
    return std::move(resp).value();
  }
  if (shared)
    return Error("olm account is marked as shared, keys seem to have disappeared from the server");
  log.debug().msg("Olm account not shared and keys not on server, so device is probably fine");
  return std::move(resp).value();
}

Result<void> CryptoHelper::init(const Context& ctx) {
  Impl& m = *impl_;
  if (Result<void> r = m.state_store.upgrade(ctx); !r.ok())
    return Error::wrap("failed to upgrade client state store", r.error());

  m.crypto_store = std::make_unique<store::CryptoStore>(m.db, m.log, std::move(m.pickle_key), "",
                                                        m.client.device_id());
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

  TANDRIL_ASSIGN(json own_keys, m.verify_device_keys(ctx));

  // The own cross-signing identity, once this device's keys are on the
  // server: now for a device that uploaded them before, else right after
  // the first upload (the sync listener below).
  m.machine->set_identity(identity_settings_from_env(), std::move(m.password));
  TANDRIL_TRY(m.machine->run_identity(ctx, own_keys));

  Dispatcher& d = m.client.dispatcher();
  Machine* machine = m.machine.get();
  machine->set_decrypted_handler(
      [&d](const Context& c, const Event& ev) { d.dispatch_event(c, ev); });
  d.on_sync([machine](const Context& c, const json& resp, const ToDeviceEvents& to_device,
                      std::string_view) { return machine->process_sync(c, resp, to_device); });
  d.on("m.room.member", EventClass::state,
       [machine](const Context& c, const Event& ev) { machine->handle_member_event(c, ev); });
  d.on("m.room.encrypted", EventClass::message,
       [machine](const Context& c, const Event& ev) { machine->handle_room_event(c, ev); });
  d.on_run(
      [machine](const Context& c, std::span<const Event> run) { machine->look_ahead(c, run); });
  d.on_sync([machine](const Context& c, const json&, const ToDeviceEvents&, std::string_view) {
    // Cancellation at shutdown is the only failure, and the sync loop sees
    // it itself.
    (void)machine->run_identity(c);
    return true;
  });
  StateStore* state = m.client.state_store();
  d.on_event([state](const Context& c, const Event& ev) {
    if (state != nullptr) update_state_store(*state, c, ev);
  });
  return {};
}

// Does not check that init() has run; until the machine exists, encrypt() answers with an error.
void CryptoHelper::bind() { impl_->client.set_crypto(this); }

// Calls after the first return success without doing anything.
Result<void> CryptoHelper::close() {
  if (impl_->closed) return {};
  impl_->closed = true;
  // No background task may touch the store once it is closed: shutdown()
  // joins the machine's workers. The program closes the helper after the
  // sync task and the input loop ended, so no encrypt() runs either.
  if (impl_->machine) impl_->machine->shutdown();
  return impl_->db.close();
}

Result<nlohmann::ordered_json> CryptoHelper::encrypt(const Context& ctx, const std::string& room_id,
                                                     const std::string& event_type,
                                                     const ordered_json& content) {
  if (!impl_->machine) return Error("the encryption helper is not initialised");
  return impl_->machine->encrypt(ctx, room_id, event_type, content);
}

}  // namespace tandril::matrix::crypto
