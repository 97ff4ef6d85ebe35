#include "matrix/state_updater.h"

#include "logging/logger.h"
#include "store/state_store.h"

namespace tandril::matrix {

namespace {

void report_failure(const logging::Logger& log, const Error& error, const std::string& event_id,
                    const std::string& event_type) {
  log.warn()
      .err(error)
      .str("event_id", event_id)
      .str("event_type", event_type)
      .msg("Failed to update state store");
}

}  // namespace

void update_state_store(StateStore& store, const Context& ctx, const Event& event) {
  if (!event.state_key) return;
  const bool member = event.type == "m.room.member";
  if (!member && !event.state_key->empty()) return;
  const logging::Logger& log = logging::logger_for(ctx, logging::default_context_logger());

  // A write held back in the dispatch's batch is reported, should it fail
  // when applied, with this event.
  if (store::StateWriteBatch* batch = ctx.state_batch())
    batch->set_origin({event.event_id, event.type, ctx.logger()});
  Result<void> written;
  if (const auto* m = event.as<MemberContent>()) {
    written = store.record_member(ctx, event.room_id, *event.state_key, *m);
  } else if (const auto* p = event.as<PowerLevelsContent>()) {
    written = store.record_power_levels(ctx, event.room_id, *p);
  } else if (const auto* e = event.as<EncryptionContent>()) {
    written = store.record_encryption(ctx, event.room_id, *e);
  } else if (member || event.type == "m.room.power_levels" || event.type == "m.room.encryption") {
    log.warn()
        .str("event_id", event.event_id)
        .str("event_type", event.type)
        .str("content_type", content_kind(event.content))
        .msg("Known state event type came with content of an unknown kind");
    return;
  }
  if (!written.ok()) report_failure(log, written.error(), event.event_id, event.type);
}

Result<void> dispatch_with_state_batch(const Dispatcher& dispatcher, const Context& ctx,
                                       const SyncResponse& response, std::string_view since,
                                       const ToDeviceEvents* to_device) {
  store::StateWriteBatch batch;
  Result<void> dispatched =
      dispatcher.dispatch_response(ctx.with_state_batch(&batch), response, since, to_device);
  // Also after a failed dispatch: what was dispatched has its state written.
  for (const auto& f : batch.finish(ctx)) {
    const Context origin = Context().with_logger(f.origin.logger);
    report_failure(logging::logger_for(origin, logging::default_context_logger()), f.error,
                   f.origin.event_id, f.origin.event_type);
  }
  return dispatched;
}

EventHandler state_store_updater(StateStore& store) {
  return
      [&store](const Context& ctx, const Event& event) { update_state_store(store, ctx, event); };
}

}  // namespace tandril::matrix
