// The event dispatcher: the three lists of handlers a client keeps (sync
// listeners, all-events handlers, type handlers) and the walk over a sync
// response that calls them.
//
// Everything is registered before the sync task starts, in this order: the
// program's register_handlers() (tandril/handlers.h) adds the all-events
// handler that logs "Event" and the type handlers for ("m.room.message",
// message) and ("m.room.member", state); the encryption helper's init() then
// adds the encryption machine's sync listener, its type handlers for
// ("m.room.member", state) and ("m.room.encrypted", message), its run
// listener (which decrypts a run's encrypted events together), and the
// state-store updater (matrix/state_updater.h) as the last all-events
// handler. An "m.room.member" state event thus goes, in turn, to the "Event"
// log line, the state store, the program's invitation handler and the
// machine's member handler. The sync loop (matrix/sync.h) parses a
// response's to-device events once (parse_to_device_events()), calls
// run_sync_listeners() with them and then, unless a listener said stop,
// dispatch_response() with the same events. The encryption helper registers
// dispatch_event() as the machine's decrypted handler: the machine hands it
// each room event it decrypted, inside its "m.room.encrypted" handler on the
// sync task, or later on one of its own workers when the room key arrives
// only during the longer wait that follows the short one.
//
// Thread safety: registration must be finished before the first dispatch.
// After that the lists are only read, and dispatching may run on several
// threads at once (the sync task and late decryptions).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "events/events.h"
#include "matrix/sync_response.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::matrix {

// One to-device event of a sync response, parsed once: the sync listeners
// handle it before the response's position is saved, and the dispatch then
// hands the same event to the handlers.
struct ToDeviceEvent {
  // The event with its content parsed for the to-device class; none when
  // the entry is no event (event_from_json() refused it).
  std::optional<Event> event;
  // Why the entry is no event, or why its content did not parse (the event
  // then holds its content unparsed).
  std::optional<Error> error;
  // The entry's "type" when it is a text, also for an entry that is no event.
  std::string type;
  // Whether the entry carries "to_user_id" (only application-service
  // deliveries address to-device events), and its "to_user_id" and
  // "to_device_id" texts (empty when absent or not a text).
  bool addressed = false;
  std::string to_user_id;
  std::string to_device_id;
};
using ToDeviceEvents = std::vector<ToDeviceEvent>;

// The to-device events of a sync response, in order: of the body's
// "to_device" list, or of the "to_device" member of a parsed document (a
// whole response; a listener view leaves that member out).
ToDeviceEvents parse_to_device_events(const SyncResponse& response);
ToDeviceEvents parse_to_device_events(const nlohmann::json& response);
// One entry of a "to_device" list.
ToDeviceEvent parse_to_device_event(nlohmann::json entry);

// Handlers take the dispatch's context and the event and return nothing. A
// handler that throws ends dispatch_response() with an error;
// dispatch_event() lets the exception through to its caller.
using EventHandler = std::function<void(const Context&, const Event&)>;
// Called once per sync response before any of its events, with the
// response's top-level members other than the rooms, presence and account
// data and to-device events (SyncResponse::listener_view(): "next_batch",
// "device_lists", "device_one_time_keys_count" and the like) and the since
// token the response was requested with, and the response's to-device
// events, parsed once for all listeners and the dispatch. Returning false
// stops the dispatch of that response; an error ends the sync (the
// response's position is not saved, so the next start receives it again).
using SyncListener =
    std::function<Result<bool>(const Context&, const nlohmann::json& response,
                               const ToDeviceEvents& to_device, std::string_view since)>;

// Called with each run of a room's timeline events (the gap's events
// included) before the first of them is dispatched, and once more with an
// empty run after the last (also when a handler or a run listener ended the
// dispatch early, so a listener the run never reached may get it too; that
// call must not throw). A run is at most Dispatcher::kMaxRun events in
// the order they are then dispatched; it lets a handler do the work of
// several events at once ahead of their dispatch (the encryption machine
// decrypts a run's encrypted events in one transaction). An exception of
// the first call ends the dispatch as a handler's would.
using RunListener = std::function<void(const Context&, std::span<const Event> run)>;

// Fetches the events a joined room's limited timeline left out, oldest
// first, as a JSON array (matrix/catch_up.h); an error ends the dispatch.
using GapFetcher =
    std::function<Result<nlohmann::json>(const Context&, const std::string& room_id,
                                         const std::string& prev_batch, std::string_view since)>;

// Tag of the error that a throwing handler or sync listener gives.
inline constexpr ErrorTag kHandlerFailed{"handler failed"};

class Dispatcher {
 public:
  // An all-events handler: called for every dispatched event, after those
  // registered before it.
  void on_event(EventHandler handler);
  // A type handler for events of `type` and class `cls`, called after all
  // all-events handlers and after the type handlers registered before it.
  void on(std::string type, EventClass cls, EventHandler handler);
  // A sync listener, called after those registered before it.
  void on_sync(SyncListener listener);
  // A run listener, called after those registered before it. With none,
  // each timeline event is dispatched as soon as it is parsed.
  void on_run(RunListener listener);
  // The most events of a run: a timeline longer than that comes in several.
  static constexpr std::size_t kMaxRun = 100;
  // What fills the gaps of limited timelines (none: gaps stay as they are).
  void set_gap_fetcher(GapFetcher fetcher) { gap_fetcher_ = std::move(fetcher); }

