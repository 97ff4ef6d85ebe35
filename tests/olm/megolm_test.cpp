// Megolm: ratchet vectors (including wrap-around), libolm's session key and
// message known answers, export and import, group session pickles and the
// typed failures of decryption.
#include "olm/megolm.h"

#include <gtest/gtest.h>

#include "olm/base64.h"
#include "olm/errors.h"
#include "olm/inbound_group_session.h"
#include "olm/outbound_group_session.h"
#include "olm/pickle.h"
#include "olm/test_util.h"

namespace tandril::olm {
namespace {

using testing::hex;

// Checks group sessions at two levels: the bare ratchet against fixed byte vectors, then the
// inbound and outbound sessions built on it against fixed base64 texts and against each other. In
// the session tests an outbound session hands out its session key, an inbound one is built from
// that, and messages flow one way. What an inbound session can read depends on the index at which
// its key was taken or exported, so the order of encrypt and session_key calls matters. Exact
// error texts are compared, so rewording an error breaks these tests.
constexpr std::string_view kSessionKey1 =
    "AgAAAAAwMTIzNDU2Nzg5QUJERUYwMTIzNDU2Nzg5QUJDREVGMDEyMzQ1Njc4OUFCREVGMDEyMzQ1Njc4OUFCQ0RFRjAxMj"
    "M0NTY3ODlBQkRFRj"
    "AxMjM0NTY3ODlBQkNERUYwMTIzNDU2Nzg5QUJERUYwMTIzNDU2Nzg5QUJDREVGMDEyMw0bdg1BDq4Px/slBow06q8n/"
    "B9WBfwWYyNOB8DlUmXG"
    "GwrFmaSb9bR/eY8xgERrxmP07hFmD9uqA2p8PMHdnV5ysmgufE6oLZ5+8/mWQOW3VVTnDIlnwd8oHUYRuk8TCQ";
constexpr std::string_view kMessage1 =
    "AwgAEhAcbh6UpbByoyZxufQ+h2B+8XHMjhR69G8F4+"
    "qjMaFlnIXusJZX3r8LnRORG9T3DXFdbVuvIWrLyRfm4i8QRbe8VPwGRFG57B1CtmxanuP"
    "8bHtnnYqlwPsD";
// The same ratchet and public key as kSessionKey1, but with version byte 1 instead of 2 and
// without the trailing 64-byte signature.
constexpr std::string_view kExport1 =
    "AQAAAAAwMTIzNDU2Nzg5QUJERUYwMTIzNDU2Nzg5QUJDREVGMDEyMzQ1Njc4OUFCREVGMDEyMzQ1Njc4OUFCQ0RFRjAxMj"
    "M0NTY3ODlBQkRFRj"
    "AxMjM0NTY3ODlBQkNERUYwMTIzNDU2Nzg5QUJERUYwMTIzNDU2Nzg5QUJDREVGMDEyMw0bdg1BDq4Px/slBow06q8n/"
    "B9WBfwWYyNOB8DlUmXG";
constexpr std::string_view kSessionKey2 =
    "AgAAAAAwMTIzNDU2Nzg5QUJERUYwMTIzNDU2Nzg5QUJDREVGMDEyMzQ1Njc4OUFCREVGMDEyMzQ1Njc4OUFCQ0RFRjAxMj"
    "M0NTY3ODlBQkRFRj"
    "AxMjM0NTY3ODlBQkNERUYwMTIzNDU2Nzg5QUJERUYwMTIzNDU2Nzg5QUJDREVGMDEyMztqJ7zOtqQtYqOo0CpvDXNlMhV3"
    "HeJDpjrASKGLWdop"
    "4lx1cSN3Xv1TgfLPW8rhGiW+hHiMxd36nRuxscNv9k4oJA/KP+o0mi1wv44StrEJ1wwx9WZHBUIWkQbaBSuBDw";
constexpr std::string_view kMessage2 =
    "AwgAEhAcbh6UpbByoyZxufQ+h2B+8XHMjhR69G8nP4pNZGl/"
    "3QMgrzCZPmP+F2aPLyKPzxRPBMUkeXRJ6Iqm5NeOdx2eERgTW7P20CM+lL3Xpk+"
    "ZUOOPvsSQNaAL";

// Fills the four 32-byte parts of the ratchet with the same 16 characters over and over, so all
// the parts start equal. The index i % 16 stays within 0 to 15 and never picks up the literal's
// terminating zero.
MegolmRatchet pattern_ratchet(std::uint32_t counter) {
  SecretArray<128> data;
  for (int i = 0; i < 128; ++i) data[i] = static_cast<std::uint8_t>("0123456789ABCDEF"[i % 16]);
  return MegolmRatchet(data, counter);
}

TEST(MegolmRatchet, MatchesLibolmVectors) {
  MegolmRatchet r = pattern_ratchet(0);
  r.advance();
  MegolmRatchet r2 = pattern_ratchet(0);
  r2.advance_to(1);
  std::string six = "";
  // One step from 0 to 1 rehashes only the last 32 bytes. The first 96 stay as they were, which is
  // the 16-byte pattern six times.
  for (int i = 0; i < 6; ++i) six += "30313233343536373839414243444546";
  EXPECT_EQ(hex(r.data().bytes()),
            six + "ba9cd955741d1c162323ec825e7c5ce889bbb423a18f23828fb2090d6e2af86a");
  EXPECT_EQ(hex(r2.data().bytes()), hex(r.data().bytes()));
  // Reaching 0x1000000 changes the top counter byte, so all four parts are derived anew from the
  // first. The last 32 bytes equal those of the first vector, because the first part held the same
  // pattern there that the last part held in the single step.
  r.advance_to(0x1000000);
  EXPECT_EQ(r.counter(), 0x1000000u);
  EXPECT_EQ(hex(r.data().bytes()),
            "54022d7dc0298e1637e21c97153092f933c056ff74fe1b922d971f2482c2859c7004c01ee49bd6efe00735"
            "25af9b1632c5be72"
            "6d12349cc5bd472bdc2df6540f3112591194fda617e568c683101eaecd7eddd6de1fbc0767ae34da1a09a5"
            "4eabba9cd955741d1c"
            "162323ec825e7c5ce889bbb423a18f23828fb2090d6e2af86a");
  // The top byte stays 0x01, so the first 32 bytes do not change. The lower bytes 04, 15 and 06
  // drive the other three parts.
  r.advance_to(0x1041506);
  EXPECT_EQ(hex(r.data().bytes()),
            "54022d7dc0298e1637e21c97153092f933c056ff74fe1b922d971f2482c2859c55588df5b7a48878428927"
            "868164589f366344"
            "7b51edc3595b036ca604c46dcd5c54850bfa98a1fd79a9df1cbe8fc5681937d30c85c8c31f7bb828816cf9"
            "ff3b956cbf807e6512"
            "6a49558d45c84a2e4cd56f03e24416b98e1cfd97c206aa907a");

  // Stepping one at a time agrees with jumping, across byte boundaries.
  MegolmRatchet step = pattern_ratchet(0);
  // 0x10105 steps cross a multiple of 0x100 257 times and a multiple of 0x10000 once, so the
  // reseeding of lower parts is exercised at both levels.
  for (int i = 0; i < 0x10105; ++i) step.advance();
  MegolmRatchet jump = pattern_ratchet(0);
  jump.advance_to(0x10105);
  EXPECT_EQ(hex(step.data().bytes()), hex(jump.data().bytes()));
}

TEST(MegolmRatchet, WrapsAround) {
  // Compares the ratchet bytes alone, since the first pair below ends on different counters. The
  // parameters are copies, so a and b can be used again.
  auto same = [](MegolmRatchet a, MegolmRatchet b) {
    return hex(a.data().bytes()) == hex(b.data().bytes());
  };
  // From 0xffffffff the top part steps once on wrapping to 0 and once more on reaching 0x1000000.
  // From 0 to 0x2000000 it also steps twice, so the bytes must agree.
  MegolmRatchet a = pattern_ratchet(0xffffffff), b = pattern_ratchet(0);
  a.advance_to(0x1000000);
  b.advance_to(0x2000000);
  EXPECT_TRUE(same(a, b));
  a = pattern_ratchet(0xffffffff);
  b = pattern_ratchet(0xffffffff);
  a.advance_to(0);
  b.advance();
  EXPECT_EQ(a.counter(), 0u);
  EXPECT_TRUE(same(a, b));
  // Going from 1 to 0 is a full turn: 256 steps of the top part, not zero, though the top byte is
  // 0 at both ends. The detour over 0x80000000 splits this into 128 and 128.
  a = pattern_ratchet(1);
  b = pattern_ratchet(1);
  a.advance_to(0x80000000);
  a.advance_to(0);
  b.advance_to(0);
  EXPECT_TRUE(same(a, b));

  // The checks above compare two ratchets and would miss a mistake common to both, so this one is
  // held to fixed bytes.
  MegolmRatchet z;
  z.advance();
  z.advance_to(0);
  EXPECT_EQ(hex(z.data().bytes()),
            "17ac8ac069c0fc4415c8ed131bb7a40cade4030777e680d9e55c53d8058316bc9fa34f8ae350133fa32474"
            "80506deb68792c4a3a"
            "dbb2cbfa5ead4a8d52e30697a23504ef05f544ce66171ec6e38a3a6fad9774da800c310e5d86f976631087"
            "3496c0b630e5a1f723"
            "d01b289dfa3f724acf85bc2c73dc9d9a65dc4ffa18cd1a5a");
}

TEST(InboundGroupSession, LibolmKnownAnswers) {
  auto s = InboundGroupSession::from_session_key(kSessionKey1);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->signing_key_verified());
  EXPECT_EQ(hex(s->signing_key()),
            "0d1b760d410eae0fc7fb25068c34eaaf27fc1f5605fc1663234e07c0e55265c6");
  auto m = s->decrypt(kMessage1);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->plaintext, "Message");
  EXPECT_EQ(m->message_index, 0u);
  EXPECT_EQ(*s->export_at(0), kExport1);
  EXPECT_EQ(*megolm_message_index(kMessage1), 0u);

