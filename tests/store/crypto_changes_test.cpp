// Batches of crypto store changes: every kind lands in one commit, a batch
// is stored whole or not at all (a full disk, a failing row), and the
// store's memory follows only what was committed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "crypto_test_support.h"
#include "store/crypto_store.h"
#include "support/full_disk.h"

namespace tandril::store {
namespace {

using namespace std::chrono_literals;
using testing::CryptoFixture;
using ::testing::IsEmpty;
using testing::make_inbound_group_session;
using testing::make_olm_session;
using testing::row_count;
using ::testing::SizeIs;
using ::testing::StartsWith;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1'700'000'000));

CryptoStore::OlmSessionPtr olm_record(std::string id, std::string sender_key) {
  auto s = std::make_shared<OlmSessionRecord>();
  s->session_id = std::move(id);
  s->sender_key = std::move(sender_key);
  static const olm::Session real = make_olm_session();
  s->session = real;
  s->created_at = s->last_decrypted = s->last_encrypted = kT0;
  return s;
}

InboundGroupSessionRecord inbound(std::string room_id) {
  InboundGroupSessionRecord r;
  r.session = make_inbound_group_session();
  r.session_id = r.session->session_id();
  r.sender_key = "SENDER";
  r.signing_key = "SIGNING";
  r.room_id = std::move(room_id);
  r.received_at = kT0;
  return r;
}

DeviceRecord device(std::string user_id, std::string device_id) {
  DeviceRecord d;
  d.user_id = std::move(user_id);
  d.device_id = device_id;
  d.identity_key = "curve-" + device_id;
  d.signing_key = "ed-" + device_id;
  return d;
}

// One change of every kind, with the account row in place before.
class CryptoChangesTest : public tandril::testing::WithFullDisk<::testing::Test> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.store->upgrade(f.ctx).ok());
    AccountRecord a;
    a.pickle = "old account";
    ASSERT_TRUE(f.store->save_account(f.ctx, a).ok());
    ASSERT_TRUE(f.store->save_next_batch(f.ctx, "", "s1").ok());
    ASSERT_TRUE(f.store->add_session(f.ctx, held_).ok());
    f.sink->take();
  }

  CryptoChanges every_kind() {
    CryptoChanges c;
    c.new_olm_sessions.push_back(olm_record("NEW", "K"));
    // The held session's ratchet moved on in memory.
    EXPECT_TRUE(held_->session->encrypt(olm::as_bytes("moved on")).ok());
    held_->last_encrypted = kT0 + 1s;
    c.olm_sessions.push_back(held_);
    AccountRecord a;
    a.shared = true;
    a.pickle = "new account";
    c.account = a;
    c.olm_hashes.push_back({"hash", kT0});
    c.inbound_sessions.push_back(inbound("!a:x"));
    c.withheld.push_back(
        {"!a:x", "m.megolm.v1.aes-sha2", "WITHHELD", "SENDER", "m.unverified", ""});
    InboundGroupSessionRecord decrypted = inbound("!b:x");
    EXPECT_TRUE(f.store->put_group_session(f.ctx, decrypted).ok());
    c.decryptions.push_back({std::move(decrypted), {3}});
    c.device_lists.push_back({"@u:x", {device("@u:x", "D1"), device("@u:x", "D2")}});
    c.signatures.push_back({"@u:x", "ed-D1", "@u:x", "SSK", "sig"});
    OutboundGroupSessionRecord out;
    out.room_id = "!a:x";
    out.session = olm::OutboundGroupSession::create();
    out.session_id = out.session->session_id();
    out.created_at = out.last_used = kT0;
    c.outbound_sessions.push_back(out);
    c.shares.push_back({out.session_id, {{"@u:x", "curve-D1"}, {"@u:x", "curve-D2"}}, {}});
    c.secrets.emplace_back("m.cross_signing.master", Secret(std::string("seed")));
    return c;
  }
  // The rows that every_kind() adds, by table.
  std::vector<std::int64_t> counts() {
    std::vector<std::int64_t> out;
    for (const char* t : {"crypto_olm_session", "crypto_olm_message_hash",
                          "crypto_megolm_inbound_session", "crypto_device", "crypto_tracked_user",
                          "crypto_cross_signing_signatures", "crypto_megolm_outbound_session",
                          "crypto_megolm_outbound_session_shared", "crypto_secrets"})
      out.push_back(row_count(*f.db, t));
    return out;
  }
  std::string stored_account() {
    auto a = f.store->load_account(f.ctx);
    EXPECT_TRUE(a.ok() && *a);
    return a.ok() && *a ? (*a)->pickle : "";
  }
  std::string stored_pickle(const std::string& session_id) {
    auto row = f.db->query_row(
        f.ctx, "SELECT CAST(session AS TEXT) FROM crypto_olm_session WHERE session_id = ?1",
        {session_id});
    EXPECT_TRUE(row.ok() && *row);
    return row.ok() && *row ? (**row).text(0) : "";
  }

  CryptoFixture f;
  CryptoStore::OlmSessionPtr held_ = olm_record("HELD", "K");
};

