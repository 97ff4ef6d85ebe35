// The program's own event handlers and the room in use.
//
// The entry registers three handlers on the client's event dispatcher before
// the encryption helper is created: one for every event (logs "Event"), one
// for received messages (makes the message's room the room in use) and one
// for membership events (joins the room when the bot itself has a pending
// invitation). The input loop sends each typed line to the room in use.
//
// The handlers see events through EventView, plain views of the fields they
// need, so that they do not depend on how the Matrix layer models events;
// register_handlers() adapts the dispatcher's events to it. They run on the
// sync task and, for late-decrypted events, on short-lived tasks of the
// encryption machine, so the room in use is guarded by its own lock.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "matrix/dispatcher.h"
#include "tandril/line_editor.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::app {

// The room in use (`lastRoomID`), shared between the handlers, which set it,
// and the input loop, which reads it. The prompt follows it: set() changes
// both under the lock, so the prompt always names the room in use.
class RoomInUse {
 public:
  explicit RoomInUse(LineEditor& rl) : rl_(rl) {}

  // A copy of the room in use; empty before the first message or join.
  std::string get() const;

  // Makes `room_id` the room in use and sets the prompt to "<room_id>> ".
  // Holds the lock across the prompt change; lock order: this lock before
  // the line editor's buffer lock, never the other way round.
  void set(const std::string& room_id);

 private:
  LineEditor& rl_;
  mutable std::mutex mu_;  // guards lastRoomID; held only to copy or to write it and set the prompt
  std::string lastRoomID;
};

// What a handler reads from one dispatched event.
struct EventView {
  std::string_view type;
  std::string_view room_id;
  std::string_view sender;
  std::string_view event_id;
  std::optional<std::string_view> state_key;  // absent, or a text that may be empty
  // The event came from a room that the sync response lists under "invite":
  // only there is an invitation still pending. The same invite event in the
  // state or timeline of a joined or left room is history.
  bool pending_invite = false;
};

class Handlers {
 public:
  // Joins a room by ID with the handler's context.
  using JoinFn = std::function<Result<void>(const Context&, const std::string& room_id)>;
  // The bot's own user ID as the client holds it (empty before login).
  using UserIdFn = std::function<std::string()>;

  // `room`, `log` and whatever `join` and `own_user_id` refer to must outlive
  // every dispatch that can reach these handlers.
  Handlers(RoomInUse& room, const logging::Logger& log, JoinFn join, UserIdFn own_user_id)
      : room_(room), log_(log), join_(std::move(join)), own_user_id_(std::move(own_user_id)) {}

  // Every event: info "Event" with the field "TYPE".
  void on_event(const EventView& ev) const;

  // A message-class "m.room.message": the room in use becomes the event's room,
  // then info "Received message". `body` is the content's body, or empty when
  // the content is not message content.
  void on_message(const EventView& ev, std::string_view body) const;

  // A state-class "m.room.member": when the event is a pending invitation
  // (EventView::pending_invite), its state key is exactly the bot's own user
  // ID and `membership` exactly "invite", joins the room (inside the
  // dispatch, with `ctx`) and on success makes it the room in use.
  void on_member(const Context& ctx, const EventView& ev, std::string_view membership) const;

 private:
  RoomInUse& room_;
  const logging::Logger& log_;
  JoinFn join_;
  UserIdFn own_user_id_;
};

// Registers the three handlers on `dispatcher`, in this order: the
// all-events handler, the message handler for ("m.room.message", message),
// the member handler for ("m.room.member", state). `handlers` must outlive
// every dispatch.
void register_handlers(matrix::Dispatcher& dispatcher, const Handlers& handlers);

}  // namespace tandril::app
