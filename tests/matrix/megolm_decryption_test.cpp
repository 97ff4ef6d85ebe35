/*
 * Exercises the decryption of Megolm room events in three ways: by a direct call, by a look-ahead
 * over a run of events, and through the handler that waits for missing keys. A Sender holds an
 * outbound session whose index moves on with each encryption; the fixture exports its key into the
 * store, wraps ciphertext in a room event and runs the machine on it. Outcomes are read from the
 * returned event or error, the captured log lines, the stored records, the dispatched events and
 * the key requests sent. The moment of export fixes the first index a key can open, so the order
 * of exporting and encrypting matters throughout.
 */
#include "matrix/crypto/megolm_decryption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "matrix/crypto_peers.h"
#include "olm/megolm.h"
#include "olm/outbound_group_session.h"
#include "olm/pickle.h"
#include "support/full_disk.h"

namespace tandril::matrix::crypto {

// Shortens the waits of the decryption handler for the tests.
class MegolmDecryptionTestPeer {
 public:
  // Sets the limits for waits that begin later, so a test calls it before the event it is about.
  // Zero for the short wait sends a missing session straight on to the long one; an hour makes a
  // wait that only a key, a notice or a shutdown can end within the test's time.
  static void set_waits(MegolmDecryption& m, std::chrono::milliseconds short_wait,
                        std::chrono::milliseconds long_wait) {
    m.short_wait_ = short_wait;
    m.long_wait_ = long_wait;
  }
};

}  // namespace tandril::matrix::crypto

namespace tandril::matrix::testing {
namespace {

using namespace std::chrono_literals;
using crypto::kNoSession;
using crypto::MegolmDecryptionTestPeer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kRoom = "!room:ex.org";
constexpr const char* kAlice = "@alice:ex.org";
constexpr const char* kAliceDevice = "ALICEDEV";

// Forwards every record to the fixture's CaptureSink and wakes those who
// wait for a line.
class NotifyingSink : public logging::Sink {
 public:
  explicit NotifyingSink(std::shared_ptr<CaptureSink> inner) : inner_(std::move(inner)) {}
  // Stores the record first and then takes and drops the mutex before notifying. A waiter tests
  // its condition with the mutex held, so this empty lock cannot be passed between that test and
  // the moment the waiter goes to sleep. Without it a notification could fall into that gap and
  // the waiter would sleep on, up to its time limit, although its line is already there.
  void write(const logging::Record& r) noexcept override {
    inner_->write(r);
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  // Waits until `done` holds for the captured lines (at most a minute, so
  // that a fault fails the test instead of hanging it).
  bool wait_until(const std::function<bool()>& done) {
    // The condition is tested before any sleep, so a line captured earlier returns at once, and
    // the result is the condition's last value: false means the minute ran out. It runs with the
    // mutex held, so it must not log through this sink, whose write takes the same mutex.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, done);
  }

 private:
  std::shared_ptr<CaptureSink> inner_;
  // Orders writers and waiters against each other; the captured lines themselves live in the inner
  // sink and are written there without this mutex held.
  std::mutex mu_;
  std::condition_variable cv_;
};

// The outbound session of a sending device.
struct Sender {
  // Not owned. The device has to outlive the Sender, which reads its keys whenever it encrypts or
  // a key is exported from it.
  PeerDevice* device;
  // Each Sender starts a session of its own, so two Senders on the same device have different
  // session ids and both count from index 0. The session is stateful: an encryption uses the
  // current index and moves it on by one, also when the ciphertext is thrown away.
  olm::OutboundGroupSession out = olm::OutboundGroupSession::create();

