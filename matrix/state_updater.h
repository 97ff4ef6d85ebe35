// The state-store updater: records room state (members, power levels,
// encryption settings) from every dispatched event into a StateStore.
//
// The encryption helper's init() registers it as the last all-events handler
// (its own handler calls update_state_store() on the client's state store,
// when the client has one). All-events handlers run before type handlers, so
// the state store already holds an invitation, a new member or new
// encryption settings when the type handlers of that event see it.
// state_store_updater() is the same as a ready handler, for a dispatcher
// built around a store that is known to be there (tests, the sync fuzz
// target, the sync benchmark).
#pragma once

#include "matrix/dispatcher.h"
#include "matrix/stores.h"

namespace tandril::matrix {

// Records what one event says about room state. Only an event with a state
// key counts, and of those only "m.room.member" (any state key, taken as the
// user ID) and state events with an empty state key. Member content goes to
// record_member(), power-levels content to record_power_levels() and
// encryption content to record_encryption(); other content changes nothing.
// Logs at warn level on the context's logger (logging::logger_for(), with
// the default context logger standing in when the context carries none),
// and the dispatch goes on:
//   - "Known state event type came with content of an unknown kind" (fields
//     event_id, event_type, content_type: content_kind() of what was parsed)
//     for an "m.room.member", "m.room.power_levels" or "m.room.encryption"
//     event whose content is none of the three kinds (left unparsed);
//     nothing is written;
//   - "Failed to update state store" (the error, event_id, event_type) when
//     the write fails; it is not retried.
// With a write batch in the context (store/state_store.h), the SQL state
// store holds the write back; should it fail when applied, the line is
// written when the batch is finished (dispatch_with_state_batch()).
void update_state_store(StateStore& store, const Context& ctx, const Event& event);

// Dispatches `response` (Dispatcher::dispatch_response()) with a write
// batch in the context, so that the SQL state store applies the state
// writes of the response together (in one transaction, unless a reader
// asks in between or a thousand are waiting), and finishes the batch when
// the dispatch ends, also after a failed one: "Failed to update state
// store" for each write that failed, on the logger its event came with
// (the default context logger standing in). Returns the dispatch's result.
// The sync loop dispatches every response so.
Result<void> dispatch_with_state_batch(const Dispatcher& dispatcher, const Context& ctx,
                                       const SyncResponse& response, std::string_view since,
                                       const ToDeviceEvents* to_device = nullptr);

// update_state_store() on `store` as an all-events handler. `store` must
// outlive the handler.
EventHandler state_store_updater(StateStore& store);

}  // namespace tandril::matrix
