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
  // Only an invitation the response lists as pending is acted on: an old
  // invite in a joined room's history would join it a second time, and one in
  // a left room (invited, then kicked) would undo the kick.
  if (!ev.pending_invite || !ev.state_key || membership != "invite") return;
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

namespace {

EventView view_of(const matrix::Event& ev) {
  EventView v{ev.type, ev.room_id, ev.sender, ev.event_id, std::nullopt};
  if (ev.state_key) v.state_key = *ev.state_key;
  v.pending_invite = ev.section == matrix::RoomSection::invite;
  return v;
}

}  // namespace

void register_handlers(matrix::Dispatcher& dispatcher, const Handlers& handlers) {
  const Handlers* h = &handlers;
  dispatcher.on_event([h](const Context&, const matrix::Event& ev) { h->on_event(view_of(ev)); });
  dispatcher.on("m.room.message", matrix::EventClass::message,
                [h](const Context&, const matrix::Event& ev) {
                  const matrix::MessageContent* m = ev.as<matrix::MessageContent>();
                  h->on_message(view_of(ev), m != nullptr ? std::string_view(m->body) : "");
                });
  dispatcher.on("m.room.member", matrix::EventClass::state,
                [h](const Context& ctx, const matrix::Event& ev) {
                  const matrix::MemberContent* m = ev.as<matrix::MemberContent>();
                  if (m == nullptr) return;
                  h->on_member(ctx, view_of(ev), m->membership);
                });
}

}  // namespace tandril::app