  std::string session_id() const { return out.session_id(); }
};

// The Megolm plaintext of a text message.
json message_plaintext(const std::string& body, const std::string& room = kRoom) {
  // The room named here is the one inside the encrypted payload, apart from the room of the outer
  // event. Giving it a different value is how the tests build a ciphertext that decrypts but
  // belongs elsewhere.
  return {{"room_id", room},
          {"type", "m.room.message"},
          {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

// `out` moved forward to `index` (which its owner could do by encrypting
// that many messages): its pickle with the ratchet advanced.
void advance(olm::OutboundGroupSession& out, std::uint32_t index) {
  // Any key would do: it locks and unlocks the pickle within this function, and the two uses just
  // have to agree.
  const std::string key = "k";
  auto plain = olm::decrypt_pickle(olm::as_bytes(key), out.pickle(olm::as_bytes(key)));
  // A fatal assertion returns from this function but not from the test that called it. In that
  // case the session stays at its old index, and the caller's own expectations on the index fail.
  ASSERT_TRUE(plain.ok());
  olm::SecretBuffer body = *plain;
  olm::SecretArray<olm::kMegolmRatchetLength> data;
  // The body is edited by position: four leading bytes that stay as they are, then the ratchet
  // data, then the index in four bytes. What follows the index is carried over unchanged, so the
  // session keeps the rest of its state.
  std::copy(body.data() + 4, body.data() + 4 + data.size(), data.data());
  // The ratchet has to start at the session's present index, because advancing derives the new
  // state from the old one step by step. Writing a higher index beside the old ratchet data would
  // give a session whose two halves disagree.
  olm::MegolmRatchet ratchet(data, out.message_index());
  ratchet.advance_to(index);
  std::copy(ratchet.data().data(), ratchet.data().data() + data.size(), body.data() + 4);
  // Writes the index with its highest byte first: the shifts are 24, 16, 8 and 0. For 4000000000,
  // which is 0xEE6B2800, the bytes are EE, 6B, 28 and 00.
  for (int i = 0; i < 4; ++i)
    body.data()[4 + data.size() + i] = std::uint8_t(index >> (24 - 8 * i));
  auto moved = olm::OutboundGroupSession::unpickle(
      olm::encrypt_pickle(olm::as_bytes(key), body.bytes()), olm::as_bytes(key));
  ASSERT_TRUE(moved.ok());
  out = std::move(moved).value();
}

// Shared ground for the tests: a machine on a logger that can be waited for, one peer device, and
// a record of each dispatched message together with the thread that delivered it. Helpers that
// build events come apart from those that store keys, so that a test can choose which happens
// first.
class MegolmDecryptionTest : public MachineFixture {
 public:
  void SetUp() override {
    MachineFixture::SetUp();
    // A fatal failure in the base set-up returns from the base function alone. Without this check
    // the lines below would go on to use members that may not have been set up.
    if (HasFatalFailure()) return;
    // The machine again, on a logger whose lines can be waited for.
    machine_.reset();
    // The old machine is gone by now, so the two never work on the same store side by side. The
    // new sink wraps the fixture's one, so checks on captured lines keep working as before.
    notify_ = std::make_shared<NotifyingSink>(sink_);
    logging::Logger log(notify_, logging::Level::trace);
    client_->set_logger(log);
    machine_ = make_machine(*client_, log.with_str("component", "crypto"), *store_, state_);
    // The account is loaded here because the replacement machine starts without the state that the
    // base set-up gave the first one.
    ASSERT_TRUE(machine_->load_account(Context()).ok());
    // Stands in for the application's handler. It records the event before it looks at the body,
    // so the message "boom" is counted as dispatched even though its handler then throws. Events
    // of other types are not recorded here, which a test must bear in mind when it counts.
    client_->dispatcher().on("m.room.message", EventClass::message,
                             [this](const Context&, const Event& ev) {
                               {
                                 // The lock ends before the notification, so a woken waiter can
                                 // take the mutex without first running into this thread.
                                 std::lock_guard lock(mu_);
                                 dispatched_.push_back({ev, std::this_thread::get_id()});
                               }
                               dispatched_cv_.notify_all();
                               // Null when the event holds no parsed message content, hence the
                               // check before the body is read.
                               const auto* m = ev.as<MessageContent>();
                               if (m != nullptr && m->body == "boom")
                                 throw std::runtime_error("boom");
                             });
    alice_ = &keys_.add_peer(kAlice, kAliceDevice);
    // Drops the lines of the set-up, so that a test's exact lists and counts begin with its own
    // actions.
    sink_->clear();
  }

  crypto::MegolmDecryption& megolm() { return parts(*machine_).megolm(); }

  // A null device stands for alice's. Each call makes a new session, so a loop that calls it once
  // per case keeps its cases from sharing indices.
  Sender sender(PeerDevice* device = nullptr) { return Sender{device ? device : alice_}; }

  // Exports the key at the session's current index and does not store it. Called before the first
  // encryption it opens everything from index 0 on; called after two encryptions it opens index 2
  // and later, and the first two messages stay closed. The waiting tests therefore take the key
  // first, encrypt next, and deliver the key last.
  store::InboundGroupSessionRecord inbound(const Sender& s, const std::string& room = kRoom) {
    store::InboundGroupSessionRecord r;
    r.session_id = s.session_id();
    r.sender_key = s.device->curve25519();
    r.signing_key = s.device->ed25519();
    r.room_id = room;
    r.session = olm::InboundGroupSession::from_session_key(s.out.session_key()).value();
    r.received_at = std::chrono::system_clock::now();
    return r;
  }
  // Stores the key as a room key brings it, and wakes its waiters.
  void key_arrives(const store::InboundGroupSessionRecord& r) {
    // The record is stored before the waiters are woken, because a woken waiter looks the session
    // up again. In the other order it could look too early, find nothing and miss its one signal.
    // If storing fails the assertion returns and nobody is woken.
    ASSERT_TRUE(store_->put_group_session(Context(), r).ok());
    parts(*machine_).waiters().notify(r.session_id);
  }
  // Puts the session in place before an event is tried, with no waiter to wake. An empty chain
  // means the key came straight from the sender; a filled one makes the record look forwarded, and
  // its last entry names the device the key was obtained from.
  void store_session(const Sender& s, const std::string& room = kRoom,
                     std::vector<std::string> chain = {}) {
    auto r = inbound(s, room);
    r.forwarding_chain = std::move(chain);
    ASSERT_TRUE(store_->put_group_session(Context(), r).ok());
  }

  // Encrypted content as the sender's client makes it.
  json encrypted(Sender& s, const std::string& plaintext) {
    // Takes raw text, so a test can encrypt something that is not valid JSON. The order of calls
    // decides the message indices: the first call on a new Sender gives index 0, the next one
    // index 1.
    return {{"algorithm", "m.megolm.v1.aes-sha2"},
            {"sender_key", s.device->curve25519()},
            {"device_id", s.device->device},
            {"session_id", s.session_id()},
            {"ciphertext", s.out.encrypt(olm::as_bytes(plaintext))}};
  }
  json encrypted(Sender& s, const json& plaintext) { return encrypted(s, plaintext.dump()); }

  // A synced "m.room.encrypted" event as the dispatcher prepares it.
  static Event room_event(const json& content, const std::string& event_id = "$e1",
                          const std::string& sender = kAlice, const std::string& room = kRoom,
                          std::int64_t ts = 1000) {
    // Fills in both forms of the content, the raw JSON and the parsed value. Decryption reads
    // both, and a test may alter one of them afterwards to make them disagree.
    Event ev;
    ev.type = "m.room.encrypted";
    ev.room_id = room;
    ev.section = RoomSection::join;
    ev.sender = sender;
    ev.event_id = event_id;
    ev.origin_server_ts = ts;
    ev.raw = content;
    ev.unsigned_data = {{"age", 5}};
    auto parsed = parse_content(ev.type, ev.cls, ev.raw);
    // A failed parse marks the test as failed but still returns the event, with its content left
    // unset, since a function that returns a value cannot use the fatal assertion.
    EXPECT_TRUE(parsed.ok());
    if (parsed.ok()) ev.content = std::move(parsed).value();
    return ev;
  }

  // Goes to the decryption directly and so passes the handler by: a missing session comes back as
  // an error at once, without a wait or a key request, and success dispatches nothing.
  Result<Event> decrypt(const Event& ev) { return megolm().decrypt(Context(), ev); }

  std::string text_of(const std::string& sql) {
    auto row = db_->query_row(Context(), sql);
    EXPECT_TRUE(row.ok() && row->has_value()) << sql;
    return row.ok() && row->has_value() ? (*row)->text(0) : "";
  }
  // Gives the record as JSON text, so that two states can be compared as strings: the text from
  // before an attempt against the text after it shows whether anything was touched.
  std::string ratchet_safety(const std::string& session_id, const std::string& room = kRoom) {
    auto got = store_->get_group_session(Context(), room, session_id);
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && got->has_value() ? (*got)->ratchet_safety.to_json() : "";
  }
  std::string index_rows() {
    // The aggregate yields one row even for an empty table, so the row check in text_of holds and
    // "no entries" reads as an empty string. One entry reads as the index, a colon and the event
    // id, such as 0:$e1. It covers the whole table and not just one session.
    return text_of(
        "SELECT group_concat(\"index\" || ':' || event_id, ',') FROM crypto_message_index");
  }

  // The common fields of the decryption's log lines.
  std::string fields(const Sender& s, const std::string& event_id = "$e1") {
    // The order of the fields matters, as the tests compare whole lines. The sender is fixed to
    // alice, so the helper does not fit lines about events from other users.
    return "component=crypto action=decrypt megolm event event_id=" + event_id +
           " sender=" + kAlice + " sender_key=" + s.device->curve25519() +
           " session_id=" + s.session_id();
  }

  // Counts the matching lines captured since the last clearing of the sink, and "at least n" lets
  // lines that came before the call count too. Background work may add more lines later, so an
  // exact count needs a check of its own.
  bool await_lines(const std::string& message, std::size_t n = 1) {
    return notify_->wait_until([&] { return lines_with(message).size() >= n; });
  }
  bool await_dispatched(std::size_t n) {
    std::unique_lock lock(mu_);
    // Waits on the record of dispatched events instead of the log, under the same mutex the
    // recording handler takes, so an event recorded just before the wait is seen at once.
    return dispatched_cv_.wait_for(lock, 60s, [&] { return dispatched_.size() >= n; });
  }
  struct Dispatched {
    Event event;
    // Tells the two routes apart: the thread that called the handler, or a worker that picked the
    // event up after a long wait.
    std::thread::id thread;
  };
  std::vector<Dispatched> dispatched() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so a test can walk through it while workers may still be
    // adding events.
    return dispatched_;
  }

  PeerDevice* alice_ = nullptr;
  std::shared_ptr<NotifyingSink> notify_;
  std::mutex mu_;  // guards dispatched_
  std::condition_variable dispatched_cv_;
  std::vector<Dispatched> dispatched_;
};

// --- decryption ------------------------------------------------------------

TEST_F(MegolmDecryptionTest, DecryptsWithTheStoredSessionAndRecordsTheIndex) {
  // Follows one event all the way. Type and content come from the decrypted payload, while room,
  // sender, event id, timestamp and unsigned data are taken over from the outer event.
  Sender s = sender();
  store_session(s);
  json plain = message_plaintext("hello");
  plain["state_key"] = "";  // dropped
  Event ev = room_event(encrypted(s, plain));
  auto out = decrypt(ev);
  ASSERT_TRUE(out.ok()) << out.error().text();

  EXPECT_EQ(out->type, "m.room.message");
  EXPECT_EQ(out->cls, EventClass::message);
  EXPECT_EQ(out->room_id, kRoom);
  EXPECT_EQ(out->section, RoomSection::join);
  EXPECT_EQ(out->sender, kAlice);
  EXPECT_EQ(out->event_id, "$e1");
  EXPECT_EQ(out->origin_server_ts, 1000);
  EXPECT_FALSE(out->state_key.has_value());
  EXPECT_EQ(out->unsigned_data, json({{"age", 5}}));
  EXPECT_EQ(out->raw, plain["content"]);
  ASSERT_NE(out->as<MessageContent>(), nullptr);
  EXPECT_EQ(out->as<MessageContent>()->body, "hello");
  ASSERT_TRUE(out->decrypted.has_value());
  // Alice's device has not been stored beforehand and is looked up during the decryption, which
  // finds it but gives no ground to call it verified.
  EXPECT_EQ(out->decrypted->trust, static_cast<std::int32_t>(store::TrustState::unverified));
  EXPECT_EQ(out->decrypted->device_id, kAliceDevice);
  EXPECT_EQ(out->decrypted->sender_key, alice_->curve25519());
  EXPECT_FALSE(out->decrypted->forwarded);

  EXPECT_THAT(lines_with("Event decrypted successfully"),
              ElementsAre("debug Event decrypted successfully " + fields(s) +
                          " message_index=0 decrypted_event_type=m.room.message"));
  EXPECT_THAT(
      lines_with("Ratchet safety data changed (ratchet state didn't change)"),
      ElementsAre("debug Ratchet safety data changed (ratchet state didn't change) " + fields(s)));
  // The first message of a session has index 0. Its row ties that index to the event, and the
  // ratchet record moves to 1 as the next index expected, with nothing noted as missed or lost.
  EXPECT_EQ(index_rows(), "0:$e1");
  EXPECT_EQ(ratchet_safety(s.session_id()), R"({"next_index":1})");
}

// Every check of the decryption, with its exact text. A refused event leaves
// no message-index row and the session's record as it was.
TEST_F(MegolmDecryptionTest, EachCheckFailsWithItsText) {
  struct Case {
    const char* name;
    // A function and not a ready event, because the ciphertext has to come from the session that
    // the loop creates for the case.
    std::function<Event(MegolmDecryptionTest&, Sender&)> event;
    std::string error;
  };
  // Encrypts a given text as it stands, for cases where decryption succeeds and the payload is at
  // fault. The text is captured by value, since the returned function runs after this call has
  // ended.
  auto plaintext = [](std::string text) {
    return [text](MegolmDecryptionTest& t, Sender& s) { return room_event(t.encrypted(s, text)); };
  };
  // Encrypts a sound message and then alters the outer content, for cases where the payload would
  // be fine but the wrapping is not.
  auto changed = [](std::function<void(json&)> change) {
    return [change](MegolmDecryptionTest& t, Sender& s) {
      json c = t.encrypted(s, message_plaintext("x"));
      change(c);
      return room_event(c);
    };
  };
  const std::vector<Case> cases = {
      {"olm algorithm", changed([](json& c) { c["algorithm"] = "m.olm.v1.curve25519-aes-sha2"; }),
       "unsupported event encryption algorithm"},
      {"no algorithm", changed([](json& c) { c.erase("algorithm"); }),
       "unsupported event encryption algorithm"},
      {"unknown session", changed([](json& c) { c["session_id"] = "NOSUCHSESSION"; }),
       "failed to decrypt megolm event: no session with given ID found (ID NOSUCHSESSION)"},
      {"sender key of another device",
       changed([](json& c) { c["sender_key"] = "c2VuZGVyIGtleSBvZiBhbm90aGVyIGRldmljZQ"; }),
       "sender keys in content and megolm session do not match"},
      {"truncated ciphertext", changed([](json& c) {
         std::string ct = c["ciphertext"];
         // The cut leaves characters that still decode as base64, so the failure falls to the
         // message format and not to the decoding.
         c["ciphertext"] = ct.substr(0, 40);
       }),
       "failed to decrypt megolm event: bad message format"},
      {"bit flipped in the ciphertext", changed([](json& c) {
         std::string ct = c["ciphertext"];
         // Swaps one base64 character for another valid one, so the text still decodes and it is
         // the signature that fails. Character 12 opens the fourth group of four and so changes
         // the top six bits of byte 9. The choice between A and B makes sure the character differs
         // from what was there.
         ct[12] = ct[12] == 'A' ? 'B' : 'A';
         c["ciphertext"] = ct;
       }),
       "failed to decrypt megolm event: bad signature"},
      {"ciphertext not base64", changed([](json& c) { c["ciphertext"] = "!!!"; }),
       "failed to decrypt megolm event: invalid base64"},
      {"ciphertext an object", changed([](json& c) { c["ciphertext"] = json::object(); }),
       "failed to decrypt megolm event: bad message format"},
      {"plaintext for another room",
       [](MegolmDecryptionTest& t, Sender& s) {
         return room_event(t.encrypted(s, message_plaintext("x", "!other:ex.org")));
       },
       "encrypted megolm event is not intended for this room"},
      {"plaintext without room", plaintext(R"({"type":"m.room.message","content":{}})"),
       "encrypted megolm event is not intended for this room"},
      {"plaintext not JSON", plaintext("hello"), "failed to parse megolm payload: invalid JSON"},
      {"plaintext an array", plaintext("[1,2]"),
       "failed to parse megolm payload: not a JSON object"},
      {"room_id a number",
       plaintext(R"({"room_id":5,"type":"m.room.message","content":{"body":"x"}})"),
       "failed to parse megolm payload: \"room_id\" is not a string"},
      {"type an object", plaintext(R"({"room_id":"!room:ex.org","type":{},"content":{}})"),
       "failed to parse megolm payload: \"type\" is not a string"},
      {"nested too deeply",
       plaintext(R"({"room_id":"!room:ex.org","type":"x","content":)" + std::string(100, '[') +
                 std::string(100, ']') + "}"),
       "failed to parse megolm payload: JSON nested too deeply"},
      {"message body a number",
       plaintext(R"({"room_id":"!room:ex.org","type":"m.room.message","content":{"body":5}})"),
       "failed to parse content of megolm payload event: \"body\" is not a string"},
      {"message content missing",
       plaintext(R"({"room_id":"!room:ex.org","type":"m.room.message"})"),
       "failed to parse content of megolm payload event: content is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, stored before its event is encrypted, so the key covers index 0
    // and the intended check is the one that refuses. A case cannot inherit a ratchet record or a
    // duplicate index from the one before it.
    Sender s = sender();
    store_session(s);
    const std::string before = ratchet_safety(s.session_id());
    Event ev = c.event(*this, s);
    auto out = decrypt(ev);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), c.error);
    // Of these failures just the unknown session carries the kind that makes the handler wait for
    // a key; the others must not, or the handler would wait and send requests for events that no
    // key can mend.
    EXPECT_EQ(out.error().is(kNoSession), c.error.find("no session") != std::string::npos);
    // Looks at the whole table, so a row left behind by an earlier case would show up here as
    // well.
    EXPECT_EQ(index_rows(), "");
    EXPECT_EQ(ratchet_safety(s.session_id()), before);
  }
}

TEST_F(MegolmDecryptionTest, WithheldSessionGivesTheStoredNotice) {
  // Both notices are stored with the same reason, "not for you". For m.unverified the text leaves
  // it out, while the custom code has it appended in brackets.
  for (auto [code, text] : {std::pair<std::string, std::string>{"m.unverified",
                                                                "group session has been withheld: "
                                                                "m.unverified"},
                            {"org.example.custom",
                             "group session has been withheld: "
                             "org.example.custom (not for you)"}}) {
    SCOPED_TRACE(code);
    Sender w = sender();
    ASSERT_TRUE(store_
                    ->put_withheld(Context(), {kRoom, "m.megolm.v1.aes-sha2", w.session_id(),
                                               alice_->curve25519(), code, "not for you"})
                    .ok());
    auto out = decrypt(room_event(encrypted(w, message_plaintext("x"))));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "failed to get group session: " + text);
    // The error has its own kind, apart from a missing session. The handler treats it as final:
    // waiting makes no sense once the sender has said that the key will not come.
    EXPECT_TRUE(out.error().is(store::kGroupSessionWithheld));
    EXPECT_FALSE(out.error().is(kNoSession));
  }
}

TEST_F(MegolmDecryptionTest, IndexBelowTheFirstKnownIndexIsRefused) {
  Sender s = sender();
  // The order sets up the gap: "zero" takes index 0, "one" takes index 1, and the export after
  // them starts at 2. The early message is thus older than the key, while "two", encrypted later
  // at index 2, is the first that opens.
  json early = encrypted(s, message_plaintext("zero"));
  (void)encrypted(s, message_plaintext("one"));
  store_session(s);  // known from index 2 on
  auto out = decrypt(room_event(early));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(),
            "failed to decrypt megolm event: attempt to decode a message whose index is earlier "
            "than our earliest known session key");
  EXPECT_TRUE(decrypt(room_event(encrypted(s, message_plaintext("two")), "$e2")).ok());
}

TEST_F(MegolmDecryptionTest, ReplayUnderAnotherEventIsRefusedTheSameEventPasses) {
  Sender s = sender();
  store_session(s);
  // Encrypted once and used in several events, so that each of them carries the same session and
  // the same index 0.
  const json content = encrypted(s, message_plaintext("once"));
  ASSERT_TRUE(decrypt(room_event(content, "$first", kAlice, kRoom, 1000)).ok());
  sink_->clear();

  // The same event again (a sync delivered it twice): passes.
  auto again = decrypt(room_event(content, "$first", kAlice, kRoom, 1000));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_THAT(lines_with("Ratchet safety data didn't change"),
              ElementsAre("debug Ratchet safety data didn't change " + fields(s, "$first")));

  struct Case {
    std::string event_id;
    std::int64_t ts;
  };
  // Each case differs from the recorded event in one point, the id or the timestamp, to show that
  // either difference alone is enough. An index belongs to the pair of both, not just to the event
  // id.
  for (const Case& c : {Case{"$second", 1000}, Case{"$first", 2000}}) {
    SCOPED_TRACE(c.event_id + " " + std::to_string(c.ts));
    sink_->clear();
    auto replay = decrypt(room_event(content, c.event_id, kAlice, kRoom, c.ts));
    ASSERT_FALSE(replay.ok());
    EXPECT_EQ(replay.error().text(), "duplicate megolm message index 0");
    EXPECT_THAT(lines_with("Rejecting different event with duplicate message index"),
                ElementsAre("debug Rejecting different event with duplicate message index " +
                            fields(s, c.event_id) +
                            " message_index=0 expected_event_id=$first expected_timestamp=1000 "
                            "actual_timestamp=" +
                            std::to_string(c.ts)));
  }
  // The refused copies neither replaced the first row nor added one of their own.
  EXPECT_EQ(index_rows(), "0:$first");
}

// A run's encrypted events are decrypted together: the records of all of
// them are stored before the first is handled, each check still refuses
// its own event (a replay of an index earlier in the run among them), and
// the handler then hands them on in the run's order, each outcome once.
TEST_F(MegolmDecryptionTest, ARunIsRecordedInOneCommitBeforeItsEventsAreHandled) {
  // With no short wait the event of the unknown session does not hold up the loop below; it goes
  // into its long wait while the later events of the run are handled.
  MegolmDecryptionTestPeer::set_waits(megolm(), 0ms, 60s);
  Sender a = sender(), b = sender(), unknown = sender();
  store_session(a);
  store_session(b);
  // The indices of session a run 0, 1 and 2 in the order of these lines, and b starts at 0 by
  // itself. The message at index 1 names another room and will be refused, which leaves a hole
  // between the two accepted ones.
  const json a0 = encrypted(a, message_plaintext("a0"));
  const json b0 = encrypted(b, message_plaintext("b0"));
  const json a1 = encrypted(a, message_plaintext("a1", "!other:ex.org"));
  const json a2 = encrypted(a, message_plaintext("a2"));
  // An event that is not encrypted sits in the middle of the run, to show that it neither disturbs
  // the look-ahead nor gets a row in the index.
  Event plain;
  plain.type = "m.room.message";
  plain.room_id = kRoom;
  plain.event_id = "$plain";
  const std::vector<Event> run = {
      room_event(a0, "$a0"),
      room_event(b0, "$b0"),
      plain,
      room_event(a0, "$replay"),
      room_event(a1, "$elsewhere"),
      room_event(encrypted(unknown, message_plaintext("u0")), "$unknown"),
      room_event(a2, "$a2")};
  // Decrypts and records but hands nothing on: the rows are there while the list of dispatched
  // events is still empty. The events have to reach the handler afterwards for their outcomes to
  // come out.
  machine_->look_ahead(Context(), run);
  EXPECT_THAT(dispatched(), IsEmpty());
  // Sorted in an inner query, because rows of two sessions have no order of their own. The result
  // has one row for each accepted event and none for the replay, the wrong room or the missing
  // session.
  EXPECT_EQ(text_of("SELECT group_concat(r, ',') FROM (SELECT \"index\" || ':' || event_id AS r "
                    "FROM crypto_message_index ORDER BY r)"),
            "0:$a0,0:$b0,2:$a2");
  store::RatchetSafety want;
  // Builds the expected record by replaying the accepted indices 0 and 2. The refused index 1 must
  // count as not decrypted, though its ciphertext could be opened.
  for (std::int64_t i : {0, 2}) want.record_decryption(i, true);
  EXPECT_EQ(ratchet_safety(a.session_id()), want.to_json());
  EXPECT_EQ(ratchet_safety(b.session_id()), R"({"next_index":1})");

  // Plain events do not belong to this handler, so the loop passes on just the encrypted ones, in
  // the order of the run.
  for (const Event& ev : run)
    if (ev.type == "m.room.encrypted") megolm().handle_event(Context(), ev);
  std::vector<std::string> bodies;
  for (const auto& d : dispatched()) bodies.push_back(d.event.as<MessageContent>()->body);
  EXPECT_THAT(bodies, ElementsAre("a0", "b0", "a2"));
  EXPECT_THAT(lines_with("Event decrypted successfully"),
              ElementsAre("debug Event decrypted successfully " + fields(a, "$a0") +
                              " message_index=0 decrypted_event_type=m.room.message",
                          "debug Event decrypted successfully " + fields(b, "$b0") +
                              " message_index=0 decrypted_event_type=m.room.message",
                          "debug Event decrypted successfully " + fields(a, "$a2") +
                              " message_index=2 decrypted_event_type=m.room.message"));
  auto failed = lines_with("Failed to decrypt event");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_THAT(failed[0], ::testing::HasSubstr("event_id=$replay"));
  // The replay is refused although $a0 had not been handled when it was tried: within one run an
  // earlier event already claims its index for the later ones.
  EXPECT_THAT(failed[0], ::testing::EndsWith("error=duplicate megolm message index 0"));
  EXPECT_THAT(failed[1], ::testing::HasSubstr("event_id=$elsewhere"));
  EXPECT_THAT(failed[1],
              ::testing::EndsWith("error=encrypted megolm event is not intended for this room"));
  // The missing session waits as a single event's does.
  EXPECT_THAT(lines_with("Couldn't find session, requesting keys and waiting longer..."),
              ::testing::SizeIs(1));

  // Taken once: the same event again is decrypted anew (and passes: it is
  // the event its index was recorded for).
  sink_->clear();
  megolm().handle_event(Context(), run[0]);
  // Three events came from the run and this is the fourth. One log line after the clearing shows
  // that a stored outcome was not handed out a second time.
  EXPECT_EQ(dispatched().size(), 4u);
  EXPECT_THAT(lines_with("Event decrypted successfully"), ::testing::SizeIs(1));
}

// The same fixture with storage that can be made to fail on demand, so a test may choose the exact
// moment at which a write finds no space.
class MegolmDiskFullTest : public tandril::testing::WithFullDisk<MegolmDecryptionTest> {};

// The message index and the ratchet-safety record of a decryption are
// stored together or not at all: with the disk full neither is, the event is
// not handed on, and once there is space again the same event decrypts.
TEST_F(MegolmDiskFullTest, IndexAndRatchetRecordAreStoredTogether) {
  Sender s = sender();
  store_session(s);
  const std::string before = ratchet_safety(s.session_id());
  const Event ev = room_event(encrypted(s, message_plaintext("hello")));
  tandril::testing::FullDisk::set_full(true);
  auto out = decrypt(ev);
  // Switched back before any assertion, since a failed fatal assertion leaves the test at once and
  // would keep the disk full. The reads further down also belong to the normal state.
  tandril::testing::FullDisk::set_full(false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "failed to ratchet session after use");
  EXPECT_THAT(lines_with("Failed to store updated ratchet safety data"), ::testing::SizeIs(1));
  EXPECT_EQ(index_rows(), "");
  EXPECT_EQ(ratchet_safety(s.session_id()), before);

  // The same event passes because the failed attempt left no row for index 0. Had the index been
  // kept without the ratchet record, the two would now tell different stories about the session.
  out = decrypt(ev);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(index_rows(), "0:$e1");
  EXPECT_EQ(ratchet_safety(s.session_id()), R"({"next_index":1})");
}

// A run whose records cannot be stored is decrypted again one event at a
// time: each event fails on its own, nothing is stored or handed on, and
// with space again the run decrypts.
TEST_F(MegolmDiskFullTest, ARunThatCannotBeStoredFailsEachEventOnItsOwn) {
  Sender s = sender();
  store_session(s);
  const std::string before = ratchet_safety(s.session_id());
  const std::vector<Event> run = {room_event(encrypted(s, message_plaintext("one")), "$e1"),
                                  room_event(encrypted(s, message_plaintext("two")), "$e2")};
  // The call takes pointers to the events, so the run has to stay in place until the outcomes have
  // been read.
  const Event* events[] = {&run[0], &run[1]};
  tandril::testing::FullDisk::set_full(true);
  auto outs = megolm().decrypt_all(Context(), events);
  tandril::testing::FullDisk::set_full(false);
  ASSERT_EQ(outs.size(), 2u);
  for (const auto& out : outs) {
    ASSERT_FALSE(out.event.ok());
    EXPECT_EQ(out.event.error().text(), "failed to ratchet session after use");
  }
  // Two lines for two events: each reports its own failure on the second try, and the joint
  // attempt before it adds no third line.
  EXPECT_THAT(lines_with("Failed to store updated ratchet safety data"), ::testing::SizeIs(2));
  EXPECT_EQ(index_rows(), "");
  EXPECT_EQ(ratchet_safety(s.session_id()), before);

  // Now goes the usual way, through the look-ahead and then the handler. The empty run at the end
  // hands nothing further on, as the count of two shows, and the indices 0 and 1 leave the next
  // expected index at 2.
  machine_->look_ahead(Context(), run);
  for (const Event& ev : run) megolm().handle_event(Context(), ev);
  machine_->look_ahead(Context(), {});
  EXPECT_EQ(dispatched().size(), 2u);
  EXPECT_EQ(ratchet_safety(s.session_id()), R"({"next_index":2})");
}

// A sender that starts its session near the end of the index range: the
// first decryption jumps the ratchet record by four billion.
TEST_F(MegolmDecryptionTest, HugeIndexJumpKeepsTheRatchetRecordBounded) {
  Sender s = sender();
  // The value fits an unsigned 32-bit index but not a signed one, so the test also covers the
  // width of the types that carry it. The key is exported after the move and therefore starts at
  // this index.
  advance(s.out, 4'000'000'000u);
  store_session(s);
  auto out = decrypt(room_event(encrypted(s, message_plaintext("far")), "$far"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->as<MessageContent>()->body, "far");
  ASSERT_TRUE(decrypt(room_event(encrypted(s, message_plaintext("next")), "$next")).ok());
  EXPECT_THAT(lines_with("Event decrypted successfully"),
              ElementsAre("debug Event decrypted successfully " + fields(s, "$far") +
                              " message_index=4000000000 decrypted_event_type=m.room.message",
                          "debug Event decrypted successfully " + fields(s, "$next") +
                              " message_index=4000000001 decrypted_event_type=m.room.message"));
  EXPECT_EQ(index_rows(), "4000000000:$far,4000000001:$next");
  auto got = store_->get_group_session(Context(), kRoom, s.session_id());
  ASSERT_TRUE(got.ok() && got->has_value());
  const auto& rs = (*got)->ratchet_safety;
  EXPECT_EQ(rs.next_index, 4'000'000'002);
  // Two messages were opened, at 4000000000 and 4000000001, so the next index is 4000000002. The
  // ten indices before it begin at 3999999992; take away the two that were opened and eight remain
  // as missed.
  EXPECT_EQ(rs.missed_indices.size(), 8u);  // those within 10 of next_index
  EXPECT_EQ(rs.missed_indices.front(), 3'999'999'992);
  // Older gaps are kept as lost, and just the newest thousand of them: from 3999998992 to
  // 3999999991, directly below the missed ones. Without such a limit, one message could make the
  // record hold four billion entries.
  ASSERT_EQ(rs.lost_indices.size(), 1000u);
  EXPECT_EQ(rs.lost_indices.front(), 3'999'998'992);
  EXPECT_EQ(rs.lost_indices.back(), 3'999'999'991);
}

TEST_F(MegolmDecryptionTest, LocalRoomsMayNameTheOriginalRoom) {
  struct Case {
    const char* event_room;
    const char* original;
    const char* session_room;  // also the plaintext's room
    bool ok;
  };
  // The named room counts when both it and the event's room are local, as in the first case. In
  // the second the event's room is not local, and in the third the named one is not, so the
  // session stored under the named room is not used. The last case shows that a name which is
  // passed over does no harm if the session belongs to the event's own room.
  for (const Case& c : {Case{"!a.local", "!b.local", "!b.local", true},
                        Case{"!a:ex.org", "!b.local", "!b.local", false},
                        Case{"!a.local", "!b:ex.org", "!b:ex.org", false},
                        Case{"!a.local", "!b:ex.org", "!a.local", true}}) {
    SCOPED_TRACE(std::string(c.event_room) + " " + c.original);
    Sender s = sender();
    store_session(s, c.session_room);
    json content = encrypted(s, message_plaintext("x", c.session_room));
    content["com.strelm.original_room_id"] = c.original;
    auto out = decrypt(room_event(content, "$e1", kAlice, c.event_room));
    EXPECT_EQ(out.ok(), c.ok) << (out.ok() ? "" : out.error().text());
    if (out.ok()) {
      EXPECT_EQ(out->room_id, c.event_room);  // the outer event's room
    }
  }
}

TEST_F(MegolmDecryptionTest, RelatesToIsCopiedFromTheEncryptedContent) {
  // The relation that stands outside the encryption. It is copied inwards when the payload has no
  // object of its own there; a relation inside the encrypted part wins, and a value that is not an
  // object is replaced.
  const json outer = {{"rel_type", "m.thread"}, {"event_id", "$root"}};
  const json own = {{"m.in_reply_to", {{"event_id", "$other"}}}};
  struct Case {
    const char* name;
    json content;  // of the plaintext
    json expected_relates_to;
  };
  const std::vector<Case> cases = {
      {"none inside", {{"msgtype", "m.text"}, {"body", "x"}}, outer},
      {"own object inside", {{"msgtype", "m.text"}, {"body", "x"}, {"m.relates_to", own}}, own},
      {"not an object inside",
       {{"msgtype", "m.text"}, {"body", "x"}, {"m.relates_to", "no"}},
       outer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sender s = sender();
    store_session(s);
    json content =
        encrypted(s, json{{"room_id", kRoom}, {"type", "m.room.message"}, {"content", c.content}});
    content["m.relates_to"] = outer;
    auto out = decrypt(room_event(content));
    ASSERT_TRUE(out.ok()) << out.error().text();
    // Checked in the raw and the parsed content, because the copy has to take place before the
    // payload is parsed for both to show it.
    EXPECT_EQ(out->raw["m.relates_to"], c.expected_relates_to);
    EXPECT_EQ(out->as<MessageContent>()->relates_to, c.expected_relates_to);
  }

  // Content of an unknown type that is not an object cannot take it.
  Sender s = sender();
  store_session(s);
  // A bare number has no place for a field. The event is still delivered with its content
  // untouched, and a warning takes the place of a failure.
  json content = encrypted(s, json{{"room_id", kRoom}, {"type", "org.example.x"}, {"content", 5}});
  content["m.relates_to"] = outer;
  sink_->clear();
  auto out = decrypt(room_event(content));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->raw, json(5));
  EXPECT_THAT(lines_with("Failed to copy m.relates_to to decrypted payload"),
              ElementsAre("warn Failed to copy m.relates_to to decrypted payload " + fields(s) +
                          " error=decrypted content is not an object"));

  // Parsed content that carries it while the raw content does not.
  Sender t = sender();
  store_session(t);
  Event ev = room_event(encrypted(t, message_plaintext("x")));
  // Changes the parsed form alone, so the two forms of the outer content disagree. The copy is
  // made from the raw form, which has nothing to give: the event passes without a relation and the
  // mismatch is logged.
  std::get<EncryptedContent>(ev.content).relates_to = outer;
  sink_->clear();
  out = decrypt(ev);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->raw.contains("m.relates_to"));
  EXPECT_THAT(lines_with("Failed to find m.relates_to in raw encrypted event even though it was "
                         "present in parsed content"),
              ::testing::SizeIs(1));
}

TEST_F(MegolmDecryptionTest, UnknownTypesAreDeliveredUnparsedWithAWarning) {
  struct Case {
    const char* type;
    bool known;
  };
  // A state type arrives as a message event (the outer class): not known there.
  for (const Case& c : {Case{"org.example.custom", false}, Case{"m.room.member", false},
                        Case{"m.room.message", true}}) {
    SCOPED_TRACE(c.type);
    Sender s = sender();
    store_session(s);
    sink_->clear();
    auto out = decrypt(
        room_event(encrypted(s, json{{"room_id", kRoom},
                                     {"type", c.type},
                                     {"state_key", "@x:ex.org"},
                                     {"content", {{"membership", "join"}, {"body", "b"}}}})));
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->type, c.type);
    EXPECT_FALSE(out->state_key.has_value());
    // Position 0 of the content variant is the unparsed state, so a different position means that
    // a parser for the type was found. The raw content is available either way.
    EXPECT_EQ(out->content.index() != 0, c.known);
    EXPECT_EQ(lines_with("Unsupported event type in encrypted event"),
              c.known ? std::vector<std::string>{}
                      : std::vector<std::string>{"warn Unsupported event type in encrypted event " +
                                                 fields(s)});
  }
}

// --- trust -----------------------------------------------------------------

TEST_F(MegolmDecryptionTest, OwnMessagesComingBackAreVerified) {
  // The bot is the room's one member, so encrypting needs no other user's devices and the session
  // is the machine's own.
  state_.encrypted_room(kRoom, {kBot});
  auto content = machine_->encrypt(Context(), kRoom, "m.room.message",
                                   {{"msgtype", "m.text"}, {"body", "mine"}});
  ASSERT_TRUE(content.ok()) << content.error().text();
  // Counted after the encryption, which may have queries of its own. An unchanged count at the end
  // then shows that the decryption recognised its own session without asking the server.
  const auto queries = keys_.bodies_to("keys/query").size();
  auto out = decrypt(room_event(json::parse(content->dump()), "$own", kBot));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->as<MessageContent>()->body, "mine");
  EXPECT_EQ(out->decrypted->trust, static_cast<std::int32_t>(store::TrustState::verified));
  EXPECT_EQ(out->decrypted->device_id, kBotDevice);
  EXPECT_EQ(out->decrypted->sender_key, parts(*machine_).account().curve25519_key());
  EXPECT_EQ(keys_.bodies_to("keys/query").size(), queries);  // no look-up needed
}

TEST_F(MegolmDecryptionTest, TrustComesFromTheSendingOrForwardingDevice) {
  using store::TrustState;
  // The three devices differ in where they can be found: carol's on the key server, the stranger's
  // nowhere, and the forwarder's in the store once its case has put it there.
  PeerDevice& carol = keys_.add_peer("@carol:ex.org", "CAROLDEV");  // answered by key queries
  PeerDevice stranger("@stranger:ex.org", "STRANGER");              // known to nobody
  PeerDevice forwarder(kAlice, "ALICEOTHER");                       // stored as verified
  store::DeviceRecord fwd{kAlice,
                          "ALICEOTHER",
                          forwarder.curve25519(),
                          forwarder.ed25519(),
                          TrustState::verified,
                          false,
                          ""};
  store::DeviceRecord verified_carol{
      "@carol:ex.org", "CAROLDEV", carol.curve25519(), carol.ed25519(), TrustState::verified,
      false,           ""};
  struct Case {
    const char* name;
    PeerDevice* device;
    std::vector<std::string> chain;
    // Runs just before the case's event is decrypted and may be empty. Its captures are references
    // to locals of the test, which outlive the loop that calls it.
    std::function<void()> prepare;
    TrustState trust;
    std::string device_id;
    bool forwarded;
    std::string debug_line;  // empty: none of the trust debug lines
  };
  const std::string unknown = "Couldn't resolve trust level of session: sent by unknown device";
  const std::string unknown_fwd =
      "Couldn't resolve trust level of session: forwarding chain ends with unknown device";
  const std::vector<Case> cases = {
      {"device fetched by a key query",
       alice_,
       {},
       {},
       TrustState::unverified,
       kAliceDevice,
       false,
       ""},
      {"device stored as verified",
       &carol,
       {},
       [&] { ASSERT_TRUE(store_->put_devices(Context(), "@carol:ex.org", {verified_carol}).ok()); },
       TrustState::verified,
       "CAROLDEV",
       false,
       ""},
      {"unknown device", &stranger, {}, {}, TrustState::unknown_device, "", false, unknown},
      {"the sender's own key as the only chain entry",
       alice_,
       {alice_->curve25519()},
       {},
       TrustState::unverified,
       kAliceDevice,
       false,
       ""},
      {"forwarded by a known device",
       alice_,
       {"c29tZW9uZSBlbHNl", forwarder.curve25519()},
       [&] { ASSERT_TRUE(store_->put_device(Context(), fwd).ok()); },
       TrustState::verified,
       "ALICEOTHER",
       true,
       ""},
      {"forwarded by an unknown device",
       alice_,
       {stranger.curve25519()},
       {},
       TrustState::forwarded,
       "",
       true,
       unknown_fwd},
      {"key query fails",
       &stranger,
       {},
       [&] { keys_.fail_prefix = "keys/query"; },
       TrustState::unknown_device,
       "",
       false,
       "Failed to get device to verify session"},
  };
  // Every case may look its sender's list up again.
  parts(*machine_).devices().set_refetch_interval(std::chrono::steady_clock::duration::zero());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier case may have set. It comes before the preparation, which can set the
    // prefix for its own case.
    keys_.fail_prefix.clear();
    if (c.prepare) c.prepare();
    Sender s = sender(c.device);
    store_session(s, kRoom, c.chain);
    sink_->clear();
    // The event's sender is the owner of the session's device. With another user as the sender,
    // the ownership check would refuse the event before its trust could be judged.
    auto out = decrypt(room_event(encrypted(s, message_plaintext("x")), "$e1", c.device->user));
    ASSERT_TRUE(out.ok()) << out.error().text();
    ASSERT_TRUE(out->decrypted.has_value());
    // Trust follows the device that vouches for the key: the sender's for a direct one, the last
    // in the chain for a forwarded one. A chain holding just the sender's own key counts as
    // direct. An unknown device lowers the trust but does not stop the decryption.
    EXPECT_EQ(out->decrypted->trust, static_cast<std::int32_t>(c.trust));
    EXPECT_EQ(out->decrypted->device_id, c.device_id);
    EXPECT_EQ(out->decrypted->forwarded, c.forwarded);
    EXPECT_EQ(out->decrypted->sender_key, c.device->curve25519());
    std::vector<std::string> trust_lines;
    for (const std::string& m :
         {unknown, unknown_fwd, std::string("Failed to get device to verify session")})
      for (auto& l : lines_with(m)) trust_lines.push_back(l.substr(0, l.find(" component=")));
    EXPECT_EQ(trust_lines, c.debug_line.empty()
                               ? std::vector<std::string>{}
                               : std::vector<std::string>{"debug " + c.debug_line});
  }
  keys_.fail_prefix.clear();
}

TEST_F(MegolmDecryptionTest, DeviceWithOtherKeysThanTheSessionFailsTheDecryption) {
  // Lends its Ed25519 key and nothing else; the record below keeps alice's name, device id and
  // Curve25519 key. The look-up by sender key thus finds a device, and the signing key stored with
  // the session is what disagrees with it.
  PeerDevice impostor(kAlice, "IMPOSTOR");
  // A stored device of alice with the session's Curve25519 key but another
  // Ed25519 key.
  store::DeviceRecord d{kAlice,
                        kAliceDevice,
                        alice_->curve25519(),
                        impostor.ed25519(),
                        store::TrustState::verified,
                        false,
                        ""};
  ASSERT_TRUE(store_->put_devices(Context(), kAlice, {d}).ok());
  Sender s = sender();
  store_session(s);
  auto out = decrypt(room_event(encrypted(s, message_plaintext("x"))));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "device keys in event and verified device info do not match");
}

// Another member who re-sends a ciphertext of someone else's session as
// their own event (without a sender key, which the check of step 3 would
// catch) is refused: the session is its creator's.
TEST_F(MegolmDecryptionTest, AnotherUsersCopyOfACiphertextIsRefused) {
  PeerDevice& mallory = keys_.add_peer("@mallory:ex.org", "M1");
  // Loads the devices of both users first, so that the refusal rests on who owns the session and
  // not on a device that could not be found.
  ASSERT_TRUE(parts(*machine_).devices().query_keys(Context(), {kAlice, "@mallory:ex.org"}).ok());
  (void)mallory;
  Sender s = sender();
  store_session(s);
  json alices = encrypted(s, message_plaintext("alice's words"));
  // With the field gone there is nothing to compare with the session's sender key, so that check
  // lets the event pass and the later one on ownership has to catch it.
  alices.erase("sender_key");
  alices.erase("device_id");
  auto copy = decrypt(room_event(alices, "$copy", "@mallory:ex.org"));
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error().text(), "megolm session belongs to a device of another user");

  // The bot's own message, re-sent by mallory.
  state_.encrypted_room(kRoom, {kBot});
  // The same attempt on a session of the machine itself, whose owner is known from the account and
  // not from a list of devices. It must not be taken for a verified message of the bot.
  auto mine = machine_->encrypt(Context(), kRoom, "m.room.message",
                                {{"msgtype", "m.text"}, {"body", "mine"}});
  ASSERT_TRUE(mine.ok()) << mine.error().text();
  json own = json::parse(mine->dump());
  own.erase("sender_key");
  copy = decrypt(room_event(own, "$copy2", "@mallory:ex.org"));
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error().text(), "megolm session belongs to a device of another user");

