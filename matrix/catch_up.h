// Catch-up after downtime: the events of a joined room that an incremental
// sync response left out.
//
// A sync response carries only the latest events of each room's timeline
// (the filter asks for 50; Synapse sends at most 100 in an incremental sync).
// When more happened since the previous sync, the room's timeline is marked
// "limited" and its "prev_batch" token marks where the events it holds
// begin. For each such room the dispatcher (matrix/dispatcher.h) calls
// fetch_missed_events(), through the gap fetcher the client sets, and
// dispatches what it returns, oldest first, before the room's own state and
// timeline events, so that a bot that was offline handles every event it
// missed. Only for responses requested with a since token: the first sync of
// a new database would otherwise pull whole room histories.
//
// The sync position stays as it is: it was saved before the dispatch, so a
// stop in the middle of a catch-up loses the rest of that response rather
// than handling any of it twice.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace tandril::matrix {

class Client;

struct CatchUpLimits {
  // The most events fetched for one room of one response; a longer gap loses
  // its oldest events (warn "Skipped older missed events").
  std::size_t max_events = 1000;
  // Events asked for per /messages request.
  int page_size = 100;
};

// The events of `room_id` after `since` and before `prev_batch`, oldest
// first, as a JSON array of event objects: GET /rooms/{roomId}/messages
// backwards from `prev_batch` to `since`, page after page, until a page
// comes without "end" or without events, or the limit is reached. An event
// ID seen before in the same gap is left out, as are entries of "chunk" that
// are not objects. A /messages reply's "state" (members as of the page, sent
// only when the request lazy-loads members, which this one does not) is not
// taken: the response's own state section holds every state change of the
// gap.
//
// A failed request other than the cancellation is logged (warn "Failed to
// fetch missed events" with "error", "fetched" and "room_id") and ends the
// fetch with the events of the pages before it, the newest of the gap. The
// cancellation is returned as the error.
Result<nlohmann::json> fetch_missed_events(const Context& ctx, Client& client,
                                           const std::string& room_id,
                                           const std::string& prev_batch, std::string_view since,
                                           const CatchUpLimits& limits = {});

}  // namespace tandril::matrix
