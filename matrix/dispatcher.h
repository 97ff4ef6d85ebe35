// The event dispatcher: the three lists of handlers a client keeps and the
// walk over a sync response that calls them.
//
// The program and the encryption helper register handlers before the sync
// task starts; the sync loop (matrix/sync.h) calls run_sync_listeners() and
// then dispatch_response() for every response, and the encryption helper
// calls dispatch_event() for events it decrypted later.
//
// Thread safety: registration must be finished before the first dispatch.
// After that the lists are only read, and dispatching may run on several
// threads at once (the sync task and late-decryption tasks).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matrix/events.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::matrix {

// Handlers take the dispatch's context and the event and return nothing. A
// handler that throws ends the dispatch of the response (see
// dispatch_response()).
using EventHandler = std::function<void(const Context&, const Event&)>;
// Called once per sync response before any of its events, with the whole
// response and the since token the response was requested with. Returning
// false stops the dispatch of that response.
using SyncListener =
    std::function<bool(const Context&, const nlohmann::json& response, std::string_view since)>;

// Tag of the error a throwing handler produces.
inline constexpr ErrorTag kHandlerFailed{"handler failed"};

class Dispatcher {
 public:
  // An all-events handler: called for every dispatched event, after those
  // registered before it.
  void on_event(EventHandler handler);
  // A type handler for events of `type` and class `cls`, called after all
  // all-events handlers and after the type handlers registered before it for
  // the same key.
  void on(std::string type, EventClass cls, EventHandler handler);
  void on_sync(SyncListener listener);

  // Calls the sync listeners in order; false when one of them said stop. A
  // listener that throws gives the handler failure error.
  Result<bool> run_sync_listeners(const Context& ctx, const nlohmann::json& response,
                                  std::string_view since) const;

  // Dispatches the events of `response` in this order: "to_device",
  // "presence", the top-level "account_data", then per joined room its
  // "state", "timeline", "ephemeral" and "account_data" (with a state-after
  // section: "timeline", then the state-after events, and no "state"), per
  // invited room its "invite_state", per left room its "state" and
  // "timeline". Known types whose content does not parse are dropped
  // silently; to-device events are never dropped. Event objects are moved
  // out of `response`.
  //
  // A handler that throws ends the dispatch: the error (tag kHandlerFailed)
  // names the since token, the event and the failure.
  Result<void> dispatch_response(const Context& ctx, nlohmann::json& response,
                                 std::string_view since) const;

  // Runs the all-events handlers and then the type handlers of the event's
  // type and class on an event that is already prepared (a decrypted one).
  // Exceptions from handlers propagate to the caller.
  void dispatch_event(const Context& ctx, const Event& event) const;

 private:
  struct TypeHandler {
    std::string type;
    EventClass cls;
    EventHandler handler;
  };
  Result<void> dispatch_list(const Context& ctx, nlohmann::json* list, const std::string& room_id,
                             RoomSection section, EventClass section_class,
                             std::string_view since) const;

  std::vector<SyncListener> sync_listeners_;
  std::vector<EventHandler> all_handlers_;
  std::vector<TypeHandler> type_handlers_;
};

}  // namespace tandril::matrix
