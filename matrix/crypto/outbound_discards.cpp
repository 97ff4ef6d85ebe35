#include "matrix/crypto/outbound_discards.h"

namespace tandril::matrix::crypto {

std::uint64_t OutboundDiscards::generation_locked(const std::string& room_id) {
  auto it = generations_.find(room_id);
  return it == generations_.end() ? 0 : it->second;
}

std::uint64_t OutboundDiscards::generation(const std::string& room_id) {
  MutexLock lock(mu_);
  return generation_locked(room_id);
}

// Both writers are one batch of the store each, and the generation is read
// or raised inside the batch's transaction, which holds the database's write
// lock from its begin to its commit: the share's check and upsert, and the
// discard's raise and delete, are thus each one step against the other. A
// share that stored before a discard has its row deleted by it, one that
// checks after it stores nothing. The discard lock only guards the table of
// generations, and is never held while a statement runs.
Result<void> OutboundDiscards::discard(const Context& ctx, const std::string& room_id) {
  store::CryptoChanges changes;
  Result<void> r =
      store_.apply(ctx, changes, [&](const Context&, store::CryptoChanges& out) -> Result<void> {
        {
          MutexLock lock(mu_);
          ++generations_[room_id];
        }
        out.removed_outbound_sessions.push_back(room_id);
        return {};
      });
  if (!r.ok()) {
    // The transaction may not even have begun.
    MutexLock lock(mu_);
    ++generations_[room_id];
  }
  if (on_discard_) on_discard_(room_id);
  return r;
}

Result<bool> OutboundDiscards::store_if_current(const Context& ctx,
                                                const store::OutboundGroupSessionRecord& session,
                                                std::uint64_t noted) {
  bool stored = false;
  store::CryptoChanges changes;
  TANDRIL_TRY(
      store_.apply(ctx, changes, [&](const Context&, store::CryptoChanges& out) -> Result<void> {
        {
          MutexLock lock(mu_);
          if (generation_locked(session.room_id) != noted) return {};
        }
        out.outbound_sessions.push_back(session);
        stored = true;
        return {};
      }));
  return stored;
}

}  // namespace tandril::matrix::crypto
