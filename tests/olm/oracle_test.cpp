// Interoperability with libolm, the reference implementation, linked into this
// test binary only: pickles in both directions (byte-identical when written
// back), Olm conversations and Megolm sessions between the two in both
// directions, signatures, and the typed failures on damaged input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libolm_api.h"
#include "olm/account.h"
#include "olm/base64.h"
#include "olm/errors.h"
#include "olm/inbound_group_session.h"
#include "olm/outbound_group_session.h"
#include "olm/pickle.h"
#include "olm/session.h"
#include "olm/test_util.h"

namespace tandril::olm {
namespace {

// One key encrypts pickles on both sides. The wrappers below pass it to libolm and key_bytes()
// hands the same bytes to our code; the byte-for-byte pickle comparisons depend on that.
const std::string kKey = "oracle pickle key";

// libolm draws no randomness itself. Callers ask it how many bytes an operation needs and pass a
// buffer of that size, which may be empty.
std::vector<std::uint8_t> rand_buf(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  random_bytes(v);
  return v;
}

// Thin owners of libolm objects. Each call is checked against olm_error().
#define OLM_OK(expr, obj, last_error)                                      \
  do {                                                                     \
    if ((expr) == olm_error()) FAIL() << #expr << ": " << last_error(obj); \
  } while (0)

// libolm builds its object inside memory supplied by the caller, so p points into mem. Members are
// initialised in declaration order, which is why mem must stay above p. The destructor body runs
// before mem is freed, so the object is cleared while its storage still exists. Use these wrappers
// in place: a copy would carry a pointer into the original's buffer. The other wrappers follow the
// same layout.
struct LAccount {
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(olm_account_size());
  OlmAccount* p = olm_account(mem.data());
  ~LAccount() { olm_clear_account(p); }

  // ASSERT_NE returns from the enclosing function, so it fits only in helpers that return void,
  // and a failure here ends the helper, not the calling test. Helpers that return a value use
  // EXPECT_NE instead.
  void create() {
    auto r = rand_buf(olm_create_account_random_length(p));
    ASSERT_NE(olm_create_account(p, r.data(), r.size()), olm_error());
  }
  void generate(std::size_t n) {
    auto r = rand_buf(olm_account_generate_one_time_keys_random_length(p, n));
    ASSERT_NE(olm_account_generate_one_time_keys(p, n, r.data(), r.size()), olm_error());
  }
  void fallback() {
    auto r = rand_buf(olm_account_generate_fallback_key_random_length(p));
    ASSERT_NE(olm_account_generate_fallback_key(p, r.data(), r.size()), olm_error());
  }
  std::string identity_keys() {
    std::string s(olm_account_identity_keys_length(p), '\0');
    EXPECT_NE(olm_account_identity_keys(p, s.data(), s.size()), olm_error());
    return s;
  }
  // Cuts the key out of the JSON by position. The prefix {"curve25519":" is 15 characters long,
  // and 32 bytes in unpadded base64 take 43.
  std::string curve25519() { return identity_keys().substr(15, 43); }
  // The JSON lists keys not yet marked as published. With a first key it starts
  // {"curve25519":{"AAAAAQ":", which is 25 characters, so tests take substr(25, 43) for that key.
  // The fallback JSON has the same shape.
  std::string one_time_keys() {
    std::string s(olm_account_one_time_keys_length(p), '\0');
    EXPECT_NE(olm_account_one_time_keys(p, s.data(), s.size()), olm_error());
    return s;
  }
  std::string unpublished_fallback() {
    std::string s(olm_account_unpublished_fallback_key_length(p), '\0');
    EXPECT_NE(olm_account_unpublished_fallback_key(p, s.data(), s.size()), olm_error());
    return s;
  }
  std::string sign(std::string_view m) {
    std::string s(olm_account_signature_length(p), '\0');
    EXPECT_NE(olm_account_sign(p, m.data(), m.size(), s.data(), s.size()), olm_error());
    return s;
  }
  std::string pickle() {
    std::string s(olm_pickle_account_length(p), '\0');
    EXPECT_NE(olm_pickle_account(p, kKey.data(), kKey.size(), s.data(), s.size()), olm_error());
    return s;
  }
  // Takes the pickle by value because libolm decodes it in place and overwrites the buffer. The
  // caller's string stays intact for later comparisons.
  bool unpickle(std::string s) {
    return olm_unpickle_account(p, kKey.data(), kKey.size(), s.data(), s.size()) != olm_error();
  }
};

struct LSession {
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(olm_session_size());
  OlmSession* p = olm_session(mem.data());
  ~LSession() { olm_clear_session(p); }