  auto imported = InboundGroupSession::import_session(kExport1);
  ASSERT_TRUE(imported.ok());
  // An export carries no signature, so nothing yet proves that its signing key belongs to the
  // session. The first message that decrypts under it supplies that proof and sets the flag.
  EXPECT_FALSE(imported->signing_key_verified());
  EXPECT_EQ(imported->decrypt(kMessage1)->plaintext, "Message");
  EXPECT_TRUE(imported->signing_key_verified());

  auto s2 = InboundGroupSession::from_session_key(kSessionKey2);
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(s2->decrypt(kMessage2)->plaintext, "Message");
  std::string tampered(kMessage2);
  // The message is 93 bytes, exactly 124 base64 characters, so the last character holds six real
  // bits of the signature and no padding bits. Replacing L with E therefore does change the
  // signature.
  tampered.back() = 'E';
  auto bad = s2->decrypt(tampered);
  EXPECT_EQ(bad.error().text(), "bad signature");
  EXPECT_TRUE(bad.error().is(kBadSignature));
  // Message 1 is not signed by session 2's key.
  EXPECT_EQ(s2->decrypt(kMessage1).error().text(), "bad signature");
}

TEST(InboundGroupSession, SessionKeyFailures) {
  std::string bad_sig(kSessionKey1);
  // Character 300 falls in byte 225, inside the signature at bytes 165 to 228. The conditional
  // makes sure the character really changes.
  bad_sig[300] = bad_sig[300] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string key;
    std::string error;
  } cases[] = {
      {"signature", bad_sig, "bad signature"},
      {"short", std::string(kSessionKey1.substr(0, 300)), "bad session key"},
      {"export as key", std::string(kExport1), "bad session key"},
      {"not base64", "*", "invalid base64"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InboundGroupSession::from_session_key(c.key).error().text(), c.error) << c.name;
  EXPECT_EQ(InboundGroupSession::import_session(kSessionKey1).error().text(), "bad session key");
}

