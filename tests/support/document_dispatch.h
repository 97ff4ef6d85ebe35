// The dispatch of a sync response written out plainly over one parsed
// document of the whole response: the reference that the dispatcher's
// indexed walk over the body is checked against (the sync fuzz target) and
// measured against (the sync benchmark). It prepares every event as the
// dispatcher does and hands it to `deliver`.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "matrix/events.h"

namespace tandril::testing {

inline void document_dispatch(nlohmann::json& response,
                              const std::function<void(const matrix::Event&)>& deliver) {
  using matrix::EventClass;
  using matrix::RoomSection;
  using nlohmann::json;
  auto member = [](json* obj, const char* key) -> json* {
    if (obj == nullptr || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
  };
  auto list = [&](json* section, const std::string& room_id, RoomSection room_section,
                  EventClass cls) {
    json* events = member(section, "events");
    if (events == nullptr || !events->is_array()) return;
    for (json& obj : *events) {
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
  json* resp = &response;
  list(member(resp, "to_device"), "", RoomSection::none, EventClass::to_device);
  list(member(resp, "presence"), "", RoomSection::none, EventClass::ephemeral);
  list(member(resp, "account_data"), "", RoomSection::none, EventClass::account_data);
  json* rooms = member(resp, "rooms");
  if (json* join = member(rooms, "join"); join && join->is_object()) {
    for (auto& [room_id, room] : join->items()) {
      json* r = &room;
      if (json* after = member(r, "org.matrix.msc4222.state_after")) {
        list(member(r, "timeline"), room_id, RoomSection::join, EventClass::message);
        list(after, room_id, RoomSection::join, EventClass::message);
      } else {
        list(member(r, "state"), room_id, RoomSection::join, EventClass::message);
        list(member(r, "timeline"), room_id, RoomSection::join, EventClass::message);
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
