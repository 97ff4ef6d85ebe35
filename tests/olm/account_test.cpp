// Account: identity and one-time keys, their JSON, signing, and pickles
// (libolm's own vectors, round trips, every failure of the inner layer).
#include "olm/account.h"

#include <gtest/gtest.h>

#include "olm/base64.h"
#include "olm/errors.h"
#include "olm/pickle.h"
#include "olm/test_util.h"

namespace tandril::olm {
namespace {

// The adjacent pieces join into one base64 string with no separators. The MAC is checked before
// the layout, so a slip in copying shows up as a decryption failure and not as a layout error.
constexpr std::string_view kV3Pickle =
    "0mSqVn3duHffbhaTbFgW+4JPlcRoqT7z0x4mQ72N+g+"
    "eSAk5sgcWSoDzKpMazgcB46ItEpChthVHTGRA6PD3dly0dUs4ji7VtWTa+1tUv1U"
    "bxP92uYf1Ae3fomX0yAoHOjSrz1+RmuXr+At8jsmsf260sKvhB6LnI3qYsrw6AAtpgk5d5xZd66sLxvvYUuai+"
    "SmmcmT0bHosLTuDiiB9amBv"
    "PKkUKtKZmaEAl5ULrgnJygp1/FnwzVfSrw6PBSX6ZaUEZHZGX1iI6/"
    "WjbHqlTQeOQjtaSsPaL5XXpteS9dFsuaANAj+8ks7Ut2Hwg/JPIh/ER"
    "YBwiMh9Mt3zSAG0NkvgUkcdipKxoSNZ6t+TkqZrN6jG6VCbx+"
    "4YpJO24iJbShZy8n79aePIgIsxX94ycsTq1ic38sCRSkWGVbCSRkPloHW7Zss"
    "LHA";
constexpr std::string_view kV1Pickle =
    "x3h9er86ygvq56pM1yesdAxZou4ResPQC9Rszk/fhEL9JY/umtZ2N/foL/"
    "SUgVXSv0IxHHZTafYjDdzJU9xr8dQeBoOTGfV9E/lCqDGBnIlu7"
    "SZndqjEKXtzGyQr4sP4K/A/"
    "8TOu9iK2hDFszy6xETiousHnHgh2ZGbRUh4pQx+YMm8ZdNZeRnwFGLnrWyf9O5TmXua1FcU";

TEST(Account, IdentityKeysAndSignature) {
  Account a = Account::create();
  std::string json = a.identity_keys_json();
  // Each 32-byte key is 43 characters of unpadded base64, and the JSON around them takes 30: 43 +
  // 43 + 30 = 116.
  ASSERT_EQ(json.size(), 116u);
  EXPECT_EQ(json, "{\"curve25519\":\"" + base64_encode(a.curve25519_key()) + "\",\"ed25519\":\"" +
                      base64_encode(a.ed25519_key()) + "\"}");
  std::string sig = a.sign(as_bytes("message"));
  // A 64-byte signature is 86 characters of unpadded base64. Asserting the length first also keeps
  // the copy below within raw.
  ASSERT_EQ(sig.size(), 86u);
  Ed25519Signature raw{};
  auto decoded = base64_decode(sig);
  std::copy(decoded->begin(), decoded->end(), raw.begin());
  EXPECT_TRUE(ed25519_verify(a.ed25519_key(), as_bytes("message"), raw));
  EXPECT_FALSE(ed25519_verify(a.ed25519_key(), as_bytes("messagE"), raw));
}

TEST(Account, OneTimeKeysAreListedNewestFirstCappedAndPublished) {
  Account a = Account::create();
  EXPECT_EQ(a.one_time_keys_json(), "{\"curve25519\":{}}");
  a.generate_one_time_keys(2);
  auto keys = a.unpublished_one_time_keys();
  ASSERT_EQ(keys.size(), 2u);
  // An ID is a counter written as four big-endian bytes in unpadded base64: 00 00 00 02 gives
  // AAAAAg and 00 00 00 01 gives AAAAAQ.
  EXPECT_EQ(keys[0].first, "AAAAAg");
  EXPECT_EQ(keys[1].first, "AAAAAQ");
  EXPECT_EQ(a.one_time_keys_json(), "{\"curve25519\":{\"AAAAAg\":\"" + keys[0].second +
                                        "\",\"AAAAAQ\":\"" + keys[1].second + "\"}}");
  EXPECT_EQ(a.mark_keys_as_published(), 2u);
  // The first call marked both keys, so a second finds nothing left to mark.
  EXPECT_EQ(a.mark_keys_as_published(), 0u);
  EXPECT_EQ(a.one_time_keys_json(), "{\"curve25519\":{}}");

  // Beyond 100 the oldest keys go; IDs keep counting.
  a.generate_one_time_keys(253);
  EXPECT_EQ(a.one_time_key_count(), Account::max_number_of_one_time_keys());
  keys = a.unpublished_one_time_keys();
  // 2 + 253 makes 255 keys in all, and the newest 100 are 156 to 255. All 100 are unpublished, so
  // the two published ones were pushed out as the oldest.
  ASSERT_EQ(keys.size(), 100u);
  EXPECT_EQ(keys.front().first, "AAAA/w");  // 255
  EXPECT_EQ(keys.back().first, "AAAAnA");   // 156
}

TEST(Account, InboundSessionAndOneTimeKeyRemoval) {
  Account alice = Account::create();
  Account bob = Account::create();
  bob.generate_one_time_keys(1);
  auto otk = decode_key32(bob.unpublished_one_time_keys()[0].second);
  auto out = alice.create_outbound_session(bob.curve25519_key(), *otk);
  ASSERT_TRUE(out.ok());
  auto msg = out->encrypt(as_bytes("hi"));
  // A pre-key message carries the public keys Bob needs to build his side of the session.
  ASSERT_EQ(msg->type, kPreKeyMessageType);

  // A wrong expected identity key and a one-time key we do not hold fail.
  Curve25519PublicKey stranger = Account::create().curve25519_key();
  // This failure must leave the one-time key in place, since the same message is accepted further
  // down.
  auto mismatch = bob.create_inbound_session(msg->body, &stranger);
  EXPECT_EQ(mismatch.error().text(), "bad message key id (identity key mismatch)");
  EXPECT_TRUE(mismatch.error().is(kBadMessageKeyId));
  // A new account without one-time keys, so the lookup has nothing to match.
  Account other = Account::create();
  EXPECT_EQ(other.create_inbound_session(msg->body).error().text(),
            "bad message key id (unknown one-time key)");

  auto in = bob.create_inbound_session(msg->body, &alice.curve25519_key());
  ASSERT_TRUE(in.ok());
  // Both sides work out the ID for themselves, so equal IDs show that they agree on the same keys.
  EXPECT_EQ(in->session_id(), out->session_id());
  EXPECT_EQ(*in->decrypt(msg->type, msg->body), "hi");
  // Creating the session doesn't remove the key; this separate call does. It returns the ID of the
  // key removed, 1 for the first one generated.
  auto removed = bob.remove_one_time_keys(*in);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(bob.one_time_key_count(), 0u);
  EXPECT_EQ(bob.remove_one_time_keys(*in).error().text(),
            "bad message key id (unknown one-time key)");
  // The key is gone, so the same pre-key message cannot start a session again.
  EXPECT_TRUE(bob.create_inbound_session(msg->body).error().is(kBadMessageKeyId));
}

TEST(Account, PickleRoundTripIsByteIdentical) {
  Account a = Account::create();
  a.generate_one_time_keys(5);
  // Marking between the two batches puts 5 published and 3 unpublished keys into the pickle, so
  // both values of the flag are covered.
  a.mark_keys_as_published();
  a.generate_one_time_keys(3);
  std::string p = a.pickle(as_bytes("pickle key"));
  auto b = Account::unpickle(p, as_bytes("pickle key"));
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->pickle(as_bytes("pickle key")), p);
  EXPECT_EQ(b->identity_keys_json(), a.identity_keys_json());
  EXPECT_EQ(b->one_time_keys_json(), a.one_time_keys_json());
  // Ed25519 signatures are deterministic, so equal ones show that the private key survived the
  // round trip.
  EXPECT_EQ(b->sign(as_bytes("x")), a.sign(as_bytes("x")));
  auto raw = decrypt_pickle(as_bytes("pickle key"), p);
  // The fixed parts take 173 bytes. A one-time key takes 69: 4 for the ID, 1 for the published
  // flag and 64 for the key pair. With 8 keys that is 173 + 552 = 725.
  EXPECT_EQ(raw->size(), 173u + 69u * 8u);
}

TEST(Account, ReadsLibolmVersion3AndRejectsVersion1) {
  auto a = Account::unpickle(kV3Pickle, {});
  ASSERT_TRUE(a.ok()) << a.error().text();
  // Version 3 fallback keys read back as published.
  EXPECT_EQ(a->unpublished_fallback_key_json(), "{\"curve25519\":{}}");
  EXPECT_EQ(a->one_time_keys_json(), "{\"curve25519\":{}}");
  // Rewritten as version 4 with one fallback record: 173 + 69 bytes.
  auto raw = decrypt_pickle({}, a->pickle({}));
  EXPECT_EQ(raw->size(), 242u);
  // The version is a big-endian number in the first four bytes, so its low byte is at index 3.
  EXPECT_EQ(raw->data()[3], 4);

  auto v1 = Account::unpickle(kV1Pickle, {});
  ASSERT_FALSE(v1.ok());
  EXPECT_EQ(v1.error().text(), "unpickle account: wrong version (found version 1)");
  // The error text is built in layers; find() picks out the wrong-version error inside, which
  // carries the version it met as a number.
  ASSERT_NE(v1.error().find(kWrongVersion), nullptr);
  EXPECT_EQ(v1.error().find(kWrongVersion)->number(), 1);
}

// Versions 2 and 3 laid out from a version 4 body: 2 has no fallback keys,
// 3 always has two records whose published flags say which are in use.
TEST(Account, ReadsVersions2And3) {
  Account a = Account::create();
  a.generate_one_time_keys(2);
  auto raw = decrypt_pickle(as_bytes("k"), a.pickle(as_bytes("k")));
  std::vector<std::uint8_t> v4(raw->bytes().begin(), raw->bytes().end());
  // The one-time key records start at byte 168, after a four-byte count. Two of them end at 168 +
  // 138 = 306, where version 4 has its one-byte count of fallback keys.
  const std::size_t keys_end = 168 + 69 * 2;
  ASSERT_EQ(v4[keys_end], 0);  // no fallback keys
  std::vector<std::uint8_t> v2(v4.begin(), v4.begin() + keys_end);
  // Leaves out the byte with the fallback count, which version 2 doesn't have, and keeps the four
  // bytes after it.
  v2.insert(v2.end(), v4.begin() + keys_end + 1, v4.end());
  v2[3] = 2;
  auto from_v2 = Account::unpickle(encrypt_pickle(as_bytes("k"), v2), as_bytes("k"));
  ASSERT_TRUE(from_v2.ok()) << from_v2.error().text();
  // The original had no fallback keys either, so nothing is lost by the older layout and the
  // pickles match exactly.
  EXPECT_EQ(from_v2->pickle(as_bytes("k")), a.pickle(as_bytes("k")));

  // Version 3 with the current record published (in use) and the previous not.
  std::vector<std::uint8_t> v3(v4.begin(), v4.begin() + keys_end);
  std::vector<std::uint8_t> record(69, 0);
  record[3] = 9;  // id
  record[4] = 1;  // published
  v3.insert(v3.end(), record.begin(), record.end());
  record[4] = 0;
  v3.insert(v3.end(), record.begin(), record.end());
  // The four bytes that close the body follow the fallback part in these layouts, so they are
  // carried over unchanged.
  v3.insert(v3.end(), v4.end() - 4, v4.end());
  v3[3] = 3;
  auto from_v3 = Account::unpickle(encrypt_pickle(as_bytes("k"), v3), as_bytes("k"));
  ASSERT_TRUE(from_v3.ok()) << from_v3.error().text();
  auto back = decrypt_pickle(as_bytes("k"), from_v3->pickle(as_bytes("k")));
  // The count byte is there in both, so the one record that was kept adds exactly 69 bytes. The
  // record with flag 0 was dropped.
  ASSERT_EQ(back->size(), v4.size() + 69);
  EXPECT_EQ(back->data()[keys_end], 1);  // one fallback key kept
}

// Other libraries write up to 5000 one-time keys into this format; as libolm
// does, the first 99 are kept and the last one takes the 100th place.
TEST(Account, LongerOneTimeKeyListsKeepTheFirst99AndTheLast) {
  const Account base = Account::create();
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 1; i <= 150; ++i) ids.push_back(i);
  const std::vector<std::uint8_t> body = testing::account_body_with_keys(base, ids);
  auto a = Account::unpickle(encrypt_pickle(as_bytes("k"), body), as_bytes("k"));
  ASSERT_TRUE(a.ok()) << a.error().text();
  std::vector<std::uint32_t> kept;
  for (const auto& [id, key] : a->unpublished_one_time_keys()) {
    const std::vector<std::uint8_t> b = *base64_decode(id);
    // Puts the number back together from its four big-endian bytes, so the kept keys can be
    // compared with ids.
    kept.push_back(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                   std::uint32_t{b[2]} << 8 | b[3]);
  }
  std::vector<std::uint32_t> want(ids.begin(), ids.begin() + 99);
  want.push_back(150);
  EXPECT_EQ(kept, want);
  // The kept keys are the ones of those records: the 150th key answers.
  const std::size_t last_record = 168 + 69 * 149;
  EXPECT_EQ(base64_encode(Bytes(body.data() + last_record + 5, 32)),
            a->unpublished_one_time_keys().back().second);
  // Written back as a list of 100, which reads back unchanged.
  const std::string again = a->pickle(as_bytes("k"));
  auto b = Account::unpickle(again, as_bytes("k"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->pickle(as_bytes("k")), again);
  EXPECT_EQ(b->one_time_key_count(), 100u);
}

TEST(Account, InnerLayoutFailures) {
  Account a = Account::create();
  a.generate_one_time_keys(1);
  auto raw = decrypt_pickle(as_bytes("k"), a.pickle(as_bytes("k")));
  std::vector<std::uint8_t> body(raw->bytes().begin(), raw->bytes().end());
  // Encrypts the changed body again with a matching MAC. The outer layer then accepts it, and the
  // error comes from reading the layout.
  auto repickle = [](std::vector<std::uint8_t> b) { return encrypt_pickle(as_bytes("k"), b); };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> body;
    std::string error;
  };
  std::vector<Case> cases;
  auto extra = body;
  extra.push_back(0xff);
  cases.push_back({"extra byte", extra, "unpickle account: extra data after pickle"});
  // The missing byte belongs to the last four-byte number, so reading fails at the very end of the
  // body.
  cases.push_back({"truncated", std::vector<std::uint8_t>(body.begin(), body.end() - 1),
                   "unpickle account: corrupted pickle"});
  cases.push_back({"empty", {}, "unpickle account: corrupted pickle"});
  auto v5 = body;
  v5[3] = 5;
  cases.push_back({"version 5", v5, "unpickle account: wrong version (found version 5)"});
  auto many_fallbacks = body;
  // With one one-time key, the fallback count is at 168 + 69 = 237. The format holds two fallback
  // keys at most.
  many_fallbacks[168 + 69] = 3;
  cases.push_back({"three fallback keys", many_fallbacks, "unpickle account: corrupted pickle"});
  auto more_counted = body;
  // Byte 167 is the low byte of the one-time key count. It now promises two records where there is
  // one, and the few bytes left can't fill a second.
  more_counted[167] = 2;
  cases.push_back({"more one-time keys counted than present", more_counted,
                   "unpickle account: corrupted pickle"});
  auto count_without_end = body;
  // With the low byte still 1, the count reads 0xffffff01, or 4294967041. The reader has to stop
  // when the input runs out and must not trust the count for its loop or storage.
  count_without_end[164] = count_without_end[165] = count_without_end[166] = 0xff;
  cases.push_back(
      {"a count of four billion", count_without_end, "unpickle account: corrupted pickle"});
  for (const auto& c : cases) {
    auto r = Account::unpickle(repickle(c.body), as_bytes("k"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  // Only the case of the key differs. The MAC fails before the layout is read, so the message
  // comes from the outer layer.
  EXPECT_EQ(Account::unpickle(a.pickle(as_bytes("k")), as_bytes("K")).error().text(),
            "decrypt pickle: bad mac");
}

}  // namespace
}  // namespace tandril::olm
