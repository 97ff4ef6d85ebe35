// The dispatch of a sync response written out plainly over one parsed
// document of the whole response: the reference that the dispatcher's
// indexed walk over the body is checked against (the sync fuzz target) and
// measured against (the sync benchmark). It prepares every event as the
// dispatcher does and hands it to `deliver`. With `gap` and a non-empty
// `since`, a joined room whose "timeline" has "limited" true and a string
// "prev_batch" other than "" first gets the events gap(room ID, prev_batch)
// gives, and events with their IDs are left out of its "state" and
// "timeline".
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>

#include "events/events.h"

namespace tandril::testing {

using DocumentGap =
    std::function<nlohmann::json(const std::string& room_id, const std::string& prev_batch)>;

inline void document_dispatch(nlohmann::json& response,
                              const std::function<void(const matrix::Event&)>& deliver,
                              const DocumentGap& gap = {}, std::string_view since = {}) {
  using matrix::EventClass;
  using matrix::RoomSection;
  using nlohmann::json;
  auto member = [](json* obj, const char* key) -> json* {
    if (obj == nullptr || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
  };
  auto array = [&](json* events, const std::string& room_id, RoomSection room_section,
                   EventClass cls, const std::unordered_set<std::string>* skip) {
    if (events == nullptr || !events->is_array()) return;
    for (json& obj : *events) {
      if (skip != nullptr && obj.is_object()) {
        auto id = obj.find("event_id");
        if (id != obj.end() && id->is_string() && skip->contains(id->get<std::string>())) continue;
      }
      auto ev = matrix::event_from_json(std::move(obj), room_id, cls);
      if (!ev.ok()) continue;
      ev->section = room_section;
      auto parsed = matrix::parse_content(ev->type, ev->cls, ev->raw);
      if (parsed.ok()) {
        ev->content = std::move(parsed).value();
      } else if (ev->cls != EventClass::to_device) {
        continue;
      }
      deliver(*ev);
    }
  };
  auto list = [&](json* section, const std::string& room_id, RoomSection room_section,
                  EventClass cls, const std::unordered_set<std::string>* skip = nullptr) {
    array(member(section, "events"), room_id, room_section, cls, skip);
  };
  json* resp = &response;
  list(member(resp, "to_device"), "", RoomSection::none, EventClass::to_device);
  list(member(resp, "presence"), "", RoomSection::none, EventClass::ephemeral);
  list(member(resp, "account_data"), "", RoomSection::none, EventClass::account_data);
  json* rooms = member(resp, "rooms");
  if (json* join = member(rooms, "join"); join && join->is_object()) {
    for (auto& [room_id, room] : join->items()) {
      json* r = &room;
      std::unordered_set<std::string> ids;
      json* timeline = member(r, "timeline");
      json* limited = member(timeline, "limited");
      json* prev_batch = member(timeline, "prev_batch");
      if (gap && !since.empty() && limited != nullptr && *limited == true &&
          prev_batch != nullptr && prev_batch->is_string() &&
          !prev_batch->get_ref<const std::string&>().empty()) {
        json missed = gap(room_id, prev_batch->get<std::string>());
        for (const json& e : missed) {
          auto id = e.is_object() ? e.find("event_id") : e.end();
          if (e.is_object() && id != e.end() && id->is_string()) ids.insert(id->get<std::string>());
        }
        array(&missed, room_id, RoomSection::join, EventClass::message, nullptr);
      }
      const std::unordered_set<std::string>* skip = ids.empty() ? nullptr : &ids;
      if (json* after = member(r, "org.matrix.msc4222.state_after")) {
        list(timeline, room_id, RoomSection::join, EventClass::message, skip);
        list(after, room_id, RoomSection::join, EventClass::message);
      } else {
        list(member(r, "state"), room_id, RoomSection::join, EventClass::message, skip);
        list(timeline, room_id, RoomSection::join, EventClass::message, skip);
      }
      list(member(r, "ephemeral"), room_id, RoomSection::join, EventClass::ephemeral);
      list(member(r, "account_data"), room_id, RoomSection::join, EventClass::account_data);
    }
  }
  if (json* invite = member(rooms, "invite"); invite && invite->is_object()) {
    for (auto& [room_id, room] : invite->items())
      list(member(&room, "invite_state"), room_id, RoomSection::invite, EventClass::message);
  }
  if (json* leave = member(rooms, "leave"); leave && leave->is_object()) {
    for (auto& [room_id, room] : leave->items()) {
      list(member(&room, "state"), room_id, RoomSection::leave, EventClass::message);
      list(member(&room, "timeline"), room_id, RoomSection::leave, EventClass::message);
    }
  }
}

}  // namespace tandril::testing
