/*
 * Walks a sync response and hands its events, one after another on the calling thread, to the
 * registered handlers. An entry passes through prepare_entry(), which drops or parses it, and then
 * dispatch_prepared(), which turns a handler's exception into an error that ends the walk.
 * Timeline entries may be gathered into runs between those two steps, so that run listeners see
 * them ahead of the handlers. To-device events can instead arrive already parsed, from the list
 * that the sync listeners were given. Dispatching changes no member of the dispatcher, so the
 * handler lists are the only state its calls share.
 */
#include "matrix/dispatcher.h"

#include <exception>

namespace tandril::matrix {

namespace {

using nlohmann::json;

// An exception_ptr cannot be read directly, so it is thrown again here to reach its message. The
// last branch covers thrown values that do not derive from std::exception.
std::string what_of(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

Error handler_failure(std::string_view since, const std::string& where, const std::string& what) {
  return Error(kHandlerFailed, "failed to process sync response (since token \"" +
                                   std::string(since) + "\"): handler threw while " + where + ": " +
                                   what);
}

// A text member of an object, empty when absent or not a text.
std::string text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ToDeviceEvent parse_to_device_event(json obj) {
  ToDeviceEvent out;
  // These texts are read before `obj` is moved into event_from_json() below, and they are kept
  // even when that call refuses the entry.
  if (obj.is_object()) {
    out.type = text_member(obj, "type");
    out.addressed = obj.contains("to_user_id");
    out.to_user_id = text_member(obj, "to_user_id");
    out.to_device_id = text_member(obj, "to_device_id");
  }
  auto ev = event_from_json(std::move(obj), "", EventClass::to_device);
  if (!ev.ok()) {
    out.error = std::move(ev).error();
    return out;
  }
  // Content that does not parse sets `error` but still leaves `event` filled in, so a caller must
  // not take a set `error` to mean that there is no event. Only the early return above gives an
  // error without an event.
  if (auto parsed = parse_content(ev->type, ev->cls, ev->raw); parsed.ok())
    ev->content = std::move(parsed).value();
  else
    out.error = std::move(parsed).error();
  out.event = std::move(ev).value();
  return out;
}

ToDeviceEvents parse_to_device_events(const SyncResponse& response) {
  ToDeviceEvents out;
  out.reserve(response.size(response.to_device()));
  // Refused entries are pushed too, so the result has one element per list entry and the indexes
  // match.
  for (std::size_t i = 0; i < response.size(response.to_device()); ++i)
    out.push_back(parse_to_device_event(response.element(response.to_device(), i)));
  return out;
}

ToDeviceEvents parse_to_device_events(const json& response) {
  ToDeviceEvents out;
  // A missing or misshapen "to_device" section counts as an empty list, not as a failure.
  if (!response.is_object()) return out;
  auto td = response.find("to_device");
  if (td == response.end() || !td->is_object()) return out;
  auto events = td->find("events");
  if (events == td->end() || !events->is_array()) return out;
  out.reserve(events->size());
  for (const json& obj : *events) out.push_back(parse_to_device_event(obj));
  return out;
}

void Dispatcher::on_event(EventHandler handler) { all_handlers_.push_back(std::move(handler)); }

void Dispatcher::on(std::string type, EventClass cls, EventHandler handler) {
  type_handlers_.push_back({std::move(type), cls, std::move(handler)});
}

void Dispatcher::on_sync(SyncListener listener) { sync_listeners_.push_back(std::move(listener)); }

void Dispatcher::on_run(RunListener listener) { run_listeners_.push_back(std::move(listener)); }

Result<bool> Dispatcher::run_sync_listeners(const Context& ctx, const json& response,
                                            std::string_view since) const {
  return run_sync_listeners(ctx, response, parse_to_device_events(response), since);
}

Result<bool> Dispatcher::run_sync_listeners(const Context& ctx, const json& response,
                                            const ToDeviceEvents& to_device,
                                            std::string_view since) const {
  for (std::size_t i = 0; i < sync_listeners_.size(); ++i) {
    try {
      Result<bool> go_on = sync_listeners_[i](ctx, response, to_device, since);
      if (!go_on.ok())
        return Error::wrap("failed to process sync response (since token \"" + std::string(since) +
                               "\"): sync listener " + std::to_string(i + 1) + " failed",
                           std::move(go_on).error())
            .set_tag(kHandlerFailed);
      // A stop is a successful result holding false, distinct from an error. Later listeners are
      // not called in either case.
      if (!*go_on) return false;
    } catch (...) {
      // what_of() has to be called inside the catch block, where std::current_exception() still
      // refers to the listener's exception.
      return handler_failure(since, "running sync listener " + std::to_string(i + 1),
                             what_of(std::current_exception()));
    }
  }
  return true;
}

void Dispatcher::dispatch_event(const Context& ctx, const Event& event) const {
  // Every all-events handler runs before the first type handler, so a type handler can rely on
  // what they did with the event. An exception skips all handlers that would have followed.
  for (const auto& h : all_handlers_) h(ctx, event);
  for (const auto& t : type_handlers_)
    if (t.cls == event.cls && t.type == event.type) t.handler(ctx, event);
}

// Sections without their own class (state, timeline, invite state) pass
// EventClass::message: events there are of class state exactly when they carry
// a state key.
std::optional<Event> Dispatcher::prepare_entry(json obj, const std::string& room_id,
                                               RoomSection section, EventClass section_class,
                                               const std::unordered_set<std::string>* skip) {
  // The ID is looked up in the raw JSON, so a skipped entry costs no parsing. An entry without a
  // text "event_id" can't be matched and goes on.
  if (skip != nullptr && obj.is_object()) {
    auto id = obj.find("event_id");
    if (id != obj.end() && id->is_string() && skip->contains(id->get_ref<const std::string&>()))
      return std::nullopt;
  }
  auto ev = event_from_json(std::move(obj), room_id, section_class);
  if (!ev.ok()) return std::nullopt;  // not an event at all: nothing to hand out
  Event& event = *ev;
  event.section = section;
  // The class decides what a parse failure means: a to-device event goes on with its content
  // unparsed, while an event of another class is dropped.
  if (event.cls != EventClass::to_device) {
    // A known type whose content does not parse is dropped silently.
    auto parsed = parse_content(event.type, event.cls, event.raw);
    if (!parsed.ok()) return std::nullopt;
    event.content = std::move(parsed).value();
  } else if (auto parsed = parse_content(event.type, event.cls, event.raw); parsed.ok()) {
    event.content = std::move(parsed).value();
  }
  // `event` is a reference into `ev`, so without the move the whole event would be copied into the
  // result.
  return std::move(event);
}

Result<void> Dispatcher::dispatch_entry(const Context& ctx, json obj, const std::string& room_id,
                                        RoomSection section, EventClass section_class,
                                        std::string_view since,
                                        const std::unordered_set<std::string>* skip) const {
  std::optional<Event> event = prepare_entry(std::move(obj), room_id, section, section_class, skip);
  // A dropped entry counts as success, so one bad event does not stop those after it.
  if (!event) return {};
  return dispatch_prepared(ctx, *event, since);
}

Result<void> Dispatcher::dispatch_run(const Context& ctx, std::span<const Event> run,
                                      std::string_view since) const {
  // An empty span is the listeners' sign that a run has ended, so an empty run must not be
  // announced as a new one.
  if (run.empty()) return {};
  // Every run listener hears of the run's end, also when a listener or a
  // handler ends the dispatch early.
  struct Ended {
    const Dispatcher& d;
    const Context& ctx;
    // Destructors are noexcept by default, so a listener that throws in this call ends the process
    // through std::terminate(). The guard is created before the first listener is called, so the
    // returns below all pass through here.
    ~Ended() {
      for (const auto& l : d.run_listeners_) l(ctx, {});
    }
  } ended{*this, ctx};
  for (std::size_t i = 0; i < run_listeners_.size(); ++i) {
    try {
      // Listeners get the same Event objects that the handlers receive below, and these stay in
      // place until the closing call with the empty run.
      run_listeners_[i](ctx, run);
    } catch (...) {
      return handler_failure(since, "running run listener " + std::to_string(i + 1),
                             what_of(std::current_exception()));
    }
  }
  // The first failing event ends the loop, and the rest of the run is not dispatched.
  for (const Event& event : run) TANDRIL_TRY(dispatch_prepared(ctx, event, since));
  return {};
}

Result<void> Dispatcher::dispatch_prepared(const Context& ctx, const Event& event,
                                           std::string_view since) const {
  try {
    dispatch_event(ctx, event);
  } catch (...) {
    // The text names only what is known: an event without an ID in room "!r" gives "handling
    // m.room.message event in room !r".
    std::string where = "handling " + event.type + " event";
    if (!event.event_id.empty()) where += " " + event.event_id;
    if (!event.room_id.empty()) where += " in room " + event.room_id;
    return handler_failure(since, where, what_of(std::current_exception()));
  }
  return {};
}

Result<void> Dispatcher::dispatch_list(const Context& ctx, const SyncResponse& response,
                                       const SyncResponse::List& list, const std::string& room_id,
                                       RoomSection section, EventClass section_class,
                                       std::string_view since,
                                       const std::unordered_set<std::string>* skip) const {
  // The element is fetched inside the loop, so its document is gone before the next one is built.
  for (std::size_t i = 0; i < response.size(list); ++i)
    TANDRIL_TRY(dispatch_entry(ctx, response.element(list, i), room_id, section, section_class,
                               since, skip));
  return {};
}

Result<void> Dispatcher::dispatch_timeline(const Context& ctx, std::size_t n,
                                           const std::function<json(std::size_t)>& entry,
                                           const std::string& room_id, RoomSection section,
                                           std::string_view since,
                                           const std::unordered_set<std::string>* skip) const {
  std::vector<Event> run;
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<Event> event =
        prepare_entry(entry(i), room_id, section, EventClass::message, skip);
    // Without run listeners there is nothing to gather for, so the event goes out at once and
    // `run` stays empty.
    if (event && run_listeners_.empty()) {
      TANDRIL_TRY(dispatch_prepared(ctx, *event, since));
      continue;
    }
    if (event) run.push_back(std::move(*event));
    // The limit counts prepared events, not entries: with kMaxRun at 100, 250 good entries give
    // runs of 100, 100 and 50, while 150 entries of which 60 are dropped give one run of 90. The
    // second test flushes the rest even when the last entry itself was dropped; dispatch_run()
    // ignores a run that is empty by then.
    if (run.size() == kMaxRun || i + 1 == n) {
      TANDRIL_TRY(dispatch_run(ctx, run, since));
      run.clear();
    }
  }
  return {};
}

Result<void> Dispatcher::dispatch_timeline(const Context& ctx, const SyncResponse& response,
                                           const SyncResponse::List& list,
                                           const std::string& room_id, RoomSection section,
                                           std::string_view since,
                                           const std::unordered_set<std::string>* skip) const {
  return dispatch_timeline(
      ctx, response.size(list), [&](std::size_t i) { return response.element(list, i); }, room_id,
      section, since, skip);
}

Result<std::unordered_set<std::string>> Dispatcher::fill_gap(const Context& ctx,
                                                             const SyncResponse::JoinedRoom& room,
                                                             const std::string& room_id,
                                                             std::string_view since) const {
  std::unordered_set<std::string> ids;
  // The gap lies between `since` and `prev_batch`, so without both ends there is nothing to fetch.
  // A first sync has no `since` and gets no gap events.
  if (!gap_fetcher_ || since.empty() || !room.limited || room.prev_batch.empty()) return ids;
  TANDRIL_ASSIGN(json missed, gap_fetcher_(ctx, room_id, room.prev_batch, since));
  if (!missed.is_array()) return ids;
  // The IDs must be gathered before the dispatch below, which moves the entries out of `missed`.
  for (const json& e : missed) {
    auto id = e.is_object() ? e.find("event_id") : e.end();
    if (e.is_object() && id != e.end() && id->is_string()) ids.insert(id->get<std::string>());
  }
  // No skip set is passed, because `ids` holds the IDs of these very events and would drop them.
  // Moving an entry out is possible because dispatch_timeline() asks for each index once.
  TANDRIL_TRY(dispatch_timeline(
      ctx, missed.size(), [&](std::size_t i) { return std::move(missed[i]); }, room_id,
      RoomSection::join, since, nullptr));
  return ids;
}

Result<void> Dispatcher::dispatch_response(const Context& ctx, const SyncResponse& response,
                                           std::string_view since,
                                           const ToDeviceEvents* to_device) const {
  // Stands for the room ID of events outside any room, which also keeps the room part out of their
  // error texts.
  const std::string none;
  if (to_device != nullptr) {
    // Entries that were refused as events are still in the list, hence the test.
    for (const ToDeviceEvent& e : *to_device)
      if (e.event) TANDRIL_TRY(dispatch_prepared(ctx, *e.event, since));
  } else {
    TANDRIL_TRY(dispatch_list(ctx, response, response.to_device(), none, RoomSection::none,
                              EventClass::to_device, since));
  }
  TANDRIL_TRY(dispatch_list(ctx, response, response.presence(), none, RoomSection::none,
                            EventClass::ephemeral, since));
  TANDRIL_TRY(dispatch_list(ctx, response, response.account_data(), none, RoomSection::none,
                            EventClass::account_data, since));
  constexpr auto join = RoomSection::join;
  constexpr auto message = EventClass::message;
  for (const auto& [room_id, room] : response.joined()) {
    // The set belongs to one room and must outlive the calls that use `skip`. If the gap brought
    // $a and $b and the timeline holds $b and $c, only $c is dispatched from the timeline.
    TANDRIL_ASSIGN(const std::unordered_set<std::string> caught_up,
                   fill_gap(ctx, room, room_id, since));
    const std::unordered_set<std::string>* skip = caught_up.empty() ? nullptr : &caught_up;
    // "state" describes the room before its timeline and so goes first; the state-after section
    // describes it at the timeline's end and so goes last. It is sent without `skip`, so that its
    // events have the final word even when the gap already showed them.
    if (room.has_state_after) {
      TANDRIL_TRY(dispatch_timeline(ctx, response, room.timeline, room_id, join, since, skip));
      TANDRIL_TRY(dispatch_list(ctx, response, room.state_after, room_id, join, message, since));
    } else {
      TANDRIL_TRY(dispatch_list(ctx, response, room.state, room_id, join, message, since, skip));
      TANDRIL_TRY(dispatch_timeline(ctx, response, room.timeline, room_id, join, since, skip));
    }
    TANDRIL_TRY(
        dispatch_list(ctx, response, room.ephemeral, room_id, join, EventClass::ephemeral, since));
    TANDRIL_TRY(dispatch_list(ctx, response, room.account_data, room_id, join,
                              EventClass::account_data, since));
  }
  for (const auto& [room_id, room] : response.invited())
    TANDRIL_TRY(dispatch_list(ctx, response, room.invite_state, room_id, RoomSection::invite,
                              EventClass::message, since));
  // Left rooms get no gap filling: a limited timeline here is dispatched as it stands.
  for (const auto& [room_id, room] : response.left()) {
    TANDRIL_TRY(dispatch_list(ctx, response, room.state, room_id, RoomSection::leave,
                              EventClass::message, since));
    TANDRIL_TRY(
        dispatch_timeline(ctx, response, room.timeline, room_id, RoomSection::leave, since));
  }
  return {};
}

Result<void> Dispatcher::dispatch_response(const Context& ctx, const json& response,
                                           std::string_view since) const {
  // No parsed to-device events are passed on, so they are parsed from the document here.
  return dispatch_response(ctx, SyncResponse::from_json(response), since);
}

}  // namespace tandril::matrix
