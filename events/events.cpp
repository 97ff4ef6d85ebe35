/*
 * Turns the JSON of Matrix events into typed values in two separate steps. event_from_json checks
 * the envelope, moves its members into an Event and settles the event's class; parse_content then
 * picks a parser by type and reads the raw content into one alternative of Content. The class has
 * to be known first, because a type is parsed in some classes and left unparsed in others. The
 * small readers at the top decide what counts as absent, null or wrongly typed, and the parsers
 * are mostly lists of calls to them. Nothing is shared between calls, and failures come back as
 * Result errors.
 */
#include "events/events.h"

namespace tandril::matrix {

namespace {

using nlohmann::json;

// Readers for one member of a content object. An absent member (and, where
// the Matrix format allows it, a null one) leaves the target unchanged; a
// member of another JSON type is an error naming it.
Result<void> read_string(const json& obj, const char* key, std::string& out, bool null_ok = false) {
  auto it = obj.find(key);
  // Without null_ok a null falls through to the type check: "body": null is an error, while
  // "displayname": null leaves the target as it was.
  if (it == obj.end() || (null_ok && it->is_null())) return {};
  if (!it->is_string()) return Error("\"" + std::string(key) + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

// The optional keeps a missing member apart from an empty string. Null counts as missing here
// without a flag.
Result<void> read_opt_string(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Error("\"" + std::string(key) + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

Result<std::int64_t> as_int(const json& v, const std::string& what) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= INT64_MAX)
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  // A number written as 50.0 is a float to the JSON library and ends here, as does the string
  // "50".
  return Error("\"" + what + "\" is not an integer");
}

Result<void> read_opt_int(const json& obj, const char* key, std::optional<std::int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  TANDRIL_ASSIGN(out, as_int(*it, key));
  return {};
}

Result<void> read_int_map(const json& obj, const char* key,
                          std::map<std::string, std::int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Error("\"" + std::string(key) + "\" is not an object");
  for (auto& [k, v] : it->items()) {
    // The key joins the name in the error: a string as level of @a:ex.org under "users" is
    // reported as "users.@a:ex.org". A null entry is an error too, although a null map is not.
    // Entries read before the bad one stay in out, so the caller must drop it on error.
    TANDRIL_ASSIGN(std::int64_t n, as_int(v, std::string(key) + "." + k));
    out[k] = n;
  }
  return {};
}

Result<void> read_opt_object(const json& obj, const char* key, std::optional<json>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Error("\"" + std::string(key) + "\" is not an object");
  out = *it;
  return {};
}

// No member is required: an empty object parses without error and leaves every field as
// constructed. Code that needs a msgtype or body has to check for it.
Result<MessageContent> parse_message(const json& raw) {
  MessageContent c;
  TANDRIL_TRY(read_string(raw, "msgtype", c.msgtype));
  TANDRIL_TRY(read_string(raw, "body", c.body));
  TANDRIL_TRY(read_opt_string(raw, "format", c.format));
  TANDRIL_TRY(read_opt_string(raw, "formatted_body", c.formatted_body));
  TANDRIL_TRY(read_opt_string(raw, "url", c.url));
  TANDRIL_TRY(read_opt_object(raw, "m.relates_to", c.relates_to));
  return c;
}

Result<MemberContent> parse_member(const json& raw) {
  MemberContent c;
  TANDRIL_TRY(read_string(raw, "membership", c.membership));
  TANDRIL_TRY(read_string(raw, "displayname", c.displayname, true));
  TANDRIL_TRY(read_string(raw, "avatar_url", c.avatar_url, true));
  // Follows the rule of the optional readers: absent or null leaves the field alone, any other
  // type than boolean is an error.
  if (auto it = raw.find("is_direct"); it != raw.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error("\"is_direct\" is not a boolean");
    c.is_direct = it->get<bool>();
  }
  TANDRIL_TRY(read_opt_string(raw, "reason", c.reason));
  return c;
}

// No default levels are filled in. A level missing from the event stays an empty optional, so
// whoever uses it must choose the fallback.
Result<PowerLevelsContent> parse_power_levels(const json& raw) {
  PowerLevelsContent c;
  TANDRIL_TRY(read_int_map(raw, "users", c.users));
  TANDRIL_TRY(read_opt_int(raw, "users_default", c.users_default));
  TANDRIL_TRY(read_int_map(raw, "events", c.events));
  TANDRIL_TRY(read_opt_int(raw, "events_default", c.events_default));
  if (auto it = raw.find("notifications"); it != raw.end() && !it->is_null()) {
    if (!it->is_object()) return Error("\"notifications\" is not an object");
    // Only the "room" level is read; other entries under "notifications" are ignored, whatever
    // their type.
    TANDRIL_TRY(read_opt_int(*it, "room", c.notifications_room));
  }
  TANDRIL_TRY(read_opt_int(raw, "state_default", c.state_default));
  TANDRIL_TRY(read_opt_int(raw, "invite", c.invite));
  TANDRIL_TRY(read_opt_int(raw, "kick", c.kick));
  TANDRIL_TRY(read_opt_int(raw, "ban", c.ban));
  TANDRIL_TRY(read_opt_int(raw, "redact", c.redact));
  return c;
}

Result<EncryptionContent> parse_encryption(const json& raw) {
  EncryptionContent c;
  TANDRIL_TRY(read_string(raw, "algorithm", c.algorithm));
  TANDRIL_TRY(read_opt_int(raw, "rotation_period_ms", c.rotation_period_ms));
  TANDRIL_TRY(read_opt_int(raw, "rotation_period_msgs", c.rotation_period_msgs));
  return c;
}

Result<EncryptedContent> parse_encrypted(const json& raw) {
  EncryptedContent c;
  TANDRIL_TRY(read_string(raw, "algorithm", c.algorithm));
  TANDRIL_TRY(read_string(raw, "sender_key", c.sender_key));
  TANDRIL_TRY(read_string(raw, "device_id", c.device_id));
  TANDRIL_TRY(read_string(raw, "session_id", c.session_id));
  if (auto it = raw.find("ciphertext"); it != raw.end() && !it->is_null()) {
    if (!it->is_string() && !it->is_object())
      return Error("\"ciphertext\" is neither a string nor an object");
    // Kept as JSON because its shape depends on the algorithm: Megolm has one string, Olm an
    // object keyed by the recipient's curve25519 key.
    c.ciphertext = *it;
  }
  TANDRIL_TRY(read_opt_object(raw, "m.relates_to", c.relates_to));
  return c;
}

// Lifts a parser's own result type into the common Content, so that parse_content can return any
// of them; an error passes through unchanged.
template <class T>
Result<Content> wrap(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return Content(std::move(r).value());
}

}  // namespace

std::string_view event_class_name(EventClass cls) {
  switch (cls) {
    case EventClass::message:
      return "message";
    case EventClass::state:
      return "state";
    case EventClass::ephemeral:
      return "ephemeral";
    case EventClass::account_data:
      return "account_data";
    case EventClass::to_device:
      return "to_device";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // that check switches can warn about a new enumerator.
  return "unknown";
}

std::string_view content_kind(const Content& content) {
  // Indexed by the variant's position, so the names must stand in the order of Content's
  // alternatives. A new alternative needs its name at the same place, or the lookup gives a wrong
  // name or reads past the array.
  static constexpr std::string_view kNames[] = {"none",         "message",    "member",
                                                "power_levels", "encryption", "encrypted"};
  return kNames[content.index()];
}

// Ignores the class. This list and the branches in the two-argument parse_content must change
// together.
bool is_known_type(std::string_view type) {
  return type == "m.room.message" || type == "m.room.member" || type == "m.room.power_levels" ||
         type == "m.room.encryption" || type == "m.room.encrypted";
}

// Stricter than the overload above: m.room.member counts only as state, and m.room.encrypted both
// in a timeline and to a device.
bool is_known_type(std::string_view type, EventClass cls) {
  switch (cls) {
    case EventClass::message:
      return type == "m.room.message" || type == "m.room.encrypted";
    case EventClass::state:
      return type == "m.room.member" || type == "m.room.power_levels" ||
             type == "m.room.encryption";
    case EventClass::to_device:
      return type == "m.room.encrypted";
    case EventClass::ephemeral:
    case EventClass::account_data:
      return false;
  }
  return false;
}

// A known type in the wrong class gives empty content and no error, even if its JSON is malformed:
// an m.room.member without a state key is not read as a membership.
Result<Content> parse_content(std::string_view type, EventClass cls, const json& raw) {
  if (!is_known_type(type, cls)) return Content();
  return parse_content(type, raw);
}

Result<Content> parse_content(std::string_view type, const json& raw) {
  if (!is_known_type(type)) return Content();
  // Checked after the type, so content of an unknown type may be any JSON value.
  if (!raw.is_object()) return Error("content is not an object");
  if (type == "m.room.message") return wrap(parse_message(raw));
  if (type == "m.room.member") return wrap(parse_member(raw));
  if (type == "m.room.power_levels") return wrap(parse_power_levels(raw));
  if (type == "m.room.encryption") return wrap(parse_encryption(raw));
  // The one known type left is m.room.encrypted. A type added to is_known_type without a branch
  // above would be parsed as encrypted content.
  return wrap(parse_encrypted(raw));
}

// Consumes obj: strings and subtrees are moved out, so the caller must not use it afterwards, not
// even after an error. The typed content is not filled in; callers pass type, cls and raw to
// parse_content for that.
Result<Event> event_from_json(json&& obj, std::string room_id, EventClass section_class) {
  if (!obj.is_object()) return Error("event is not an object");
  Event ev;
  auto type = obj.find("type");
  if (type == obj.end() || !type->is_string()) return Error("event has no type");
  ev.type = std::move(type->get_ref<std::string&>());
  ev.room_id = std::move(room_id);
  // Reads like read_string with null allowed, but moves the string out of obj instead of copying
  // it.
  auto text = [&](const char* key, std::string& out) -> Result<void> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return Error("\"" + std::string(key) + "\" is not a string");
    out = std::move(it->get_ref<std::string&>());
    return {};
  };
  TANDRIL_TRY(text("sender", ev.sender));
  TANDRIL_TRY(text("event_id", ev.event_id));
  // Being present is what matters: an empty state_key still sets the optional and makes this a
  // state event below.
  if (auto sk = obj.find("state_key"); sk != obj.end() && !sk->is_null()) {
    if (!sk->is_string()) return Error("\"state_key\" is not a string");
    ev.state_key = std::move(sk->get_ref<std::string&>());
  }
  // Unlike the members above, a timestamp of another type is skipped without an error, and the
  // event is kept.
  if (auto ts = obj.find("origin_server_ts"); ts != obj.end() && ts->is_number_integer())
    ev.origin_server_ts = ts->get<std::int64_t>();
  if (auto c = obj.find("content"); c != obj.end()) ev.raw = std::move(*c);
  if (auto u = obj.find("unsigned"); u != obj.end()) ev.unsigned_data = std::move(*u);
  // A state key outranks the section the event came in, so a state event found in a timeline is
  // classed as state. This must follow the reading of state_key.
  ev.cls = ev.state_key ? EventClass::state : section_class;
  return ev;
}

}  // namespace tandril::matrix