  OlmMessage encrypt(std::string_view plain) {
    OlmMessage m;
    // Asked before encrypting, since libolm answers for the next message to be encrypted. The
    // random and message lengths also depend on the state before the call.
    m.type = static_cast<int>(olm_encrypt_message_type(p));
    auto r = rand_buf(olm_encrypt_random_length(p));
    m.body.resize(olm_encrypt_message_length(p, plain.size()));
    EXPECT_NE(olm_encrypt(p, plain.data(), plain.size(), r.data(), r.size(), m.body.data(),
                          m.body.size()),
              olm_error())
        << olm_session_last_error(p);
    return m;
  }
  // The plaintext, or "error: <libolm error>".
  std::string decrypt(const OlmMessage& m) {
    // Both the length query and the decryption decode base64 in place and destroy their input.
    // Each therefore gets its own fresh copy of the body, and the message can be delivered again.
    std::string copy = m.body;
    std::size_t max = olm_decrypt_max_plaintext_length(p, m.type, copy.data(), copy.size());
    if (max == olm_error()) return std::string("error: ") + olm_session_last_error(p);
    copy = m.body;
    std::string out(max, '\0');
    std::size_t n = olm_decrypt(p, m.type, copy.data(), copy.size(), out.data(), out.size());
    if (n == olm_error()) return std::string("error: ") + olm_session_last_error(p);
    // The length asked for earlier is an upper bound that still counts padding, so the string is
    // cut to what was really written.
    out.resize(n);
    return out;
  }
  std::string id() {
    std::string s(olm_session_id_length(p), '\0');
    EXPECT_NE(olm_session_id(p, s.data(), s.size()), olm_error());
    return s;
  }
  std::string pickle() {
    std::string s(olm_pickle_session_length(p), '\0');
    EXPECT_NE(olm_pickle_session(p, kKey.data(), kKey.size(), s.data(), s.size()), olm_error());
    return s;
  }
  bool unpickle(std::string s) {
    return olm_unpickle_session(p, kKey.data(), kKey.size(), s.data(), s.size()) != olm_error();
  }
};

struct LOutbound {
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(olm_outbound_group_session_size());
  OlmOutboundGroupSession* p = olm_outbound_group_session(mem.data());
  ~LOutbound() { olm_clear_outbound_group_session(p); }
  void create() {
    auto r = rand_buf(olm_init_outbound_group_session_random_length(p));
    ASSERT_NE(olm_init_outbound_group_session(p, r.data(), r.size()), olm_error());
  }
  // Returns the signed session key at the current ratchet position. A receiver made from it can
  // read from that index on, so a key taken after four messages starts at index 4.
  std::string key() {
    std::string s(olm_outbound_group_session_key_length(p), '\0');
    EXPECT_NE(
        olm_outbound_group_session_key(p, reinterpret_cast<std::uint8_t*>(s.data()), s.size()),
        olm_error());
    return s;
  }
  std::string encrypt(std::string_view plain) {
    std::string s(olm_group_encrypt_message_length(p, plain.size()), '\0');
    EXPECT_NE(olm_group_encrypt(p, reinterpret_cast<const std::uint8_t*>(plain.data()),
                                plain.size(), reinterpret_cast<std::uint8_t*>(s.data()), s.size()),
              olm_error());
    return s;
  }
  std::string pickle() {
    std::string s(olm_pickle_outbound_group_session_length(p), '\0');
    EXPECT_NE(olm_pickle_outbound_group_session(p, kKey.data(), kKey.size(), s.data(), s.size()),
              olm_error());
    return s;
  }
  bool unpickle(std::string s) {
    return olm_unpickle_outbound_group_session(p, kKey.data(), kKey.size(), s.data(), s.size()) !=
           olm_error();
  }
};

struct LInbound {
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(olm_inbound_group_session_size());
  OlmInboundGroupSession* p = olm_inbound_group_session(mem.data());
  ~LInbound() { olm_clear_inbound_group_session(p); }
  // Expects the signed form that LOutbound::key() returns. Exported sessions carry no signature
  // and go through import() instead.
  bool init(const std::string& key) {
    return olm_init_inbound_group_session(p, reinterpret_cast<const std::uint8_t*>(key.data()),
                                          key.size()) != olm_error();
  }
  bool import(const std::string& key) {
    return olm_import_inbound_group_session(p, reinterpret_cast<const std::uint8_t*>(key.data()),
                                            key.size()) != olm_error();
  }
  // Works as LSession::decrypt does, with a new copy for each call because libolm overwrites its
  // input. On success the message's ratchet index is stored through index.
  std::string decrypt(const std::string& msg, std::uint32_t* index) {
    std::string copy = msg;
    std::size_t max = olm_group_decrypt_max_plaintext_length(
        p, reinterpret_cast<std::uint8_t*>(copy.data()), copy.size());
    if (max == olm_error()) return std::string("error: ") + olm_inbound_group_session_last_error(p);
    copy = msg;
    std::string out(max, '\0');
    std::size_t n =
        olm_group_decrypt(p, reinterpret_cast<std::uint8_t*>(copy.data()), copy.size(),
                          reinterpret_cast<std::uint8_t*>(out.data()), out.size(), index);
    if (n == olm_error()) return std::string("error: ") + olm_inbound_group_session_last_error(p);
    out.resize(n);
    return out;
  }
  // Exports the session as it stands at index i. An index before the first known one cannot be
  // reached, as the ratchet does not run backwards, and gives the "error: " text.
  std::string export_at(std::uint32_t i) {
    std::string s(olm_export_inbound_group_session_length(p), '\0');
    if (olm_export_inbound_group_session(p, reinterpret_cast<std::uint8_t*>(s.data()), s.size(),
                                         i) == olm_error())
      return std::string("error: ") + olm_inbound_group_session_last_error(p);
    return s;
  }
  std::uint32_t first_known_index() { return olm_inbound_group_session_first_known_index(p); }
  std::string pickle() {
    std::string s(olm_pickle_inbound_group_session_length(p), '\0');
    EXPECT_NE(olm_pickle_inbound_group_session(p, kKey.data(), kKey.size(), s.data(), s.size()),
              olm_error());
    return s;
  }
  bool unpickle(std::string s) {
    return olm_unpickle_inbound_group_session(p, kKey.data(), kKey.size(), s.data(), s.size()) !=
           olm_error();
  }
};

Bytes key_bytes() { return as_bytes(kKey); }

TEST(Oracle, AccountPicklesInBothDirections) {
  LAccount lib;
  lib.create();
  // Seven published and three unpublished keys put both states into the pickle. The JSON
  // comparison below then covers the three unpublished ones, while the pickle comparison covers
  // all ten.
  lib.generate(7);
  ASSERT_NE(olm_account_mark_keys_as_published(lib.p), olm_error());
  lib.generate(3);
  lib.fallback();
  lib.fallback();  // two fallback records
  std::string lp = lib.pickle();

  auto ours = Account::unpickle(lp, key_bytes());
  ASSERT_TRUE(ours.ok()) << ours.error().text();
  // Equal bytes mean that reading and writing lost or reordered nothing. This comparison is
  // possible because pickle encryption is deterministic: the same key and body give the same text.
  EXPECT_EQ(ours->pickle(key_bytes()), lp);
  EXPECT_EQ(ours->identity_keys_json(), lib.identity_keys());
  EXPECT_EQ(ours->one_time_keys_json(), lib.one_time_keys());
  EXPECT_EQ(ours->unpublished_fallback_key_json(), lib.unpublished_fallback());
  // Same expanded key, deterministic Ed25519: identical signatures.
  EXPECT_EQ(ours->sign(as_bytes("canonical json")), lib.sign("canonical json"));
  EXPECT_EQ(Account::unpickle(lp, as_bytes("wrong key")).error().text(), "decrypt pickle: bad mac");

  Account mine = Account::create();
  // Asks for more than the 100 keys a libolm account holds, so the pickle comes from a list that
  // was pushed past its limit. The four keys made after publishing are the ones the JSON
  // comparison sees.
  mine.generate_one_time_keys(120);
  mine.mark_keys_as_published();
  mine.generate_one_time_keys(4);
  std::string op = mine.pickle(key_bytes());
  LAccount back;
  ASSERT_TRUE(back.unpickle(op)) << olm_account_last_error(back.p);
  EXPECT_EQ(back.pickle(), op);
  EXPECT_EQ(back.identity_keys(), mine.identity_keys_json());
  EXPECT_EQ(back.one_time_keys(), mine.one_time_keys_json());
  EXPECT_EQ(back.sign("x"), mine.sign(as_bytes("x")));
  EXPECT_EQ(olm_account_max_number_of_one_time_keys(back.p),
            Account::max_number_of_one_time_keys());
}

// Account pickles from other libraries can hold more one-time keys than
// libolm's 100 (up to 5000), in either order. Both read them alike: libolm
// keeps the first 99 and the last, and writes the same pickle back.
TEST(Oracle, LongOneTimeKeyListsKeepWhatLibolmKeeps) {
  const Account base = Account::create();
  // 100 keys just fit, 101 is the first count that forces a drop, and 5000 is the largest list
  // accepted.
  for (std::uint32_t n : {100u, 101u, 150u, 5000u}) {
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(std::to_string(n) + (ascending ? " keys, ascending" : " keys, descending"));
      std::vector<std::uint32_t> ids;
      // For n = 150, ascending gives 1 to 150, of which 1 to 99 and 150 are kept. Descending gives
      // 150 down to 1, of which 150 to 52 and 1 are kept. The two orders show that position in the
      // list decides, not the size of the id.
      for (std::uint32_t i = 1; i <= n; ++i) ids.push_back(ascending ? i : n + 1 - i);
      const std::string pickled =
          encrypt_pickle(key_bytes(), testing::account_body_with_keys(base, ids));
      LAccount lib;
      ASSERT_TRUE(lib.unpickle(pickled)) << olm_account_last_error(lib.p);
      auto ours = Account::unpickle(pickled, key_bytes());
      ASSERT_TRUE(ours.ok()) << ours.error().text();
      EXPECT_EQ(ours->one_time_keys_json(), lib.one_time_keys());
      // Compared with libolm's rewritten pickle and not with the input, because above 100 keys
      // both sides write back a shortened list.
      EXPECT_EQ(ours->pickle(key_bytes()), lib.pickle());
      EXPECT_EQ(ours->one_time_key_count(), 100u);
    }
  }
}

// A libolm account's fallback key, after the account moved to ours, still
// answers pre-key messages and is kept when the session's key is removed.
TEST(Oracle, FallbackKeyFromLibolmAccount) {
  LAccount lib_bob;
  lib_bob.create();
  lib_bob.fallback();
  std::string fallback = lib_bob.unpublished_fallback().substr(25, 43);
  auto bob = Account::unpickle(lib_bob.pickle(), key_bytes());
  ASSERT_TRUE(bob.ok()) << bob.error().text();
  // Has to come before mark_keys_as_published(), after which the key no longer appears in this
  // JSON.
  EXPECT_EQ(bob->unpublished_fallback_key_json(), lib_bob.unpublished_fallback());
  // The returned count covers one-time keys, and this account has none. The fallback key still
  // becomes published, as the next check shows.
  EXPECT_EQ(bob->mark_keys_as_published(), 0u);
  EXPECT_EQ(bob->unpublished_fallback_key_json(), "{\"curve25519\":{}}");

  LAccount alice;
  alice.create();
  LSession a;
  std::string ik = base64_encode(bob->curve25519_key());
  auto r = rand_buf(olm_create_outbound_session_random_length(a.p));
  // Alice passes the fallback key where a one-time key would go; the protocol treats them alike.
  // Bob has to find it among his fallback keys when the pre-key message arrives.
  ASSERT_NE(olm_create_outbound_session(a.p, alice.p, ik.data(), ik.size(), fallback.data(),
                                        fallback.size(), r.data(), r.size()),
            olm_error());
  auto m = a.encrypt("via fallback");
  auto b = bob->create_inbound_session(m.body);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(*b->decrypt(m.type, m.body), "via fallback");
  // The return value tells that the session's key was found. Asking a second time gives 1 again
  // because the fallback key was not deleted.
  EXPECT_EQ(*bob->remove_one_time_keys(*b), 1u);
  EXPECT_EQ(*bob->remove_one_time_keys(*b), 1u);  // fallback keys stay
  auto reply = *b->encrypt(as_bytes("reply"));
  EXPECT_EQ(a.decrypt(reply), "reply");
}

TEST(Oracle, SignaturesVerifyBothWays) {
  std::vector<std::uint8_t> umem(olm_utility_size());
  OlmUtility* u = olm_utility(umem.data());
  Account mine = Account::create();
  std::string msg = "{\"a\":1}";
  std::string sig = mine.sign(as_bytes(msg));
  std::string ed = base64_encode(mine.ed25519_key());
  EXPECT_NE(
      olm_ed25519_verify(u, ed.data(), ed.size(), msg.data(), msg.size(), sig.data(), sig.size()),
      olm_error());
  std::string bad = sig;
  bad[10] = bad[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(
      olm_ed25519_verify(u, ed.data(), ed.size(), msg.data(), msg.size(), bad.data(), bad.size()),
      olm_error());

  LAccount lib;
  lib.create();
  std::string lsig = lib.sign(msg);
  std::string keys = lib.identity_keys();
  // In the identity JSON the Ed25519 key starts at 71: 15 characters of prefix, 43 of Curve25519
  // key and 13 for ","ed25519":" between them.
  auto led = decode_key32(keys.substr(71, 43));
  auto raw = base64_decode(lsig);
  Ed25519Signature s{};
  std::copy(raw->begin(), raw->end(), s.begin());
  EXPECT_TRUE(ed25519_verify(*led, as_bytes(msg), s));
  // Flipping one bit of the decoded signature keeps its length, so the failure comes from the
  // verification itself.
  s[5] ^= 1;
  EXPECT_FALSE(ed25519_verify(*led, as_bytes(msg), s));
  olm_clear_utility(u);
}

// Runs a conversation between a libolm session and ours: several turns, each
// a batch delivered out of order with one message lost. `lib_first` tells
// whether libolm sends the first batch after the session exists on both sides.
void converse(LSession& lib, Session& ours, bool lib_first) {
  for (int turn = 0; turn < 6; ++turn) {
    // With lib_first true, libolm sends turns 0, 2 and 4; with false, turns 1, 3 and 5. Turn 5
    // thus belongs to the side that did not start, and a following conversation can be started by
    // the same party as before.
    bool lib_sends = (turn % 2 == 0) == lib_first;
    std::vector<OlmMessage> batch;
    std::vector<std::string> texts;
    for (int i = 0; i < 5; ++i) {
      // The padding grows by 7 characters per message, from 0 to 28, so that the plaintexts end at
      // different places within a cipher block.
      texts.push_back("turn " + std::to_string(turn) + " message " + std::to_string(i) +
                      std::string(i * 7, 'x'));
      // The whole batch is encrypted before any of it is delivered, which puts all five messages
      // on one sending chain. The sender changes each turn, so the next batch brings a new ratchet
      // key.
      batch.push_back(lib_sends ? lib.encrypt(texts.back())
                                : *ours.encrypt(as_bytes(texts.back())));
    }
    // Message 4 comes first and makes the receiver step past 0 to 3 and store their keys. Messages
    // 2, 3 and 0 then use stored keys, and the key of message 1 stays behind while later turns go
    // on.
    for (int i : {4, 2, 3, 0}) {  // 1 is lost
      if (lib_sends) {
        auto r = ours.decrypt(batch[i].type, batch[i].body);
        ASSERT_TRUE(r.ok()) << "turn " << turn << " message " << i << ": " << r.error().text();
        EXPECT_EQ(*r, texts[i]);
      } else {
        EXPECT_EQ(lib.decrypt(batch[i]), texts[i]) << "turn " << turn << " message " << i;
      }
    }
  }
}

TEST(Oracle, OlmLibolmAliceToOurBob) {
  LAccount alice;
  alice.create();
  Account bob = Account::create();
  bob.generate_one_time_keys(2);
  std::string bob_key = base64_encode(bob.curve25519_key());
  // Takes the second of two keys, so Bob's account has to look up the key named in the message
  // instead of using its first one.
  std::string otk = bob.unpublished_one_time_keys()[1].second;
  LSession a;
  auto r = rand_buf(olm_create_outbound_session_random_length(a.p));
  ASSERT_NE(olm_create_outbound_session(a.p, alice.p, bob_key.data(), bob_key.size(), otk.data(),
                                        otk.size(), r.data(), r.size()),
            olm_error());
  auto m0 = a.encrypt("first");
  auto m1 = a.encrypt("second");
  ASSERT_EQ(m0.type, kPreKeyMessageType);
  auto alice_key = decode_key32(alice.curve25519());
  // Built from the second message on purpose. Until Alice hears from Bob, each of her messages is
  // a pre-key message carrying the same session keys, so any of them can set up the session. The
  // optional second argument is the sender's identity key.
  auto b = bob.create_inbound_session(m1.body, &*alice_key);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->session_id(), a.id());
  EXPECT_TRUE(b->matches_inbound_session(m0.body));
  EXPECT_EQ(*b->decrypt(m1.type, m1.body), "second");
  // Decrypting "second" moved the chain past index 0, so this message needs the key stored on the
  // way.
  EXPECT_EQ(*b->decrypt(m0.type, m0.body), "first");
  EXPECT_EQ(*bob.remove_one_time_keys(*b), 1u);
  // Bob speaks first because he has not sent anything yet. His first batch gives Alice his ratchet
  // key and ends her pre-key messages.
  converse(a, *b, false);

  // Swap in each side's pickle on the other implementation and carry on.
  std::string lp = a.pickle();
  auto ours_alice = Session::unpickle(lp, key_bytes());
  ASSERT_TRUE(ours_alice.ok()) << ours_alice.error().text();
  EXPECT_EQ(ours_alice->pickle(key_bytes()), lp);
  LSession lib_bob;
  ASSERT_TRUE(lib_bob.unpickle(b->pickle(key_bytes()))) << olm_session_last_error(lib_bob.p);
  EXPECT_EQ(lib_bob.pickle(), b->pickle(key_bytes()));
  // The roles have changed implementation: Bob now runs in libolm and Alice in ours. Alice sent
  // the last batch above, so Bob starts again.
  converse(lib_bob, *ours_alice, true);
}

TEST(Oracle, OlmOurAliceToLibolmBob) {
  Account alice = Account::create();
  LAccount bob;
  bob.create();
  bob.generate(1);
  std::string otks = bob.one_time_keys();
  auto otk = decode_key32(otks.substr(25, 43));
  auto bob_key = decode_key32(bob.curve25519());
  auto a = alice.create_outbound_session(*bob_key, *otk);
  ASSERT_TRUE(a.ok());
  auto m0 = *a->encrypt(as_bytes("first"));
  auto m1 = *a->encrypt(as_bytes("second"));
  LSession b;
  // libolm decodes the message in place, so it works on a copy; m0 itself is decrypted further
  // down. The copy is filled again from m1 for the match check.
  std::string body = m0.body;
  ASSERT_NE(olm_create_inbound_session(b.p, bob.p, body.data(), body.size()), olm_error())
      << olm_session_last_error(b.p);
  EXPECT_EQ(b.id(), a->session_id());
  body = m1.body;
  // The call returns 1 for a match, 0 for no match and olm_error() on failure, so the exact value
  // matters.
  EXPECT_EQ(olm_matches_inbound_session(b.p, body.data(), body.size()), 1u);
  EXPECT_EQ(b.decrypt(m1), "second");
  EXPECT_EQ(b.decrypt(m0), "first");
  ASSERT_NE(olm_remove_one_time_keys(bob.p, b.p), olm_error());
  converse(b, *a, true);

  // Damaged libolm messages give our typed errors.
  auto good = b.encrypt("payload");
  auto raw = *base64_decode(good.body);
  auto mac = raw;
  // The message ends with its MAC. Changing the last byte leaves the structure readable, so the
  // error must be about the MAC and not the format.
  mac.back() ^= 1;
  EXPECT_TRUE(a->decrypt(good.type, base64_encode(mac)).error().is(kBadMessageMac));
  // Which check fails first depends on where the cut falls, so either error is accepted.
  EXPECT_TRUE(a->decrypt(good.type, base64_encode(Bytes(raw.data(), raw.size() / 2)))
                  .error()
                  .is(kBadMessageFormat) ||
              a->decrypt(good.type, base64_encode(Bytes(raw.data(), raw.size() / 2)))
                  .error()
                  .is(kBadMessageMac));
  // Twenty bytes cannot hold even the 32-byte ratchet key, so here the format error is certain.
  EXPECT_EQ(a->decrypt(good.type, base64_encode(Bytes(raw.data(), 20))).error().text(),
            "bad message format");
  // The failed attempts above must not have moved the session: the undamaged message still
  // decrypts. It does so once, since its key is then used up, and the repeat reports an unknown
  // index.
  EXPECT_EQ(*a->decrypt(good.type, good.body), "payload");
  EXPECT_TRUE(a->decrypt(good.type, good.body).error().is(kUnknownMessageIndex));
}

TEST(Oracle, MegolmLibolmToOurs) {
  LOutbound out;
  out.create();
  std::string first_key = out.key();
  std::vector<std::string> msgs;
  std::string kib(1024, 'k');
  for (int i = 0; i < 4; ++i) msgs.push_back(out.encrypt(kib + std::to_string(i)));
  // Four messages have used indexes 0 to 3, so this key starts at 4, the index of "late".
  std::string later_key = out.key();
  msgs.push_back(out.encrypt("late"));

  auto in = InboundGroupSession::from_session_key(first_key);
  ASSERT_TRUE(in.ok()) << in.error().text();
  // Starting with index 3 and going back works because the session keeps its ratchet at the first
  // known index and can advance from there again.
  for (int i : {3, 0, 2, 1}) {
    auto r = in->decrypt(msgs[i]);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->plaintext, kib + std::to_string(i));
    EXPECT_EQ(r->message_index, static_cast<std::uint32_t>(i));
  }
  auto late = InboundGroupSession::from_session_key(later_key);
  EXPECT_EQ(late->first_known_index(), 4u);
  EXPECT_EQ(late->decrypt(msgs[4])->plaintext, "late");
  EXPECT_EQ(late->decrypt(msgs[1]).error().text(),
            "unknown message index, first known index 4, index of the message 1");

