// Olm sessions: libolm's session pickle vectors, and conversations between two
// of our own sessions over several ratchet turns, out of order, with lost,
// replayed, damaged and too distant messages.
#include "olm/session.h"

#include <gtest/gtest.h>

#include "olm/account.h"
#include "olm/base64.h"
#include "olm/errors.h"
#include "olm/pickle.h"
#include "olm/test_util.h"

namespace tandril::olm {
namespace {

using testing::hex;
using testing::unhex;

constexpr std::string_view kAliceV1 =
    "wkEpwMgiAqD7B1/Lw2cKYYDcUZVOd9QHes7ZroWxr/Rp/nWEAySgRsIu/"
    "a54YhO67rwitrLpos7tFxxK9IZ7pKB1qrR1coVWIt78V9lp9Wgm"
    "BAvxHBSY+tu1lkL/JjLi963/yFdPancZ+WHMVfaKlV3gWGpo7EfNK6qAOxI1Ea/"
    "eCsE2sYrsHEDvLLGlKAA9E56rmmoe2w6TKzsQjsZM2/XT2e"
    "J82EgMO9pL02iLElXWmGNv72Ut7DouR0pQIT50HIEEKcFxYcoTb3WCfJD76CoesE4kx+TA6d45Xu1bwQNNkTGF+nCCu/"
    "GmKY+sECXbz9U6WhxG"
    "0YdF9Z4T8YkWYAgpKNS0FWRV";
constexpr std::string_view kAliceV2 =
    "m+DS/q34MXpw2xp50ZD0B7val1mlMpQXo0mx+VPje0weFYRRuuZQBdJgcFPEpi2MVSpA4cqgqHyj2/bU7/"
    "lz+BXkEBrCFVx0BJidxXfOLDW4T"
    "NtRhLS1YHJNGP8GvTg1+dCytBTLsCdm5f945Eq1U/"
    "pY3Cg96YTUufFP6EYrfRoDbAsRHc+h+wKKftQv+W44yUmRhcCemGHtpxk3UQAMCI7EBv9"
    "BvveyZMy3p9qZ3xvFK34Hef+R7gjtFycz7Nk/"
    "4UF46sT3cTmUlXz9iFW4uz2FrTI1Wjym+l0DadsbSpHSUjmp9zt4qRP2UjwfZ5QNLv+cdObIf"
    "qFsiThGu/PlKigdF4SLHrnG";
constexpr std::string_view kBobV1 =
    "E0p44KO2y2pzp9FIjv0rud2wIvWDi2dx367kP4Fz/9JCMrH+aG369HGymkFtk0+PINTLB9lQRtohea5d7G/"
    "UXQx3r5y4IWuyh1xaRnojEZQ9a"
    "5HRZSNtvmZ9NY1f1gutYa4UtcZcbvczN8b/"
    "5Bqge16cPUH1v62JKLlhoAJwRkH1wU6fbyOudERg5gdXA971btR+Q2V8GKbVbO5fGKL5phmEPVX"
    "yMsrfjLdzQrgjOTxN8Pf6iuP+WFPvfnR9lDmNCFxJUVAdLIMnLuAdxf1TGcS+zzCzEE8btIZ99mHFdGvPXeH8qLeNZA";

// Both Alice vectors hold the same session in different layouts, so one set of expected keys fits
// both, and pickle() writes either back in the same layout of 245 bytes.
TEST(SessionPickle, ReadsLibolmVectors) {
  for (std::string_view p : {kAliceV1, kAliceV2}) {
    auto s = Session::unpickle(p, as_bytes("secret_key"));
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_FALSE(s->has_received_message());
    EXPECT_EQ(hex(s->alice_identity_key()),
              "7326b58623a3f7bd8da11a1bab51f432c02a7430241b326e9fc8916a21eb257e");
    EXPECT_EQ(hex(s->alice_base_key()),
              "0ab4b30bde20bd374ceccc72861660f0fd046f7516900796c3e5de41c598316c");
    EXPECT_EQ(hex(s->bob_one_time_key()),
              "585dba930b10d90d81702c715f4085d07c42b0cd2d676010bb6086c86c4cc618");
    // The session ID is the SHA-256 of identity key, base key and one-time key in this order, 96
    // bytes, in base64 without padding. Both sides know these keys, which is why they arrive at
    // equal IDs.
    auto keys = unhex(
        "7326b58623a3f7bd8da11a1bab51f432c02a7430241b326e9fc8916a21eb257e0ab4b30bde20bd374ceccc7286"
        "1660f0fd046f751690"
        "0796c3e5de41c598316c585dba930b10d90d81702c715f4085d07c42b0cd2d676010bb6086c86c4cc618");
    EXPECT_EQ(s->session_id(), base64_encode(sha256(keys)));
    // Written back as version 1, which for the version 1 vector is the same text.
    auto raw = decrypt_pickle(as_bytes("secret_key"), s->pickle(as_bytes("secret_key")));
    // 245 = 4 version + 1 received flag + 96 for the three keys + 32 root key + 4 sender count +
    // 100 for the one sender chain (64 key pair, 32 chain key, 4 index) + 4 receiver count + 4
    // skipped key count.
    EXPECT_EQ(raw->size(), 245u);
  }
  EXPECT_EQ(Session::unpickle(kAliceV1, as_bytes("secret_key"))->pickle(as_bytes("secret_key")),
            kAliceV1);
  // Keys derived once give the same text.
  EXPECT_EQ(Session::unpickle(kAliceV1, as_bytes("secret_key"))
                ->pickle(PickleKeys(as_bytes("secret_key"))),
            kAliceV1);
  auto bob = Session::unpickle(kBobV1, {});
  ASSERT_TRUE(bob.ok()) << bob.error().text();
  EXPECT_EQ(bob->pickle({}), kBobV1);
  EXPECT_EQ(Session::unpickle(kBobV1, as_bytes("x")).error().text(), "decrypt pickle: bad mac");
}

TEST(SessionPickle, InnerLayoutFailures) {
  // Each case changes the decrypted body and encrypts it again with a valid MAC, so that the
  // layout parser itself has to refuse it.
  auto raw = decrypt_pickle(as_bytes("secret_key"), kAliceV1);
  std::vector<std::uint8_t> body(raw->bytes().begin(), raw->bytes().end());
  struct Case {
    std::string name;
    std::vector<std::uint8_t> body;
    std::string error;
  };
  std::vector<Case> cases;
  auto extra = body;
  extra.push_back(0xff);
  cases.push_back({"extra byte", extra, "unpickle session: extra data after pickle"});
  // The first 200 bytes end one byte short of the ratchet private key, which takes up bytes 169 to
  // 200.
  cases.push_back({"truncated", std::vector<std::uint8_t>(body.begin(), body.begin() + 200),
                   "unpickle session: corrupted pickle"});
  auto v2 = body;
  v2[3] = 2;
  cases.push_back({"version 2", v2, "unpickle session: wrong version (found version 2)"});
  auto two_senders = body;
  // The big-endian number of sender chains is at 133 to 136, after version, flag, three keys and
  // root key. A session has at most one such chain, so 2 is refused rather than read.
  two_senders[136] = 2;
  cases.push_back({"two sender chains", two_senders, "unpickle session: corrupted pickle"});
  for (const auto& c : cases) {
    auto r = Session::unpickle(encrypt_pickle(as_bytes("k"), c.body), as_bytes("k"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

// Alice and Bob with fresh accounts and Alice's outbound session; Bob's session
// is made from her first pre-key message.
struct Pair {
  Account alice = Account::create();
  Account bob = Account::create();
  // Both stay empty until there is something to build them from: the constructor sets a, but only
  // open_bob sets b, so p.b must not be used before that call.
  std::optional<Session> a;
  std::optional<Session> b;

  Pair() {
    bob.generate_one_time_keys(1);
    auto otk = decode_key32(bob.unpublished_one_time_keys()[0].second);
    a.emplace(std::move(alice.create_outbound_session(bob.curve25519_key(), *otk)).value());
  }
  // This only creates the session. The message is not decrypted here, so its key is still unused
  // and each test decrypts it when and in the order it chooses.
  void open_bob(const OlmMessage& first) {
    b.emplace(std::move(bob.create_inbound_session(first.body, &alice.curve25519_key())).value());
  }
};

TEST(Session, ConversationOverSeveralRatchetTurnsOutOfOrder) {
  Pair p;
  auto m0 = *p.a->encrypt(as_bytes("a0"));
  auto m1 = *p.a->encrypt(as_bytes("a1"));
  EXPECT_EQ(m0.type, kPreKeyMessageType);
  EXPECT_EQ(m1.type, kPreKeyMessageType);
  p.open_bob(m0);
  EXPECT_TRUE(p.b->matches_inbound_session(m1.body));
  EXPECT_TRUE(p.b->matches_inbound_session(m0.body, &p.alice.curve25519_key()));
  EXPECT_FALSE(p.b->matches_inbound_session(m0.body, &p.bob.curve25519_key()));
  EXPECT_FALSE(p.b->matches_inbound_session("AwoA"));

  // Taking index 1 first makes Bob store the key of index 0. Decrypting m0 uses that key up, so
  // the second attempt finds none and reports the index.
  EXPECT_EQ(*p.b->decrypt(m1.type, m1.body), "a1");
  EXPECT_EQ(*p.b->decrypt(m0.type, m0.body), "a0");
  auto replay = p.b->decrypt(m0.type, m0.body);
  EXPECT_EQ(replay.error().text(), "unknown message index 0");
  EXPECT_EQ(replay.error().find(kUnknownMessageIndex)->number(), 0);

  // Several turns, each side sending a few messages, delivered in reverse
  // order and with one lost message per batch.
  Session* from = &*p.b;
  Session* to = &*p.a;
  for (int turn = 0; turn < 6; ++turn) {
    std::vector<OlmMessage> batch;
    for (int i = 0; i < 4; ++i)
      batch.push_back(
          *from->encrypt(as_bytes("t" + std::to_string(turn) + "m" + std::to_string(i))));
    EXPECT_EQ(batch[0].type, kNormalMessageType);
    // Message 3 comes first and leaves keys for 0, 1 and 2; then 2 and 1 use theirs. Message 0 is
    // never delivered, so its key stays behind while the ratchet goes on.
    for (int i = 3; i >= 1; --i)
      EXPECT_EQ(*to->decrypt(batch[i].type, batch[i].body),
                "t" + std::to_string(turn) + "m" + std::to_string(i));
    std::swap(from, to);
  }
  EXPECT_TRUE(p.a->has_received_message());
  EXPECT_EQ(p.a->session_id(), p.b->session_id());
}

// X25519 ignores bit 255 and reduces modulo p = 2^255 - 19, so a key with
// that bit set, or from p up, names the same point as a canonical one. In a
// pre-key message such a key would be taken for a new session, and a
// replayed message with its base key rewritten would decrypt again; they are
// refused, for matching and for creating alike.
TEST(Session, PreKeyMessagesWithNonCanonicalKeysAreRefused) {
  Pair p;
  const OlmMessage m0 = *p.a->encrypt(as_bytes("once"));
  p.open_bob(m0);
  EXPECT_EQ(*p.b->decrypt(m0.type, m0.body), "once");
  const std::vector<std::uint8_t> raw = *base64_decode(m0.body);
  const PreKeyMessageView pre = *decode_prekey_message(raw);
  struct Case {
    const char* name;
    Curve25519PublicKey otk, base, identity;
  };
  auto high_bit = [](Curve25519PublicKey k) {
    k[31] |= 0x80;
    return k;
  };
  // Keys are little-endian, so p is 0xed (256 - 19 = 237), then thirty bytes of 0xff, then 0x7f.
  Curve25519PublicKey p_itself{};  // p = 2^255 - 19, the point 0
  p_itself.fill(0xff);
  p_itself[0] = 0xed;
  p_itself[31] = 0x7f;
  const Case cases[] = {
      {"base key with bit 255 set", pre.one_time_key, high_bit(pre.base_key), pre.identity_key},
      {"identity key with bit 255 set", pre.one_time_key, pre.base_key, high_bit(pre.identity_key)},
      {"one-time key with bit 255 set", high_bit(pre.one_time_key), pre.base_key, pre.identity_key},
      {"base key p", pre.one_time_key, p_itself, pre.identity_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the outer keys change. The inner message keeps the bytes and the MAC that Alice wrote,
    // and that MAC does not cover the outer keys.
    const std::string body =
        base64_encode(encode_prekey_message(c.otk, c.base, c.identity, pre.message));
    EXPECT_FALSE(p.b->matches_inbound_session(body));
    // The sender key of the event is the attacker's to choose as well.
    auto replayed = p.bob.create_inbound_session(body, &c.identity);
    // A session that does get made is tried on the message, so that the failure shows whether the
    // old text comes out again. FAIL leaves the test, which keeps error() below from being read on
    // a success.
    if (replayed.ok()) {
      const Result<std::string> again = replayed->decrypt(kPreKeyMessageType, body);
      FAIL() << "a new session; the replay decrypts as " << (again.ok() ? *again : "<error>");
    }
    EXPECT_TRUE(replayed.error().is(kBadMessageFormat));
    EXPECT_EQ(replayed.error().text(), "bad message format (non-canonical curve25519 key)");
  }
  // Just below p, and every key the peer really sent, are taken as they are.
  Curve25519PublicKey below_p = p_itself;
  below_p[0] = 0xec;
  EXPECT_TRUE(decode_prekey_message(
                  encode_prekey_message(pre.one_time_key, below_p, pre.identity_key, pre.message))
                  .ok());
  EXPECT_TRUE(p.b->matches_inbound_session(m0.body));
}

TEST(Session, DamagedMessagesFailWithoutChangingTheSession) {
  Pair p;
  auto m0 = *p.a->encrypt(as_bytes("hello"));
  p.open_bob(m0);
  auto raw = *base64_decode(m0.body);
  struct Case {
    std::string name;
    int type;
    std::string body;
    std::string error;
  };
  auto pre = *decode_prekey_message(raw);
  std::vector<std::uint8_t> inner(pre.message.begin(), pre.message.end());
  auto flipped = inner;
  flipped[flipped.size() - 1] ^= 1;
  auto version = inner;
  version[0] = 4;
  // A message on a chain this session has never seen, while it has not sent
  // anything itself: the peer may not start a new chain yet.
  Pair stranger;
  auto foreign_raw = *base64_decode(stranger.a->encrypt(as_bytes("x"))->body);
  auto foreign = *decode_prekey_message(foreign_raw);
  // The last 8 bytes of the inner message are its MAC, so size - 10 is in the ciphertext. The MAC
  // covers the version byte too, yet version 4 gets its own error because the version is checked
  // first. Thirty bytes end inside the ratchet key, and 60 bytes cannot hold the 96 of the three
  // outer keys.
  std::vector<Case> cases = {
      {"flipped mac", kNormalMessageType, base64_encode(flipped), "bad message mac"},
      {"flipped ciphertext", kNormalMessageType,
       [&] {
         auto c = inner;
         c[c.size() - 10] ^= 1;
         return base64_encode(c);
       }(),
       "bad message mac"},
      {"foreign chain", kNormalMessageType, base64_encode(foreign.message), "bad message mac"},
      {"version 4", kNormalMessageType, base64_encode(version),
       "bad message version (found version 4)"},
      {"truncated", kNormalMessageType, base64_encode(Bytes(inner.data(), 30)),
       "bad message format"},
      {"truncated pre-key", kPreKeyMessageType, base64_encode(Bytes(raw.data(), 60)),
       "bad message format"},
      {"only version", kPreKeyMessageType, "Awo", "bad message format"},
      {"empty", kNormalMessageType, "", "bad message format"},
      {"not base64", kNormalMessageType, "!!!!", "invalid base64"},
  };
  // All cases run against the same session, so state damaged by one would show in a later one or
  // in the good message at the end.
  for (const auto& c : cases) {
    auto r = p.b->decrypt(c.type, c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  EXPECT_FALSE(p.b->has_received_message());
  EXPECT_EQ(*p.b->decrypt(m0.type, m0.body), "hello");
}

TEST(Session, SkippedKeysAreLimitedAndGapsBounded) {
  Pair p;
  std::vector<OlmMessage> msgs;
  for (int i = 0; i < 46; ++i) msgs.push_back(*p.a->encrypt(as_bytes(std::to_string(i))));
  p.open_bob(msgs[0]);
  // Jumping to 45 keeps the keys of 5..44 only (40 skipped keys at most).
  EXPECT_EQ(*p.b->decrypt(msgs[45].type, msgs[45].body), "45");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(p.b->decrypt(msgs[i].type, msgs[i].body).error().text(),
              "unknown message index " + std::to_string(i));
  for (int i = 5; i < 45; ++i)
    EXPECT_EQ(*p.b->decrypt(msgs[i].type, msgs[i].body), std::to_string(i));

  // 2000 ahead of the chain is the most that is accepted.
  for (int i = 46; i < 46 + 2000; ++i) (void)p.a->encrypt(as_bytes("lost"));
  auto far = *p.a->encrypt(as_bytes("far"));  // index 2046, chain at 46
  // Decrypting moves the chain on to 2047, so the second check needs a copy from before it, still
  // at 46.
  std::string snapshot = p.b->pickle(as_bytes("k"));
  EXPECT_EQ(*p.b->decrypt(far.type, far.body), "far");
  auto b2 = Session::unpickle(snapshot, as_bytes("k"));
  for (int i = 0; i < 2; ++i) (void)p.a->encrypt(as_bytes("lost"));
  auto too_far = *p.a->encrypt(as_bytes("too far"));  // index 2049
  // The gap is now 2049 - 46 = 2003, over the limit; the error names the message's index, not the
  // gap.
  auto r = b2->decrypt(too_far.type, too_far.body);
  EXPECT_EQ(r.error().text(), "message index too distant (index 2049)");
  EXPECT_TRUE(r.error().is(kMessageIndexTooDistant));
}

TEST(Session, PickleMidConversationAndContinue) {
  Pair p;
  auto m0 = *p.a->encrypt(as_bytes("x"));
  p.open_bob(m0);
  ASSERT_TRUE(p.b->decrypt(m0.type, m0.body).ok());
  auto r0 = *p.b->encrypt(as_bytes("reply"));
  auto skipped = *p.b->encrypt(as_bytes("skipped"));
  auto r2 = *p.b->encrypt(as_bytes("later"));
  ASSERT_TRUE(p.a->decrypt(r0.type, r0.body).ok());
  // Taking r2 before the skipped message leaves one stored key in Alice's session. Her pickle has
  // to carry it, or the skipped message could not be read afterwards.
  ASSERT_TRUE(p.a->decrypt(r2.type, r2.body).ok());
  for (Session* s : {&*p.a, &*p.b}) {
    std::string pk = s->pickle(as_bytes("key"));
    auto back = Session::unpickle(pk, as_bytes("key"));
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Pickling has no random part: the same session and key give the same text, so comparing the
    // texts compares all the state that is written.
    EXPECT_EQ(back->pickle(as_bytes("key")), pk);
    *s = std::move(back).value();
  }
  EXPECT_EQ(*p.a->decrypt(skipped.type, skipped.body), "skipped");
  // Alice's answer starts a new chain, which Bob can follow only with the ratchet private key
  // restored from his pickle. The normal type shows that her received flag came back as well.
  auto m = *p.a->encrypt(as_bytes("after pickle"));
  EXPECT_EQ(m.type, kNormalMessageType);
  EXPECT_EQ(*p.b->decrypt(m.type, m.body), "after pickle");
}

}  // namespace
}  // namespace tandril::olm