TEST(GroupSessions, EncryptDecryptLaterIndexExportAndErrors) {
  OutboundGroupSession out = OutboundGroupSession::create();
  // 32 bytes in base64 without padding take 43 characters.
  EXPECT_EQ(out.session_id().size(), 43u);
  EXPECT_EQ(out.message_index(), 0u);
  auto in = InboundGroupSession::from_session_key(out.session_key());
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->session_id(), out.session_id());
  std::vector<std::string> msgs;
  for (int i = 0; i < 5; ++i) msgs.push_back(out.encrypt(as_bytes("m" + std::to_string(i))));
  EXPECT_EQ(out.message_index(), 5u);
  // Out of order and repeatedly.
  for (int i : {4, 1, 3, 0, 2, 4}) {
    // Index 0 must still decrypt after index 4. The ratchet cannot run backwards, so the session
    // has to keep its earliest state and not just the latest one.
    auto r = in->decrypt(msgs[i]);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->plaintext, "m" + std::to_string(i));
    EXPECT_EQ(r->message_index, static_cast<std::uint32_t>(i));
    EXPECT_EQ(*megolm_message_index(msgs[i]), static_cast<std::uint32_t>(i));
  }
  // A session joined later knows only from its index on.
  auto late = InboundGroupSession::from_session_key(out.session_key());
  // The key was taken after five encryptions, so it holds the ratchet at 5 and the earlier states
  // cannot be computed from it.
  EXPECT_EQ(late->first_known_index(), 5u);
  auto early = late->decrypt(msgs[3]);
  EXPECT_EQ(early.error().text(),
            "unknown message index, first known index 5, index of the message 3");
  // The offending index is also available as a number, so callers need not parse the text.
  EXPECT_EQ(early.error().find(kUnknownMessageIndex)->number(), 3);
  EXPECT_EQ(late->export_at(2).error().text(),
            "unknown message index, first known index 5, index of the message 2");
  auto m5 = out.encrypt(as_bytes("m5"));
  EXPECT_EQ(late->decrypt(m5)->plaintext, "m5");

  // Export at 2 and import: 2 onwards decrypt, 1 does not.
  auto exported = in->export_at(2);
  ASSERT_TRUE(exported.ok());
  auto imp = InboundGroupSession::import_session(*exported);
  EXPECT_EQ(imp->first_known_index(), 2u);
  EXPECT_EQ(imp->decrypt(msgs[2])->plaintext, "m2");
  EXPECT_EQ(imp->decrypt(m5)->plaintext, "m5");
  EXPECT_EQ(imp->decrypt(msgs[3])->plaintext, "m3");
  EXPECT_TRUE(imp->decrypt(msgs[1]).error().is(kUnknownMessageIndex));

  auto raw = *base64_decode(msgs[0]);
  // Each change works on a fresh copy of raw, so every case has exactly one fault. In this message
  // byte 0 is the version and the ciphertext starts at byte 5, so c[8] lies in the ciphertext.
  // That case reports the signature, which covers everything before it, and not a MAC failure.
  auto with = [&](auto change) {
    auto c = raw;
    change(c);
    return base64_encode(c);
  };
  struct Case {
    std::string name;
    std::string message;
    std::string error;
  } cases[] = {
      {"truncated", base64_encode(Bytes(raw.data(), 60)), "bad message format"},
      {"version", with([](auto& c) { c[0] = 2; }), "bad message version (found version 2)"},
      {"signature", with([](auto& c) { c.back() ^= 1; }), "bad signature"},
      {"ciphertext", with([](auto& c) { c[8] ^= 1; }), "bad signature"},
      {"not base64", "@", "invalid base64"},
  };
  for (const auto& c : cases) EXPECT_EQ(in->decrypt(c.message).error().text(), c.error) << c.name;
  // Three bytes: the version, the index tag and index 0, with no ciphertext following. Having a
  // readable index is not enough.
  EXPECT_EQ(megolm_message_index("AwgA").error().text(), "bad message format");
}