  // alice's own event with the same session still decrypts.
  auto genuine = decrypt(room_event(encrypted(s, message_plaintext("more")), "$e2"));
  ASSERT_TRUE(genuine.ok()) << genuine.error().text();
}

// --- the handler and its waits -----------------------------------------------

TEST_F(MegolmDecryptionTest, HandlerDispatchesWhatDecryptsOnTheCallingTask) {
  Sender s = sender();
  store_session(s);
  // With the key in the store the handler finishes before it returns, so the result can be read
  // without waiting and the thread must be the test's own.
  megolm().handle_event(Context(), room_event(encrypted(s, message_plaintext("now"))));
  auto got = dispatched();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
  EXPECT_EQ(got[0].event.as<MessageContent>()->body, "now");
  EXPECT_TRUE(got[0].event.decrypted.has_value());
  EXPECT_EQ(lines_with("Decrypting received event"),
            std::vector<std::string>{"debug Decrypting received event component=crypto "
                                     "event_id=$e1 session_id=" +
                                     s.session_id()});

  // A failure other than a missing session: a warning, nothing dispatched.
  sink_->clear();
  json bad = encrypted(s, message_plaintext("x", "!other:ex.org"));
  megolm().handle_event(Context(), room_event(bad, "$e2"));
  EXPECT_THAT(
      lines_with("Failed to decrypt event"),
      ElementsAre("warn Failed to decrypt event component=crypto event_id=$e2 "
                  "session_id=" +
                  s.session_id() + " error=encrypted megolm event is not intended for this room"));
  EXPECT_EQ(dispatched().size(), 1u);
}

TEST_F(MegolmDecryptionTest, KeyStoredDuringTheShortWaitWakesItAtOnce) {
  // A short wait that would outlast the test: only the key can end it.
  MegolmDecryptionTestPeer::set_waits(megolm(), 1h, 1h);
  Sender s = sender();
  // Taken before the encryption so that it covers index 0, but held back, so the handler finds no
  // session at first.
  const auto key = inbound(s);  // known from the first message on
  Event ev = room_event(encrypted(s, message_plaintext("late")));
  std::thread::id sync_thread;
  std::thread sync([&] {
    // Written by the new thread and read after the join, which orders the two accesses without a
    // lock.
    sync_thread = std::this_thread::get_id();
    megolm().handle_event(Context(), ev);
  });
  // The key may be delivered just after the wait has begun. Delivered earlier, the first attempt
  // would succeed and the test would show nothing about waking up.
  ASSERT_TRUE(await_lines("Couldn't find session, waiting for keys to arrive..."));
  key_arrives(key);
  sync.join();

  auto got = dispatched();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].thread, sync_thread);
  EXPECT_EQ(got[0].event.as<MessageContent>()->body, "late");
  const std::string ids = "component=crypto event_id=$e1 session_id=" + s.session_id();
  std::vector<std::string> handler_lines;
  // Lines from the decryption itself carry an action field and those of the handler do not.
  // Leaving the former out keeps the list to the handler's three steps: first attempt, wait,
  // second attempt.
  for (const auto& l : sink_->lines())
    if (l.find(" action=") == std::string::npos && l.find(ids) != std::string::npos)
      handler_lines.push_back(l);
  EXPECT_THAT(handler_lines,
              ElementsAre("debug Decrypting received event " + ids,
                          "debug Couldn't find session, waiting for keys to arrive... " + ids +
                              " wait_seconds=3600",
                          "debug Got keys after waiting, trying to decrypt event again " + ids));
  // A key that comes within the short wait makes a request needless, so none may have gone out.
  EXPECT_THAT(keys_.to_device("m.room_key_request"), IsEmpty());
}