  // Exports: ours imported by libolm, and libolm's by ours.
  LInbound lib_in;
  // Our session starts at 0 and has to advance its ratchet to export index 2. The importer then
  // knows nothing before 2, and exporting again at 2 must give the same text.
  ASSERT_TRUE(lib_in.import(*in->export_at(2)));
  EXPECT_EQ(lib_in.first_known_index(), 2u);
  std::uint32_t index = 0;
  EXPECT_EQ(lib_in.decrypt(msgs[3], &index), kib + "3");
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(lib_in.export_at(2), *in->export_at(2));
  auto imported = InboundGroupSession::import_session(lib_in.export_at(3));
  EXPECT_EQ(imported->decrypt(msgs[3])->plaintext, kib + "3");

  // Outbound pickle from libolm continues in ours.
  std::string op = out.pickle();
  auto ours_out = OutboundGroupSession::unpickle(op, key_bytes());
  ASSERT_TRUE(ours_out.ok()) << ours_out.error().text();
  EXPECT_EQ(ours_out->pickle(key_bytes()), op);
  EXPECT_EQ(ours_out->session_key(), out.key());
  EXPECT_EQ(ours_out->message_index(), 5u);
  EXPECT_EQ(in->decrypt(ours_out->encrypt(as_bytes("from ours")))->plaintext, "from ours");