// A pickle taken ahead restores the session further on, the same session,
// and leaves the live one where it was.
TEST(GroupSessions, PickleAheadRestoresFurtherOn) {
  OutboundGroupSession out = OutboundGroupSession::create();
  auto in = InboundGroupSession::from_session_key(out.session_key());
  (void)out.encrypt(as_bytes("a"));
  const PickleKeys keys(as_bytes("k"));
  const std::string ahead = out.pickle_ahead(16, keys);
  EXPECT_EQ(out.message_index(), 1u);
  // Equality also relies on pickling being deterministic: the same state and key give the same
  // text.
  EXPECT_EQ(out.pickle_ahead(0, keys), out.pickle(keys));
  auto restored = OutboundGroupSession::unpickle(ahead, as_bytes("k"));
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  // The live session was at 1 and the pickle was taken 16 ahead, so the restored one continues at
  // 17 and skips the indexes between.
  EXPECT_EQ(restored->message_index(), 17u);
  EXPECT_EQ(restored->session_id(), out.session_id());
  const std::string later = restored->encrypt(as_bytes("b"));
  EXPECT_EQ(*megolm_message_index(later), 17u);
  EXPECT_EQ(in->decrypt(later)->plaintext, "b");
  EXPECT_EQ(in->decrypt(out.encrypt(as_bytes("c")))->plaintext, "c");  // index 1, still live
}

