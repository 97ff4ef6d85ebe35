// The crypto store's operations, each written and read back through the
// file, with their error texts and log lines.
#include "store/crypto_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "crypto_test_support.h"
#include "olm/pickle.h"

namespace tandril::store {
namespace {

using namespace std::chrono_literals;
using testing::CryptoFixture;
using testing::make_inbound_group_session;
using testing::make_olm_session;
using testing::row_count;

// Adds a nanosecond part to a Unix time in seconds: at(100, 123'456'789) is 100.123456789 s after
// the epoch. The fraction matters to tests that check how much of a time the file keeps.
TimePoint at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos));
}

// GoogleTest builds a new fixture object for each test, so each test starts with its own
// CryptoFixture. Tests call f.reopen() when they want the store to forget what it holds in memory
// and read the file again.
class CryptoStoreTest : public ::testing::Test {
 protected:
  // The schema must exist before a test touches a table. A failed ASSERT here makes GoogleTest
  // skip the test body, and the final take() empties the sink, so that log lines from the upgrade
  // do not turn up in a test's own expectations.
  void SetUp() override {
    auto r = f.store->upgrade(f.ctx);
    ASSERT_TRUE(r.ok()) << r.error().text();
    f.sink->take();
  }
  // Turns the first row of a query into one string for comparison: columns are joined with "|", a
  // NULL shows as "NULL" and an empty text as nothing. A row of '', 'D', NULL gives "|D|NULL".
  // Further rows are ignored, so a query that can match several needs a WHERE clause or an
  // aggregate.
  std::string text_of(const std::string& sql) {
    auto row = f.db->query_row(f.ctx, sql);
    EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error().text());
    if (!row.ok() || !row->has_value()) return "<none>";
    std::string out;
    for (int i = 0; i < (*row)->column_count(); ++i)
      out += (i ? "|" : "") + ((*row)->is_null(i) ? std::string("NULL") : (*row)->text(i));
    return out;
  }
  // The record carries no device ID: the row takes it from set_device_id(), which a test calls
  // first when the ID matters. An ASSERT that fails here leaves this helper, not the calling test.
  void save_account(bool shared = true) {
    AccountRecord a;
    a.shared = shared;
    a.pickle = "account pickle";
    auto r = f.store->save_account(f.ctx, a);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  CryptoFixture f;
};

// --- account and sync position -----------------------------------------------

TEST_F(CryptoStoreTest, AccountRoundTripKeepsTheFirstDeviceID) {
  // With no account row, the device ID is an empty string and the account an empty optional.
  // Neither is an error, so callers can tell a fresh store from a broken one.
  auto none = f.store->find_device_id(f.ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  auto missing = f.store->load_account(f.ctx);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  f.store->set_device_id("DEVICE1");
  save_account(false);
  // The empty places between the bars are empty texts, not NULLs: account_id, sync_token and
  // key_backup_version are written as ''. The pickle is stored as a BLOB, hence the CAST to read
  // it as text.
  EXPECT_EQ(text_of("SELECT account_id, device_id, shared, sync_token, CAST(account AS TEXT), "
                    "key_backup_version, typeof(account) FROM crypto_account"),
            "|DEVICE1|0||account pickle||blob");

  // A later save with another device ID keeps the stored one.
  f.store->set_device_id("OTHER");
  save_account(true);
  // The second save does update the row, as shared goes from 0 to 1; the device ID is the column
  // left alone.
  EXPECT_EQ(text_of("SELECT device_id, shared FROM crypto_account"), "DEVICE1|1");
  // The store's own ID is back to the stored one as well, so after the save memory and file agree
  // even though set_device_id() had been given "OTHER".
  EXPECT_EQ(f.store->device_id(), "DEVICE1");

  // Drops the account held in memory, so the reads below must come from the file.
  f.reopen();
  auto id = f.store->find_device_id(f.ctx);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "DEVICE1");
  auto loaded = f.store->load_account(f.ctx);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->device_id, "DEVICE1");
  EXPECT_TRUE((*loaded)->shared);
  EXPECT_EQ((*loaded)->pickle, "account pickle");

  // The account is served from memory afterwards.
  f.script("UPDATE crypto_account SET shared = false");
  // The script changed the row behind the store's back. Still reading shared as true proves that
  // this load did not go to the table.
  auto cached = f.store->load_account(f.ctx);
  ASSERT_TRUE(cached.ok() && cached->has_value());
  EXPECT_TRUE((*cached)->shared);
}

TEST_F(CryptoStoreTest, SyncPositionLivesInTheAccountRow) {
  // Before the account row exists the position is only held.
  ASSERT_TRUE(f.store->save_next_batch(f.ctx, "@bot:x", "s1").ok());
  EXPECT_EQ(row_count(*f.db, "crypto_account"), 0);
  auto held = f.store->load_next_batch(f.ctx, "@bot:x");
  // Saving a position without an account row succeeds and creates no row, so until the account is
  // saved the position would be lost with the store object.
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, "s1");
  // The first save of the account writes it.
  f.store->set_device_id("D");
  save_account();
  EXPECT_EQ(text_of("SELECT sync_token FROM crypto_account"), "s1");
  ASSERT_TRUE(f.store->save_next_batch(f.ctx, "@bot:x", "s2").ok());
  EXPECT_EQ(text_of("SELECT sync_token FROM crypto_account"), "s2");

  // A new store reads it from the row, also without loading the account,
  // and a save of the account does not lose it.
  f.reopen();
  auto read = f.store->load_next_batch(f.ctx, "@bot:x");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "s2");
  // This store has neither loaded the account nor read the position when it saves. The save must
  // therefore leave the row's sync_token as it is instead of writing its own empty one over "s2".
  f.reopen();
  save_account();
  EXPECT_EQ(text_of("SELECT sync_token FROM crypto_account"), "s2");

  // Filter IDs are not kept.
  f.store->save_filter_id("@bot:x", "filter1");
  // Saving a filter ID is accepted, yet loading gives an empty string.
  EXPECT_EQ(f.store->load_filter_id("@bot:x"), "");
}

TEST_F(CryptoStoreTest, SyncPositionErrors) {
  // The hash table goes first because its rows refer to the account row through a foreign key.
  f.script("DROP TABLE crypto_olm_message_hash; DROP TABLE crypto_account");
  auto load = f.store->load_next_batch(f.ctx, "@bot:x");
  ASSERT_FALSE(load.ok());
  // SQLite's message arrives without a prefix from the store, for the load as for the save.
  EXPECT_EQ(load.error().text(), "no such table: crypto_account");
  auto save = f.store->save_next_batch(f.ctx, "@bot:x", "s1");
  ASSERT_FALSE(save.ok());
  EXPECT_EQ(save.error().text(), "no such table: crypto_account");
}

// --- Olm sessions ------------------------------------------------------------

CryptoStore::OlmSessionPtr olm_session(std::string id, std::string sender, TimePoint decrypted) {
  // Builds a record whose session_id is a label chosen by the test. It is independent of the ID
  // inside the Olm session, which is the same for each record made here.
  auto s = std::make_shared<OlmSessionRecord>();
  s->session_id = std::move(id);
  s->sender_key = std::move(sender);
  // Made once and then copied into each record. Because all records start from the same session
  // state, a test can tell from two pickles whether one of the sessions has moved on since.
  static const olm::Session real = make_olm_session();
  s->session = real;
  // Creation lies one hour before the last decryption, so sessions ordered by decryption time
  // start out in the same order by creation time.
  s->created_at = decrypted - 1h;
  s->last_decrypted = decrypted;
  s->last_encrypted = decrypted;
  return s;
}

