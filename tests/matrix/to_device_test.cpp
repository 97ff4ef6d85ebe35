/*
 * Simulated peer devices encrypt to-device events for the bot, deliver() hands them to the
 * machine, and the tests read the outcome from the store, the captured log lines and the requests
 * that reached the key server. The fixtures build on one another: the first adds alice's device,
 * the second adds cross-signing rows and Megolm sessions at chosen message indexes, the third adds
 * a disk that can be made full. Log lines pile up until sink_ is cleared, so the counts cover what
 * happened since the last clear. Repairs and key requests run in the background, and
 * wait_for_tasks() has to come before checks that depend on them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "matrix/crypto/wire.h"
#include "matrix/crypto_peers.h"
#include "olm/inbound_group_session.h"
#include "olm/outbound_group_session.h"
#include "store/database.h"
#include "tests/support/full_disk.h"

namespace tandril::matrix::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The base for the tests here. It adds one peer device, alice's A1, which is the creator of the
// Megolm sessions in the tests that use it as a sender.
class ToDeviceTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // The pointer is kept while tests add further peers, so add_peer() must leave earlier peers
    // where they are in memory.
    alice_ = &keys_.add_peer("@alice:ex.org", "A1");
  }

  // A room key content for `session` in `room`.
  static json room_key(const olm::OutboundGroupSession& session, const std::string& room,
                       json extra = json::object()) {
    // session_key() gives the key at the session's current message index, so a session that has
    // already encrypted yields a key that starts later.
    json c = {{"algorithm", "m.megolm.v1.aes-sha2"},
              {"room_id", room},
              {"session_id", session.session_id()},
              {"session_key", session.session_key()}};
    // Members of `extra` replace those of the same name, which is how the refusal tests swap in a
    // wrong algorithm, session ID or key while the rest stays valid.
    c.update(extra);
    return c;
  }
  std::vector<std::string> decrypt_failures() {
    return lines_with("Failed to decrypt to-device event");
  }
  // Waits until every background task has ended (repairs, key requests).
  void wait_for_tasks() {
    // The deadline keeps a task that hangs from blocking the test run for good. The loop may leave
    // with tasks still running, so the count is checked once more below it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (parts(*machine_).tasks().running() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(parts(*machine_).tasks().running(), 0u);
  }
  std::optional<store::InboundGroupSessionRecord> stored(const std::string& room,
                                                         const std::string& session_id) {
    // A failing store and a missing session both come back as nullopt, but the failure is also
    // recorded as a test failure here, so EXPECT_FALSE(stored(...)) cannot pass unnoticed on a
    // store error.
    auto s = store_->get_group_session(Context(), room, session_id);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    return s.ok() ? *s : std::nullopt;
  }

  PeerDevice* alice_ = nullptr;
};

// An entry that is no event, or whose content does not parse, is skipped
// with a warning; the events after it are handled.
TEST_F(ToDeviceTest, UnparsableEventsAreSkippedWithAWarning) {
  state_.encrypted_room("!r:ex.org", {kBot, "@alice:ex.org"});
  auto megolm = olm::OutboundGroupSession::create();
  olm::Session olm_session = session_to_bot(*alice_);
  // The room key comes last on purpose: that it is stored shows that the two bad entries before it
  // did not end the loop over the events.
  deliver({json{{"type", "m.room.encrypted"}, {"sender", "@alice:ex.org"}, {"content", "x"}},
           json{{"sender", "@alice:ex.org"}},
           to_bot(*alice_, olm_session, "m.room_key", room_key(megolm, "!r:ex.org"))});
  EXPECT_THAT(lines_with("Failed to parse to-device event"),
              ElementsAre("warn Failed to parse to-device event component=crypto "
                          "event_type=m.room.encrypted error=content is not an object",
                          "warn Failed to parse to-device event component=crypto event_type= "
                          "error=event has no type"));
  EXPECT_TRUE(stored("!r:ex.org", megolm.session_id()));
}

TEST_F(ToDeviceTest, RoomKeyIsStoredOnceAndItsReplayIgnored) {
  // The last argument is the room's rotation limit in messages. The room key itself carries no
  // limits, so this 7 must turn up in the stored session.
  state_.encrypted_room("!r:ex.org", {kBot, "@alice:ex.org"}, {}, 7);
  auto megolm = olm::OutboundGroupSession::create();
  olm::Session olm_session = session_to_bot(*alice_);
  // The event is encrypted once and delivered twice. Calling to_bot() again would produce a new
  // Olm message, which is no replay.
  json ev = to_bot(*alice_, olm_session, "m.room_key", room_key(megolm, "!r:ex.org"));
  deliver({ev});

  auto s = stored("!r:ex.org", megolm.session_id());
  ASSERT_TRUE(s);
  // The room key's content names neither of these keys, so both have to come from the Olm message
  // that carried it.
  EXPECT_EQ(s->sender_key, alice_->curve25519());
  EXPECT_EQ(s->signing_key, alice_->ed25519());
  EXPECT_EQ(s->max_messages, 7);                 // the room's rotation value
  EXPECT_EQ(s->max_age_ms, 7LL * 24 * 3600000);  // the default
  EXPECT_THAT(lines_with("Received inbound group session"), SizeIs(1));
  EXPECT_THAT(decrypt_failures(), IsEmpty());
  // The inbound Olm session is stored and its one-time key is gone.
  EXPECT_TRUE(store_->has_session(Context(), alice_->curve25519()).value());
  EXPECT_EQ(parts(*machine_).account().with_account(
                [](olm::Account& a) { return a.one_time_key_count(); }),
            0u);

  // Without the clear, the line from the first delivery would still be counted, and the check that
  // no second session was received would fail.
  sink_->clear();
  deliver({ev});
  EXPECT_THAT(lines_with("Ignoring duplicate olm message"), SizeIs(1));
  // A replay is reported twice, once as a duplicate and once as a failed decryption with that
  // reason.
  EXPECT_THAT(decrypt_failures(), ElementsAre(HasSubstr("error=duplicate olm message")));
  EXPECT_THAT(lines_with("Received inbound group session"), IsEmpty());
}

// Room keys and forwarded keys alike.
TEST_F(ToDeviceTest, RoomKeyLimitsComeFromTheKeyOrTheRoom) {
  // Zero in `age` and `messages` stands for no limit stored, because the checks below turn an
  // absent value into 0.
  struct Case {
    const char* room;  // encrypted with 2 messages, or unknown
    json extra;
    std::int64_t age, messages;
    bool scheduled;
  };
  state_.encrypted_room("!enc:ex.org", {kBot}, {}, 2);
  olm::Session olm_session = session_to_bot(*alice_);
  // The first case takes the message limit 2 from the room and the default age of 7 * 24 * 3600000
  // = 604800000 ms. In the second the key's own values 5000 and 9 win over both. The third room
  // has no known encryption settings, so no limit is stored at all.
  for (const Case& c : std::vector<Case>{
           {"!enc:ex.org", json::object(), 7LL * 24 * 3600000, 2, false},
           {"!enc:ex.org",
            {{"com.strelm.max_age_ms", 5000},
             {"com.strelm.max_messages", 9},
             {"com.strelm.is_scheduled", true}},
            5000,
            9,
            true},
           {"!unknown:ex.org", json::object(), 0, 0, false},
       }) {
    for (const bool forwarded : {false, true}) {
      SCOPED_TRACE(std::string(c.room) + " " + c.extra.dump() +
                   (forwarded ? " forwarded" : " room key"));
      // A new Megolm session for each round keeps the session stored by an earlier round from
      // satisfying the checks of this one.
      auto megolm = olm::OutboundGroupSession::create();
      json content = room_key(megolm, c.room, c.extra);
      if (forwarded) {
        // The creator's answer to this device's request, with the same
        // limits as its room key.
        auto in = olm::InboundGroupSession::from_session_key(megolm.session_key()).value();
        // A forwarded key carries the export format and not the signed session key that room_key()
        // put in, so the member is replaced. Index 0 makes it start at the same message as the
        // room key.
        content["session_key"] = in.export_at(0).value();
        content["sender_key"] = alice_->curve25519();
        content["sender_claimed_ed25519_key"] = alice_->ed25519();
        // The request has to be registered before the delivery, since a forwarded key that nobody
        // asked for is dropped.
        parts(*machine_).key_requests().request(c.room, alice_->curve25519(), megolm.session_id(),
                                                "@alice:ex.org", "A1");
      }
      deliver({to_bot(*alice_, olm_session, forwarded ? "m.forwarded_room_key" : "m.room_key",
                      content)});
      auto s = stored(c.room, megolm.session_id());
      ASSERT_TRUE(s);
      EXPECT_EQ(s->max_age_ms.value_or(0), c.age);
      EXPECT_EQ(s->max_messages.value_or(0), c.messages);
      EXPECT_EQ(s->is_scheduled, c.scheduled);
    }
  }
}

// Every message here decrypts, and one member of its content is wrong, so the refusal comes from
// the checks on the room key and not from Olm. The sessions can be shared by the cases because
// none of them may be stored.
TEST_F(ToDeviceTest, RoomKeysThatAreRefused) {
  olm::Session olm_session = session_to_bot(*alice_);
  auto megolm = olm::OutboundGroupSession::create();
  auto other = olm::OutboundGroupSession::create();
  struct Case {
    json content;
    const char* line;
  };
  for (const Case& c : std::vector<Case>{
           {room_key(megolm, "!r:ex.org", {{"algorithm", "m.olm.v1.curve25519-aes-sha2"}}),
            "Ignoring weird room key"},
           {room_key(megolm, "!r:ex.org", {{"session_id", other.session_id()}}),
            "Mismatched session ID while creating inbound group session"},
           {room_key(megolm, "!r:ex.org", {{"session_key", "bm90IGEga2V5"}}),
            "Failed to create inbound group session"},
       }) {
    SCOPED_TRACE(c.line);
    sink_->clear();
    deliver({to_bot(*alice_, olm_session, "m.room_key", c.content)});
    EXPECT_THAT(lines_with(c.line), SizeIs(1));
    // Both IDs are looked up because the second case names the ID of `other` while it carries the
    // key of `megolm`; storing it under either would be wrong.
    EXPECT_FALSE(stored("!r:ex.org", megolm.session_id()));
    EXPECT_FALSE(stored("!r:ex.org", other.session_id()));
  }
}

TEST_F(ToDeviceTest, FormatAndPayloadChecks) {
  olm::Session olm_session = session_to_bot(*alice_);
  // This event is the template for the cases below. It is not delivered unchanged; the cases that
  // copy it alter one part outside the encryption.
  const json good = to_bot(*alice_, olm_session, "m.dummy", json::object());
  const std::string me = parts(*machine_).account().curve25519_key();
  struct Case {
    // A function and not a finished event, so the message is built when its case runs. The last
    // two cases encrypt with the shared Olm session at that moment, and their messages follow in
    // table order.
    std::function<json()> make;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {[&] {
              json e = good;
              e["content"]["algorithm"] = "m.megolm.v1.aes-sha2";
              return e;
            },
            "unsupported event encryption algorithm"},
           {[&] {
              // The ciphertext is filed under alice's own key, so the bot finds no entry for its
              // key although the message itself is intact.
              json e = good;
              e["content"]["ciphertext"] = {
                  {alice_->curve25519(), good["content"]["ciphertext"][me]}};
              return e;
            },
            "olm event doesn't contain ciphertext for this device"},
           {[&] {
              json e = good;
              e["content"]["ciphertext"][me]["type"] = 3;
              return e;
            },
            "unsupported olm message type"},
           {[&] {
              json e = good;
              e["content"]["ciphertext"][me]["body"] = "!!";
              return e;
            },
            "failed to hash olm ciphertext: "},
           {[&] {
              // The outer sender is not covered by the Olm encryption, so the message decrypts and
              // the difference shows against the sender inside the payload. The cases above fail
              // before decryption, which is why this ciphertext is not yet known and is not taken
              // for a replay.
              json e = good;
              e["sender"] = "@mallory:ex.org";
              return e;
            },
            "mismatched sender in olm payload"},
           {[&] {
              return olm_event(*alice_, olm_session, "@other:ex.org",
                               parts(*machine_).account().ed25519_key(), me, "m.dummy",
                               json::object());
            },
            "mismatched recipient in olm payload"},
           {[&] {
              // The user ID is right here and the Ed25519 key is alice's instead of the bot's, so
              // this check is reached only after the one for the recipient's user ID has passed.
              return olm_event(*alice_, olm_session, kBot, alice_->ed25519(), me, "m.dummy",
                               json::object());
            },
            "mismatched recipient key in olm payload"},
       }) {
    SCOPED_TRACE(c.error);
    sink_->clear();
    deliver({c.make()});
    EXPECT_THAT(decrypt_failures(), ElementsAre(HasSubstr(c.error)));
  }
}

// A normal message that no session decrypts, from `peer`.
json broken_normal(const json& any_event, const std::string& bot_key) {
  // Sender and sender key stay those of `any_event`, and the whole ciphertext map is replaced.
  // Type 1 is a normal Olm message, which cannot open a session the way a pre-key message (type 0)
  // can, so the receiver needs a matching session it already has.
  json e = any_event;
  e["content"]["ciphertext"] = {{bot_key, {{"type", 1}, {"body", "AwogbWFsZm9ybWVkIG1lc3NhZ2U"}}}};
  return e;
}

TEST_F(ToDeviceTest, BrokenMessageStartsOneRepairAnHour) {
  olm::Session olm_session = session_to_bot(*alice_);
  // This event serves as a source of alice's sender fields and is not delivered itself. The bot
  // therefore has no session with her yet, and nothing recent stands in the way of a repair.
  json any = to_bot(*alice_, olm_session, "m.dummy", json::object());
  deliver({broken_normal(any, parts(*machine_).account().curve25519_key())});
  wait_for_tasks();
  EXPECT_THAT(
      decrypt_failures(),
      ElementsAre(HasSubstr("failed to decrypt olm event: decryption failed for normal message")));
  // The repair claims a key and sends an m.dummy over the new session.
  auto sent = keys_.to_device("m.room.encrypted");
  // The repair is proven from alice's side: her device must be able to decrypt what was sent to
  // it, which shows that the claimed key led to a working session.
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_EQ(alice_->decrypt(sent[0].messages["@alice:ex.org"]["A1"])["type"], "m.dummy");
  EXPECT_THAT(keys_.bodies_to("keys/claim"), SizeIs(1));
  EXPECT_THAT(lines_with("Creating new Olm session"), SizeIs(1));

  // Within the hour nothing more happens for that key.
  sink_->clear();
  // The second broken event comes right after the first repair. The reason logged now is the
  // earlier repair (previous_recreation), while the next test covers the other reason, a recently
  // created session (last_created_at).
  deliver({broken_normal(to_bot(*alice_, olm_session, "m.dummy", json::object()),
                         parts(*machine_).account().curve25519_key())});
  wait_for_tasks();
  EXPECT_THAT(lines_with("Not creating new Olm session as it was already recreated recently"),
              ElementsAre(HasSubstr("previous_recreation=")));
  // The recorded requests are not emptied by sink_->clear(), so one message in total means that
  // the second event sent none.
  EXPECT_THAT(keys_.to_device("m.room.encrypted"), SizeIs(1));
}

TEST_F(ToDeviceTest, NoRepairWhenASessionWasMadeWithinTheHour) {
  olm::Session olm_session = session_to_bot(*alice_);
  // This pre-key message makes the bot store an inbound session with alice, so the broken message
  // that follows finds one that is only moments old.
  deliver({to_bot(*alice_, olm_session, "m.dummy", json::object())});  // makes a session now
  ASSERT_THAT(lines_with("Received encrypted dummy event"), SizeIs(1));
  deliver({broken_normal(to_bot(*alice_, olm_session, "m.dummy", json::object()),
                         parts(*machine_).account().curve25519_key())});
  wait_for_tasks();
  EXPECT_THAT(lines_with("Not creating new Olm session as it was already recreated recently"),
              ElementsAre(HasSubstr("last_created_at=")));
  EXPECT_TRUE(keys_.to_device().empty());
}

TEST_F(ToDeviceTest, EventsForSomeoneElseAreDropped) {
  olm::Session olm_session = session_to_bot(*alice_);
  auto megolm = olm::OutboundGroupSession::create();
  json ev = to_bot(*alice_, olm_session, "m.room_key", room_key(megolm, "!r:ex.org"));
  // The two target fields are added outside the encryption, so the same ciphertext can be
  // addressed to another device and then to this one.
  ev["to_user_id"] = kBot;
  ev["to_device_id"] = "OTHERDEV";
  deliver({ev});
  EXPECT_THAT(lines_with("Dropping to-device event targeted to someone else"), SizeIs(1));
  EXPECT_FALSE(stored("!r:ex.org", megolm.session_id()));
  ev["to_device_id"] = kBotDevice;
  // That the same ciphertext now works shows that the drop came before decryption. Had the first
  // delivery been decrypted or remembered, this one would be refused as a duplicate.
  deliver({ev});
  EXPECT_TRUE(stored("!r:ex.org", megolm.session_id()));
}

TEST_F(ToDeviceTest, WithheldNoticeIsStoredForMegolmOnly) {
  json notice = {{"type", "m.room_key.withheld"},
                 {"sender", "@alice:ex.org"},
                 {"content",
                  {{"room_id", "!r:ex.org"},
                   {"algorithm", "m.megolm.v1.aes-sha2"},
                   {"session_id", "S1"},
                   {"sender_key", alice_->curve25519()},
                   {"code", "m.unverified"},
                   {"reason", "no"}}}};
  // The copy differs in algorithm and session ID, and both notices go out in one delivery. The
  // separate ID lets the store tell which of the two was kept.
  json other = notice;
  other["content"]["algorithm"] = "m.olm.v1.curve25519-aes-sha2";
  other["content"]["session_id"] = "S2";
  deliver({notice, other});
  auto w = store_->get_withheld(Context(), "!r:ex.org", "S1");
  // The lookup can fail, and it can succeed with nothing found; both have to be excluded before
  // the code is read.
  ASSERT_TRUE(w.ok() && *w);
  EXPECT_EQ((*w)->code, "m.unverified");
  EXPECT_FALSE(store_->get_withheld(Context(), "!r:ex.org", "S2").value());
}

// Forwarded keys are taken only when asked for, and only from the session's
// creator or a trusted own device.
TEST_F(ToDeviceTest, ForwardedKeysOnlyWhenRequestedFromATrustedSource) {
  auto megolm = olm::OutboundGroupSession::create();
  (void)megolm.encrypt(olm::as_bytes("first"));  // the export starts at index 1
  // The encryption above has moved the ratchet on, so the key taken here starts at index 1 and
  // index 0 can no longer be exported.
  auto inbound = olm::InboundGroupSession::from_session_key(megolm.session_key()).value();
  PeerDevice& creator = *alice_;
  PeerDevice& stranger = keys_.add_peer("@mallory:ex.org", "M1");
  // A new Olm session for each forward makes each event a fresh message. A refusal below thus
  // comes from the rules for forwarded keys and not from the duplicate check. The content names
  // the creator as sender key whoever sends it.
  auto forwarded = [&](PeerDevice& from) {
    olm::Session s = session_to_bot(from);
    return to_bot(from, s, "m.forwarded_room_key",
                  {{"algorithm", "m.megolm.v1.aes-sha2"},
                   {"room_id", "!r:ex.org"},
                   {"session_id", megolm.session_id()},
                   {"session_key", inbound.export_at(1).value()},
                   {"sender_key", creator.curve25519()},
                   {"sender_claimed_ed25519_key", creator.ed25519()},
                   {"forwarding_curve25519_key_chain", json::array()}});
  };
  const std::string dropped =
      "Dropping forwarded room key that was not requested or not from a trusted device";

  deliver({forwarded(creator)});  // not asked for
  EXPECT_THAT(lines_with(dropped), SizeIs(1));
  EXPECT_FALSE(stored("!r:ex.org", megolm.session_id()));

  parts(*machine_).key_requests().request("!r:ex.org", creator.curve25519(), megolm.session_id(),
                                          "@alice:ex.org", "A1");
  // The request is sent by a background task. Waiting for it before the clear keeps its log lines
  // out of the checks that follow.
  wait_for_tasks();
  sink_->clear();
  deliver({forwarded(stranger)});  // asked for, but from another user's device
  EXPECT_THAT(lines_with(dropped), ElementsAre(HasSubstr("sender=@mallory:ex.org")));
  EXPECT_FALSE(stored("!r:ex.org", megolm.session_id()));

  sink_->clear();
  // No new request is made before this delivery: the stranger's refused key must have left the old
  // one open.
  deliver({forwarded(creator)});
  auto s = stored("!r:ex.org", megolm.session_id());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sender_key, creator.curve25519());
  // The content carried an empty chain. The receiver adds the key of the device that forwarded the
  // session, here the creator's own.
  EXPECT_EQ(s->forwarding_chain, std::vector<std::string>{creator.curve25519()});
  EXPECT_THAT(lines_with("Importing partial session"),
              ElementsAre(HasSubstr("first_known_index=1")));
  EXPECT_THAT(lines_with("Received forwarded inbound group session"), SizeIs(1));

  // Once received, the session is no longer asked for.
  sink_->clear();
  deliver({forwarded(creator)});
  EXPECT_THAT(lines_with(dropped), SizeIs(1));
}

// The sessions of the tables below: one Megolm session of alice's device,
// exported at message indexes 0 to 2.
struct AliceSession {
  // The outbound session is created before the constructor body runs. Its signed keys and the
  // plain exports are kept in parallel, so position i in either list starts at message index i.
  olm::OutboundGroupSession out = olm::OutboundGroupSession::create();
  std::vector<std::string> keys;     // session keys (signed) at index 0, 1, 2
  std::vector<std::string> exports;  // exports at index 0, 1, 2
  AliceSession() {
    // The inbound copy has to be taken before the first encrypt(), because it can export from its
    // own first index onwards. Taken here, it covers index 0 and all later ones.
    auto in = olm::InboundGroupSession::from_session_key(out.session_key()).value();
    for (int i = 0; i < 3; ++i) {
      // session_key() gives the key at the current position, so it is read before encrypt() moves
      // the ratchet on. The rounds read it at 0, 1 and 2 in turn.
      keys.push_back(out.session_key());
      exports.push_back(in.export_at(static_cast<std::uint32_t>(i)).value());
      (void)out.encrypt(olm::as_bytes("message"));
    }
  }
  std::string id() const { return out.session_id(); }
};

// Adds the means to put a session into the store at a chosen index, to send it from any peer under
// any claimed sender key, and to make devices count as cross-signed.
class RoomKeyRulesTest : public ToDeviceTest {
 protected:
  static constexpr const char* kRoom = "!r:ex.org";

  // Stores a master and a self-signing key for `user`, the latter signed by
  // the former, and signs `devices` with the self-signing key: the rows a
  // key query leaves for verified cross-signing signatures.
  void cross_sign(const std::string& user, const std::vector<PeerDevice*>& devices) {
    // The keys and signatures are placeholder texts. That is enough because trust is judged from
    // the stored rows, and no signature is verified at that point.
    const std::string master = "MASTER" + user, ssk = "SSK" + user;
    ASSERT_TRUE(store_->put_cross_signing_key(Context(), user, "master", master).ok());
    ASSERT_TRUE(store_->put_cross_signing_key(Context(), user, "self_signing", ssk).ok());
    // The arguments name the signed key with its user first and the signer after it: the master
    // key signs the self-signing key, which in turn signs the devices below. If either link is
    // missing, the chain from master key to device is broken.
    ASSERT_TRUE(store_->put_signature(Context(), user, ssk, user, master, "sig").ok());
    for (PeerDevice* d : devices)
      ASSERT_TRUE(store_->put_signature(Context(), user, d->ed25519(), user, ssk, "sig").ok());
  }
  // Stores a copy of `s` as alice's, starting at `index`, in `room`.
  void store_copy(const AliceSession& s, int index, const std::string& room = kRoom) {
    // The index must be 0, 1 or 2, the positions an AliceSession holds. The forwarding chain stays
    // empty, which later tells this copy from one that came in as a forwarded key.
    store::InboundGroupSessionRecord r;
    r.session_id = s.id();
    r.sender_key = alice_->curve25519();
    r.signing_key = alice_->ed25519();
    r.room_id = room;
    r.session = olm::InboundGroupSession::import_session(s.exports[index]).value();
    ASSERT_TRUE(store_->put_group_session(Context(), r).ok());
  }
  // The lookup takes the session ID alone, so it also finds a session that ended up in the wrong
  // room or under the wrong sender key, which stored() would miss for the expected room.
  std::optional<store::GroupSessionOwner> owner(const std::string& session_id) {
    auto o = store_->get_group_session_owner(Context(), session_id);
    EXPECT_TRUE(o.ok());
    return o.ok() ? *o : std::nullopt;
  }
  std::optional<std::uint32_t> first_index(const std::string& room, const std::string& id) {
    auto s = stored(room, id);
    // A record may exist without a session in it, and such a record counts here as no index, the
    // same as a missing one.
    if (!s || !s->session) return std::nullopt;
    return s->session->first_known_index();
  }
  json forwarded(PeerDevice& from, const AliceSession& s, const std::string& room,
                 const std::string& sender_key, int index) {
    // Each call opens a new Olm session, so repeated forwards of one Megolm session are not
    // mistaken for replays. `sender_key` is a claim in the content and need not belong to `from`,
    // while the claimed Ed25519 key stays alice's.
    olm::Session olm_session = session_to_bot(from);
    return to_bot(from, olm_session, "m.forwarded_room_key",
                  {{"algorithm", "m.megolm.v1.aes-sha2"},
                   {"room_id", room},
                   {"session_id", s.id()},
                   {"session_key", s.exports[index]},
                   {"sender_key", sender_key},
                   {"sender_claimed_ed25519_key", alice_->ed25519()},
                   {"forwarding_curve25519_key_chain", json::array()}});
  }
  // Sends the signed key from any peer. The content has no sender key, so the receiver has to take
  // it from the Olm session, and a peer other than alice thereby claims the session as its own.
  json room_key_from(PeerDevice& from, const AliceSession& s, const std::string& room, int index) {
    olm::Session olm_session = session_to_bot(from);
    return to_bot(from, olm_session, "m.room_key",
                  {{"algorithm", "m.megolm.v1.aes-sha2"},
                   {"room_id", room},
                   {"session_id", s.id()},
                   {"session_key", s.keys[index]}});
  }
};

// A forwarded key is stored only when it answers this device's request for
// exactly its room, sender key and session, comes from the session's
// creator or a cross-signed own device, and starts earlier than any stored
// copy; anything else leaves the stored state and the request as they were.
TEST_F(RoomKeyRulesTest, ForwardedKeyTable) {
  PeerDevice& own_trusted = keys_.add_peer(kBot, "BOT2");
  PeerDevice& own_untrusted = keys_.add_peer(kBot, "BOT3");
  PeerDevice& carol = keys_.add_peer("@carol:ex.org", "C1");  // cross-signed by carol
  PeerDevice& eve = keys_.add_peer("@eve:ex.org", "E1");
  // The query stores the devices of the bot's user and of carol, so that the trust checks below
  // find them. alice and eve are left out.
  ASSERT_TRUE(parts(*machine_).devices().query_keys(Context(), {kBot, "@carol:ex.org"}).ok());
  cross_sign(kBot, {&own_trusted});
  cross_sign("@carol:ex.org", {&carol});
  // These two checks secure the premise of the table. Without them, a cross-signing setup that
  // failed would make carol's refusal look right for the wrong reason: she has to be trusted and
  // still be refused, because she is another user.
  ASSERT_GE(parts(*machine_).devices().trust_level(
                Context(), *store_->get_device(Context(), kBot, "BOT2").value()),
            store::TrustState::cross_signed_tofu);
  ASSERT_GE(parts(*machine_).devices().trust_level(
                Context(), *store_->get_device(Context(), "@carol:ex.org", "C1").value()),
            store::TrustState::cross_signed_tofu);

  struct Forwarder {
    const char* name;
    PeerDevice* device;
    bool may_forward;
  };
  // The creator needs no cross-signing to be accepted, while an own device does. The table
  // multiplies out to 5 forwarders * 2 request states * 3 contents * 4 stored copies = 120
  // combinations.
  const std::vector<Forwarder> forwarders = {
      {"creator", alice_, true},
      {"own cross-signed device", &own_trusted, true},
      {"own unverified device", &own_untrusted, false},
      {"other user's cross-signed device", &carol, false},
      {"stranger", &eve, false},
  };
  enum class Content { as_requested, own_sender_key, other_room };
  const std::vector<std::pair<Content, const char*>> contents = {
      {Content::as_requested, "as requested"},
      {Content::own_sender_key, "the forwarder's own key as sender key"},
      {Content::other_room, "another room"},
  };
  // The stored copy's first index; the forward starts at 1.
  const std::vector<std::optional<int>> copies = {std::nullopt, 0, 1, 2};
  const std::string dropped =
      "Dropping forwarded room key that was not requested or not from a trusted device";

  for (const Forwarder& f : forwarders)
    for (const bool requested : {false, true})
      for (const auto& [content, content_name] : contents)
        for (const std::optional<int> copy : copies) {
          SCOPED_TRACE(std::string(f.name) + ", " + (requested ? "requested" : "not requested") +
                       ", " + content_name + ", stored copy from " +
                       (copy ? std::to_string(*copy) : std::string("none")));
          // The store and the machine are shared by all combinations, and a new session with its
          // own ID is what keeps them apart.
          AliceSession s;
          if (copy) store_copy(s, *copy);
          // The request names the creator's key and the plain room whatever the content will say,
          // so the two altered contents do not match it.
          if (requested)
            parts(*machine_).key_requests().request(kRoom, alice_->curve25519(), s.id(),
                                                    "@alice:ex.org", "A1");
          // A forwarder that is the creator names a stranger's key instead.
          const std::string wrong_key =
              f.device == alice_ ? eve.curve25519() : f.device->curve25519();
          // One of the two is altered at most, so each mismatch has to be noticed by itself.
          const std::string room = content == Content::other_room ? "!other:ex.org" : kRoom;
          const std::string sender_key =
              content == Content::own_sender_key ? wrong_key : alice_->curve25519();
          sink_->clear();
          deliver({forwarded(*f.device, s, room, sender_key, 1)});

          // Two of the forwarders may answer, with the request made and the content as asked,
          // which leaves 2 * 4 = 8 combinations that answer. The forward starts at 1, so it
          // improves on no copy or on one from 2, but not on copies from 0 or 1. The store may
          // therefore change in 4 of the 120.
          const bool answers = requested && content == Content::as_requested && f.may_forward;
          const bool improves = !copy || *copy > 1;
          auto o = owner(s.id());
          if (answers && improves) {
            ASSERT_TRUE(o);
            EXPECT_EQ(o->sender_key, alice_->curve25519());
            EXPECT_EQ(o->room_id, kRoom);
            EXPECT_EQ(first_index(kRoom, s.id()), 1u);
            EXPECT_EQ(stored(kRoom, s.id())->forwarding_chain,
                      std::vector<std::string>{f.device->curve25519()});
            EXPECT_THAT(lines_with("Received forwarded inbound group session"), SizeIs(1));
            // A stored key settles the request, so the same session is not accepted a second time
            // on the strength of it.
            EXPECT_FALSE(
                parts(*machine_).key_requests().was_requested(kRoom, alice_->curve25519(), s.id()));
            continue;
          }
          // Nothing changed.
          EXPECT_THAT(lines_with("Received forwarded inbound group session"), IsEmpty());
          // An answer that is merely no better than the stored copy passes the checks on request
          // and device, so the line about a dropped key must be absent. All other combinations
          // reaching this point log it once.
          EXPECT_THAT(lines_with(dropped), SizeIs(answers ? 0 : 1));
          if (!copy) {
            EXPECT_FALSE(o);
          } else {
            ASSERT_TRUE(o);
            EXPECT_EQ(o->sender_key, alice_->curve25519());
            EXPECT_EQ(o->room_id, kRoom);
            EXPECT_EQ(first_index(kRoom, s.id()), static_cast<std::uint32_t>(*copy));
            EXPECT_THAT(stored(kRoom, s.id())->forwarding_chain, IsEmpty());
          }
          // The request stays open even after a valid answer that brought nothing earlier, since a
          // better copy may still arrive.
          EXPECT_EQ(
              parts(*machine_).key_requests().was_requested(kRoom, alice_->curve25519(), s.id()),
              requested);
        }
}

// A forwarded key from an own device that the stored list lacks is judged
// once the own user's keys were queried; the query runs without the Olm
// lock, and the event, decrypted again afterwards, is stored once. A device
// that the fresh list lacks as well is refused.
TEST_F(RoomKeyRulesTest, ForwardedKeyFromAnUnlistedOwnDeviceWaitsForAQueryWithoutTheOlmLock) {
  // This device is known to the key server, so a query will bring it. The one below is built
  // without add_peer(), so no answer ever lists it, although its signature row is stored like the
  // other's.
  PeerDevice& own = keys_.add_peer(kBot, "BOT2");
  PeerDevice unlisted(kBot, "GHOST");
  cross_sign(kBot, {&own, &unlisted});
  // With the interval at zero, the second half of the test can trigger another query at once
  // instead of being held back by the first.
  parts(*machine_).devices().set_refetch_interval(std::chrono::steady_clock::duration::zero());
  int queries_with_olm_lock_free = 0;
  // The hook runs while the key query is being answered. If the machine held the Olm lock across
  // the query, the hook would wait for the lock while the machine waits for the reply, and the
  // test would hang. The counter is raised after the lock was obtained, so it counts queries made
  // with the lock free.
  keys_.query_rewrite = [&](json&) {
    // Blocks for as long as the sync task holds the lock.
    MutexLock olm_lock(parts(*machine_).olm().mutex());
    ++queries_with_olm_lock_free;
  };
  const std::string dropped =
      "Dropping forwarded room key that was not requested or not from a trusted device";

  AliceSession s;
  parts(*machine_).key_requests().request(kRoom, alice_->curve25519(), s.id(), "@alice:ex.org",
                                          "A1");
  // The event is kept because it is delivered twice: the first time it must survive being
  // decrypted again after the query, the second time it must be recognised as a duplicate.
  const json ev = forwarded(own, s, kRoom, alice_->curve25519(), 1);
  sink_->clear();
  deliver({ev});
  EXPECT_EQ(queries_with_olm_lock_free, 1);
  // The key is stored although the device was unknown when the event arrived, so the decision was
  // taken on the list the query brought.
  EXPECT_EQ(first_index(kRoom, s.id()), 1u);
  EXPECT_EQ(stored(kRoom, s.id())->forwarding_chain, std::vector<std::string>{own.curve25519()});
  EXPECT_THAT(lines_with("Received forwarded inbound group session"), SizeIs(1));
  EXPECT_THAT(lines_with(dropped), IsEmpty());
  EXPECT_FALSE(parts(*machine_).key_requests().was_requested(kRoom, alice_->curve25519(), s.id()));
  deliver({ev});
  EXPECT_THAT(lines_with("Ignoring duplicate olm message"), SizeIs(1));

  AliceSession other;
  parts(*machine_).key_requests().request(kRoom, alice_->curve25519(), other.id(), "@alice:ex.org",
                                          "A1");
  sink_->clear();
  deliver({forwarded(unlisted, other, kRoom, alice_->curve25519(), 1)});
  // The unknown device causes one more query, but the fresh list lacks it too, and the
  // cross-signing row alone is not enough.
  EXPECT_EQ(queries_with_olm_lock_free, 2);
  EXPECT_FALSE(owner(other.id()));
  EXPECT_THAT(lines_with(dropped),
              ElementsAre(HasSubstr("forwarder_key=" + unlisted.curve25519())));
  // The refused event was also decrypted once more after the query. A failure line here would mean
  // that the first attempt had already recorded the message as seen.
  EXPECT_THAT(lines_with("Failed to decrypt to-device event"), IsEmpty());
  EXPECT_TRUE(
      parts(*machine_).key_requests().was_requested(kRoom, alice_->curve25519(), other.id()));
}

// A room key cannot move a stored session to another sender key or room;
// the same sender may replace it with a copy that starts earlier.
TEST_F(RoomKeyRulesTest, RoomKeyNeverTakesOverAStoredSession) {
  state_.encrypted_room(kRoom, {kBot, "@alice:ex.org", "@mallory:ex.org"});
  PeerDevice& mallory = keys_.add_peer("@mallory:ex.org", "M1");
  AliceSession s;
  const std::string refused =
      "Refusing room key for a session stored under another sender key or room";

  // The first copy starts at index 2, which leaves room for the same sender to improve it later.
  deliver({room_key_from(*alice_, s, kRoom, 2)});
  EXPECT_EQ(first_index(kRoom, s.id()), 2u);

  // `index` is where the sent key starts, `index_after` is where the stored copy must start once
  // the key was handled.
  struct Case {
    const char* name;
    PeerDevice* from;
    std::string room;
    int index;
    std::uint32_t index_after;
    bool refused;
  };
  // The cases share one session and build on each other, so their order counts. The copy stays at
  // 2 through the refusals and through the key that starts no earlier, drops to 0 with the fifth
  // case, and stays at 0 when the sixth offers index 1. The refused keys offer index 0, so an
  // earlier start does not help them.
  const std::vector<Case> cases = {
      {"another member re-sends it", &mallory, kRoom, 0, 2, true},
      {"another member names another room", &mallory, "!elsewhere:ex.org", 0, 2, true},
      {"the sender names another room", alice_, "!elsewhere:ex.org", 0, 2, true},
      {"the sender again, starting later", alice_, kRoom, 2, 2, false},
      {"the sender, starting earlier", alice_, kRoom, 0, 0, false},
      {"the sender, no earlier than the stored copy", alice_, kRoom, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->clear();
    deliver({room_key_from(*c.from, s, c.room, c.index)});
    auto o = owner(s.id());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->sender_key, alice_->curve25519());
    EXPECT_EQ(o->room_id, kRoom);
    EXPECT_EQ(first_index(kRoom, s.id()), c.index_after);
    // The line must name both sides: the key that tried to take the session, and the sender key
    // and room under which it is stored.
    if (c.refused)
      EXPECT_THAT(lines_with(refused),
                  ElementsAre(AllOf(HasSubstr("sender_key=" + c.from->curve25519()),
                                    HasSubstr("stored_sender_key=" + alice_->curve25519()),
                                    HasSubstr("stored_room_id=!r:ex.org"))));
    else
      EXPECT_THAT(lines_with(refused), IsEmpty());
  }
  // A forwarded copy under another sender key is refused the same way.
  parts(*machine_).key_requests().request(kRoom, mallory.curve25519(), s.id(), "@mallory:ex.org",
                                          "M1");
  sink_->clear();
  // mallory is named as sender key, forwards from her own device and answers a matching request,
  // so the checks on request and device let her through. What stops the key is the owner already
  // stored for this session ID.
  deliver({forwarded(mallory, s, kRoom, mallory.curve25519(), 0)});
  EXPECT_THAT(lines_with(refused), SizeIs(1));
  EXPECT_EQ(owner(s.id())->sender_key, alice_->curve25519());
}

// A withheld notice counts only from the device whose key it names.
TEST_F(RoomKeyRulesTest, WithheldNoticeOnlyFromTheSessionsDevice) {
  PeerDevice& eve = keys_.add_peer("@eve:ex.org", "E1");
  // The sender varies while the sender key in the content stays alice's, so a notice from another
  // user claims to speak for her device.
  auto notice = [&](const std::string& sender, const std::string& session_id) {
    return json{{"type", "m.room_key.withheld"},
                {"sender", sender},
                {"content",
                 {{"room_id", kRoom},
                  {"algorithm", "m.megolm.v1.aes-sha2"},
                  {"session_id", session_id},
                  {"sender_key", alice_->curve25519()},
                  {"code", "m.unverified"},
                  {"reason", "no"}}}};
  };
  (void)eve;
  // eve is a listed user with a device of her own, but its key is not the one in the notice.
  deliver({notice("@eve:ex.org", "S1")});
  EXPECT_FALSE(store_->get_withheld(Context(), kRoom, "S1").value());
  EXPECT_FALSE(owner("S1"));
  EXPECT_THAT(lines_with("Ignoring withheld notice for a session of another device"),
              ElementsAre(HasSubstr("sender=@eve:ex.org")));

  // alice's own notice counts, also once her list is stored.
  deliver({notice("@alice:ex.org", "S1"), notice("@alice:ex.org", "S2")});
  EXPECT_TRUE(store_->get_withheld(Context(), kRoom, "S1").value());
  EXPECT_TRUE(store_->get_withheld(Context(), kRoom, "S2").value());
  // Two notices from alice cost one query: the second finds the list that the first one brought.
  EXPECT_EQ(keys_.bodies_to("keys/query").size(), 2u);  // eve's list, then alice's

  // A user whose query brings no list is queried once, not once per notice;
  // again only once the refetch interval has passed.
  std::vector<json> flood;
  // The notices have distinct session IDs, so they cannot be merged as repeats of one notice, and
  // the limit on queries has to work per user.
  for (int i = 0; i < 20; ++i) flood.push_back(notice("@nobody:ex.org", "N" + std::to_string(i)));
  deliver(flood);
  deliver(flood);
  EXPECT_EQ(keys_.bodies_to("keys/query").size(), 3u);
  // The sink was not cleared, so eve's line counts as well: 1 + 20 + 20 = 41. Notices are still
  // refused and logged when no query is made for them.
  EXPECT_THAT(lines_with("Ignoring withheld notice for a session of another device"), SizeIs(41));
  parts(*machine_).devices().set_refetch_interval(std::chrono::steady_clock::duration::zero());
  deliver(flood);
  // At an interval of zero each of the 20 notices queries again, which gives 3 + 20 = 23.
  EXPECT_EQ(keys_.bodies_to("keys/query").size(), 23u);
}

// Puts the store on a disk whose space a test can take away and give back, on top of the room key
// helpers.
class DiskFullTest : public tandril::testing::WithFullDisk<RoomKeyRulesTest> {
 protected:
  // Whether the stored account still holds the one-time key `key`.
  bool stored_account_has(const std::string& key) {
    // Reads the pickled account from the store and not the machine's live one, since the two can
    // differ after a failed write.
    auto row = store_->load_account(Context());
    EXPECT_TRUE(row.ok() && *row);
    auto account = store_->unpickle_account((*row)->pickle);
    EXPECT_TRUE(account.ok());
    // The search covers the unpublished one-time keys, so it suits a key that was generated but
    // not marked as published.
    for (const auto& [id, k] : account->unpublished_one_time_keys())
      if (k == key) return true;
    return false;
  }
};

// With the disk full, what one decryption changes (a new Olm session, the
// one-time key it used, the room key it carried) is stored whole or not at
// all, and the sync stops before its position is saved: once space is
// back, the redelivered event decrypts.
TEST_F(DiskFullTest, DecryptionIsStoredWholeOrNotAtAll) {
  state_.encrypted_room(kRoom, {kBot, "@alice:ex.org"});
  AliceSession s;
  // The Olm session is built by hand further down because the test has to know which one-time key
  // it uses, in order to look for that key in the stored account.
  const olm::Curve25519PublicKey otk = bot_one_time_key();
  const std::string otk_text = olm::base64_encode(otk);
  // The account must be saved with the key before the disk fills up. Otherwise the store would
  // lack the key from the start, and the later check that it is still there could not succeed.
  ASSERT_TRUE(parts(*machine_).account().save(Context()).ok());
  auto curve = olm::decode_key32(parts(*machine_).account().curve25519_key()).value();
  olm::Session olm_session = alice_->account.create_outbound_session(curve, otk).value();
  const json ev = to_bot(*alice_, olm_session, "m.room_key",
                         {{"algorithm", "m.megolm.v1.aes-sha2"},
                          {"room_id", kRoom},
                          {"session_id", s.id()},
                          {"session_key", s.keys[0]}});
  const json response = {{"to_device", {{"events", {ev}}}},
                         {"device_one_time_keys_count", {{"signed_curve25519", 50}}}};

  tandril::testing::FullDisk::set_full(true);
  Result<bool> r = machine_->process_sync(Context(), response);
  // Space is given back before the first check, so a failing ASSERT cannot leave the disk full for
  // what runs afterwards.
  tandril::testing::FullDisk::set_full(false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(store::is_database_unavailable(r.error())) << r.error().text();
  EXPECT_THAT(r.error().text(), StartsWith("failed to store decrypted to-device event: "));
  EXPECT_THAT(lines_with("Failed to store decrypted to-device event"), SizeIs(1));
  // The three parts of the change are checked one by one: no room key, the one-time key still in
  // place, and no Olm session.
  EXPECT_FALSE(owner(s.id()));
  EXPECT_TRUE(stored_account_has(otk_text));
  EXPECT_FALSE(store_->has_session(Context(), alice_->curve25519()).value());

  sink_->clear();
  // The same response is processed again, as after a sync position that was not saved. It needs
  // the one-time key in memory too, so the failed attempt must not have used it up there.
  ASSERT_TRUE(machine_->process_sync(Context(), response).value());
  EXPECT_THAT(lines_with("Failed to decrypt to-device event"), IsEmpty());
  EXPECT_EQ(first_index(kRoom, s.id()), 0u);
  EXPECT_FALSE(stored_account_has(otk_text));
  EXPECT_TRUE(store_->has_session(Context(), alice_->curve25519()).value());
  // Stored once: a third copy is a duplicate.
  deliver({ev});
  EXPECT_THAT(lines_with("Ignoring duplicate olm message"), SizeIs(1));
}

// A session that decrypted in memory while its write failed is read again
// from the store, so the next message of that session still decrypts.
TEST_F(DiskFullTest, HeldSessionFollowsTheStoreAfterAFailedWrite) {
  state_.encrypted_room(kRoom, {kBot, "@alice:ex.org"});
  olm::Session olm_session = session_to_bot(*alice_);
  AliceSession first, second;
  // The first delivery succeeds and leaves an Olm session both in memory and in the store, which
  // is the state the failed write has to be measured against.
  deliver({to_bot(*alice_, olm_session, "m.room_key",
                  {{"algorithm", "m.megolm.v1.aes-sha2"},
                   {"room_id", kRoom},
                   {"session_id", first.id()},
                   {"session_key", first.keys[0]}})});
  ASSERT_TRUE(owner(first.id()));
  // alice's next message: a normal Olm message once she has heard back; here
  // the same session keeps sending pre-key messages, which the stored
  // session matches.
  const json ev = to_bot(*alice_, olm_session, "m.room_key",
                         {{"algorithm", "m.megolm.v1.aes-sha2"},
                          {"room_id", kRoom},
                          {"session_id", second.id()},
                          {"session_key", second.keys[0]}});
  tandril::testing::FullDisk::set_full(true);
  EXPECT_FALSE(machine_->process_sync(Context(), json{{"to_device", {{"events", {ev}}}}}).ok());
  tandril::testing::FullDisk::set_full(false);
  EXPECT_FALSE(owner(second.id()));
  sink_->clear();
  // Decrypting advances the session and uses up the message key. If the copy in memory had kept
  // that advance, the same message could not be decrypted now, while the stored session has not
  // yet seen it.
  deliver({ev});
  EXPECT_THAT(lines_with("Failed to decrypt to-device event"), IsEmpty());
  EXPECT_TRUE(owner(second.id()));
}

}  // namespace
}  // namespace tandril::matrix::testing