  // Damaged libolm messages.
  auto raw = *base64_decode(msgs[0]);
  auto sig = raw;
  // A Megolm message ends with a 64-byte signature after the MAC. The third byte from the end lies
  // inside the signature, so the MAC still matches and the signature check must catch the change.
  sig[sig.size() - 3] ^= 1;
  EXPECT_EQ(in->decrypt(base64_encode(sig)).error().text(), "bad signature");
  // Forty bytes are fewer than the MAC and signature take up at the end, so no message can be read
  // from them.
  EXPECT_EQ(in->decrypt(base64_encode(Bytes(raw.data(), 40))).error().text(), "bad message format");
  EXPECT_EQ(in->decrypt(msgs[0].substr(0, msgs[0].size() - 1)).error().text(),
            "bad message format");
}

TEST(Oracle, MegolmOursToLibolm) {
  OutboundGroupSession out = OutboundGroupSession::create();
  std::string key = out.session_key();
  std::vector<std::string> msgs;
  for (int i = 0; i < 4; ++i) msgs.push_back(out.encrypt(as_bytes("m" + std::to_string(i))));
  LInbound lib;
  ASSERT_TRUE(lib.init(key)) << olm_inbound_group_session_last_error(lib.p);
  for (int i : {2, 0, 3, 1}) {
    // Starts at a value none of these messages has, so the check fails if decryption does not
    // store the index.
    std::uint32_t index = 99;
    EXPECT_EQ(lib.decrypt(msgs[i], &index), "m" + std::to_string(i));
    EXPECT_EQ(index, static_cast<std::uint32_t>(i));
  }
  LInbound lib_late;
  // The sender has moved on by four messages, so its key now begins at 4 and the next message is
  // the first one this receiver can read.
  ASSERT_TRUE(lib_late.init(out.session_key()));
  EXPECT_EQ(lib_late.first_known_index(), 4u);
  EXPECT_EQ(lib_late.decrypt(out.encrypt(as_bytes("m4")), nullptr).substr(0, 2), "m4");

  // Pickles in both directions, byte-identical when written back.
  std::string op = out.pickle(key_bytes());
  LOutbound lib_out;
  ASSERT_TRUE(lib_out.unpickle(op)) << olm_outbound_group_session_last_error(lib_out.p);
  EXPECT_EQ(lib_out.pickle(), op);
  EXPECT_EQ(lib_out.key(), out.session_key());
  std::uint32_t index = 0;
  // libolm continues from our pickle at index 5, right after "m4". The receiver created from the
  // first key follows without a new key.
  EXPECT_EQ(lib.decrypt(lib_out.encrypt("m5"), &index), "m5");
  EXPECT_EQ(index, 5u);

  std::string lip = lib.pickle();
  auto ours_in = InboundGroupSession::unpickle(lip, key_bytes());
  ASSERT_TRUE(ours_in.ok()) << ours_in.error().text();
  EXPECT_EQ(ours_in->pickle(key_bytes()), lip);
  EXPECT_EQ(ours_in->decrypt(msgs[1])->plaintext, "m1");
  // Reading message 3 before pickling moves the latest ratchet away from the first known one, so
  // the pickle has to carry two different states. Decrypting message 0 in libolm afterwards shows
  // that the early one survived.
  auto mine_in = InboundGroupSession::from_session_key(key);
  (void)mine_in->decrypt(msgs[3]);
  LInbound lib_back;
  ASSERT_TRUE(lib_back.unpickle(mine_in->pickle(key_bytes())));
  EXPECT_EQ(lib_back.pickle(), mine_in->pickle(key_bytes()));
  EXPECT_EQ(lib_back.decrypt(msgs[0], &index), "m0");
  // The session was created from a signed session key, not from an export, and the pickle must
  // preserve that flag.
  EXPECT_EQ(olm_inbound_group_session_is_verified(lib_back.p), 1);

  std::string bad = lip;
  EXPECT_EQ(InboundGroupSession::unpickle(bad, as_bytes("other")).error().text(),
            "decrypt pickle: bad mac");
  // Changes a character near the end, where the MAC is stored. The last character can carry unused
  // bits, so the one before it is changed: the text stays valid base64 and the decoded MAC differs
  // for certain.
  bad[bad.size() - 2] = bad[bad.size() - 2] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(InboundGroupSession::unpickle(bad, key_bytes()).error().is(kBadMac));
}

}  // namespace
}  // namespace tandril::olm
