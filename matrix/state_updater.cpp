#include "matrix/state_updater.h"

#include "logging/logger.h"

namespace tandril::matrix {

void update_state_store(StateStore& store, const Context& ctx, const Event& event) {
  if (!event.state_key) return;
  const bool member = event.type == "m.room.member";
  if (!member && !event.state_key->empty()) return;
  const logging::Logger& log = logging::logger_for(ctx, logging::default_context_logger());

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
  if (!written.ok()) {
    log.warn()
        .err(written.error())
        .str("event_id", event.event_id)
        .str("event_type", event.type)
        .msg("Failed to update state store");
  }
}

EventHandler state_store_updater(StateStore& store) {
  return
      [&store](const Context& ctx, const Event& event) { update_state_store(store, ctx, event); };
}

}  // namespace tandril::matrix
