#include "matrix/crypto/machine.h"

namespace tandril::matrix::crypto {

using nlohmann::json;

Machine::Machine(Client& client, logging::Logger log, store::CryptoStore& store, StateStore& state,
                 std::shared_mutex& helper_lock)
    : env_{client, std::move(log), store, state},
      account_(env_),
      devices_(env_, account_),
      olm_(env_, account_, devices_),
      group_sessions_(env_, account_, devices_, olm_),
      key_requests_(env_, account_, devices_, olm_, tasks_, helper_lock),
      megolm_(env_, account_, devices_, waiters_, tasks_, key_requests_) {}

bool Machine::process_sync(const Context& ctx, const json& response) {
  if (auto it = response.find("device_lists"); it != response.end())
    devices_.handle_device_list_changes(ctx, *it);
  if (auto td = response.find("to_device"); td != response.end() && td->is_object()) {
    if (auto events = td->find("events"); events != td->end() && events->is_array()) {
      for (const json& obj : *events) {
        auto ev = event_from_json(json(obj), "", EventClass::to_device);
        if (!ev.ok()) {
          env_.log.warn()
              .str("event_type", obj.is_object() && obj.contains("type") && obj["type"].is_string()
                                     ? obj["type"].get<std::string>()
                                     : std::string())
              .err(ev.error())
              .msg("Failed to parse to-device event");
          continue;
        }
        auto content = parse_content(ev->type, ev->cls, ev->raw);
        if (!content.ok()) {
          env_.log.warn()
              .str("event_type", ev->type)
              .err(content.error())
              .msg("Failed to parse to-device event");
          continue;
        }
        ev->content = std::move(content).value();
        handle_to_device(ctx, *ev);
      }
    }
  }
  account_.handle_otk_counts(ctx, response);
  (void)hash_pruner_.after_sync(env_.store, ctx, std::chrono::system_clock::now());
  return true;
}

void Machine::handle_to_device(const Context&, const Event&) {
  // The receiving side (Olm decryption, room keys, key requests) plugs in
  // here; until then to-device events are parsed and left.
}

}  // namespace tandril::matrix::crypto
