#include "matrix/sync.h"

#include "matrix/client.h"
#include "matrix/state_updater.h"

namespace tandril::matrix {

using namespace std::chrono_literals;

nlohmann::ordered_json sync_filter() {
  return nlohmann::ordered_json{{"room", {{"timeline", {{"limit", 50}}}}}};
}

Result<void> wait_before_retry(const Context& ctx) { return ctx.sleep_for(10s); }

Result<void> run_sync_loop(Client& client, const Context& ctx, const SyncOptions& options) {
  auto retry_wait = options.retry_wait
                        ? options.retry_wait
                        : std::function<Result<void>(const Context&)>(wait_before_retry);
  auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
  const logging::Logger& log = logging::logger_for(ctx, client.logger());

  const std::string user_id = client.user_id();
  SyncStore& store = client.sync_store();
  auto loaded = store.load_next_batch(ctx, user_id);
  if (!loaded.ok()) return Error::wrap("unable to load batch", loaded.error());
  std::string since = std::move(loaded).value();

  TANDRIL_ASSIGN(std::string filter_id, store.load_filter_id(ctx, user_id));
  if (filter_id.empty()) {
    TANDRIL_ASSIGN(filter_id, client.create_filter(ctx, sync_filter()));
    TANDRIL_TRY(store.save_filter_id(ctx, user_id, filter_id));
  }

  bool catching_up = true;  // first request of the run, or the first after a failure
  while (true) {
    // Stopped between two requests (for example during a join in the
    // dispatch): end here rather than start a request only to cancel it.
    if (ctx.canceled()) return Context::canceled_error();
    const int timeout_ms = catching_up || since.empty() ? 0 : 30000;
    const auto start = now();
    auto resp = client.sync_request(ctx, filter_id, since, timeout_ms);
    const auto took = now() - start;
    if (!resp.ok()) {
      Error err = std::move(resp).error();
      // Stopped while the request was under way: the stop ends the loop, not
      // whatever the request ended with, as the sync task tells a stop from
      // a failure by the error.
      if (err.canceled()) return err;
      if (ctx.canceled()) return Context::canceled_error();
      if (err.find_code("M_UNKNOWN_TOKEN") != nullptr) return err;
      catching_up = true;
      TANDRIL_TRY(retry_wait(ctx));
      continue;
    }
    catching_up = false;
    const auto limit = std::chrono::milliseconds(timeout_ms) + (since.empty() ? 60s : 10s);
    if (took > limit) {
      log.warn()
          .str("since", since)
          .dur_ms("duration", took)
          .dur_ms("timeout", std::chrono::milliseconds(timeout_ms))
          .msg("Sync request took unusually long");
    }

    const SyncResponse& response = *resp;
    std::string next_batch = response.listener_view()["next_batch"].get<std::string>();
    // The to-device events are parsed once, for the listeners and the
    // dispatch. The listeners (to-device messages, room keys) run before the
    // position is saved, so a stop in the middle of them repeats the
    // response rather than losing what it carried; the room events follow
    // the save.
    const ToDeviceEvents to_device = parse_to_device_events(response);
    TANDRIL_ASSIGN(bool go_on, client.dispatcher().run_sync_listeners(ctx, response.listener_view(),
                                                                      to_device, since));
    // Stopped while the listeners ran: keep the old position, so that the
    // next start receives this response again in full.
    if (ctx.canceled()) return Context::canceled_error();
    if (Result<void> saved = store.save_next_batch(ctx, user_id, next_batch); !saved.ok())
      return Error::wrap("unable to store batch", saved.error());
    if (go_on)
      TANDRIL_TRY(dispatch_with_state_batch(client.dispatcher(), ctx, response, since, &to_device));
    since = std::move(next_batch);
  }
}

}  // namespace tandril::matrix
