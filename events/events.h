// The Matrix event model: event classes, the event as handlers see it, and
// the content types of the event types the client knows.
//
// It sits below the store and the Matrix layer: the dispatcher
// (matrix/dispatcher.h) builds Events from sync responses and hands them to
// handlers; the state-store updater, the encryption machine and the
// program's handlers read them; the state store (store/state_store.h) takes
// and gives the member, power-levels and encryption content types and writes
// their JSON forms (to_json()) into its columns. This folder includes nothing
// but util/.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"

namespace tandril::matrix {

// Where an event came from; type handlers are keyed by type and class.
enum class EventClass : std::uint8_t { message, state, ephemeral, account_data, to_device };

// "message", "state", "ephemeral", "account_data", "to_device".
std::string_view event_class_name(EventClass cls);

// Content of "m.room.message".
struct MessageContent {
  std::string msgtype;
  std::string body;
  std::optional<std::string> format;
  std::optional<std::string> formatted_body;
  std::optional<std::string> url;
  std::optional<nlohmann::json> relates_to;  // "m.relates_to", an object when present
};

// Content of "m.room.member". Absent and null display name / avatar both read
// as empty. The state store keeps membership, display name and avatar URL.
struct MemberContent {
  std::string membership;
  std::string displayname;
  std::string avatar_url;
  bool is_direct = false;
  std::optional<std::string> reason;
};

// Content of "m.room.power_levels". Members the content lacks stay unset.
struct PowerLevelsContent {
  std::map<std::string, std::int64_t> users;
  std::optional<std::int64_t> users_default;
  std::map<std::string, std::int64_t> events;
  std::optional<std::int64_t> events_default;
  std::optional<std::int64_t> notifications_room;  // "notifications" / "room"
  std::optional<std::int64_t> state_default;
  std::optional<std::int64_t> invite;
  std::optional<std::int64_t> kick;
  std::optional<std::int64_t> ban;
  std::optional<std::int64_t> redact;

  // The stored form: members that were absent are left out, and so are
  // "users_default"/"events_default" when 0 and "users"/"events" when empty.
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!users.empty()) j["users"] = users;
    if (users_default && *users_default != 0) j["users_default"] = *users_default;
    if (!events.empty()) j["events"] = events;
    if (events_default && *events_default != 0) j["events_default"] = *events_default;
    if (notifications_room) j["notifications"] = {{"room", *notifications_room}};
    if (state_default) j["state_default"] = *state_default;
    if (invite) j["invite"] = *invite;
    if (kick) j["kick"] = *kick;
    if (ban) j["ban"] = *ban;
    if (redact) j["redact"] = *redact;
    return j;
  }
};

// The encryption algorithms: Megolm for room events (the one that makes a
// room count as encrypted), Olm for to-device events.
inline constexpr std::string_view kMegolmAlgorithm = "m.megolm.v1.aes-sha2";
inline constexpr std::string_view kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";

// Content of "m.room.encryption".
struct EncryptionContent {
  std::string algorithm;
  std::optional<std::int64_t> rotation_period_ms;
  std::optional<std::int64_t> rotation_period_msgs;

  // The stored form: "algorithm", then the rotation values that were given
  // and are not 0 (a 0 is kept as if absent; the state store reads it back
  // so).
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j = {{"algorithm", algorithm}};
    if (rotation_period_ms && *rotation_period_ms != 0)
      j["rotation_period_ms"] = *rotation_period_ms;
    if (rotation_period_msgs && *rotation_period_msgs != 0)
      j["rotation_period_msgs"] = *rotation_period_msgs;
    return j;
  }
};

// Content of "m.room.encrypted": Megolm room events carry a text ciphertext,
// Olm to-device events an object from recipient key to {type, body}.
struct EncryptedContent {
  std::string algorithm;
  std::string sender_key;
  std::string device_id;
  std::string session_id;
  nlohmann::json ciphertext;
  std::optional<nlohmann::json> relates_to;
};

// The parsed content. std::monostate: a type this layer does not know, left
// unparsed (Event::raw holds it).
using Content = std::variant<std::monostate, MessageContent, MemberContent, PowerLevelsContent,
                             EncryptionContent, EncryptedContent>;

// A name for the kind of content held: "none", "message", "member",
// "power_levels", "encryption", "encrypted".
std::string_view content_kind(const Content& content);

// Whether this layer parses content of `type`.
bool is_known_type(std::string_view type);
// Whether this layer parses content of `type` in events of class `cls`:
// "m.room.message" and "m.room.encrypted" as message events (the latter also
// as to-device events), "m.room.member", "m.room.power_levels" and
// "m.room.encryption" as state events. Any other pair is left unparsed.
bool is_known_type(std::string_view type, EventClass cls);

// Parses `raw` as the content of `type`. Unknown types give monostate. A
// known type whose content is not an object fails with "content is not an
// object", one with a member of the wrong JSON type with an error that
// names the member in quotes and the JSON type it should have had, e.g.
// `"membership" is not a string`.
Result<Content> parse_content(std::string_view type, const nlohmann::json& raw);
// The same for an event of class `cls`: a type that is not known for that
// class gives monostate (an "m.room.message" carrying a state key is not a
// message and its content is left as it came).
Result<Content> parse_content(std::string_view type, EventClass cls, const nlohmann::json& raw);

// The room section of a sync response an event came from: "rooms" / "join",
// "invite" or "leave"; none for the top-level sections and for events not
// taken from a response. Only a room under "invite" has an invitation that
// is still pending: the same invite in a joined or left room is history.
enum class RoomSection : std::uint8_t { none, join, invite, leave };

// One event as a handler sees it.
struct Event {
  std::string type;
  EventClass cls = EventClass::message;
  std::string room_id;  // empty for top-level sections
  RoomSection section = RoomSection::none;
  std::string sender;
  std::string event_id;
  std::optional<std::string> state_key;  // absent, or a text that may be empty
  std::int64_t origin_server_ts = 0;
  nlohmann::json raw;  // the content as received
  Content content;
  nlohmann::json unsigned_data;  // "unsigned", null when absent
  // Set on an event that the encryption machine decrypted: where its key
  // came from. The program's handlers do not look at it.
  struct Decryption {
    std::int32_t trust = 0;  // the trust level of the sending device (see store::TrustState)
    std::string device_id;   // the sending device, empty when unknown
    std::string sender_key;  // the Curve25519 key of the session's creator
    bool forwarded = false;  // the session key came through a forwarding chain
  };
  std::optional<Decryption> decrypted;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&content);
  }
};

// Builds an Event from one event object of a sync response. `section_class`
// is the class of the section it came from; an event with a state key (also
// an empty one) is of class state whatever the section. The content is left
// unparsed. Fails with "event is not an object", "event has no type" (no
// "type" text), or `"<member>" is not a string` when "sender", "event_id" or
// "state_key" is there, not null and not a text.
Result<Event> event_from_json(nlohmann::json&& obj, std::string room_id, EventClass section_class);

}  // namespace tandril::matrix
