#include "tandril/handlers.h"

namespace tandril::app {

std::string RoomInUse::get() const {
  std::lock_guard lock(mu_);
  return lastRoomID;
}

void RoomInUse::set(const std::string& room_id) {
  std::lock_guard lock(mu_);
  lastRoomID = room_id;
  rl_.set_prompt(room_id + "> ");
}

void Handlers::on_event(const EventView& ev) const {
  log_.info().str("TYPE", ev.type).msg("Event");
}

void Handlers::on_message(const EventView& ev, std::string_view body) const {
  // The prompt changes before the log line, so the redraw after the line
  // already shows the new room.
  room_.set(std::string(ev.room_id));
  log_.info()
      .str("sender", ev.sender)
      .str("type", ev.type)
      .str("id", ev.event_id)
      .str("body", body)
      .msg("Received message");
}

void Handlers::on_member(const Context& ctx, const EventView& ev,
                         std::string_view membership) const {
  if (!ev.state_key || membership != "invite") return;
  const std::string own = own_user_id_();
  if (own.empty() || *ev.state_key != own) return;

  const std::string room_id(ev.room_id);
  if (Result<void> r = join_(ctx, room_id); !r) {
    log_.error()
        .err(r.error())
        .str("room_id", ev.room_id)
        .str("inviter", ev.sender)
        .msg("Failed to join room after invite");
    return;
  }
  room_.set(room_id);
  log_.info().str("room_id", ev.room_id).str("inviter", ev.sender).msg("Joined room after invite");
}

}  // namespace tandril::app
