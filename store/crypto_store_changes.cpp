// The crypto store: batches of changes, written in one transaction and
// published into the store's memory after the commit.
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

// The write's error `inner`, tagged as the failure of one kind of change
// with the change's index in its list as the number. The wrapper has no
// message: the text stays the write's own, as a single write gives it.
Error failed(const ErrorTag& tag, Error inner, std::size_t index = 0) {
  Error e = Error::wrap("", std::move(inner));
  e.set_tag(tag).set_number(static_cast<std::int64_t>(index));
  return e;
}

// Writes every change of `list` with `write` (index, change) -> Result<void>;
// the first failure comes back as failed(tag, ...).
template <class List, class Write>
Result<void> write_each(List& list, const ErrorTag& tag, Write&& write) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (Result<void> w = write(i, list[i]); !w.ok()) return failed(tag, std::move(w).error(), i);
  return {};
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
  if (!r.ok()) return r;
  publish(c, changes, after);
  return {};
}

Result<void> CryptoStore::write_changes(const Context& tx, CryptoChanges& changes,
                                        Published& after) {
  if (changes.account) {
    MutexLock lock(account_mu_);
    auto row = write_account_row(tx, *changes.account);
    if (!row.ok()) return failed(kAccountNotStored, std::move(row).error());
    after.account_written = true;
    after.account_row = std::move(row).value();
  }
  TANDRIL_TRY(
      write_each(changes.new_olm_sessions, kOlmSessionNotStored,
                 [&](std::size_t, const OlmSessionPtr& s) { return insert_session(tx, *s); }));
  after.olm_pickles.resize(changes.olm_sessions.size());
  TANDRIL_TRY(write_each(changes.olm_sessions, kOlmSessionNotStored,
                         [&](std::size_t i, const OlmSessionPtr& s) {
                           return update_session_row(tx, *s, pickled(*s, after.olm_pickles[i]));
                         }));
  TANDRIL_TRY(write_each(changes.olm_hashes, kOlmHashNotStored,
                         [&](std::size_t, const CryptoChanges::OlmHash& h) {
                           return put_olm_hash(tx, h.hash, h.received_at);
                         }));

  TANDRIL_TRY(write_each(
      changes.inbound_sessions, kInboundSessionNotStored,
      [&](std::size_t, const InboundGroupSessionRecord& s) { return put_group_session(tx, s); }));
  TANDRIL_TRY(
      write_each(changes.withheld, kWithheldNotStored,
                 [&](std::size_t, const WithheldRecord& n) { return put_withheld(tx, n); }));
  after.hold_decrypted.resize(changes.decryptions.size());
  TANDRIL_TRY(write_each(changes.decryptions, kRatchetSafetyNotStored,
                         [&](std::size_t i, CryptoChanges::Decryption& d) -> Result<void> {
                           TANDRIL_ASSIGN(bool hold, write_decryption(tx, d.session, d.indices));
                           after.hold_decrypted[i] = hold;
                           return {};
                         }));

  TANDRIL_TRY(write_each(changes.device_lists, kDeviceListNotStored,
                         [&](std::size_t, const CryptoChanges::DeviceList& l) {
                           return write_device_list(tx, l.user_id, l.devices,
                                                    after.removed_device_keys);
                         }));
  TANDRIL_TRY(write_each(changes.signatures, kSignatureNotStored,
                         [&](std::size_t, const CryptoChanges::Signature& s) {
                           return put_signature(tx, s.signed_user_id, s.signed_key,
                                                s.signer_user_id, s.signer_key, s.signature);
                         }));

  TANDRIL_TRY(write_each(changes.removed_outbound_sessions, kOutboundSessionNotStored,
                         [&](std::size_t, const std::string& room_id) {
                           return remove_outbound_group_session(tx, room_id);
                         }));
  TANDRIL_TRY(write_each(changes.outbound_sessions, kOutboundSessionNotStored,
                         [&](std::size_t, const OutboundGroupSessionRecord& s) {
                           return add_outbound_group_session(tx, s);
                         }));
  for (auto& share : changes.shares)
    share.failed = mark_group_session_shared_with(tx, share.session_id, share.recipients);

  return write_each(changes.secrets, kSecretNotStored,
                    [&](std::size_t, const std::pair<std::string, Secret>& s) {
                      return put_secret(tx, s.first, s.second);
                    });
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

}  // namespace tandril::store
