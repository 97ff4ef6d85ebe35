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

// Both writers begin the transaction (the database's write lock) before
// they take the discard lock, so a writer holding the lock never waits for
// one waiting on it. The share's check and upsert, and the discard's raise
// and delete, are then each one step against the other: a share that stored
// before a discard has its row deleted by it, one that checks after it
// stores nothing.
Result<void> OutboundDiscards::discard(const Context& ctx, const std::string& room_id) {
  Result<void> r = store_.database().transaction(ctx, [&](const Context& tx) -> Result<void> {
    MutexLock lock(mu_);
    ++generations_[room_id];
    return store_.remove_outbound_group_session(tx, room_id);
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
  TANDRIL_TRY(store_.database().transaction(ctx, [&](const Context& tx) -> Result<void> {
    MutexLock lock(mu_);
    if (generation_locked(session.room_id) != noted) return {};
    TANDRIL_TRY(store_.add_outbound_group_session(tx, session));
    stored = true;
    return {};
  }));
  return stored;
}

}  // namespace tandril::matrix::crypto