  // Calls the sync listeners in order and stops at the first that returns
  // false; gives false then, else true. A listener that throws ends the walk
  // with the error (tag kHandlerFailed) "failed to process sync response
  // (since token "<since>"): handler threw while running sync listener <n>:
  // <what the exception said>", <n> counting the listeners from 1; one that
  // returns an error ends it with "failed to process sync response (since
  // token "<since>"): sync listener <n> failed: <error>" (same tag).
  Result<bool> run_sync_listeners(const Context& ctx, const nlohmann::json& response,
                                  const ToDeviceEvents& to_device, std::string_view since) const;
  // The same with the to-device events parsed from `response` (a whole
  // response document: a listener view holds none).
  Result<bool> run_sync_listeners(const Context& ctx, const nlohmann::json& response,
                                  std::string_view since) const;

  // Dispatches the "events" list of each section of `response` in this
  // order: "to_device", "presence", the top-level "account_data", then per
  // joined room its "state", "timeline", "ephemeral" and "account_data"
  // (with a state-after section, "org.matrix.msc4222.state_after":
  // "timeline", then the state-after events, and no "state"), per invited
  // room its "invite_state", per left room its "state" and "timeline".
  // Rooms come in room-ID order. When `since` is not empty and a joined
  // room's "timeline" has "limited" true and a "prev_batch", the gap
  // fetcher's events for it come first, as timeline events, and events with
  // their IDs are then left out of the room's "state" and "timeline" (the
  // state section repeats the gap's state changes; after the gap come only
  // those it did not show). Each event of the body is parsed on its own,
  // dispatched and freed before the next, so no more than one event's
  // document of the body exists at a time; timeline events, when there are
  // run listeners, in runs of at most kMaxRun (a gap, at most the fetcher's
  // bound, is held while it is dispatched). Each event gets its room section
  // (RoomSection) and its content parsed for its type and class
  // (parse_content()). Dropped silently: entries that event_from_json()
  // refuses, and events of a known type whose content does not parse,
  // except to-device events, which then go out with unparsed content. With
  // `to_device` given (the events the sync listeners were given), those are
  // dispatched as they are instead of parsing the body's list again.
  //
  // A handler that throws ends the dispatch with the error (tag
  // kHandlerFailed) "failed to process sync response (since token
  // "<since>"): handler threw while handling <type> event <event ID> in room
  // <room ID>: <what the exception said>"; the event ID and room parts are
  // left out when empty.
  Result<void> dispatch_response(const Context& ctx, const SyncResponse& response,
                                 std::string_view since,
                                 const ToDeviceEvents* to_device = nullptr) const;
  // The same for a parsed document (SyncResponse::from_json()).
  Result<void> dispatch_response(const Context& ctx, const nlohmann::json& response,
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
  Result<void> dispatch_list(const Context& ctx, const SyncResponse& response,
                             const SyncResponse::List& list, const std::string& room_id,
                             RoomSection section, EventClass section_class, std::string_view since,
                             const std::unordered_set<std::string>* skip = nullptr) const;
  // Prepares one list entry and hands it to the handlers, unless its
  // "event_id" is in `skip`.
  // Hands a prepared event to the handlers, a throwing handler turned into
  // the dispatch's error.
  Result<void> dispatch_prepared(const Context& ctx, const Event& event,
                                 std::string_view since) const;
  Result<void> dispatch_entry(const Context& ctx, nlohmann::json obj, const std::string& room_id,
                              RoomSection section, EventClass section_class, std::string_view since,
                              const std::unordered_set<std::string>* skip) const;
  // The event of one list entry with its section and parsed content; none
  // for an entry that is no event, one whose known content does not parse,
  // or one whose "event_id" is in `skip`.
  static std::optional<Event> prepare_entry(nlohmann::json obj, const std::string& room_id,
                                            RoomSection section, EventClass section_class,
                                            const std::unordered_set<std::string>* skip);
  // Timeline events, `n` entries given by `entry`: in runs when there are
  // run listeners, else each as soon as it is parsed.
  Result<void> dispatch_timeline(const Context& ctx, std::size_t n,
                                 const std::function<nlohmann::json(std::size_t)>& entry,
                                 const std::string& room_id, RoomSection section,
                                 std::string_view since,
                                 const std::unordered_set<std::string>* skip) const;
  Result<void> dispatch_timeline(const Context& ctx, const SyncResponse& response,
                                 const SyncResponse::List& list, const std::string& room_id,
                                 RoomSection section, std::string_view since,
                                 const std::unordered_set<std::string>* skip = nullptr) const;
  // Hands a run to the run listeners, dispatches its events in order and
  // tells the listeners that it ended.
  Result<void> dispatch_run(const Context& ctx, std::span<const Event> run,
                            std::string_view since) const;
  // Dispatches the events missing before a joined room's limited timeline
  // and gives their IDs.
  Result<std::unordered_set<std::string>> fill_gap(const Context& ctx,
                                                   const SyncResponse::JoinedRoom& room,
                                                   const std::string& room_id,
                                                   std::string_view since) const;

  std::vector<SyncListener> sync_listeners_;
  std::vector<RunListener> run_listeners_;
  std::vector<EventHandler> all_handlers_;
  std::vector<TypeHandler> type_handlers_;
  GapFetcher gap_fetcher_;
};

}  // namespace tandril::matrix
