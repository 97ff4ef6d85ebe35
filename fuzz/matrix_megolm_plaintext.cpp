// Fuzz target: Megolm plaintexts as a hostile sender could encrypt them,
// through the decryption of a room event with every check, on a real crypto
// store.
//
// The input's first byte picks the shape of the outer event (bit 0: the
// encrypted content carries "m.relates_to" in the clear; bit 1: a ".local"
// room naming its original room); the rest is the plaintext, encrypted with
// a real Megolm session whose inbound copy is stored under the own keys.
// Afterwards the target checks, against its own reading of the plaintext:
//   - the decryption succeeds exactly when the plaintext is a JSON object
//     (nested at most 64 deep) whose "room_id" names the room, whose "type"
//     is a text or absent, and whose content parses for a known type;
//   - a refused plaintext fails with one of the plaintext checks' texts and
//     leaves nothing stored: no message-index row, the session's
//     ratchet-safety record as it was;
//   - a decrypted event carries the outer event's room, sender, ID and time,
//     the plaintext's type, no state key, content parsed for a known type,
//     the trust "verified" of the own session, a message-index row with its
//     event ID and a record whose next index is after its index;
//   - the same event again passes, another event with that index fails as a
//     duplicate.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "events/events.h"
#include "logging/logger.h"
#include "matrix/crypto/machine.h"
#include "olm/inbound_group_session.h"
#include "olm/outbound_group_session.h"
#include "store/crypto_store.h"
#include "tests/matrix/machine_bed.h"

namespace tandril::matrix::fuzz {
namespace {

using nlohmann::json;
using Bot = testing::MachineBed;

constexpr const char* kRoom = "!room:ex.org";
constexpr const char* kLocalRoom = "!event.local";     // the event's room in the .local shape
constexpr const char* kOriginalRoom = "!first.local";  // the room it names

void require(bool condition) {
  if (!condition) std::abort();
}

// Takes every line, so that the lines at every level are built.
class NullSink final : public logging::Sink {
 public:
  void write(const logging::Record&) noexcept override {}
};

// One sending session and the room its inbound copy is stored for.
struct Session {
  std::string room;
  olm::OutboundGroupSession out = olm::OutboundGroupSession::create();
};

// The machine's bed with two own sessions stored, made once per process.
struct World : Bot {
  Session plain{kRoom};
  Session local{kOriginalRoom};
  std::uint64_t events = 0;

  World() : Bot(logging::Logger(std::make_shared<NullSink>(), logging::Level::trace)) {
    require(ok);
    for (Session* s : {&plain, &local}) {
      store::InboundGroupSessionRecord r;
      r.session_id = s->out.session_id();
      r.sender_key = parts(*machine).account().curve25519_key();
      r.signing_key = parts(*machine).account().ed25519_key();
      r.room_id = s->room;
      r.session = olm::InboundGroupSession::from_session_key(s->out.session_key()).value();
      r.received_at = std::chrono::system_clock::now();
      require(store->put_group_session(Context(), r).ok());
    }
  }

