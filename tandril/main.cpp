// tandril's entry: the command line, the start-up sequence on the main
// thread, the input loop and the shutdown. Every failure during start-up ends
// the program by the fatal stop: the line editor closed if open, the error's
// text on standard error, status 2. SIGINT, SIGTERM and SIGHUP end it as the
// end of input does (tandril/signals.h).
#include <unistd.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logging/console_writer.h"
#include "logging/logger.h"
#include "matrix/client.h"
#include "matrix/crypto/helper.h"
#include "tandril/app.h"
#include "tandril/flags.h"
#include "tandril/handlers.h"
#include "tandril/line_editor.h"
#include "tandril/signals.h"
#include "util/fd_io.h"

namespace tandril::app {
namespace {

int run(int argc, char** argv) {
  // Before any other thread exists, so that all of them inherit the blocked
  // termination signals.
  ShutdownSignals& signals = ShutdownSignals::install();

  // The command line. The settings are complete before anything else runs
  // and are read-only afterwards.
  std::vector<std::string_view> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  ParseResult parsed = parse_flags(args);
  scrub_password(argv, argc, parsed.password_spans);
  if (parsed.exit_status) {
    // A failed write is ignored: standard error is where it would be reported.
    (void)write_all(2, parsed.diagnostics);
    return *parsed.exit_status;
  }
  const std::string_view program = args.empty() ? std::string_view() : args[0];
  if (std::optional<std::string> usage = check_required(parsed.settings, program)) {
    (void)write_all(2, *usage);
    return 1;
  }
  const Settings settings = std::move(parsed.settings);

  // The Matrix client, with no user and no access token yet.
  Result<std::unique_ptr<matrix::Client>> made_client =
      matrix::Client::create(settings.homeserver, "", "");
  if (!made_client) {
    report_fatal(nullptr, made_client.error());
    return 2;
  }
  const std::unique_ptr<matrix::Client> client = std::move(made_client).value();

  // The line editor. From here on every way out closes it.
  Result<std::unique_ptr<LineEditor>> made_rl = LineEditor::create("[no room]> ");
  if (!made_rl) {
    report_fatal(nullptr, made_rl.error());
    return 2;
  }
  const std::unique_ptr<LineEditor> rl = std::move(made_rl).value();
  // A termination signal from here on closes the editor, which ends a read
  // as the end of input does and restores the terminal.
  const ShutdownSignals::Attachment attached(signals, rl.get());

  // The console logger writing through the line editor, the logging
  // defaults, and the same logger for the client library.
  const logging::Logger log =
      logging::Logger(std::make_shared<logging::ConsoleWriter>(rl->output()),
                      settings.debug ? logging::Level::trace : logging::Level::info)
          .with_hook(logging::timestamp_hook());
  logging::apply_defaults(log);
  client->set_logger(log);

  // The room in use and the program's three handlers, which run before the
  // encryption handlers that initialisation registers.
  RoomInUse room(*rl);
  const Handlers handlers(
      room, log,
      [&client](const Context& ctx, const std::string& room_id) -> Result<void> {
        Result<std::string> joined = client->join_room(ctx, room_id);
        if (!joined) return std::move(joined).error();
        return {};
      },
      [&client] { return client->user_id(); });
  register_handlers(client->dispatcher(), handlers);

  // The encryption helper on the database, the login request,
  // initialisation (database upgrade, login, keys) and binding.
  Result<std::unique_ptr<matrix::crypto::CryptoHelper>> made_helper =
      matrix::crypto::CryptoHelper::create(*client, matrix::crypto::pickle_key_from_env(),
                                           settings.database);
  if (!made_helper) {
    report_fatal(rl.get(), made_helper.error());
    return 2;
  }
  const std::unique_ptr<matrix::crypto::CryptoHelper> helper = std::move(made_helper).value();
  matrix::LoginRequest login;
  login.user = settings.username;
  login.password = settings.password;
  helper->set_login_request(std::move(login));
  // A termination signal cancels the requests of the initialisation (the
  // login may wait up to the request limit); the program then ends as after
  // the end of input.
  if (Result<void> init = helper->init(Context(signals.token())); !init) {
    if (signals.requested()) {
      if (Result<void> closed = helper->close(); !closed)
        log.error().err(closed.error()).msg("Error closing database");
      rl->close();
      return 0;
    }
    report_fatal(rl.get(), init.error());
    return 2;
  }
  helper->bind();

  // Running: the sync task beside the input loop.
  log.info().msg("Now running");
  std::stop_source syncCtx;
  std::jthread sync_task([&client, &rl, &syncCtx] {
    const Result<void> result = client->sync(Context(syncCtx.get_token()));
    if (result ? syncCtx.stop_requested() : result.error().canceled()) return;
    // Any other end of the sync loop ends the program. The main thread is
    // still running (reading a line or sending one) and owns every object,
    // so this task must not unwind or run exit handlers: std::exit() would
    // destroy globals (the default loggers, the line editor's output) under
    // the main thread's feet, and returning would leave the main thread
    // running without a sync. _exit() ends all threads at once without
    // destructors; the database is left as SQLite's journal keeps it, every
    // committed transaction intact. The line editor is closed first so the
    // terminal is back in its normal mode when the report is written.
    report_fatal(rl.get(), result ? Error("the sync loop ended without an error") : result.error());
    _exit(2);
  });

  // The input loop, one line at a time. The end of input never cuts a send
  // short; a termination signal does, as it must end the program soon.
  run_input_loop(
      *rl, room, log,
      [&client, &signals](const std::string& room_id, const nlohmann::ordered_json& content) {
        return client->send_message_event(Context(signals.token()), room_id, "m.room.message",
                                          content);
      });

  // Shutdown: stop the sync task and wait for it before the database
  // closes, so that no task touches the closed store.
  syncCtx.request_stop();
  sync_task.join();
  if (Result<void> closed = helper->close(); !closed)
    log.error().err(closed.error()).msg("Error closing database");
  rl->close();
  return 0;
}

}  // namespace
}  // namespace tandril::app

int main(int argc, char** argv) { return tandril::app::run(argc, argv); }