TEST(GroupSessions, PicklesRoundTripAndReadVersion1) {
  OutboundGroupSession out = OutboundGroupSession::create();
  (void)out.encrypt(as_bytes("a"));
  std::string op = out.pickle(as_bytes("k"));
  // 232 bytes: version 4, ratchet 128, counter 4, public key 32 and private key 64.
  EXPECT_EQ(decrypt_pickle(as_bytes("k"), op)->size(), 232u);
  auto out2 = OutboundGroupSession::unpickle(op, as_bytes("k"));
  ASSERT_TRUE(out2.ok());
  EXPECT_EQ(out2->pickle(as_bytes("k")), op);
  EXPECT_EQ(out2->pickle(PickleKeys(as_bytes("k"))), op);  // keys derived once
  EXPECT_EQ(out2->session_key(), out.session_key());

  // Going through an export gives a session whose key is not yet verified, so the flag has a value
  // of false to carry through the pickle. Index 1 is the earliest that can be exported, as one
  // message has already been encrypted.
  auto in = InboundGroupSession::import_session(
      *InboundGroupSession::from_session_key(out.session_key())->export_at(1));
  std::string ip = in->pickle(as_bytes("k"));
  auto raw = decrypt_pickle(as_bytes("k"), ip);
  // 301 bytes: version 4, two ratchets with their counters at 132 each, signing key 32 and the
  // verified flag 1.
  ASSERT_EQ(raw->size(), 301u);
  auto in2 = InboundGroupSession::unpickle(ip, as_bytes("k"));
  EXPECT_EQ(in2->pickle(as_bytes("k")), ip);
  EXPECT_FALSE(in2->signing_key_verified());
  // Version 1 has no flag and reads as verified.
  std::vector<std::uint8_t> v1(raw->bytes().begin(), raw->bytes().end() - 1);
  // The version is a big-endian 32-bit number, so its low byte is at index 3.
  v1[3] = 1;
  auto in1 = InboundGroupSession::unpickle(encrypt_pickle(as_bytes("k"), v1), as_bytes("k"));
  ASSERT_TRUE(in1.ok()) << in1.error().text();
  EXPECT_TRUE(in1->signing_key_verified());
  EXPECT_EQ(in1->decrypt(out.encrypt(as_bytes("b")))->plaintext, "b");

  v1[3] = 3;
  EXPECT_EQ(InboundGroupSession::unpickle(encrypt_pickle(as_bytes("k"), v1), as_bytes("k"))
                .error()
                .text(),
            "unpickle inbound group session: wrong version (found version 3)");
  // Version 2 expects the flag byte that was cut off above, so the data ends too early.
  v1[3] = 2;
  EXPECT_EQ(InboundGroupSession::unpickle(encrypt_pickle(as_bytes("k"), v1), as_bytes("k"))
                .error()
                .text(),
            "unpickle inbound group session: corrupted pickle");
  auto out_raw = decrypt_pickle(as_bytes("k"), op);
  std::vector<std::uint8_t> ob(out_raw->bytes().begin(), out_raw->bytes().end());
  ob.push_back(0);
  EXPECT_EQ(OutboundGroupSession::unpickle(encrypt_pickle(as_bytes("k"), ob), as_bytes("k"))
                .error()
                .text(),
            "unpickle outbound group session: extra data after pickle");
  // The surplus byte is still there, yet the version is reported: it is checked before the rest is
  // read.
  ob[3] = 2;
  EXPECT_EQ(OutboundGroupSession::unpickle(encrypt_pickle(as_bytes("k"), ob), as_bytes("k"))
                .error()
                .text(),
            "unpickle outbound group session: wrong version (found version 2)");
  // A wrong key is caught by the MAC, before any of the pickled content is interpreted.
  EXPECT_EQ(OutboundGroupSession::unpickle(op, as_bytes("K")).error().text(),
            "decrypt pickle: bad mac");
  EXPECT_EQ(InboundGroupSession::unpickle(ip, as_bytes("K")).error().text(),
            "decrypt pickle: bad mac");
}

}  // namespace
}  // namespace tandril::olm