TEST_F(MegolmDecryptionTest, WithheldNoticeDuringTheShortWaitEndsIt) {
  MegolmDecryptionTestPeer::set_waits(megolm(), 1h, 1h);
  Sender s = sender();
  Event ev = room_event(encrypted(s, message_plaintext("x")));
  std::thread sync([&] { megolm().handle_event(Context(), ev); });
  ASSERT_TRUE(await_lines("Couldn't find session, waiting for keys to arrive..."));
  ASSERT_TRUE(store_
                  ->put_withheld(Context(), {kRoom, "m.megolm.v1.aes-sha2", s.session_id(),
                                             alice_->curve25519(), "m.unverified", ""})
                  .ok());
  // Wakes the waiter after the notice is stored, as with a key. The second attempt finds the
  // notice and its error is no longer the missing session, so the handler stops there and neither
  // waits on nor sends a request.
  parts(*machine_).waiters().notify(s.session_id());
  sync.join();
  EXPECT_THAT(lines_with("Failed to decrypt event"),
              ElementsAre("warn Failed to decrypt event component=crypto event_id=$e1 "
                          "session_id=" +
                          s.session_id() +
                          " error=failed to get group session: group session has been "
                          "withheld: m.unverified"));
  EXPECT_THAT(dispatched(), IsEmpty());
  EXPECT_THAT(keys_.to_device("m.room_key_request"), IsEmpty());
}

