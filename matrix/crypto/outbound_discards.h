// Discarding a room's outbound Megolm session: the one place that deletes
// it, safe against a share or an encryption for that room that is running.
//
// A membership change (GroupSessions) and a device-list change of a member
// (Devices) discard the room's session, so that the next send makes a new
// one that reaches the room's devices as they are now. Sharing reads the
// device lists and then spends several requests on sending the key; a
// discard that lands meanwhile must not be undone when the share stores its
// session at the end. So every room has a discard generation: discard()
// raises it and deletes the stored session in one step, and a share notes
// the generation before it reads anything and stores its session with
// store_if_current(), which writes only while the generation is still the
// noted one (checked and written in one step as well). A share that finds
// its session discarded has sent a key that no longer counts and starts
// over. Encrypting notes the generation too and asks current() after
// writing the session back.
//
// The machine owns one, made before Devices and GroupSessions, which both
// hold a reference. Thread safety: every member may be called from any task,
// with no store transaction open on the Context (each write is a batch of
// the store, a transaction of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "store/crypto_store.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace tandril::matrix::crypto {

class OutboundDiscards {
 public:
  // `store` must outlive this object.
  explicit OutboundDiscards(store::CryptoStore& store) : store_(store) {}

  // The room's discard generation now; 0 for a room never discarded.
  std::uint64_t generation(const std::string& room_id) TANDRIL_EXCLUDES(mu_);

  // Whether no discard of the room came after `noted` was read.
  bool current(const std::string& room_id, std::uint64_t noted) TANDRIL_EXCLUDES(mu_) {
    return generation(room_id) == noted;
  }

  // Discards the room's outbound session: raises its generation and deletes
  // its stored row. On a store error the generation is raised all the same
  // (no running share stores its session), the row may stay, and the error
  // is returned for the caller to log.
  Result<void> discard(const Context& ctx, const std::string& room_id) TANDRIL_EXCLUDES(mu_);

  // Called with the room ID after every discard, once the generation is
  // raised (outside the discard lock): GroupSessions drops the copy of the
  // room's session that it holds in memory. Set before the first discard
  // and cleared (an empty function) before its target goes; not guarded, so
  // never changed while discards may run.
  void set_on_discard(std::function<void(const std::string&)> on_discard) {
    on_discard_ = std::move(on_discard);
  }

  // Stores `session` as the room's outbound session (an upsert) if the
  // room's generation is still `noted`. Returns false, having stored
  // nothing, when the session was discarded since; a store error otherwise.
  Result<bool> store_if_current(const Context& ctx,
                                const store::OutboundGroupSessionRecord& session,
                                std::uint64_t noted) TANDRIL_EXCLUDES(mu_);

 private:
  std::uint64_t generation_locked(const std::string& room_id) TANDRIL_REQUIRES(mu_);

  store::CryptoStore& store_;
  std::function<void(const std::string&)> on_discard_;

  // The discard lock. Taken under any lock of the machine, and takes none
  // itself: it guards the table of generations only, and is held for a
  // look-up or a raise, never across a statement or a request. The steps
  // that must not interleave (a discard's raise and delete, a share's check
  // and upsert) run inside one store batch each, whose transaction holds the
  // database's write lock throughout.
  Mutex mu_;
  // One entry per room ever discarded in this run. An entry is never
  // removed: a generation that went back to an earlier value would let a
  // share noted before the discard pass the check.
  std::map<std::string, std::uint64_t> generations_ TANDRIL_GUARDED_BY(mu_);
};

}  // namespace tandril::matrix::crypto
