// The crypto store: batches of changes, written in one transaction and
// published into the store's memory after the commit.
#include <set>
#include <utility>

#include "store/crypto_store.h"
#include "store/crypto_store_internal.h"

namespace tandril::store {

// What the store's memory takes once a batch committed.
struct CryptoStore::Published {
  // The fresh pickles of the updated Olm sessions, by their index in the
  // batch (empty: the record's own text was written).
  std::vector<std::string> olm_pickles;
  bool account_written = false;
  std::optional<AccountRow> account_row;
  // By index in the batch's decryptions: whether that session is held.
  std::vector<bool> hold_decrypted;
  std::vector<std::string> removed_device_keys;
};

namespace {

// `inner` wrapped as the failure of one kind of change.
Error failed(const ErrorTag& tag, std::string what, Error inner) {
  return Error::wrap("failed to store " + std::move(what), std::move(inner)).set_tag(tag);
}

}  // namespace

Result<void> CryptoStore::apply(const Context& ctx, CryptoChanges& changes) {
  if (changes.empty()) return {};
  return apply(ctx, changes, nullptr);
}

Result<void> CryptoStore::apply(const Context& ctx, CryptoChanges& changes,
                                const BuildChanges& build) {
  if (ctx.transaction() != nullptr)
    return Error("a batch of changes needs a transaction of its own");
  const Context c = db_ctx(ctx);
  Published after;
  Result<void> r = db_.transaction(c, [&](const Context& tx) -> Result<void> {
    if (build) TANDRIL_TRY(build(tx, changes));
    // The store's own entries of the writes go to the caller's logger, with
    // its fields; the statements still run (and log) as the transaction's.
    return write_changes(tx.with_logger(&logging::logger_for(c, log_)), changes, after);
  });
  if (!r.ok()) {
    drop_held_sessions_of(changes);
    return r;
  }
  publish(c, changes, after);
  return {};
}

Result<void> CryptoStore::write_changes(const Context& tx, CryptoChanges& changes,
                                        Published& after) {
  if (changes.account) {
    MutexLock lock(account_mu_);
    auto row = write_account_row(tx, *changes.account);
    if (!row.ok()) return failed(kAccountNotStored, "account", std::move(row).error());
    after.account_written = true;
    after.account_row = std::move(row).value();
  }
  for (const auto& s : changes.new_olm_sessions)
    if (Result<void> w = insert_session(tx, *s); !w.ok())
      return failed(kOlmSessionNotStored, "new olm session " + s->session_id, std::move(w).error());
  after.olm_pickles.resize(changes.olm_sessions.size());
  for (std::size_t i = 0; i < changes.olm_sessions.size(); ++i) {
    const OlmSessionRecord& s = *changes.olm_sessions[i];
    const std::string_view pickle = pickled(s, after.olm_pickles[i]);
    if (Result<void> w = update_session_row(tx, s, pickle); !w.ok())
      return failed(kOlmSessionNotStored, "olm session " + s.session_id, std::move(w).error());
  }
  for (const auto& h : changes.olm_hashes)
    if (Result<void> w = put_olm_hash(tx, h.hash, h.received_at); !w.ok())
      return failed(kOlmHashNotStored, "olm message hash", std::move(w).error());

  for (const auto& s : changes.inbound_sessions)
    if (Result<void> w = put_group_session(tx, s); !w.ok())
      return failed(kInboundSessionNotStored, "inbound group session " + s.session_id,
                    std::move(w).error());
  for (const auto& n : changes.withheld)
    if (Result<void> w = put_withheld(tx, n); !w.ok())
      return failed(kWithheldNotStored, "withheld notice for " + n.session_id,
                    std::move(w).error());
  after.hold_decrypted.resize(changes.decryptions.size());
  for (std::size_t i = 0; i < changes.decryptions.size(); ++i) {
    auto& d = changes.decryptions[i];
    auto w = write_decryption(tx, d.session, d.index);
    if (!w.ok())
      return failed(kRatchetSafetyNotStored, "ratchet safety data of " + d.session.session_id,
                    std::move(w).error());
    after.hold_decrypted[i] = *w;
  }

  for (const auto& l : changes.device_lists)
    if (Result<void> w = write_device_list(tx, l.user_id, l.devices, after.removed_device_keys);
        !w.ok())
      return failed(kDeviceListNotStored, "device list of " + l.user_id, std::move(w).error());
  for (const auto& s : changes.signatures)
    if (Result<void> w = put_signature(tx, s.signed_user_id, s.signed_key, s.signer_user_id,
                                       s.signer_key, s.signature);
        !w.ok())
      return failed(kSignatureNotStored, "signature of " + s.signed_key, std::move(w).error());

  for (const auto& room_id : changes.removed_outbound_sessions)
    if (Result<void> w = remove_outbound_group_session(tx, room_id); !w.ok())
      return failed(kOutboundSessionNotStored, "removal of the outbound session of " + room_id,
                    std::move(w).error());
  for (const auto& s : changes.outbound_sessions)
    if (Result<void> w = add_outbound_group_session(tx, s); !w.ok())
      return failed(kOutboundSessionNotStored, "outbound group session of " + s.room_id,
                    std::move(w).error());
  for (auto& share : changes.shares) {
    std::vector<SharedWith> recipients;
    recipients.reserve(share.recipients.size());
    for (const auto& r : share.recipients) recipients.push_back({r.user_id, r.identity_key});
    share.failed = mark_group_session_shared_with(tx, share.session_id, recipients);
  }

  for (const auto& [name, secret] : changes.secrets)
    if (Result<void> w = put_secret(tx, name, secret); !w.ok())
      return failed(kSecretNotStored, "secret " + name, std::move(w).error());
  return {};
}

void CryptoStore::publish(const Context& ctx, CryptoChanges& changes, Published& after) {
  if (after.account_written) {
    MutexLock lock(account_mu_);
    publish_account_row(after.account_row);
  }
  for (const auto& s : changes.new_olm_sessions) publish_new_session(s);
  for (std::size_t i = 0; i < changes.olm_sessions.size(); ++i) {
    const OlmSessionRecord& s = *changes.olm_sessions[i];
    publish_updated_session(s, s.session && !after.olm_pickles[i].empty()
                                   ? std::string_view(after.olm_pickles[i])
                                   : std::string_view(s.pickle));
  }
  for (std::size_t i = 0; i < changes.decryptions.size(); ++i) {
    const InboundGroupSessionRecord& s = changes.decryptions[i].session;
    if (after.hold_decrypted[i]) hold_inbound(s.session_id, s.pickle, *s.session);
  }
  redact_removed_devices(ctx, after.removed_device_keys);
}

void CryptoStore::drop_held_sessions_of(const CryptoChanges& changes) {
  std::set<std::string_view> keys;
  for (const auto& s : changes.new_olm_sessions) keys.insert(s->sender_key);
  for (const auto& s : changes.olm_sessions) keys.insert(s->sender_key);
  for (std::string_view key : keys) drop_held_sessions(key);
}

}  // namespace tandril::store
