// Fuzz target: sync responses (and single events) as a homeserver could send
// them, through the indexing of the body, event building, content parsing
// and the whole dispatch: the sync listener's to-device parsing, the
// sections in order, the state-store updater and type handlers. The handlers
// check the promises the dispatcher makes them: the class follows the state
// key, a type known for its class arrives parsed, and the stored forms of
// room state read back to the same values. The indexed walk is checked
// against the JSON library and a walk over one parsed document: it accepts
// exactly the texts the library parses, its listener view holds the
// document's top-level members but the rooms, presence and account data,
// and it dispatches the same events in the same order. Limited timelines are
// filled by a gap fetcher that reads the gap from the "prev_batch" token
// itself (a JSON array of events, else one message with the token as its
// ID), and the document walk fills them by the same rule, so the order of
// a gap and the events left out after it are compared too.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "events/events.h"
#include "matrix/dispatcher.h"
#include "matrix/state_updater.h"
#include "matrix/stores.h"
#include "matrix/sync_response.h"
#include "tests/support/document_dispatch.h"

namespace tandril::matrix::fuzz {
namespace {

using nlohmann::json;

void require(bool condition) {
  if (!condition) std::abort();
}

// The stored forms must parse back into the same stored form.
template <class T>
void check_stored_form(std::string_view type, const T& content) {
  auto again = parse_content(type, json(content.to_json()));
  require(again.ok());
  const T* back = std::get_if<T>(&*again);
  require(back != nullptr);
  require(back->to_json() == content.to_json());
}

// A state store that keeps nothing and checks what it is given.
class CheckingStateStore final : public StateStore {
 public:
  Result<void> record_membership(const Context&, const std::string&, const std::string&,
                                 const std::string&) override {
    return {};
  }
  Result<void> record_member(const Context&, const std::string&, const std::string&,
                             const MemberContent&) override {
    return {};
  }
  Result<void> record_encryption(const Context&, const std::string&,
                                 const EncryptionContent& content) override {
    check_stored_form("m.room.encryption", content);
    return {};
  }
  Result<void> record_power_levels(const Context&, const std::string&,
                                   const PowerLevelsContent& content) override {
    check_stored_form("m.room.power_levels", content);
    return {};
  }
  Result<bool> is_encrypted(const Context&, const std::string&) override { return false; }
  Result<std::optional<EncryptionContent>> encryption(const Context&, const std::string&) override {
    return std::optional<EncryptionContent>();
  }
  Result<std::vector<std::string>> joined_or_invited_members(const Context&,
                                                             const std::string&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> shared_rooms(const Context&, const std::string&) override {
    return std::vector<std::string>{};
  }
};

// Everything a handler can see of an event, as one text.
std::string describe(const Event& ev) {
  json d = {{"type", ev.type},
            {"class", event_class_name(ev.cls)},
            {"room", ev.room_id},
            {"section", static_cast<int>(ev.section)},
            {"sender", ev.sender},
            {"id", ev.event_id},
            {"ts", ev.origin_server_ts},
            {"raw", ev.raw},
            {"unsigned", ev.unsigned_data},
            {"content", content_kind(ev.content)}};
  if (ev.state_key) d["state_key"] = *ev.state_key;
  return d.dump(-1, ' ', false, json::error_handler_t::replace);
}

void check_event(const Event& ev) {
  require(ev.state_key.has_value() == (ev.cls == EventClass::state));
  if (ev.cls != EventClass::to_device && is_known_type(ev.type, ev.cls))
    require(ev.content.index() != 0);
  if (!is_known_type(ev.type, ev.cls) && ev.cls != EventClass::to_device)
    require(ev.content.index() == 0);
}

// The gap behind a limited timeline, made from its prev_batch token.
json gap_of(const std::string& prev_batch) {
  json gap = json::parse(prev_batch, nullptr, false);
  if (gap.is_array()) return gap;
  return json::array({{{"type", "m.room.message"},
                       {"event_id", prev_batch},
                       {"sender", "@gap:example.org"},
                       {"content", {{"msgtype", "m.text"}, {"body", "missed"}}}}});
}

// One event object as every section class would see it.
void one_event(const json& obj) {
  for (EventClass cls : {EventClass::message, EventClass::state, EventClass::ephemeral,
                         EventClass::account_data, EventClass::to_device}) {
    auto ev = event_from_json(json(obj), "!room:example.org", cls);
    if (!ev.ok()) continue;
    (void)parse_content(ev->type, ev->cls, ev->raw);
  }
}

}  // namespace

int matrix_sync_response(const std::uint8_t* data, std::size_t size) {
  json document = json::parse(data, data + size, nullptr, false);
  auto indexed = SyncResponse::parse(std::string(reinterpret_cast<const char*>(data), size));
  require(indexed.ok() == !document.is_discarded());
  if (document.is_discarded()) return 0;
  const SyncResponse& response = *indexed;
  require(response.is_object() == document.is_object());
  if (document.is_object()) {
    json view = document;
    for (const char* key : {"rooms", "presence", "account_data", "to_device"}) view.erase(key);
    require(view == response.listener_view());
  }
  if (document.is_object() && document.contains("type")) one_event(document);

  CheckingStateStore store;
  Dispatcher d;
  d.set_gap_fetcher([](const Context&, const std::string&, const std::string& prev_batch,
                       std::string_view) -> Result<json> { return gap_of(prev_batch); });
  std::size_t listener_events = 0, dispatched = 0;
  d.on_sync([&](const Context&, const json&, const ToDeviceEvents& to_device, std::string_view) {
    // What the encryption machine handles: the entries that parsed.
    for (const ToDeviceEvent& e : to_device)
      if (!e.error) ++listener_events;
    return true;
  });
  std::vector<std::string> seen;
  d.on_event([&](const Context&, const Event& ev) {
    check_event(ev);
    seen.push_back(describe(ev));
    ++dispatched;
  });
  d.on_event(state_store_updater(store));
  d.on("m.room.message", EventClass::message,
       [](const Context&, const Event& ev) { require(ev.as<MessageContent>() != nullptr); });
  d.on("m.room.member", EventClass::state, [](const Context&, const Event& ev) {
    require(ev.as<MemberContent>() != nullptr);
    require(ev.state_key.has_value());
  });
  d.on("m.room.encrypted", EventClass::message,
       [](const Context&, const Event& ev) { require(ev.as<EncryptedContent>() != nullptr); });

  // Parsed once, as the sync loop does.
  const ToDeviceEvents to_device = parse_to_device_events(response);
  auto go_on = d.run_sync_listeners(Context(), response.listener_view(), to_device, "s0");
  require(go_on.ok() && *go_on);
  require(d.dispatch_response(Context(), response, "s0", &to_device).ok());
  // Every to-device event the listener could parse is dispatched as well.
  require(dispatched >= listener_events);

  std::vector<std::string> expected;
  testing::document_dispatch(
      document, [&](const Event& ev) { expected.push_back(describe(ev)); },
      [](const std::string&, const std::string& prev_batch) { return gap_of(prev_batch); }, "s0");
  require(seen == expected);
  return 0;
}

}  // namespace tandril::matrix::fuzz

#ifndef TANDRIL_CORPUS_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tandril::matrix::fuzz::matrix_sync_response(data, size);
}
#endif