TEST_F(CryptoStoreTest, OlmSessionsRoundTripAndStayInMemory) {
  auto has = f.store->has_session(f.ctx, "K");
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  // The half second checks that fractions of a second survive the text form in which the times are
  // stored.
  auto older = olm_session("S1", "K", at(1'700'000'000, 500'000'000));
  auto newer = olm_session("S2", "K", at(1'700'000'100));
  ASSERT_TRUE(f.store->add_session(f.ctx, older).ok());
  ASSERT_TRUE(f.store->add_session(f.ctx, newer).ok());
  // The three times are stored as text in the local zone, unlike the receive time of inbound group
  // sessions, which is written with +00:00.
  EXPECT_EQ(text_of("SELECT created_at, last_decrypted, last_encrypted FROM crypto_olm_session "
                    "WHERE session_id = 'S1'"),
            format_timestamp(older->created_at, Zone::local) + "|" +
                format_timestamp(older->last_decrypted, Zone::local) + "|" +
                format_timestamp(older->last_encrypted, Zone::local));

  f.reopen();
  has = f.store->has_session(f.ctx, "K");
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
  auto sessions = f.store->get_sessions(f.ctx, "K");
  ASSERT_TRUE(sessions.ok());
  ASSERT_EQ(sessions->size(), 2u);
  // The list is sorted by last decryption, newest first: S2 at 1,700,000,100 s comes before S1 at
  // 1,700,000,000.5 s, although S1 was added first.
  EXPECT_EQ((*sessions)[0]->session_id, "S2");
  EXPECT_EQ((*sessions)[1]->session_id, "S1");
  ASSERT_TRUE((*sessions)[1]->session.has_value());
  EXPECT_EQ((*sessions)[1]->session->session_id(), older->session->session_id());
  // The record keeps the pickle text exactly as the row holds it, next to the session unpickled
  // from it.
  EXPECT_EQ((*sessions)[1]->pickle, text_of("SELECT CAST(session AS TEXT) FROM crypto_olm_session "
                                            "WHERE session_id = 'S1'"));
  EXPECT_EQ((*sessions)[1]->last_decrypted, older->last_decrypted);
  EXPECT_EQ((*sessions)[1]->created_at, older->created_at);

  // The same objects come back: each row is turned into an object once.
  auto again = f.store->get_sessions(f.ctx, "K");
  ASSERT_TRUE(again.ok());
  // Compares addresses, not contents. Callers may change a session through the shared pointer, so
  // two objects for one row would let their ratchets drift apart.
  EXPECT_EQ((*again)[0].get(), (*sessions)[0].get());
  auto latest = f.store->get_latest_session(f.ctx, "K");
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->get(), (*sessions)[0].get());

  // An update rewrites the pickle and times and may change the order.
  auto s1 = (*sessions)[1];
  // Encrypting advances the session, so its next pickle differs. The new decryption time,
  // 1,700,000,200 s, is later than the 1,700,000,100 s of S2 and puts S1 in front.
  ASSERT_TRUE(s1->session->encrypt(olm::as_bytes("hello")).ok());
  s1->last_decrypted = at(1'700'000'200);
  ASSERT_TRUE(f.store->update_session(f.ctx, *s1).ok());
  const std::string stored = text_of(
      "SELECT CAST(session AS TEXT) FROM crypto_olm_session "
      "WHERE session_id = 'S1'");
  // Element 0 is S2, which started from the same session state and has not encrypted anything. Its
  // pickle stands for the state before the encryption, so a difference shows that the advanced S1
  // was written.
  EXPECT_NE(stored, (*sessions)[0]->pickle);
  // Without this, the order and pickle checked below could come from the objects in memory instead
  // of the updated row.
  f.reopen();
  latest = f.store->get_latest_session(f.ctx, "K");
  ASSERT_TRUE(latest.ok() && *latest);
  EXPECT_EQ((*latest)->session_id, "S1");
  EXPECT_EQ((*latest)->pickle, stored);

  auto newest = f.store->newest_session_creation(f.ctx, "K");
  ASSERT_TRUE(newest.ok());
  // Creation time and decryption time are looked up separately: S1 is now the latest session, but
  // S2 is still the newest created, at 1,700,000,100 - 3,600 = 1,699,996,500 s.
  EXPECT_EQ(*newest, std::optional<TimePoint>(newer->created_at));
  auto no_creation = f.store->newest_session_creation(f.ctx, "other");
  ASSERT_TRUE(no_creation.ok());
  EXPECT_FALSE(no_creation->has_value());

  ASSERT_TRUE(f.store->delete_session(f.ctx, "K", "S1").ok());
  ASSERT_TRUE(f.store->delete_session(f.ctx, "K", "S2").ok());
  has = f.store->has_session(f.ctx, "K");
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  latest = f.store->get_latest_session(f.ctx, "K");
  ASSERT_TRUE(latest.ok());
  // No session is a successful result holding a null pointer, so a caller has to test both the
  // result and the pointer.
  EXPECT_EQ(*latest, nullptr);
}

TEST_F(CryptoStoreTest, OlmSessionOrderComparesInstantsNotTexts) {
  // Two times written in different zones: the later instant has the
  // smaller text.
  const std::string pickle = make_olm_session().pickle(olm::as_bytes("test pickle key"));
  // In UTC, EARLY was last used at 09:00 and LATE at 08:00 + 5 h = 13:00. As text, "2025-01-01 08"
  // sorts before "2025-01-01 09", so sorting the column as text would pick EARLY.
  for (const char* sql : {"INSERT INTO crypto_olm_session VALUES ('', 'EARLY', 'K', ?1, "
                          "'2025-01-01 00:00:00+00:00', '2025-01-01 09:00:00+00:00', "
                          "'2025-01-01 09:00:00+00:00')",
                          "INSERT INTO crypto_olm_session VALUES ('', 'LATE', 'K', ?1, "
                          "'2025-01-01 00:00:00+00:00', '2025-01-01 08:00:00-05:00', "
                          "'2025-01-01 08:00:00-05:00')"})
    ASSERT_TRUE(f.db->exec(f.ctx, sql, {Blob(pickle)}).ok());
  auto latest = f.store->get_latest_session(f.ctx, "K");
  ASSERT_TRUE(latest.ok() && *latest);
  EXPECT_EQ((*latest)->session_id, "LATE");
}

// After the reopen nothing is held, so eight threads race to unpickle the same row, half through
// get_latest_session() and half through get_sessions(). All must end up with one object.
TEST_F(CryptoStoreTest, ConcurrentReadersShareOneUnpickledSession) {
  ASSERT_TRUE(f.store->add_session(f.ctx, olm_session("S", "K", at(1'700'000'000))).ok());
  f.reopen();
  constexpr int kThreads = 8;
  std::vector<CryptoStore::OlmSessionPtr> seen(kThreads);
  {
    // The threads are joined when this block ends, before seen is read below. Each thread writes
    // its own slot, so the vector needs no lock, provided it is not resized meanwhile.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        if (t % 2 == 0) {
          auto r = f.store->get_latest_session(f.ctx, "K");
          // A failed call leaves the slot null, which the check after the join reports.
          if (r.ok()) seen[t] = *r;
          return;
        }
        auto r = f.store->get_sessions(f.ctx, "K");
        if (r.ok() && r->size() == 1) seen[t] = r->front();
      });
  }
  for (const auto& s : seen) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s.get(), seen[0].get());
  }
}

TEST_F(CryptoStoreTest, SessionAddedInAnOpenTransactionStaysHeldThroughALoad) {
  // The session is added inside a transaction; before it commits, a load of
  // the key on another connection does not see the row, and must not drop
  // the held object.
  const auto added = olm_session("S", "K", at(1'700'000'000));
  // Starts as an error, so that the test fails if the transaction body does not get as far as the
  // load.
  Result<std::vector<CryptoStore::OlmSessionPtr>> during = Error("not run");
  auto r = f.db->transaction(f.ctx, [&](const Context& tx) -> Result<void> {
    // Passing tx makes the insert part of the transaction. The load below gets f.ctx instead and
    // so runs outside it.
    TANDRIL_TRY(f.store->add_session(tx, added));
    during = f.store->get_sessions(f.ctx, "K");  // outside the transaction
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(during.ok()) << during.error().text();
  // The row is not visible to this load, so the one session in the list can come from memory
  // alone.
  ASSERT_EQ(during->size(), 1u);
  EXPECT_EQ(during->front().get(), added.get());
  // Now the row is committed and the object is held too. The load must recognise them as the same
  // session: one entry, and still the object that was added.
  auto after = f.store->get_sessions(f.ctx, "K");
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().get(), added.get());
}

// While it lives, the default SQLite VFS is a copy of the previous one whose
// sleep reports itself: SQLite's busy handler sleeps through it, so a sleep
// means that a statement is waiting for another connection's lock.
// Connections opened before it keep the previous VFS.
class BusyWatch {
 public:
  // Copies the current default VFS, swaps in its own sleep and registers the copy as the new
  // default (the 1). One watch may exist at a time: the members are static, so a second watch
  // would take the first one's VFS as its base and forward each sleep to itself.
  BusyWatch() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;  // the base's methods read its pAppData, which is copied
    vfs_.zName = "tandril-busy-watch";
    // This link belongs to SQLite's list of registered VFSes. The copied value would point into
    // the base's place in that list.
    vfs_.pNext = nullptr;
    vfs_.xSleep = &BusyWatch::sleep;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Registering the base again with 1 makes it the default once more; after that the watch can
  // leave the list. The copy is a static member, so the pointers held by open connections stay
  // valid.
  ~BusyWatch() {
    // Connections still open on the watch keep working: the copy stays.
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  // The counter runs on over the life of the program. A caller takes its value first and then
  // waits for more than that.
  int sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Blocks until a sleep after `seen` sleeps, or until `stop` holds (set it
  // and call wake()).
  void wait_for_sleep(int seen, const std::atomic<bool>& stop) {
    std::unique_lock lock(mu_);
    // The predicate is tested before the first wait, so a sleep or stop that came earlier than
    // this call is not missed. Without the stop condition, a statement that finishes without being
    // blocked would leave the test hanging.
    cv_.wait(lock, [&] { return sleeps_ > seen || stop.load(); });
  }
  // Taking the lock before notifying matters, as stop is changed outside it. A waiter that has
  // just seen stop as false holds the lock until it really waits, so the notification cannot fall
  // in between and be lost.
  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  // Counts the sleep under the lock, releases it, wakes the waiter and then sleeps for real
  // through the base. The real sleep happens outside the lock, so the test thread can go on while
  // the statement is still blocked.
  static int sleep(sqlite3_vfs*, int microseconds) {
    {
      std::lock_guard lock(mu_);
      ++sleeps_;
    }
    cv_.notify_all();
    return base_->xSleep(base_, microseconds);
  }
  // SQLite calls xSleep through a plain function pointer, which has no BusyWatch object to reach;
  // the state it needs is therefore static.
  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline int sleeps_ = 0;
};

TEST_F(CryptoStoreTest, HeldOlmSessionsDoNotWaitForAStatementBlockedOnTheWriteLock) {
  // Must come before the reopen, since a connection keeps the VFS it was opened with.
  BusyWatch watch;
  f.reopen();  // the handle's connections now sleep through the watch
  ASSERT_TRUE(f.store->add_session(f.ctx, olm_session("B1", "B", at(1'700'000'000))).ok());
  // Puts key B into the cache while no lock is in the way, so that the later call for B has
  // something held to return.
  auto cached = f.store->get_sessions(f.ctx, "B");
  ASSERT_TRUE(cached.ok() && cached->size() == 1u);

  // Another connection takes the write lock, as a transaction does.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(f.path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // IMMEDIATE takes the write lock at once, without writing anything. A plain BEGIN would wait for
  // the first write to do so and would block nobody here.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  // A session for key A is added: its INSERT waits in the busy handler.
  const int seen = watch.sleeps();
  // Both variables are declared before the thread that writes them. If an ASSERT leaves the test
  // early, the jthread is destroyed first and joins, so it cannot write to variables that are
  // gone.
  std::atomic<bool> writer_done{false};
  Result<void> added = Error("not run");
  std::jthread writer([&] {
    added = f.store->add_session(f.ctx, olm_session("A1", "A", at(1'700'000'000)));
    // The flag is set before wake(), because the woken waiter tests it straight away.
    writer_done = true;
    watch.wake();
  });
  // Returns once the insert has begun to sleep on the lock, or once the writer has finished. The
  // ASSERT below tells the two apart, so the test does not pass when nothing was blocked.
  watch.wait_for_sleep(seen, writer_done);
  ASSERT_FALSE(writer_done.load()) << "the insert did not wait for the write lock";

  // The held sessions of key B come while the insert still waits. Had the
  // cache's lock been held across the insert, this call would wait until
  // the insert gave up at the busy timeout, and the insert would fail.
  auto held = f.store->get_sessions(f.ctx, "B");
  // Read before the ROLLBACK: after it the insert may finish at any moment, and the flag would no
  // longer say whether get_sessions() returned while the writer was waiting.
  const bool writer_waited = !writer_done.load();
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  // The thread writes added, so it must have ended before the result is read.
  writer.join();
  sqlite3_close(other);
  EXPECT_TRUE(writer_waited);
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held->size(), 1u);
  // The same object as before the lock was taken, so the answer came from the cache.
  EXPECT_EQ(held->front().get(), cached->front().get());
  ASSERT_TRUE(added.ok()) << added.error().text();
  auto a = f.store->get_sessions(f.ctx, "A");
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(a->front()->session_id, "A1");
}

// Eleven sessions one second apart exceed the limit by one, yet the cut goes down to five: S10 to
// S6 stay and S5 to S0 go. The cut happens in sessions_for_decryption(), not while adding.
TEST_F(CryptoStoreTest, TooManyOlmSessionsKeepsTheFiveNewest) {
  for (int i = 0; i < 11; ++i)
    ASSERT_TRUE(
        f.store
            ->add_session(f.ctx, olm_session("S" + std::to_string(i), "K", at(1'700'000'000 + i)))
            .ok());
  auto kept = f.store->sessions_for_decryption(f.ctx, "K");
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->size(), 5u);
  EXPECT_EQ((*kept)[0]->session_id, "S10");
  EXPECT_EQ((*kept)[4]->session_id, "S6");
  EXPECT_EQ(row_count(*f.db, "crypto_olm_session"), 5);
  auto lines = f.sink->take({"Too many sessions, deleting old ones", "Deleted olm session"});
  // One warning plus six deletions, S5 to S0.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "warn Too many sessions, deleting old ones db_section=crypto session_count=11 "
            "newest_last_decrypted_at=" +
                format_timestamp(at(1'700'000'010), Zone::local) +
                " oldest_last_decrypted_at=" + format_timestamp(at(1'700'000'000), Zone::local));
  // Deletion runs down the newest-first list, starting with the first session after the five that
  // stay.
  EXPECT_EQ(lines[1], "debug Deleted olm session db_section=crypto session_id=S5");
  // Ten sessions are within the limit.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(
        f.store
            ->add_session(f.ctx, olm_session("T" + std::to_string(i), "K", at(1'600'000'000 + i)))
            .ok());
  // The five T sessions are older than the five that were kept, so they would be the first to go.
  // All ten are returned, which shows that a list of exactly ten is not cut.
  kept = f.store->sessions_for_decryption(f.ctx, "K");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->size(), 10u);
}

// --- Olm message hashes --------------------------------------------------------

TEST_F(CryptoStoreTest, OlmHashes) {
  const std::string h1(32, '\x01'), h2(32, '\x02');
  // The account row must exist first.
  auto early = f.store->put_olm_hash(f.ctx, h1, at(100));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(), "FOREIGN KEY constraint failed");

  save_account();
  ASSERT_TRUE(f.store->put_olm_hash(f.ctx, h1, at(100, 123'456'789)).ok());
  ASSERT_TRUE(f.store->put_olm_hash(f.ctx, h1, at(999)).ok());  // keeps the first time
  ASSERT_TRUE(f.store->put_olm_hash(f.ctx, h2, at(200)).ok());
  // Times are whole milliseconds: 100.123456789 s becomes 100123. The filter below 150000 leaves
  // out h2 at 200000, and it would also miss h1 if the repeated put had replaced its time with
  // 999000.
  EXPECT_EQ(text_of("SELECT received_at, typeof(message_hash), length(message_hash) FROM "
                    "crypto_olm_message_hash WHERE received_at < 150000"),
            "100123|blob|32");
  auto got = f.store->get_olm_hash(f.ctx, h1);
  ASSERT_TRUE(got.ok());
  // What was cut below the millisecond does not come back: the value read is 100.123 s exactly.
  EXPECT_EQ(*got, std::optional<TimePoint>(at(100, 123'000'000)));

  // The limit lies between the two hashes: h1 at 100.123 s is removed and h2 at 200 s stays. The
  // result is the number of rows deleted.
  auto deleted = f.store->delete_old_olm_hashes(f.ctx, at(150));
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 1);
  got = f.store->get_olm_hash(f.ctx, h1);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  got = f.store->get_olm_hash(f.ctx, h2);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->has_value());
}

TEST_F(CryptoStoreTest, OlmHashPruningWaitsForFiveSavePoints) {
  save_account();
  const TimePoint t0 = at(1'000'000);
  // One hash just before the first save point and one 30 s after it, so that the first pruning has
  // to separate them.
  ASSERT_TRUE(f.store->put_olm_hash(f.ctx, std::string(32, 'a'), t0 - 1s).ok());
  ASSERT_TRUE(f.store->put_olm_hash(f.ctx, std::string(32, 'b'), t0 + 30s).ok());
  OlmHashPruner pruner;
  // Save points at t0, t0+60 .. t0+240; responses in between add none.
  for (int i = 0; i < 5; ++i) {
    // Calls at t0, t0+60, t0+120, t0+180 and t0+240 each add a save point. The calls half a minute
    // later come too soon after the last one to add another.
    ASSERT_TRUE(pruner.after_sync(*f.store, f.ctx, t0 + i * 60s).ok());
    ASSERT_TRUE(pruner.after_sync(*f.store, f.ctx, t0 + i * 60s + 30s).ok());
  }
  EXPECT_EQ(row_count(*f.db, "crypto_olm_message_hash"), 2);
  // The sixth drops the save point t0: hashes before it go.
  ASSERT_TRUE(pruner.after_sync(*f.store, f.ctx, t0 + 300s).ok());
  // The limit is the dropped point t0 itself: the hash at t0 - 1 s goes and the one at t0 + 30 s
  // stays, although the oldest point left is t0 + 60 s.
  EXPECT_EQ(row_count(*f.db, "crypto_olm_message_hash"), 1);
  // The next pruning waits 600 s after this one.
  ASSERT_TRUE(f.store->put_olm_hash(f.ctx, std::string(32, 'c'), t0 + 30s).ok());
  // Both remaining hashes, at t0 + 30 s, lie before the save point t0 + 60 s and would go if
  // pruning ran again on this call.
  ASSERT_TRUE(pruner.after_sync(*f.store, f.ctx, t0 + 360s).ok());
  EXPECT_EQ(row_count(*f.db, "crypto_olm_message_hash"), 2);

  f.script("DROP TABLE crypto_olm_message_hash");
  // The counting lives in the pruner object, so a new one starts from nothing. Its first five
  // calls succeed even though the table is gone, because they do not touch it.
  OlmHashPruner failing;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(failing.after_sync(*f.store, f.ctx, t0 + i * 60s).ok());
  f.sink->take();
  auto r = failing.after_sync(*f.store, f.ctx, t0 + 300s);
  // The failure is returned to the caller as well as logged.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.sink->take({"Failed to delete old olm hashes"}),
            std::vector<std::string>{"error Failed to delete old olm hashes db_section=crypto "
                                     "error=no such table: crypto_olm_message_hash"});
}

// --- inbound group sessions ----------------------------------------------------

InboundGroupSessionRecord inbound(std::string id, std::string room = "!r:x",
                                  std::string sender = "SENDER") {
  // The session_id is the test's own label for the row. The ID inside the Megolm session is a
  // different one, which is why the round-trip test checks the two separately.
  InboundGroupSessionRecord s;
  s.session_id = std::move(id);
  s.sender_key = std::move(sender);
  s.signing_key = "SIGNER";
  s.room_id = std::move(room);
  s.session = make_inbound_group_session();
  // This is 2025-04-10 07:45:03.5 UTC, the text that the log line and the stored row show.
  s.received_at = at(1'744'271'103, 500'000'000);
  return s;
}

// Fills nearly all fields, then checks the record at three stages: the log line, the raw columns
// and the record read back.
TEST_F(CryptoStoreTest, InboundGroupSessionRoundTrip) {
  auto s = inbound("G1");
  s.forwarding_chain = {"K1", "K2"};
  s.ratchet_safety.next_index = 6;
  s.ratchet_safety.missed_indices = {2, 3};
  s.max_age_ms = 3'600'000;
  // Zero is written as NULL and read back as an empty optional, so a limit of zero messages cannot
  // be stored.
  s.max_messages = 0;  // none
  s.is_scheduled = true;
  ASSERT_TRUE(f.store->put_group_session(f.ctx, s).ok());
  EXPECT_EQ(f.sink->take({"Upserting megolm inbound group session"}),
            std::vector<std::string>{
                "debug Upserting megolm inbound group session db_section=crypto session_id=G1 "
                "account_id= sender_key=SENDER room_id=!r:x signing_key=SIGNER "
                "received_at=2025-04-10 07:45:03.5+00:00 max_age=3600000 max_messages=null "
                "is_scheduled=true key_backup_version="});
  // The chain is text (keys joined with ","); the record a JSON BLOB.
  EXPECT_EQ(text_of("SELECT forwarding_chains, typeof(forwarding_chains), "
                    "CAST(ratchet_safety AS TEXT), typeof(ratchet_safety), received_at, max_age, "
                    "max_messages, is_scheduled FROM crypto_megolm_inbound_session"),
            "K1,K2|text|{\"next_index\":6,\"missed_indices\":[2,3]}|blob|2025-04-10 "
            "07:45:03.5+00:00|3600000|NULL|1");

  auto got = f.store->get_group_session(f.ctx, "!r:x", "G1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  const auto& g = **got;
  EXPECT_EQ(g.sender_key, "SENDER");
  EXPECT_EQ(g.signing_key, std::optional<std::string>("SIGNER"));
  ASSERT_TRUE(g.session.has_value());
  EXPECT_EQ(g.session->session_id(), s.session->session_id());
  EXPECT_EQ(g.forwarding_chain, (std::vector<std::string>{"K1", "K2"}));
  EXPECT_EQ(g.ratchet_safety, s.ratchet_safety);
  // Half a second survives in the stored text.
  EXPECT_EQ(g.received_at, s.received_at);
  EXPECT_EQ(g.max_age_ms, std::optional<std::int64_t>(3'600'000));
  EXPECT_EQ(g.max_messages, std::nullopt);
  EXPECT_TRUE(g.is_scheduled);

  // Another room or session ID finds nothing.
  auto other = f.store->get_group_session(f.ctx, "!other:x", "G1");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());

  // A key received directly has an empty chain.
  ASSERT_TRUE(f.store->put_group_session(f.ctx, inbound("G2")).ok());
  // quote() makes the empty text visible as ''. It differs from the NULL that a withheld notice
  // leaves in this column.
  EXPECT_EQ(text_of("SELECT quote(forwarding_chains) FROM crypto_megolm_inbound_session WHERE "
                    "session_id = 'G2'"),
            "''");
  got = f.store->get_group_session(f.ctx, "!r:x", "G2");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE((*got)->forwarding_chain.empty());
  EXPECT_EQ((*got)->ratchet_safety, RatchetSafety{});

  // Damages both rows, as there is no WHERE clause. The read must fail as a whole: falling back to
  // a fresh record would forget which indices have been decrypted already.
  f.script("UPDATE crypto_megolm_inbound_session SET ratchet_safety = CAST('{x' AS BLOB)");
  got = f.store->get_group_session(f.ctx, "!r:x", "G2");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "failed to unmarshal ratchet safety info: invalid ratchet safety JSON");
}

// A notice shares its table with the real keys, as a row whose session is NULL. The test covers
// both orders in which key and notice can arrive.
TEST_F(CryptoStoreTest, WithheldNotices) {
  WithheldRecord w{"!r:x", "m.megolm.v1.aes-sha2", "G1", "SENDER", "m.unverified", "not verified"};
  ASSERT_TRUE(f.store->put_withheld(f.ctx, w).ok());
  // The notice is stamped with the current time, which the test cannot know, so the last six
  // characters are checked for the UTC offset and the rest is left open.
  EXPECT_EQ(text_of("SELECT signing_key, session, forwarding_chains, ratchet_safety, "
                    "withheld_code, withheld_reason, substr(received_at, -6) "
                    "FROM crypto_megolm_inbound_session"),
            "NULL|NULL|NULL|NULL|m.unverified|not verified|+00:00");
  auto got = f.store->get_group_session(f.ctx, "!r:x", "G1");
  // A withheld session is an error, unlike an unknown one, which gives an empty optional. The
  // error's code carries the withheld code, so callers need not parse the text. The reason is left
  // out of this text, whereas a redacted session's error has it in brackets.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "group session has been withheld: m.unverified");
  EXPECT_TRUE(got.error().is(kGroupSessionWithheld));
  EXPECT_EQ(got.error().code(), "m.unverified");
  auto info = f.store->get_withheld(f.ctx, "!r:x", "G1");
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->sender_key, "SENDER");
  EXPECT_EQ((*info)->reason, "not verified");
  EXPECT_EQ((*info)->algorithm, "m.megolm.v1.aes-sha2");

  // A room key after the notice replaces it; a notice after a key changes nothing.
  ASSERT_TRUE(f.store->put_group_session(f.ctx, inbound("G1")).ok());
  got = f.store->get_group_session(f.ctx, "!r:x", "G1");
  ASSERT_TRUE(got.ok() && got->has_value());
  // The late notice is accepted without an error, but it must not touch the row: writing it would
  // lose a key that can already decrypt.
  ASSERT_TRUE(f.store->put_withheld(f.ctx, w).ok());
  EXPECT_EQ(text_of("SELECT withheld_code, withheld_reason, session IS NOT NULL FROM "
                    "crypto_megolm_inbound_session"),
            "NULL|NULL|1");
}

TEST_F(CryptoStoreTest, Redaction) {
  // The rows differ in one point each. A is room r1 with key K1; B has another room; C has another
  // sender key; D is scheduled; E has no receive time.
  ASSERT_TRUE(f.store->put_group_session(f.ctx, inbound("A", "!r1:x", "K1")).ok());
  ASSERT_TRUE(f.store->put_group_session(f.ctx, inbound("B", "!r2:x", "K1")).ok());
  ASSERT_TRUE(f.store->put_group_session(f.ctx, inbound("C", "!r1:x", "K2")).ok());
  auto scheduled = inbound("D", "!r1:x", "K1");
  scheduled.is_scheduled = true;
  ASSERT_TRUE(f.store->put_group_session(f.ctx, scheduled).ok());
  auto no_time = inbound("E", "!r1:x", "K1");
  no_time.received_at.reset();
  ASSERT_TRUE(f.store->put_group_session(f.ctx, no_time).ok());

  // An empty string means "do not filter by this". With both empty the call would match each
  // session in the table, so it is refused.
  auto neither = f.store->redact_group_sessions(f.ctx, "", "", "why");
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().text(),
            "room ID or sender key must be provided for redacting sessions");

  auto ids = f.store->redact_group_sessions(f.ctx, "!r1:x", "K1", "gone");
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  // D and E match the room and key too, but the group form passes over scheduled sessions and
  // those without a receive time.
  EXPECT_EQ(*ids, std::vector<std::string>{"A"});
  ids = f.store->redact_group_sessions(f.ctx, "", "K1", "gone");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<std::string>{"B"});  // A is redacted already
  ids = f.store->redact_group_sessions(f.ctx, "!r1:x", "", "gone");
  ASSERT_TRUE(ids.ok());
  // Of the sessions in r1, A is already redacted and D and E are passed over again, which leaves
  // C.
  EXPECT_EQ(*ids, std::vector<std::string>{"C"});
  // Redacting clears the key material and the chain and turns the row into a withheld notice; the
  // given reason gets the prefix "Session redacted: ".
  EXPECT_EQ(text_of("SELECT withheld_code, withheld_reason, session, forwarding_chains FROM "
                    "crypto_megolm_inbound_session WHERE session_id = 'A'"),
            "com.strelm.redacted|Session redacted: gone|NULL|NULL");
  auto got = f.store->get_group_session(f.ctx, "!r1:x", "A");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "group session has been withheld: com.strelm.redacted (Session redacted: gone)");

  // The one-session form ignores the schedule and receive time.
  ASSERT_TRUE(f.store->redact_group_session(f.ctx, "D", "one").ok());
  EXPECT_EQ(text_of("SELECT withheld_reason FROM crypto_megolm_inbound_session WHERE "
                    "session_id = 'D'"),
            "Session redacted: one");
  // Four of the five rows have lost their session; E is the one left.
  EXPECT_EQ(text_of("SELECT count(*) FROM crypto_megolm_inbound_session WHERE session IS NOT NULL"),
            "1");
}

TEST(RatchetSafety, RecordsDecryptedIndices) {
  struct Step {
    std::int64_t index;
    bool has_receive_time;
    bool changed;
    std::string json;
  };
  // One record runs through all steps in order, so each expected text builds on the step before.
  // Index 5 after 1 skips 2, 3 and 4; a late 3 leaves the missed list; a second 3 changes nothing.
  // Index 16 comes with a receive time: next_index is 17, and missed indices below 17 - 10 = 7
  // move to lost, here 2, 4 and 6.
  const std::vector<Step> steps = {
      {0, false, true, R"({"next_index":1})"},
      {1, false, true, R"({"next_index":2})"},
      {5, false, true, R"({"next_index":6,"missed_indices":[2,3,4]})"},
      {3, false, true, R"({"next_index":6,"missed_indices":[2,4]})"},
      {3, false, false, R"({"next_index":6,"missed_indices":[2,4]})"},
      {16, true, true,
       R"({"next_index":17,"missed_indices":[7,8,9,10,11,12,13,14,15],)"
       R"("lost_indices":[2,4,6]})"},
      {7, true, true,
       R"({"next_index":17,"missed_indices":[8,9,10,11,12,13,14,15],)"
       R"("lost_indices":[2,4,6]})"},
  };
  RatchetSafety rs;
  EXPECT_EQ(rs.to_json(), R"({"next_index":0})");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.index);
    EXPECT_EQ(rs.record_decryption(s.index, s.has_receive_time), s.changed);
    EXPECT_EQ(rs.to_json(), s.json);
    // Empty lists are left out of the JSON, so reading it back also checks that an absent list is
    // taken as empty.
    auto parsed = RatchetSafety::from_json(rs.to_json());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, rs);
  }
}

// Each list keeps its newest 1,000 indices, also after a jump of billions.
TEST(RatchetSafety, ListsKeepTheNewestThousandIndices) {
  // Both ends are included: range(1, 999) has 999 entries.
  auto range = [](std::int64_t from, std::int64_t to, std::int64_t step = 1) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = from; i <= to; i += step) out.push_back(i);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::int64_t> indices;  // decrypted in this order
    bool has_receive_time;
    std::int64_t next_index;
    std::vector<std::int64_t> missed;
    std::vector<std::int64_t> lost;
  };
  // Skipping to this index misses 3,999,999,999 others. Listing them all before cutting would need
  // about 32 GB, so the bound has to apply while the gap is being filled in.
  const std::int64_t big = 4'000'000'000;
  // With a receive time, the ten indices before next_index stay missed and older ones count as
  // lost, each list bounded on its own: for the jump, missed is big-9 to big-1 and lost the 1,000
  // from big-1009 to big-10. Without one, all stay missed: even indices up to 2998 miss 1,499 odd
  // ones, of which 999 to 2997 are the newest 1,000.
  const std::vector<Case> cases = {
      {"jump", {0, big}, false, big + 1, range(big - 1000, big - 1), {}},
      {"jump with receive time",
       {0, big},
       true,
       big + 1,
       range(big - 9, big - 1),
       range(big - 1009, big - 10)},
      {"jump after earlier gaps", {0, 5, big}, false, big + 1, range(big - 1000, big - 1), {}},
      {"every other index", range(0, 2998, 2), false, 2999, range(999, 2997, 2), {}},
      {"every other index with receive time",
       range(0, 4000, 2),
       true,
       4001,
       {3991, 3993, 3995, 3997, 3999},
       range(1991, 3989, 2)},
      {"small jump unchanged", {0, 1000}, false, 1001, range(1, 999), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RatchetSafety rs;
    // No index repeats within a case, so each call must report a change, even when the list is
    // full and old entries fall out.
    for (std::int64_t i : c.indices) EXPECT_TRUE(rs.record_decryption(i, c.has_receive_time));
    EXPECT_EQ(rs.next_index, c.next_index);
    EXPECT_EQ(rs.missed_indices, c.missed);
    EXPECT_EQ(rs.lost_indices, c.lost);
    auto parsed = RatchetSafety::from_json(rs.to_json());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, rs);
  }

  // A stored record from before the bound is cut on its next change.
  RatchetSafety old;
  old.next_index = 3000;
  old.missed_indices = range(0, 1499);
  // Index 3000 is the next one expected, so it adds no gap. The list is still cut from 1,500
  // entries to the newest 1,000, which are 500 to 1499.
  EXPECT_TRUE(old.record_decryption(3000, false));
  EXPECT_EQ(old.missed_indices, range(500, 1499));
}

TEST_F(CryptoStoreTest, RecordDecryptionStoresOnlyChanges) {
  auto s = inbound("G1");
  s.received_at.reset();
  ASSERT_TRUE(f.store->put_group_session(f.ctx, s).ok());
  // Indices 0, 1 and 5 each change the record. Index 1 the second time is below next_index and not
  // among the missed, so nothing is stored; the call still succeeds and logs a line of its own.
  for (std::int64_t i : {0, 1, 5}) ASSERT_TRUE(f.store->record_decryption(f.ctx, s, i).ok());
  ASSERT_TRUE(f.store->record_decryption(f.ctx, s, 1).ok());
  EXPECT_EQ(f.sink->take({"Ratchet safety data changed (ratchet state didn't change)",
                          "Ratchet safety data didn't change"}),
            (std::vector<std::string>{
                "debug Ratchet safety data changed (ratchet state didn't change) "
                "db_section=crypto session_id=G1",
                "debug Ratchet safety data changed (ratchet state didn't change) "
                "db_section=crypto session_id=G1",
                "debug Ratchet safety data changed (ratchet state didn't change) "
                "db_section=crypto session_id=G1",
                "debug Ratchet safety data didn't change db_section=crypto session_id=G1",
            }));
  auto got = f.store->get_group_session(f.ctx, "!r:x", "G1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->ratchet_safety.to_json(), R"({"next_index":6,"missed_indices":[2,3,4]})");
}

// Session objects held in memory serve only the pickle they came from: a
// decryption recorded in a transaction that rolls back, and a row replaced
// by another key of the same session ID, both give what the row holds.
TEST_F(CryptoStoreTest, HeldInboundSessionsFollowTheStoredRow) {
  auto out = olm::OutboundGroupSession::create();
  // Taken before anything is encrypted, so a session made from this key starts at index 0 and can
  // read both messages.
  const std::string key = out.session_key();
  const std::string m0 = out.encrypt(olm::as_bytes(std::string("zero")));
  const std::string m1 = out.encrypt(olm::as_bytes(std::string("one")));
  auto s = inbound("G1");
  s.session = olm::InboundGroupSession::from_session_key(key).value();
  ASSERT_TRUE(f.store->put_group_session(f.ctx, s).ok());
  auto get = [&] {
    auto got = f.store->get_group_session(f.ctx, "!r:x", "G1");
    EXPECT_TRUE(got.ok() && got->has_value());
    // The lambda cannot use ASSERT because it returns a value. On failure it records the error and
    // hands back an empty record, which has no session to decrypt with.
    return got.ok() && got->has_value() ? std::move(**got) : InboundGroupSessionRecord{};
  };

  // Recorded, then rolled back: the row keeps its record, and the next
  // read still decrypts.
  Result<void> rolled_back = f.db->transaction(f.ctx, [&](const Context& tx) -> Result<void> {
    auto got = f.store->get_group_session(tx, "!r:x", "G1");
    if (!got.ok() || !got->has_value()) return Error("not read");
    InboundGroupSessionRecord& r = **got;
    // m1 has index 1, so the record written next would have next_index 2 if the transaction were
    // committed.
    auto plain = r.session->decrypt(m1);
    if (!plain.ok()) return plain.error();
    TANDRIL_TRY(f.store->record_decryption(tx, r, plain->message_index));
    // Returning an error is what makes the transaction roll back; the same error comes out of
    // transaction() and is checked below.
    return Error("rolled back");
  });
  ASSERT_EQ(rolled_back.error().text(), "rolled back");
  InboundGroupSessionRecord again = get();
  EXPECT_EQ(again.ratchet_safety.to_json(), R"({"next_index":0})");
  // m0 lies before the message decrypted in the rolled-back transaction, so it must still be
  // readable from the session that the store returns.
  ASSERT_TRUE(again.session->decrypt(m0).ok());
  ASSERT_TRUE(f.store->record_decryption(f.ctx, again, 0).ok());
  EXPECT_EQ(get().ratchet_safety.to_json(), R"({"next_index":1})");

  // Replaced by a copy that starts at index 1: that copy is what is read,
  // not the object held from before.
  auto later = olm::InboundGroupSession::from_session_key(key).value();
  // An export at index 1 carries the ratchet from that point on and cannot be turned back to index
  // 0.
  auto exported = later.export_at(1);
  ASSERT_TRUE(exported.ok());
  s.session = olm::InboundGroupSession::import_session(*exported).value();
  ASSERT_TRUE(f.store->put_group_session(f.ctx, s).ok());
  InboundGroupSessionRecord replaced = get();
  EXPECT_EQ(replaced.session->first_known_index(), 1u);
  // The object held from before could read m0. Failing on m0 while reading m1 shows that the new
  // row was unpickled.
  EXPECT_FALSE(replaced.session->decrypt(m0).ok());
  EXPECT_TRUE(replaced.session->decrypt(m1).ok());
}

// --- outbound group sessions -----------------------------------------------------

TEST_F(CryptoStoreTest, OutboundGroupSessions) {
  OutboundGroupSessionRecord o;
  o.room_id = "!r:x";
  o.session_id = "O1";
  o.session = olm::OutboundGroupSession::create();
  o.shared = true;
  o.max_messages = 100;
  o.message_count = 0;
  // Seven days in milliseconds.
  o.max_age_ms = 604'800'000;
  o.created_at = at(1'700'000'000, 250'000'000);
  o.last_used = o.created_at;
  ASSERT_TRUE(f.store->add_outbound_group_session(f.ctx, o).ok());
  EXPECT_EQ(text_of("SELECT created_at FROM crypto_megolm_outbound_session"),
            format_timestamp(o.created_at, Zone::local));

  o.message_count = 1;
  // Moves the session to message index 1. Finding that index after the read shows that the update
  // rewrote the pickle and not just the counters.
  o.session->encrypt(olm::as_bytes("message"));
  o.last_used = o.created_at + 5s;
  ASSERT_TRUE(f.store->update_outbound_group_session(f.ctx, o).ok());
  auto got = f.store->get_outbound_group_session(f.ctx, "!r:x");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->session_id, "O1");
  ASSERT_TRUE((*got)->session.has_value());
  EXPECT_EQ((*got)->session->session_id(), o.session->session_id());
  EXPECT_EQ((*got)->session->message_index(), 1u);
  EXPECT_TRUE((*got)->shared);
  EXPECT_EQ((*got)->max_messages, 100);
  EXPECT_EQ((*got)->message_count, 1);
  EXPECT_EQ((*got)->max_age_ms, 604'800'000);
  EXPECT_EQ((*got)->created_at, o.created_at);
  EXPECT_EQ((*got)->last_used, o.last_used);

  // A new session for the room replaces the row.
  o.session_id = "O2";
  o.message_count = 0;
  o.shared = false;
  ASSERT_TRUE(f.store->add_outbound_group_session(f.ctx, o).ok());
  EXPECT_EQ(text_of("SELECT count(*), session_id, shared FROM crypto_megolm_outbound_session"),
            "1|O2|0");
  ASSERT_TRUE(f.store->remove_outbound_group_session(f.ctx, "!r:x").ok());
  got = f.store->get_outbound_group_session(f.ctx, "!r:x");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST_F(CryptoStoreTest, KeySharingRecords) {
  auto shared = f.store->is_group_session_shared(f.ctx, "@u:x", "IK", "O1");
  ASSERT_TRUE(shared.ok());
  EXPECT_FALSE(*shared);
  ASSERT_TRUE(f.store->mark_group_session_shared(f.ctx, "@u:x", "IK", "O1").ok());
  shared = f.store->is_group_session_shared(f.ctx, "@u:x", "IK", "O1");
  ASSERT_TRUE(shared.ok());
  EXPECT_TRUE(*shared);
  // Marking is not idempotent. The second call for the same user, identity key and session is
  // refused by the unique constraint, so callers check first or handle the error.
  auto twice = f.store->mark_group_session_shared(f.ctx, "@u:x", "IK", "O1");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(),
            "UNIQUE constraint failed: crypto_megolm_outbound_session_shared.session_id, "
            "crypto_megolm_outbound_session_shared.user_id, "
            "crypto_megolm_outbound_session_shared.identity_key");
}

// Many recipients at once, over several statements: a row recorded already
// fails alone, with its own error, and every other row is written.
TEST_F(CryptoStoreTest, KeySharingRecordsOfAWholeShare) {
  std::vector<std::string> keys;
  for (int i = 0; i < 600; ++i) keys.push_back("IK" + std::to_string(i));
  // Records one of the 600 in advance, so exactly one row of the bulk call must collide.
  ASSERT_TRUE(f.store->mark_group_session_shared(f.ctx, "@u:x", "IK300", "O1").ok());
  std::vector<CryptoStore::SharedWith> recipients;
  for (const std::string& k : keys) recipients.push_back({"@u:x", k});
  auto failed = f.store->mark_group_session_shared_with(f.ctx, "O1", recipients);
  ASSERT_EQ(failed.size(), 1u);
  // Each failure is a pair of the position in the recipients list and the error, so the caller can
  // tell which recipient it belongs to.
  EXPECT_EQ(failed[0].first, 300u);
  // rfind() with start 0 tests for a prefix, as the rest of SQLite's message names the columns.
  EXPECT_EQ(failed[0].second.text().rfind("UNIQUE constraint failed", 0), 0u);
  // The 599 new rows plus the one from before. The other rows of the statement that hit the
  // duplicate must have been written too.
  EXPECT_EQ(text_of("SELECT count(*) FROM crypto_megolm_outbound_session_shared "
                    "WHERE session_id = 'O1' AND user_id = '@u:x'"),
            "600");
  EXPECT_TRUE(f.store->mark_group_session_shared_with(f.ctx, "O2", {}).empty());
}

// --- message index -----------------------------------------------------------------

TEST_F(CryptoStoreTest, MessageIndexCheck) {
  struct Case {
    const char* event_id;
    std::int64_t index;
    std::int64_t ts;
    bool passes;
  };
  // The cases run in order against one store. The first one stores event $a with timestamp 1000
  // for index 3, and the later ones for index 3 are compared with it. Index 4 is free, so $b
  // passes there.
  const std::vector<Case> cases = {
      {"$a", 3, 1000, true},  {"$a", 3, 1000, true},  // the same event decrypted again
      {"$b", 3, 1000, false},                         // another event at a stored index
      {"$a", 3, 2000, false},                         // the same ID with another timestamp
      {"$b", 4, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event_id) + " " + std::to_string(c.index));
    auto r = f.store->validate_message_index(f.ctx, "K", "S", c.event_id, c.index, c.ts);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // A rejected message is a successful call that returns false; an error would mean that the
    // check itself failed.
    EXPECT_EQ(*r, c.passes);
  }
  // The rejected attempts have not overwritten the entry that came first.
  EXPECT_EQ(text_of("SELECT event_id, timestamp FROM crypto_message_index WHERE \"index\" = 3"),
            "$a|1000");
  EXPECT_EQ(f.sink->take({"Rejecting different event with duplicate message index"}),
            (std::vector<std::string>{
                "debug Rejecting different event with duplicate message index db_section=crypto "
                "message_index=3 expected_event_id=$a expected_timestamp=1000 "
                "actual_timestamp=1000",
                "debug Rejecting different event with duplicate message index db_section=crypto "
                "message_index=3 expected_event_id=$a expected_timestamp=1000 "
                "actual_timestamp=2000",
            }));
}

// --- devices -------------------------------------------------------------------------

DeviceRecord device(std::string id, std::string key = "", std::string user = "@u:x") {
  DeviceRecord d;
  d.user_id = std::move(user);
  // Copied, not moved, as the ID is used again for the default identity key, the signing key and
  // the name.
  d.device_id = id;
  d.identity_key = key.empty() ? "ik-" + id : key;
  d.signing_key = "sk-" + id;
  d.name = "name " + id;
  return d;
}

TEST_F(CryptoStoreTest, PutDeviceKeepsTheSigningKey) {
  auto d = device("D1");
  d.trust = TrustState::verified;
  ASSERT_TRUE(f.store->put_device(f.ctx, d).ok());
  // Changes the signing key together with three other fields, so the test can show that the
  // signing key alone resists the update.
  d.signing_key = "changed";
  d.identity_key = "ik-new";
  d.trust = TrustState::unverified;
  d.name = "renamed";
  ASSERT_TRUE(f.store->put_device(f.ctx, d).ok());
  auto got = f.store->get_device(f.ctx, "@u:x", "D1");
  ASSERT_TRUE(got.ok() && got->has_value());
  // The expected record is the second version with the first signing key put back.
  d.signing_key = "sk-D1";
  EXPECT_EQ(**got, d);
  auto by_key = f.store->find_device_by_key(f.ctx, "@u:x", "ik-new");
  ASSERT_TRUE(by_key.ok() && by_key->has_value());
  EXPECT_EQ((*by_key)->device_id, "D1");
  // The lookup uses the current identity key; the old one no longer finds the device.
  auto missing = f.store->find_device_by_key(f.ctx, "@u:x", "ik-D1");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // Not tracked yet: no device list at all.
  auto list = f.store->get_devices(f.ctx, "@u:x");
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(list->has_value());
}

TEST_F(CryptoStoreTest, PutDevicesReplacesTheList) {
  std::vector<DeviceRecord> first;
  for (int i = 0; i < 12; ++i) first.push_back(device("D" + std::to_string(i)));
  ASSERT_TRUE(f.store->put_devices(f.ctx, "@u:x", first).ok());
  auto list = f.store->get_devices(f.ctx, "@u:x");
  ASSERT_TRUE(list.ok() && list->has_value());
  EXPECT_EQ((*list)->size(), 12u);
  EXPECT_EQ((*list)->at("D11"), first[11]);
  // put_devices() also records the user as tracked and marks the list as up to date.
  EXPECT_EQ(text_of("SELECT devices_outdated FROM crypto_tracked_user"), "0");

  // D0 leaves the list: its row stays as deleted and its sessions are redacted.
  ASSERT_TRUE(f.store->put_group_session(f.ctx, inbound("G0", "!r:x", "ik-D0")).ok());
  ASSERT_TRUE(f.store->put_group_session(f.ctx, inbound("G1", "!r:x", "ik-D1")).ok());
  f.sink->take();
  std::vector<DeviceRecord> second(first.begin() + 1, first.end());
  ASSERT_TRUE(f.store->put_devices(f.ctx, "@u:x", second).ok());
  list = f.store->get_devices(f.ctx, "@u:x");
  ASSERT_TRUE(list.ok() && list->has_value());
  EXPECT_EQ((*list)->size(), 11u);
  EXPECT_EQ((*list)->count("D0"), 0u);
  // A lookup by ID still returns the deleted device with its flag set, while the list leaves it
  // out.
  auto gone = f.store->get_device(f.ctx, "@u:x", "D0");
  ASSERT_TRUE(gone.ok() && gone->has_value());
  EXPECT_TRUE((*gone)->deleted);
  EXPECT_EQ(text_of("SELECT group_concat(session_id || ':' || ifnull(withheld_reason, '-')) FROM "
                    "crypto_megolm_inbound_session"),
            "G0:Session redacted: device removed,G1:-");
  EXPECT_EQ(f.sink->take({"Redacted megolm sessions from deleted device"}),
            std::vector<std::string>{"info Redacted megolm sessions from deleted device "
                                     "db_section=crypto session_ids=[\"G0\"]"});
  // The next refresh of the same list finds no device newly gone: D0 left
  // before, so nothing is redacted or logged again.
  ASSERT_TRUE(f.store->put_devices(f.ctx, "@u:x", second).ok());
  EXPECT_EQ(f.sink->take({"Redacted megolm sessions from deleted device",
                          "Failed to redact megolm sessions from deleted device"}),
            std::vector<std::string>{});
  // A device that comes back is listed again.
  ASSERT_TRUE(f.store->put_devices(f.ctx, "@u:x", first).ok());
  list = f.store->get_devices(f.ctx, "@u:x");
  ASSERT_TRUE(list.ok() && list->has_value());
  EXPECT_EQ((*list)->size(), 12u);

  auto tracked = f.store->filter_tracked_users(f.ctx, {"@x:x", "@u:x", "@y:x"});
  ASSERT_TRUE(tracked.ok());
  EXPECT_EQ(*tracked, std::vector<std::string>{"@u:x"});
  // More users than one statement can bind.
  std::vector<std::string> many;
  // 40,000 users plus @u:x exceed SQLite's default limit of 32,766 bound values, so the lookup
  // must be split. The tracked user comes last and is missed if the final part is not queried.
  for (int i = 0; i < 40000; ++i) many.push_back("@n" + std::to_string(i) + ":x");
  many.push_back("@u:x");
  tracked = f.store->filter_tracked_users(f.ctx, many);
  ASSERT_TRUE(tracked.ok()) << tracked.error().text();
  EXPECT_EQ(*tracked, std::vector<std::string>{"@u:x"});
}

TEST_F(CryptoStoreTest, FailedDeviceListReplacementLeavesTheOldList) {
  ASSERT_TRUE(f.store->put_devices(f.ctx, "@u:x", {device("A"), device("B")}).ok());
  // Makes the database refuse one particular device. BAD is the last of six, so the five before it
  // are there to expose a replacement that is not undone as a whole.
  f.script(R"sql(
    CREATE TRIGGER refuse_bad BEFORE INSERT ON crypto_device WHEN NEW.device_id = 'BAD'
    BEGIN SELECT RAISE(ABORT, 'bad device'); END;
  )sql");
  std::vector<DeviceRecord> next;
  for (const char* id : {"C", "D", "E", "F", "G", "BAD"}) next.push_back(device(id));
  auto r = f.store->put_devices(f.ctx, "@u:x", next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "failed to insert new devices: bad device");
  auto list = f.store->get_devices(f.ctx, "@u:x");
  ASSERT_TRUE(list.ok() && list->has_value());
  EXPECT_EQ((*list)->size(), 2u);
  // Two rows in total: the old devices are neither deleted nor marked, and none of C to G is left
  // behind.
  EXPECT_EQ(row_count(*f.db, "crypto_device"), 2);

  // Lets the inserts through and breaks the step for tracked users instead. The differing prefixes
  // tell the two failures apart.
  f.script("DROP TRIGGER refuse_bad; DROP TABLE crypto_tracked_user");
  r = f.store->put_devices(f.ctx, "@u:x", next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "failed to upsert user to tracked users list: no such table: crypto_tracked_user");
}

// --- cross-signing and secrets ----------------------------------------------------------

TEST_F(CryptoStoreTest, CrossSigningKeysAndSignatures) {
  ASSERT_TRUE(f.store->put_cross_signing_key(f.ctx, "@u:x", "master", "M1").ok());
  ASSERT_TRUE(f.store->put_cross_signing_key(f.ctx, "@u:x", "master", "M2").ok());
  ASSERT_TRUE(f.store->put_cross_signing_key(f.ctx, "@u:x", "self_signing", "S1").ok());
  auto keys = f.store->get_cross_signing_keys(f.ctx, "@u:x");
  ASSERT_TRUE(keys.ok());
  // Each entry holds the current key and then the first one seen for that usage. Replacing M1 with
  // M2 keeps M1 as the first; self_signing has had one key, so both are S1.
  EXPECT_EQ(*keys, (std::map<std::string, CrossSigningKey>{{"master", {"M2", "M1"}},
                                                           {"self_signing", {"S1", "S1"}}}));

  ASSERT_TRUE(f.store->put_signature(f.ctx, "@u:x", "S1", "@u:x", "M2", "sig1").ok());
  ASSERT_TRUE(f.store->put_signature(f.ctx, "@u:x", "S1", "@u:x", "M2", "sig2").ok());
  ASSERT_TRUE(f.store->put_signature(f.ctx, "@u:x", "D1", "@u:x", "M2", "sig3").ok());
  ASSERT_TRUE(f.store->put_signature(f.ctx, "@u:x", "D1", "@v:x", "V", "sig4").ok());
  // The second signature by the same signer on the same key has replaced the first.
  EXPECT_EQ(text_of("SELECT signature FROM crypto_cross_signing_signatures WHERE signed_key = "
                    "'S1'"),
            "sig2");
  auto signed_by = f.store->is_key_signed_by(f.ctx, "@u:x", "S1", "@u:x", "M2");
  ASSERT_TRUE(signed_by.ok());
  EXPECT_TRUE(*signed_by);
  auto dropped = f.store->drop_signatures_by_key(f.ctx, "@u:x", "M2");
  ASSERT_TRUE(dropped.ok());
  // M2 had signed S1 and D1. The signature made by V on D1 belongs to another signer and is the
  // one row left at the end.
  EXPECT_EQ(*dropped, 2);
  signed_by = f.store->is_key_signed_by(f.ctx, "@u:x", "S1", "@u:x", "M2");
  ASSERT_TRUE(signed_by.ok());
  EXPECT_FALSE(*signed_by);
  EXPECT_EQ(row_count(*f.db, "crypto_cross_signing_signatures"), 1);
}

TEST_F(CryptoStoreTest, AccountPickleRoundTripsAndNeedsTheSameKey) {
  // The account row carries the pickle that the machine's account writes;
  // unpickle_account() reads it back.
  const olm::Account account = olm::Account::create();
  const std::string identity = account.identity_keys_json();
  f.store->set_device_id("D");
  AccountRecord record;
  record.shared = true;
  record.pickle = f.store->pickle_account(account);
  ASSERT_TRUE(f.store->save_account(f.ctx, record).ok());

  f.reopen();
  auto loaded = f.store->load_account(f.ctx);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  auto unpickled = f.store->unpickle_account((*loaded)->pickle);
  ASSERT_TRUE(unpickled.ok()) << unpickled.error().text();
  EXPECT_EQ(unpickled->identity_keys_json(), identity);

  // Another pickle key fails the MAC check, for the account and the sessions.
  ASSERT_TRUE(f.store->add_session(f.ctx, olm_session("S", "K", at(1'700'000'000))).ok());
  // The file is unchanged; just the key that the store decrypts with differs.
  f.reopen("another key");
  loaded = f.store->load_account(f.ctx);
  // Loading the account still succeeds, because load_account() returns the pickle without
  // decrypting it. The wrong key shows when it is unpickled.
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  auto wrong = f.store->unpickle_account((*loaded)->pickle);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "decrypt pickle: bad mac");
  // Sessions are unpickled while they are loaded, so here the load itself fails.
  auto sessions = f.store->get_sessions(f.ctx, "K");
  ASSERT_FALSE(sessions.ok());
  EXPECT_EQ(sessions.error().text(), "decrypt pickle: bad mac");
  // Failing to decrypt must not delete anything: with the right key the data is still usable.
  EXPECT_EQ(text_of("SELECT count(*) FROM crypto_account"), "1");

  // An account pickle of an unknown format version.
  const std::uint8_t version5[] = {0, 0, 0, 5};
  // Encrypted with the key now in use, so that the MAC passes and the version check is reached.
  const std::string v5 = olm::encrypt_pickle(olm::as_bytes("another key"), version5);
  wrong = f.store->unpickle_account(v5);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "unpickle account: wrong version (found version 5)");
}

TEST_F(CryptoStoreTest, DamagedDataGivesClearErrors) {
  // One character of a stored pickle changed: the MAC no longer matches.
  ASSERT_TRUE(f.store->add_session(f.ctx, olm_session("S", "K", at(1'700'000'000))).ok());
  // Replaces character 11 by A, or by B if it was A already, so the text is sure to change while
  // its length stays the same.
  f.script(
      "UPDATE crypto_olm_session SET session = CAST(substr(CAST(session AS TEXT), 1, 10) || "
      "CASE substr(CAST(session AS TEXT), 11, 1) WHEN 'A' THEN 'B' ELSE 'A' END || "
      "substr(CAST(session AS TEXT), 12) AS BLOB)");
  // The session just added is held in memory and would be returned intact without this.
  f.reopen();
  auto sessions = f.store->get_sessions(f.ctx, "K");
  ASSERT_FALSE(sessions.ok());
  EXPECT_EQ(sessions.error().text(), "decrypt pickle: bad mac");

  // The file's header overwritten: the first statement reports it.
  f.store.reset();
  ASSERT_TRUE(f.db->close().ok());
  {
    // Opens the file for writing in place; mode "w" would empty it. The 100 bytes written cover
    // SQLite's file header, which is that long.
    std::FILE* file = std::fopen(f.path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    const std::string junk(100, 'x');
    std::fwrite(junk.data(), 1, junk.size(), file);
    std::fclose(file);
  }
  // Opening succeeds even now, because SQLite does not read the header until a statement needs it.
  f.reopen();
  auto r = f.store->upgrade(f.ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "failed to check if version table is up to date: file is not a database");
}

TEST_F(CryptoStoreTest, SecretsAreRead) {
  auto none = f.store->get_secret_pickle(f.ctx, "m.megolm_backup.v1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Two accounts have a secret of the same name. The store's own account ID is the empty string,
  // so the row of 'other' must not be returned.
  f.script(
      "INSERT INTO crypto_secrets VALUES ('', 'm.megolm_backup.v1', CAST('enc' AS BLOB)), "
      "('other', 'm.megolm_backup.v1', CAST('no' AS BLOB))");
  auto got = f.store->get_secret_pickle(f.ctx, "m.megolm_backup.v1");
  ASSERT_TRUE(got.ok());
  // get_secret_pickle() returns the stored bytes as they are; "enc" is not a valid pickle and
  // would fail if it were decrypted.
  EXPECT_EQ(*got, std::optional<std::string>("enc"));
  const std::string enc =
      olm::encrypt_pickle(olm::as_bytes("test pickle key"), olm::as_bytes("the secret"));
  ASSERT_TRUE(
      f.db->exec(f.ctx, "UPDATE crypto_secrets SET secret = ?1 WHERE account_id = ''", {Blob(enc)})
          .ok());
  // get_secret() also decrypts, so the row now holds a pickle made with the key of the fixture's
  // store.
  auto secret = f.store->get_secret(f.ctx, "m.megolm_backup.v1");
  ASSERT_TRUE(secret.ok()) << secret.error().text();
  ASSERT_TRUE(secret->has_value());
  EXPECT_EQ((*secret)->view(), "the secret");
}

TEST(TrustStateNames, AllValues) {
  const std::vector<std::pair<TrustState, std::string_view>> cases = {
      {TrustState::blacklisted, "blacklisted"},
      {TrustState::unverified, "unverified"},
      {TrustState::unknown_device, "unknown-device"},
      {TrustState::forwarded, "forwarded"},
      {TrustState::cross_signed_untrusted, "cross-signed-untrusted"},
      {TrustState::cross_signed_tofu, "cross-signed-tofu"},
      {TrustState::cross_signed_verified, "cross-signed-verified"},
      {TrustState::verified, "verified"},
      {TrustState::invalid, "invalid"},
      {static_cast<TrustState>(7), "invalid"},
  };
  // The last case is a number cast to the enum, not a named value. It gets "invalid" too, so the
  // function has an answer for a value such as one read from storage.
  for (const auto& [state, name] : cases) EXPECT_EQ(trust_state_name(state), name);
}

}  // namespace
}  // namespace tandril::store