TEST_F(MegolmDecryptionTest, KeyArrivingDuringTheLongWaitIsDecryptedInTheBackground) {
  MegolmDecryptionTestPeer::set_waits(megolm(), 0ms, 1h);
  Sender s = sender();
  const auto key = inbound(s);  // known from the first message on
  Event ev = room_event(encrypted(s, message_plaintext("later")));
  megolm().handle_event(Context(), ev);  // returns once the long wait runs
  // The request goes out in the background, so its log line is awaited before the list of sent
  // messages is read. It also makes sure that the long wait is running when the key is delivered.
  ASSERT_TRUE(await_lines("Sent key request"));
  EXPECT_THAT(dispatched(), IsEmpty());
  key_arrives(key);
  ASSERT_TRUE(await_dispatched(1));

  auto got = dispatched();
  // The call to the handler returned long before the key came, so the event has to be delivered by
  // some other thread.
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
  EXPECT_EQ(got[0].event.as<MessageContent>()->body, "later");
  const std::string ids = "component=crypto event_id=$e1 session_id=" + s.session_id();
  EXPECT_THAT(lines_with("Couldn't find session, requesting keys and waiting longer..."),
              ElementsAre("debug Couldn't find session, requesting keys and waiting longer... " +
                          ids + " wait_seconds=3600"));
  ASSERT_TRUE(await_lines("Got keys after waiting longer, trying to decrypt event again"));
  EXPECT_THAT(
      lines_with("Got keys after waiting longer, trying to decrypt event again"),
      ElementsAre("debug Got keys after waiting longer, trying to decrypt event again " + ids));

  // The request went to the sender's device and to all own devices.
  auto requests = keys_.to_device("m.room_key_request");
  ASSERT_EQ(requests.size(), 1u);
  const json& m = requests[0].messages;
  const json body = {{"algorithm", "m.megolm.v1.aes-sha2"},
                     {"room_id", kRoom},
                     {"sender_key", alice_->curve25519()},
                     {"session_id", s.session_id()}};
  // One message addresses both targets. Alice's device is named because the event carried its id,
  // while the star reaches all devices of the bot's own account.
  ASSERT_TRUE(m.contains(kAlice) && m[kAlice].contains(kAliceDevice));
  EXPECT_EQ(m[kAlice][kAliceDevice]["body"], body);
  ASSERT_TRUE(m.contains(kBot) && m[kBot].contains("*"));
  EXPECT_EQ(m[kBot]["*"]["body"], body);
}

