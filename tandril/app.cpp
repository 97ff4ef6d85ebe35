/*
 * Reads lines from the editor and sends each as a text message to the room in use, logging the
 * outcome, and reports fatal errors after closing the editor.
 */
#include "tandril/app.h"

#include "util/fd_io.h"

namespace tandril::app {

void report_fatal(LineEditor* rl, const Error& error, int fd) {
  if (rl != nullptr) rl->close();
  (void)write_all(fd, "Fatal error: " + error.text() + "\n");
}

void run_input_loop(LineEditor& rl, const RoomInUse& room, const logging::Logger& log,
                    const SendFn& send) {
  for (;;) {
    Result<std::string> line = rl.read_line();
    // End of input and interrupt both end the loop; text typed before an
    // interrupt is dropped.
    if (!line) return;
    // Asked for again on each line, so a change of room applies to the next line entered. A line
    // entered without a room is dropped, not queued.
    const std::string room_id = room.get();
    if (room_id.empty()) {
      log.error().msg("Wait for an incoming message before sending messages");
      continue;
    }
    nlohmann::ordered_json content;
    content["msgtype"] = "m.text";
    content["body"] = *line;
    Result<std::string> sent = send(room_id, content);
    if (!sent) {
      log.error().err(sent.error()).msg("Failed to send event");
    } else {
      log.info().str("event_id", *sent).msg("Event sent");
    }
  }
}

}  // namespace tandril::app
