/*
 * Checks how the bot's machine treats incoming to-device events: room keys, broken Olm messages,
 * events for another device, withheld notices and forwarded keys. Peer devices encrypt events for
 * the bot and deliver() feeds them to the machine. The tests then read the outcome from the store,
 * from the log lines and from the requests that reached the key server. Log lines pile up during a
 * test, so several tests clear the sink between steps to count just the latest delivery. Repairs
 * and key requests run in the background, so wait_for_tasks() has to come before checks on what
 * they sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "matrix/crypto/wire.h"
#include "matrix/crypto_peers.h"
#include "olm/outbound_group_session.h"

namespace tandril::matrix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Fixture with one peer device, alice_, as the usual sender, plus helpers that build room keys and
// read back what the machine stored or logged.
class ToDeviceTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    alice_ = &keys_.add_peer("@alice:ex.org", "A1");
  }

  // A room key content for `session` in `room`.
  static json room_key(const olm::OutboundGroupSession& session, const std::string& room,
                       json extra = json::object()) {
    json c = {{"algorithm", "m.megolm.v1.aes-sha2"},
              {"room_id", room},
              {"session_id", session.session_id()},
              {"session_key", session.session_key()}};
    // Fields in extra replace those of the same name, so a caller can spoil one field of a valid
    // key, or add new ones such as the limits.
    c.update(extra);
    return c;
  }
  std::vector<std::string> decrypt_failures() {
    return lines_with("Failed to decrypt to-device event");
  }
  // Waits until every background task has ended (repairs, key requests).
  void wait_for_tasks() {
    // The deadline turns a task that hangs into a failure instead of a stuck test run. The ASSERT
    // leaves just this helper, so the calling test goes on after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (machine_->tasks().running() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(machine_->tasks().running(), 0u);
  }
  std::optional<store::InboundGroupSessionRecord> stored(const std::string& room,
                                                         const std::string& session_id) {
    auto s = store_->get_group_session(Context(), room, session_id);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    // A missing session and a store error both give nullopt, but the error has already failed the
    // test above. EXPECT_FALSE(stored(...)) therefore can't pass by way of a broken store.
    return s.ok() ? *s : std::nullopt;
  }

  // Borrowed from keys_. The forwarded-key test adds a second peer and goes on using this one, so
  // add_peer() must not move existing peers.
  PeerDevice* alice_ = nullptr;
};

TEST_F(ToDeviceTest, RoomKeyIsStoredOnceAndItsReplayIgnored) {
  state_.encrypted_room("!r:ex.org", {kBot, "@alice:ex.org"}, {}, 7);
  auto megolm = olm::OutboundGroupSession::create();
  olm::Session olm_session = session_to_bot(*alice_);
  // Encrypted once and delivered twice below, so the second delivery carries exactly the same
  // ciphertext.
  json ev = to_bot(*alice_, olm_session, "m.room_key", room_key(megolm, "!r:ex.org"));
  deliver({ev});

  auto s = stored("!r:ex.org", megolm.session_id());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sender_key, alice_->curve25519());
  EXPECT_EQ(s->signing_key, alice_->ed25519());
  EXPECT_EQ(s->max_messages, 7);                 // the room's rotation value
  EXPECT_EQ(s->max_age_ms, 7LL * 24 * 3600000);  // the default
  EXPECT_THAT(lines_with("Received inbound group session"), SizeIs(1));
  EXPECT_THAT(decrypt_failures(), IsEmpty());
  // The inbound Olm session is stored and its one-time key is gone.
  EXPECT_TRUE(store_->has_session(Context(), alice_->curve25519()).value());
  EXPECT_EQ(
      machine_->account().with_account([](olm::Account& a) { return a.one_time_key_count(); }), 0u);

  // Without this, the line from the first delivery would still be there and the last check would
  // fail.
  sink_->clear();
  deliver({ev});
  EXPECT_THAT(lines_with("Ignoring duplicate olm message"), SizeIs(1));
  // A replay is logged twice: by its own line above and as a general decryption failure.
  EXPECT_THAT(decrypt_failures(), ElementsAre(HasSubstr("error=duplicate olm message")));
  EXPECT_THAT(lines_with("Received inbound group session"), IsEmpty());
}

TEST_F(ToDeviceTest, RoomKeyLimitsComeFromTheKeyOrTheRoom) {
  struct Case {
    const char* room;  // encrypted with 2 messages, or unknown
    json extra;
    std::int64_t age, messages;
    bool scheduled;
  };
  state_.encrypted_room("!enc:ex.org", {kBot}, {}, 2);
  olm::Session olm_session = session_to_bot(*alice_);
  // The first case takes the limits from the room and the default age. In the second, the key's
  // own 5000 ms and 9 messages win over the room's 2. The third has neither source, so no limits
  // are stored.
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
    SCOPED_TRACE(std::string(c.room) + " " + c.extra.dump());
    // A new Megolm session for each case, so the lookup can't find a key stored by an earlier one.
    auto megolm = olm::OutboundGroupSession::create();
    deliver({to_bot(*alice_, olm_session, "m.room_key", room_key(megolm, c.room, c.extra))});
    auto s = stored(c.room, megolm.session_id());
    ASSERT_TRUE(s);
    // value_or(0) makes an absent limit compare equal to the 0 in the table.
    EXPECT_EQ(s->max_age_ms.value_or(0), c.age);
    EXPECT_EQ(s->max_messages.value_or(0), c.messages);
    EXPECT_EQ(s->is_scheduled, c.scheduled);
  }
}

TEST_F(ToDeviceTest, RoomKeysThatAreRefused) {
  olm::Session olm_session = session_to_bot(*alice_);
  auto megolm = olm::OutboundGroupSession::create();
  // Only its ID is used, as a false claim about the key of megolm.
  auto other = olm::OutboundGroupSession::create();
  struct Case {
    json content;
    const char* line;
  };
  // One field is wrong in each case: the algorithm, then the ID, which doesn't match the key it
  // comes with, then the key itself.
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
    // Both IDs are looked up, because a mismatched key could be stored under the claimed ID or
    // under the real one.
    EXPECT_FALSE(stored("!r:ex.org", megolm.session_id()));
    EXPECT_FALSE(stored("!r:ex.org", other.session_id()));
  }
}

TEST_F(ToDeviceTest, FormatAndPayloadChecks) {
  olm::Session olm_session = session_to_bot(*alice_);
  // A valid event that isn't delivered as it is; the first five cases each change one part of a
  // copy.
  const json good = to_bot(*alice_, olm_session, "m.dummy", json::object());
  const std::string me = machine_->account().curve25519_key();
  struct Case {
    // A function rather than a finished event, so that the last two cases encrypt theirs when
    // their turn comes.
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
              json e = good;
              // The ciphertext map is keyed by the recipient's curve25519 key. Here the sole entry
              // is under Alice's key, so the bot finds none for itself.
              e["content"]["ciphertext"] = {
                  {alice_->curve25519(), good["content"]["ciphertext"][me]}};
              return e;
            },
            "olm event doesn't contain ciphertext for this device"},
           {[&] {
              json e = good;
              // Olm knows type 0, the pre-key message, and type 1, the normal message.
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
              json e = good;
              // Only the outer sender changes and the ciphertext stays intact. The message
              // decrypts, and the sender inside the payload, which is Alice, no longer agrees with
              // the envelope.
              e["sender"] = "@mallory:ex.org";
              return e;
            },
            "mismatched sender in olm payload"},
           {[&] {
              // The recipient is inside the encrypted payload and can't be changed from outside,
              // so this case and the next encrypt a new event with one wrong field.
              return olm_event(*alice_, olm_session, "@other:ex.org",
                               machine_->account().ed25519_key(), me, "m.dummy", json::object());
            },
            "mismatched recipient in olm payload"},
           {[&] {
              return olm_event(*alice_, olm_session, kBot, alice_->ed25519(), me, "m.dummy",
                               json::object());
            },
            "mismatched recipient key in olm payload"},
       }) {
    SCOPED_TRACE(c.error);
    sink_->clear();
    deliver({c.make()});
    // ElementsAre also demands that there is exactly one failure line, so a case can't fail in two
    // ways unnoticed.
    EXPECT_THAT(decrypt_failures(), ElementsAre(HasSubstr(c.error)));
  }
}

// A normal message that no session decrypts, from `peer`.
json broken_normal(const json& any_event, const std::string& bot_key) {
  json e = any_event;
  // The event passed in lends just its envelope. Type 1 needs an existing session, as it carries
  // no keys to start one, so the machine can't recover from the message itself.
  e["content"]["ciphertext"] = {{bot_key, {{"type", 1}, {"body", "AwogbWFsZm9ybWVkIG1lc3NhZ2U"}}}};
  return e;
}

TEST_F(ToDeviceTest, BrokenMessageStartsOneRepairAnHour) {
  olm::Session olm_session = session_to_bot(*alice_);
  // Not delivered itself, so the bot has no session with Alice yet and the age of a session can't
  // hold the repair back.
  json any = to_bot(*alice_, olm_session, "m.dummy", json::object());
  deliver({broken_normal(any, machine_->account().curve25519_key())});
  wait_for_tasks();
  EXPECT_THAT(
      decrypt_failures(),
      ElementsAre(HasSubstr("failed to decrypt olm event: decryption failed for normal message")));
  // The repair claims a key and sends an m.dummy over the new session.
  auto sent = keys_.to_device("m.room.encrypted");
  ASSERT_THAT(sent, SizeIs(1));
  // Decrypting with Alice's device shows that the new session really works from her side.
  EXPECT_EQ(alice_->decrypt(sent[0].messages["@alice:ex.org"]["A1"])["type"], "m.dummy");
  EXPECT_THAT(keys_.bodies_to("keys/claim"), SizeIs(1));
  EXPECT_THAT(lines_with("Creating new Olm session"), SizeIs(1));

  // Within the hour nothing more happens for that key.
  sink_->clear();
  deliver({broken_normal(to_bot(*alice_, olm_session, "m.dummy", json::object()),
                         machine_->account().curve25519_key())});
  wait_for_tasks();
  // The line names previous_recreation, so it is the earlier repair that blocks this one. The next
  // test covers the other reason, last_created_at.
  EXPECT_THAT(lines_with("Not creating new Olm session as it was already recreated recently"),
              ElementsAre(HasSubstr("previous_recreation=")));
  // The sink was cleared but the recorded requests were not, so this 1 is still the message of the
  // first repair.
  EXPECT_THAT(keys_.to_device("m.room.encrypted"), SizeIs(1));
}

TEST_F(ToDeviceTest, NoRepairWhenASessionWasMadeWithinTheHour) {
  olm::Session olm_session = session_to_bot(*alice_);
  deliver({to_bot(*alice_, olm_session, "m.dummy", json::object())});  // makes a session now
  // Confirms that the session was really made, as the rest of the test depends on it.
  ASSERT_THAT(lines_with("Received encrypted dummy event"), SizeIs(1));
  deliver({broken_normal(to_bot(*alice_, olm_session, "m.dummy", json::object()),
                         machine_->account().curve25519_key())});
  wait_for_tasks();
  EXPECT_THAT(lines_with("Not creating new Olm session as it was already recreated recently"),
              ElementsAre(HasSubstr("last_created_at=")));
  EXPECT_TRUE(keys_.to_device().empty());
}

TEST_F(ToDeviceTest, EventsForSomeoneElseAreDropped) {
  olm::Session olm_session = session_to_bot(*alice_);
  auto megolm = olm::OutboundGroupSession::create();
  json ev = to_bot(*alice_, olm_session, "m.room_key", room_key(megolm, "!r:ex.org"));
  ev["to_user_id"] = kBot;
  ev["to_device_id"] = "OTHERDEV";
  deliver({ev});
  EXPECT_THAT(lines_with("Dropping to-device event targeted to someone else"), SizeIs(1));
  EXPECT_FALSE(stored("!r:ex.org", megolm.session_id()));
  // The same ciphertext is now accepted. Had the first delivery got as far as decryption, this one
  // would be refused as a duplicate, so the drop must come before it.
  ev["to_device_id"] = kBotDevice;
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
  json other = notice;
  other["content"]["algorithm"] = "m.olm.v1.curve25519-aes-sha2";
  // A separate ID, so the lookup for S2 can't find the Megolm notice.
  other["content"]["session_id"] = "S2";
  deliver({notice, other});
  auto w = store_->get_withheld(Context(), "!r:ex.org", "S1");
  // Two checks in one: the store call worked, and it found a notice.
  ASSERT_TRUE(w.ok() && *w);
  EXPECT_EQ((*w)->code, "m.unverified");
  EXPECT_FALSE(store_->get_withheld(Context(), "!r:ex.org", "S2").value());
}

// Forwarded keys are taken only when asked for, and only from the session's
// creator or a trusted own device.
TEST_F(ToDeviceTest, ForwardedKeysOnlyWhenRequestedFromATrustedSource) {
  auto megolm = olm::OutboundGroupSession::create();
  (void)megolm.encrypt(olm::as_bytes("first"));  // the export starts at index 1
  // Built from a session key taken after one message, so index 1 is the earliest it can export.
  auto inbound = olm::InboundGroupSession::from_session_key(megolm.session_key()).value();
  PeerDevice& creator = *alice_;
  PeerDevice& stranger = keys_.add_peer("@mallory:ex.org", "M1");
  auto forwarded = [&](PeerDevice& from) {
    // A new Olm session for each call gives a new ciphertext. A refusal below then comes from the
    // rules for forwarded keys and not from the duplicate check.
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

  // Opens the request that the next deliveries are measured against, addressed to Alice's device
  // A1.
  machine_->key_requests().request("!r:ex.org", creator.curve25519(), megolm.session_id(),
                                   "@alice:ex.org", "A1");
  wait_for_tasks();
  sink_->clear();
  // The content still names Alice as the creator; only the device that sends it differs. The
  // refusal leaves the request open, as the delivery after it is accepted.
  deliver({forwarded(stranger)});  // asked for, but from another user's device
  EXPECT_THAT(lines_with(dropped), ElementsAre(HasSubstr("sender=@mallory:ex.org")));
  EXPECT_FALSE(stored("!r:ex.org", megolm.session_id()));

  sink_->clear();
  deliver({forwarded(creator)});
  auto s = stored("!r:ex.org", megolm.session_id());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sender_key, creator.curve25519());
  // The chain was sent empty; the machine adds the key of the device that forwarded the session.
  EXPECT_EQ(s->forwarding_chain, std::vector<std::string>{creator.curve25519()});
  // Partial because message 0 can't be read with a key that starts at index 1.
  EXPECT_THAT(lines_with("Importing partial session"),
              ElementsAre(HasSubstr("first_known_index=1")));
  EXPECT_THAT(lines_with("Received forwarded inbound group session"), SizeIs(1));

  // Once received, the session is no longer asked for.
  sink_->clear();
  deliver({forwarded(creator)});
  EXPECT_THAT(lines_with(dropped), SizeIs(1));
}

}  // namespace
}  // namespace tandril::matrix::testing