  std::string ratchet_safety(const Session& s) {
    auto got = store->get_group_session(Context(), s.room, s.out.session_id());
    require(got.ok() && got->has_value());
    return (*got)->ratchet_safety.to_json();
  }
  std::int64_t next_index(const Session& s) {
    auto got = store->get_group_session(Context(), s.room, s.out.session_id());
    require(got.ok() && got->has_value());
    return (*got)->ratchet_safety.next_index;
  }
  // The event ID recorded for the index, empty when there is none.
  std::string index_row(const Session& s, std::int64_t index) {
    auto row = db->query_row(Context(),
                             "SELECT event_id FROM crypto_message_index WHERE session_id = ?1 "
                             "AND \"index\" = ?2",
                             {s.out.session_id(), index});
    require(row.ok());
    return row->has_value() ? (*row)->text(0) : "";
  }
};

World& world() {
  // Kept for the whole run; only its folder is removed at the end.
  static World* w = [] {
    auto* made = new World();
    static std::filesystem::path dir = made->dir;
    std::atexit([] { std::filesystem::remove_all(dir); });
    return made;
  }();
  return *w;
}

int depth(const json& j) {
  int d = 0;
  if (j.is_structured())
    for (const auto& v : j) d = std::max(d, depth(v));
  return j.is_structured() ? d + 1 : 0;
}

// Whether the decryption must accept the plaintext, read without the code
// under test (content parsing aside, which is the event layer's).
bool acceptable(const std::string& text, const std::string& room, bool outer_relates_to,
                const json& relates_to) {
  json p = json::parse(text, nullptr, false);
  if (p.is_discarded() || !p.is_object() || depth(p) > 64) return false;
  auto room_id = p.find("room_id");
  if (room_id == p.end() || !room_id->is_string() || *room_id != room) return false;
  std::string type;
  if (auto t = p.find("type"); t != p.end() && !t->is_null()) {
    if (!t->is_string()) return false;
    type = t->get<std::string>();
  }
  if (!is_known_type(type, EventClass::message)) return true;
  json content = p.contains("content") ? p["content"] : json();
  if (outer_relates_to && (content.is_null() || content.is_object()) &&
      !(content.is_object() && content.contains("m.relates_to") &&
        content["m.relates_to"].is_object()))
    content["m.relates_to"] = relates_to;
  return parse_content(type, EventClass::message, content).ok();
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

int matrix_megolm_plaintext(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  const std::uint8_t flags = size > 0 ? data[0] : 0;
  const std::string plaintext(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                              size > 0 ? size - 1 : 0);
  const bool relates = (flags & 1) != 0;
  const bool local = (flags & 2) != 0;
  Session& s = local ? w.local : w.plain;
  const json relates_to = {{"rel_type", "m.thread"}, {"event_id", "$root"}};

  const std::int64_t index = s.out.message_index();
  json content = {{"algorithm", "m.megolm.v1.aes-sha2"},
                  {"sender_key", parts(*w.machine).account().curve25519_key()},
                  {"device_id", Bot::kBotDevice},
                  {"session_id", s.out.session_id()},
                  {"ciphertext", s.out.encrypt(olm::as_bytes(plaintext))}};
  if (relates) content["m.relates_to"] = relates_to;
  if (local) content["com.strelm.original_room_id"] = kOriginalRoom;
  Event ev;
  ev.type = "m.room.encrypted";
  ev.room_id = local ? kLocalRoom : kRoom;
  ev.sender = Bot::kBot;
  ev.event_id = "$fuzz" + std::to_string(++w.events);
  ev.origin_server_ts = 1'700'000'000'000 + static_cast<std::int64_t>(w.events);
  ev.raw = content;
  auto parsed = parse_content(ev.type, ev.cls, ev.raw);
  require(parsed.ok());
  ev.content = std::move(parsed).value();

  const std::string before = w.ratchet_safety(s);
  auto out = parts(*w.machine).megolm().decrypt(Context(), ev);
  require(out.ok() == acceptable(plaintext, s.room, relates, relates_to));
  if (!out.ok()) {
    const std::string text = out.error().text();
    require(starts_with(text, "failed to parse megolm payload: ") ||
            text == "encrypted megolm event is not intended for this room" ||
            starts_with(text, "failed to parse content of megolm payload event: "));
    require(w.index_row(s, index).empty());
    require(w.ratchet_safety(s) == before);
  } else {
    const json p = json::parse(plaintext);
    require(out->room_id == ev.room_id && out->sender == ev.sender &&
            out->event_id == ev.event_id && out->origin_server_ts == ev.origin_server_ts);
    const std::string type =
        p.contains("type") && p["type"].is_string() ? p["type"].get<std::string>() : "";
    require(out->type == type);
    require(out->cls == EventClass::message && !out->state_key.has_value());
    require((out->content.index() != 0) == is_known_type(out->type, EventClass::message));
    require(out->decrypted.has_value() &&
            out->decrypted->trust == static_cast<std::int32_t>(store::TrustState::verified) &&
            !out->decrypted->forwarded);
    if (relates && out->raw.is_object())
      require(out->raw.contains("m.relates_to") && out->raw["m.relates_to"].is_object());
    require(w.index_row(s, index) == ev.event_id);
    require(w.next_index(s) == index + 1);

    require(parts(*w.machine).megolm().decrypt(Context(), ev).ok());
    Event other = ev;
    other.event_id += "-again";
    auto replay = parts(*w.machine).megolm().decrypt(Context(), other);
    require(!replay.ok() &&
            replay.error().text() == "duplicate megolm message index " + std::to_string(index));
  }
  // Keep the file small over millions of inputs.
  require(w.db->exec(Context(), "DELETE FROM crypto_message_index").ok());
  return 0;
}

}  // namespace tandril::matrix::fuzz

#ifndef TANDRIL_CORPUS_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tandril::matrix::fuzz::matrix_megolm_plaintext(data, size);
}
#endif
