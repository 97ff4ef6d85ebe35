// The pieces of tandril's entry that tests drive directly: the input loop
// and the fatal-stop report.
//
// tandril/main.cpp holds the start-up sequence and the shutdown and calls
// these; tests drive them with a scripted line editor and a fake send
// operation.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "logging/logger.h"
#include "tandril/handlers.h"
#include "tandril/line_editor.h"
#include "util/error.h"

namespace tandril::app {

// Sends one message event of type "m.room.message" with `content` to
// `room_id`; returns the event ID the homeserver assigned.
using SendFn =
    std::function<Result<std::string>(const std::string& room_id, const nlohmann::ordered_json&)>;

// Reads lines until the read fails (end of input, interrupt, close) and sends
// each to the room in use at the moment the read returned. One line at a
// time: the next read starts only after the send has finished.
void run_input_loop(LineEditor& rl, const RoomInUse& room, const logging::Logger& log,
                    const SendFn& send);

// The first two steps of the fatal stop: closes the line editor when there is
// one (ending raw mode) and writes the report with the error's text to `fd`.
// The caller then ends the process with status 2.
// A failure to write the report is ignored, as there is nowhere left to
// report it.
void report_fatal(LineEditor* rl, const Error& error, int fd = 2);

}  // namespace tandril::app
