#include "matrix/dispatcher.h"

#include <exception>

namespace tandril::matrix {

namespace {

using nlohmann::json;

std::string what_of(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The member `key` of `obj` when it is an object holding it, else null.
json* member(json* obj, const char* key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

json* events_of(json* section) { return member(section, "events"); }

Error handler_failure(std::string_view since, const std::string& where, const std::string& what) {
  return Error(kHandlerFailed, "failed to process sync response (since token \"" +
                                   std::string(since) + "\"): handler threw while " + where + ": " +
                                   what);
}

}  // namespace

void Dispatcher::on_event(EventHandler handler) { all_handlers_.push_back(std::move(handler)); }

void Dispatcher::on(std::string type, EventClass cls, EventHandler handler) {
  type_handlers_.push_back({std::move(type), cls, std::move(handler)});
}

void Dispatcher::on_sync(SyncListener listener) { sync_listeners_.push_back(std::move(listener)); }

Result<bool> Dispatcher::run_sync_listeners(const Context& ctx, const json& response,
                                            std::string_view since) const {
  for (std::size_t i = 0; i < sync_listeners_.size(); ++i) {
    try {
      Result<bool> go_on = sync_listeners_[i](ctx, response, since);
      if (!go_on.ok())
        return Error::wrap("failed to process sync response (since token \"" + std::string(since) +
                               "\"): sync listener " + std::to_string(i + 1) + " failed",
                           std::move(go_on).error())
            .set_tag(kHandlerFailed);
      if (!*go_on) return false;
    } catch (...) {
      return handler_failure(since, "running sync listener " + std::to_string(i + 1),
                             what_of(std::current_exception()));
    }
  }
  return true;
}

void Dispatcher::dispatch_event(const Context& ctx, const Event& event) const {
  for (const auto& h : all_handlers_) h(ctx, event);
  for (const auto& t : type_handlers_)
    if (t.cls == event.cls && t.type == event.type) t.handler(ctx, event);
}

// Sections without their own class (state, timeline, invite state) pass
// EventClass::message: events there are of class state exactly when they carry
// a state key.
Result<void> Dispatcher::dispatch_list(const Context& ctx, json* list, const std::string& room_id,
                                       RoomSection section, EventClass section_class,
                                       std::string_view since,
                                       const std::unordered_set<std::string>* skip) const {
  if (list == nullptr || !list->is_array()) return {};
  for (json& obj : *list) {
    if (skip != nullptr && obj.is_object()) {
      auto id = obj.find("event_id");
      if (id != obj.end() && id->is_string() && skip->contains(id->get_ref<const std::string&>()))
        continue;
    }
    auto ev = event_from_json(std::move(obj), room_id, section_class);
    if (!ev.ok()) continue;  // not an event at all: nothing to hand out
    Event& event = *ev;
    event.section = section;
    if (event.cls != EventClass::to_device) {
      // A known type whose content does not parse is dropped silently.
      auto parsed = parse_content(event.type, event.cls, event.raw);
      if (!parsed.ok()) continue;
      event.content = std::move(parsed).value();
    } else if (auto parsed = parse_content(event.type, event.cls, event.raw); parsed.ok()) {
      event.content = std::move(parsed).value();
    }
    try {
      dispatch_event(ctx, event);
    } catch (...) {
      std::string where = "handling " + event.type + " event";
      if (!event.event_id.empty()) where += " " + event.event_id;
      if (!room_id.empty()) where += " in room " + room_id;
      return handler_failure(since, where, what_of(std::current_exception()));
    }
  }
  return {};
}

Result<std::unordered_set<std::string>> Dispatcher::fill_gap(const Context& ctx, json& room,
                                                             const std::string& room_id,
                                                             std::string_view since) const {
  std::unordered_set<std::string> ids;
  json* timeline = member(&room, "timeline");
  json* limited = member(timeline, "limited");
  json* prev_batch = member(timeline, "prev_batch");
  if (!gap_fetcher_ || since.empty() || limited == nullptr || *limited != true ||
      prev_batch == nullptr || !prev_batch->is_string() || prev_batch->empty())
    return ids;
  TANDRIL_ASSIGN(json missed, gap_fetcher_(ctx, room_id, prev_batch->get<std::string>(), since));
  for (const json& e : missed) {
    auto id = e.is_object() ? e.find("event_id") : e.end();
    if (e.is_object() && id != e.end() && id->is_string()) ids.insert(id->get<std::string>());
  }
  TANDRIL_TRY(dispatch_list(ctx, &missed, room_id, RoomSection::join, EventClass::message, since));
  return ids;
}

Result<void> Dispatcher::dispatch_response(const Context& ctx, json& response,
                                           std::string_view since) const {
  json* resp = &response;
  const std::string none;
  TANDRIL_TRY(dispatch_list(ctx, events_of(member(resp, "to_device")), none, RoomSection::none,
                            EventClass::to_device, since));
  TANDRIL_TRY(dispatch_list(ctx, events_of(member(resp, "presence")), none, RoomSection::none,
                            EventClass::ephemeral, since));
  TANDRIL_TRY(dispatch_list(ctx, events_of(member(resp, "account_data")), none, RoomSection::none,
                            EventClass::account_data, since));
  json* rooms = member(resp, "rooms");
  if (json* join = member(rooms, "join"); join && join->is_object()) {
    for (auto& [room_id, room] : join->items()) {
      json* r = &room;
      TANDRIL_ASSIGN(const std::unordered_set<std::string> caught_up,
                     fill_gap(ctx, room, room_id, since));
      const std::unordered_set<std::string>* skip = caught_up.empty() ? nullptr : &caught_up;
      if (json* after = member(r, "org.matrix.msc4222.state_after")) {
        TANDRIL_TRY(dispatch_list(ctx, events_of(member(r, "timeline")), room_id, RoomSection::join,
                                  EventClass::message, since, skip));
        TANDRIL_TRY(dispatch_list(ctx, events_of(after), room_id, RoomSection::join,
                                  EventClass::message, since));
      } else {
        TANDRIL_TRY(dispatch_list(ctx, events_of(member(r, "state")), room_id, RoomSection::join,
                                  EventClass::message, since, skip));
        TANDRIL_TRY(dispatch_list(ctx, events_of(member(r, "timeline")), room_id, RoomSection::join,
                                  EventClass::message, since, skip));
      }
      TANDRIL_TRY(dispatch_list(ctx, events_of(member(r, "ephemeral")), room_id, RoomSection::join,
                                EventClass::ephemeral, since));
      TANDRIL_TRY(dispatch_list(ctx, events_of(member(r, "account_data")), room_id,
                                RoomSection::join, EventClass::account_data, since));
    }
  }
  if (json* invite = member(rooms, "invite"); invite && invite->is_object()) {
    for (auto& [room_id, room] : invite->items())
      TANDRIL_TRY(dispatch_list(ctx, events_of(member(&room, "invite_state")), room_id,
                                RoomSection::invite, EventClass::message, since));
  }
  if (json* leave = member(rooms, "leave"); leave && leave->is_object()) {
    for (auto& [room_id, room] : leave->items()) {
      TANDRIL_TRY(dispatch_list(ctx, events_of(member(&room, "state")), room_id, RoomSection::leave,
                                EventClass::message, since));
      TANDRIL_TRY(dispatch_list(ctx, events_of(member(&room, "timeline")), room_id,
                                RoomSection::leave, EventClass::message, since));
    }
  }
  return {};
}

}  // namespace tandril::matrix
