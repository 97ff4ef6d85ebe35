// The state-store updater: the all-events handler that records room state
// from every dispatched event (members, power levels, encryption settings).
//
// The encryption helper registers it as the last all-events handler, so the
// state store already holds an invitation when the type handlers see it.
#pragma once

#include "matrix/dispatcher.h"
#include "matrix/stores.h"

namespace tandril::matrix {

// Records, for an event with a state key: "m.room.member" (state key as user
// ID), and "m.room.power_levels" / "m.room.encryption" with an empty state
// key. A failed write is logged at warn level as "Failed to update state
// store" on logging::logger_for(ctx, <the default context logger>); the dispatch goes on. `store`
// must outlive the handler.
EventHandler state_store_updater(StateStore& store);

// The same for one event, outside a dispatcher.
void update_state_store(StateStore& store, const Context& ctx, const Event& event);

}  // namespace tandril::matrix