TEST_F(MegolmDecryptionTest, KeyNeverArrivingGivesUp) {
  MegolmDecryptionTestPeer::set_waits(megolm(), 0ms, 50ms);
  Sender s = sender();
  const auto key = inbound(s);  // known from the first message on
  json content = encrypted(s, message_plaintext("never"));
  // Without a device id the handler cannot aim at one device, which the star in the request at the
  // end confirms.
  content.erase("device_id");  // the request goes to all of the sender's devices
  megolm().handle_event(Context(), room_event(content));
  ASSERT_TRUE(await_lines("Didn't get session, giving up"));
  EXPECT_THAT(lines_with("Didn't get session, giving up"),
              ElementsAre("debug Didn't get session, giving up component=crypto event_id=$e1 "
                          "session_id=" +
                          s.session_id()));
  // A key arriving after that revives nothing.
  key_arrives(key);
  // The request runs beside the wait and may finish after it, since 50 milliseconds can pass
  // first. Its line is awaited before the shutdown, so that the request is there to be counted.
  ASSERT_TRUE(await_lines("Sent key request"));
  machine_->shutdown();
  // Looked at after the shutdown, when a late revival by the key would already have shown itself.
  EXPECT_THAT(dispatched(), IsEmpty());
  EXPECT_THAT(lines_with("Failed to decrypt event"), IsEmpty());
  auto requests = keys_.to_device("m.room_key_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].messages[kAlice].contains("*"));
}

TEST_F(MegolmDecryptionTest, ShutdownEndsALongWaitAtOnce) {
  MegolmDecryptionTestPeer::set_waits(megolm(), 0ms, 1h);
  Sender s = sender();
  megolm().handle_event(Context(), room_event(encrypted(s, message_plaintext("x"))));
  ASSERT_TRUE(await_lines("Couldn't find session, requesting keys and waiting longer..."));
  machine_->shutdown();  // would take an hour if the wait did not end
  // A wait that is cut short ends with the same line as one that runs out, so the event does not
  // vanish without a trace.
  EXPECT_THAT(lines_with("Didn't get session, giving up"), ::testing::SizeIs(1));
  EXPECT_THAT(dispatched(), IsEmpty());
}

TEST_F(MegolmDecryptionTest, EventsOfOneSessionShareOneWaitAndOneKeyRequest) {
  MegolmDecryptionTestPeer::set_waits(megolm(), 0ms, 1h);
  Sender s = sender();
  const auto key = inbound(s);  // known from the first message on
  const json first = encrypted(s, message_plaintext("first"));
  // Comes second on purpose: the failure of its handler is reported for this event and does not
  // touch the one delivered before it.
  const json second = encrypted(s, message_plaintext("boom"));  // its handler throws
  megolm().handle_event(Context(), room_event(first, "$e1"));
  ASSERT_TRUE(await_lines("Sent key request"));
  // The session's short wait has run out: the next event skips it (an hour
  // now, which would hold this test up) and joins the long wait.
  MegolmDecryptionTestPeer::set_waits(megolm(), 1h, 1h);
  megolm().handle_event(Context(), room_event(second, "$e2"));
  // The single line stems from the first event, which logs it even with a short wait of zero. A
  // second line would mean that the later event had begun an hour's wait on the calling thread.
  EXPECT_THAT(lines_with("Couldn't find session, waiting for keys to arrive..."),
              ::testing::SizeIs(1));
  EXPECT_THAT(lines_with("Couldn't find session, requesting keys and waiting longer..."),
              ::testing::SizeIs(2));

  key_arrives(key);
  ASSERT_TRUE(await_dispatched(2));
  // The event is recorded before its handler throws, so seeing two dispatched events does not yet
  // mean that the error has been logged.
  ASSERT_TRUE(await_lines("Failed to handle decrypted event"));
  std::vector<std::string> bodies;
  for (const auto& d : dispatched()) bodies.push_back(d.event.as<MessageContent>()->body);
  // Events that waited together come out in the order in which they arrived.
  EXPECT_THAT(bodies, ElementsAre("first", "boom"));
  EXPECT_THAT(lines_with("Failed to handle decrypted event"),
              ElementsAre("error Failed to handle decrypted event component=crypto event_id=$e2 "
                          "session_id=" +
                          s.session_id() + " error=boom"));

  // Once the key is there, events decrypt on the calling task again.
  megolm().handle_event(Context(), room_event(encrypted(s, message_plaintext("third")), "$e3"));
  // The session's time of waiting is over, and the new message, at index 2, takes the direct way
  // instead of joining a queue.
  ASSERT_EQ(dispatched().size(), 3u);
  EXPECT_EQ(dispatched()[2].thread, std::this_thread::get_id());
  machine_->shutdown();
  // Counted after the shutdown, so that a second request still under way would have had its chance
  // to appear.
  EXPECT_EQ(keys_.to_device("m.room_key_request").size(), 1u);
}

// The events of one sync response that wait on the sync task share one
// deadline: N events of N missing sessions cost the first one's wait, and
// every one of them still gets its long wait and key request. The next
// response has a deadline of its own.
TEST_F(MegolmDecryptionTest, EventsOfOneResponseShareOneShortWait) {
  MegolmDecryptionTestPeer::set_waits(megolm(), 100ms, 1h);
  constexpr int kSessions = 6;
  std::vector<Sender> senders;
  std::set<std::string> session_ids;
  for (int i = 0; i < kSessions; ++i) {
    senders.push_back(sender());
    session_ids.insert(senders.back().session_id());
  }
  // An empty response is enough to start a new round with a short wait of its own; the events are
  // then passed to the handler by hand.
  ASSERT_TRUE(machine_->process_sync(Context(), json::object()).ok());
  for (int i = 0; i < kSessions; ++i)
    megolm().handle_event(Context(), room_event(encrypted(senders[i], message_plaintext("m")),
                                                "$e" + std::to_string(i)));
  // The first event uses up the 100 milliseconds, and the other five find the shared time spent
  // and log no short wait. The logged duration is in whole seconds, rounded up: 0.1 becomes 1.
  EXPECT_THAT(lines_with("Couldn't find session, waiting for keys to arrive..."),
              ElementsAre("debug Couldn't find session, waiting for keys to arrive... "
                          "component=crypto event_id=$e0 session_id=" +
                          senders[0].session_id() + " wait_seconds=1"));
  EXPECT_EQ(lines_with("Couldn't find session, requesting keys and waiting longer...").size(),
            std::size_t{kSessions});
  ASSERT_TRUE(await_lines("Sent key request", kSessions));
  std::set<std::string> requested;
  // The request for the bot's own devices is present in each message, so the session ids are read
  // from there. A set makes the order of the background tasks irrelevant and still shows a session
  // that was left out.
  for (const auto& r : keys_.to_device("m.room_key_request"))
    requested.insert(r.messages[kBot]["*"]["body"]["session_id"].get<std::string>());
  EXPECT_EQ(requested, session_ids);

  ASSERT_TRUE(machine_->process_sync(Context(), json::object()).ok());
  Sender next = sender();
  megolm().handle_event(Context(), room_event(encrypted(next, message_plaintext("m")), "$next"));
  // One line from the first response and one from the second: the new response gave its event a
  // fresh wait, although the earlier time had run out.
  EXPECT_EQ(lines_with("Couldn't find session, waiting for keys to arrive...").size(), 2u);
  EXPECT_THAT(dispatched(), IsEmpty());
}

// A later event of the response still waits until the shared deadline, so
// its key arriving a moment later is caught on the sync task as well.
TEST_F(MegolmDecryptionTest, LaterEventsOfTheResponseCatchTheirKeysUntilTheDeadline) {
  MegolmDecryptionTestPeer::set_waits(megolm(), 1h, 1h);
  Sender a = sender(), b = sender();
  const auto key_a = inbound(a), key_b = inbound(b);
  const Event first = room_event(encrypted(a, message_plaintext("a")), "$a");
  const Event second = room_event(encrypted(b, message_plaintext("b")), "$b");
  ASSERT_TRUE(machine_->process_sync(Context(), json::object()).ok());
  // Both events run one after the other on this thread, as in a sync, so the second is not tried
  // until the first has got its key.
  std::thread sync([&] {
    megolm().handle_event(Context(), first);
    megolm().handle_event(Context(), second);
  });
  ASSERT_TRUE(await_lines("Couldn't find session, waiting for keys to arrive...", 1));
  key_arrives(key_a);
  // Waits for the second line, since the first event's line alone would let the other key arrive
  // before its wait had begun.
  ASSERT_TRUE(await_lines("Couldn't find session, waiting for keys to arrive...", 2));
  key_arrives(key_b);
  sync.join();
  std::vector<std::string> bodies;
  for (const auto& d : dispatched()) bodies.push_back(d.event.as<MessageContent>()->body);
  EXPECT_THAT(bodies, ElementsAre("a", "b"));
  // The second event has a little less than an hour left, and rounding up still gives 3600.
  EXPECT_THAT(lines_with("Couldn't find session, waiting for keys to arrive..."),
              ElementsAre(::testing::EndsWith("wait_seconds=3600"),
                          ::testing::EndsWith("wait_seconds=3600")));
  EXPECT_THAT(keys_.to_device("m.room_key_request"), IsEmpty());
}

// The threads of this process.
std::size_t thread_count() {
  // On Linux this directory has one entry for each thread of the process, so the count includes
  // threads of the test runner and the fixture. It is a snapshot that can change right after.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Events of many sessions in their long waits hold no thread each: the
// waits are timers of the task group, the keys that arrive are decrypted by
// its workers, and shutdown gives up the rest at once.
TEST_F(MegolmDecryptionTest, ManyLongWaitsTakeNoThreadEach) {
  MegolmDecryptionTestPeer::set_waits(megolm(), 0ms, 1h);
  constexpr int kSessions = 300;
  std::vector<Sender> senders;
  std::vector<store::InboundGroupSessionRecord> keys;  // known from the first message on
  for (int i = 0; i < kSessions; ++i) {
    senders.push_back(sender());
    keys.push_back(inbound(senders.back()));
  }
  // Taken before the first event, as the baseline for whatever the waits may add later.
  const std::size_t threads_before = thread_count();
  ASSERT_TRUE(machine_->process_sync(Context(), json::object()).ok());
  for (int i = 0; i < kSessions; ++i)
    megolm().handle_event(Context(), room_event(encrypted(senders[i], message_plaintext("m")),
                                                "$e" + std::to_string(i)));
  ASSERT_TRUE(await_lines("Sent key request", kSessions));
  // The limit depends on the size of the task group and not on the number of sessions. Both the
  // group's own count and that of the process are checked, so threads started outside the group
  // would be noticed too.
  EXPECT_LE(parts(*machine_).tasks().threads(), crypto::TaskGroup::kThreads);
  EXPECT_LE(thread_count(), threads_before + 2 * crypto::TaskGroup::kThreads + 2);

  // Serves the first 150 of the 300 sessions and leaves the rest waiting, so that a single run
  // covers both ends of a wait.
  for (int i = 0; i < kSessions / 2; ++i) key_arrives(keys[i]);
  ASSERT_TRUE(await_dispatched(kSessions / 2));
  for (const auto& d : dispatched()) EXPECT_NE(d.thread, std::this_thread::get_id());
  // Checked before the shutdown: a session without its key must still be waiting at this point and
  // not have been dropped while the others were served.
  EXPECT_THAT(lines_with("Didn't get session, giving up"), IsEmpty());
  machine_->shutdown();  // would take an hour if the waits did not end
  // The 150 sessions without a key give up one by one, and the number of dispatched events stays
  // at 150. Together they account for all 300, with none lost and none counted twice.
  EXPECT_EQ(lines_with("Didn't get session, giving up").size(), std::size_t{kSessions / 2});
  EXPECT_EQ(dispatched().size(), std::size_t{kSessions / 2});
}

}  // namespace
}  // namespace tandril::matrix::testing