TEST_F(CryptoChangesTest, EveryKindLandsInOneCommitAndMemoryFollows) {
  CryptoChanges c = every_kind();
  const std::vector<std::int64_t> before = counts();
  const std::string held_before = stored_pickle("HELD");
  const std::string session_id = c.inbound_sessions[0].session_id;
  const std::string decrypted_id = c.decryptions[0].session.session_id;
  auto r = f.store->apply(f.ctx, c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(f.sink->take({"Transaction started", "Commit successful"}), SizeIs(2));

  const std::vector<std::int64_t> after = counts();
  const std::vector<std::int64_t> added = {1, 1, 2, 2, 1, 1, 1, 2, 1};
  for (std::size_t i = 0; i < added.size(); ++i)
    EXPECT_EQ(after[i], before[i] + added[i]) << "table " << i;
  EXPECT_THAT(c.shares[0].failed, IsEmpty());

  EXPECT_EQ(stored_account(), "new account");
  EXPECT_EQ(f.store->load_next_batch(f.ctx, "").value(), "s1");  // the sync position stays
  auto sessions = f.store->get_sessions(f.ctx, "K").value();
  ASSERT_THAT(sessions, SizeIs(2));
  EXPECT_TRUE(sessions[0] == held_ || sessions[1] == held_);
  EXPECT_NE(stored_pickle("HELD"), held_before);
  EXPECT_TRUE(f.store->get_olm_hash(f.ctx, "hash").value().has_value());
  EXPECT_TRUE(f.store->get_group_session(f.ctx, "!a:x", session_id).value().has_value());
  EXPECT_TRUE(f.store->get_withheld(f.ctx, "!a:x", "WITHHELD").value().has_value());
  auto ratchet = f.store->get_group_session(f.ctx, "!b:x", decrypted_id).value();
  ASSERT_TRUE(ratchet);
  EXPECT_EQ(ratchet->ratchet_safety.next_index, 4);
  EXPECT_EQ(f.store->get_devices(f.ctx, "@u:x").value()->size(), 2u);
  EXPECT_TRUE(f.store->is_key_signed_by(f.ctx, "@u:x", "ed-D1", "@u:x", "SSK").value());
  EXPECT_TRUE(f.store->get_outbound_group_session(f.ctx, "!a:x").value().has_value());
  EXPECT_TRUE(
      f.store->is_group_session_shared(f.ctx, "@u:x", "curve-D2", c.shares[0].session_id).value());
  EXPECT_EQ(f.store->get_secret(f.ctx, "m.cross_signing.master").value()->view(), "seed");

  // A discard and a second share of the same recipients: the removal lands,
  // the recorded recipient fails alone.
  CryptoChanges discard;
  discard.removed_outbound_sessions.push_back("!a:x");
  discard.shares.push_back(
      {c.shares[0].session_id, {{"@u:x", "curve-D1"}, {"@u:x", "curve-D3"}}, {}});
  ASSERT_TRUE(f.store->apply(f.ctx, discard).ok());
  EXPECT_FALSE(f.store->get_outbound_group_session(f.ctx, "!a:x").value().has_value());
  ASSERT_THAT(discard.shares[0].failed, SizeIs(1));
  EXPECT_EQ(discard.shares[0].failed[0].first, 0u);
  EXPECT_TRUE(
      f.store->is_group_session_shared(f.ctx, "@u:x", "curve-D3", c.shares[0].session_id).value());
}

// Whatever write fails (the disk, or one row), none of the batch is stored,
// the error names the change, and memory stays with the file: the account
// row as it was, the new session not held, the held one as the caller left
// it until the caller drops it.
TEST_F(CryptoChangesTest, ABatchIsStoredWholeOrNotAtAll) {
  struct Case {
    const char* name;
    bool full_disk;
    const ErrorTag* tag;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"the disk is full", true, nullptr, nullptr},
      {"the last of the new olm sessions is there already", false, &kOlmSessionNotStored,
       "UNIQUE constraint failed: crypto_olm_session."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CryptoChanges c = every_kind();
    const std::vector<std::int64_t> before = counts();
    const std::string held_pickle = stored_pickle("HELD");
    if (!k.full_disk) c.new_olm_sessions.push_back(olm_record("HELD", "K"));
    tandril::testing::FullDisk::set_full(k.full_disk);
    auto r = f.store->apply(f.ctx, c);
    tandril::testing::FullDisk::set_full(false);
    ASSERT_FALSE(r.ok());
    if (k.full_disk) {
      EXPECT_TRUE(is_database_unavailable(r.error())) << r.error().text();
    } else {
      // Tagged by the kind and the index of the change that failed, with
      // the write's own text.
      ASSERT_TRUE(r.error().is(*k.tag)) << r.error().text();
      EXPECT_EQ(r.error().find(*k.tag)->number(), 1);
      EXPECT_THAT(r.error().text(), StartsWith(k.text));
    }
    EXPECT_EQ(counts(), before);
    EXPECT_EQ(stored_account(), "old account");
    EXPECT_EQ(stored_pickle("HELD"), held_pickle);
    auto sessions = f.store->get_sessions(f.ctx, "K").value();
    ASSERT_THAT(sessions, SizeIs(1));
    EXPECT_EQ(sessions[0], held_);
    f.store->drop_held_sessions("K");
    sessions = f.store->get_sessions(f.ctx, "K").value();
    ASSERT_THAT(sessions, SizeIs(1));
    EXPECT_EQ(sessions[0]->pickle, held_pickle);
    held_ = sessions[0];
  }
}

TEST_F(CryptoChangesTest, EmptyBatchOpensNoTransaction) {
  CryptoChanges c;
  ASSERT_TRUE(f.store->apply(f.ctx, c).ok());
  EXPECT_THAT(f.sink->take({"Transaction started"}), IsEmpty());

  // A batch is its own commit, never part of another transaction.
  c.olm_hashes.push_back({"hash", kT0});
  Result<void> inner = Error("not run");
  ASSERT_TRUE(f.db->transaction(f.ctx,
                                [&](const Context& tx) -> Result<void> {
                                  inner = f.store->apply(tx, c);
                                  return {};
                                })
                  .ok());
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().text(), "a batch of changes needs a transaction of its own");
  EXPECT_FALSE(f.store->get_olm_hash(f.ctx, "hash").value().has_value());
}

// An operation that reads what it changes builds its batch inside the
// transaction; a failure of the build rolls back what it wrote as it read
// and comes back as it is.
TEST_F(CryptoChangesTest, BuildRunsInsideTheTransaction) {
  CryptoChanges c;
  auto r = f.store->apply(f.ctx, c, [&](const Context& tx, CryptoChanges& out) -> Result<void> {
    EXPECT_NE(tx.transaction(), nullptr);
    EXPECT_TRUE(f.store->validate_message_index(tx, "K", "S", "$e", 0, 1).value());
    out.olm_hashes.push_back({"hash", kT0});
    return Error("refused");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_EQ(row_count(*f.db, "crypto_message_index"), 0);
  EXPECT_EQ(row_count(*f.db, "crypto_olm_message_hash"), 0);

  r = f.store->apply(f.ctx, c, [&](const Context&, CryptoChanges& out) -> Result<void> {
    out.olm_hashes.push_back({"hash", kT0});
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(f.store->get_olm_hash(f.ctx, "hash").value().has_value());
}

}  // namespace
}  // namespace tandril::store
