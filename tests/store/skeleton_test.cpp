#include "store/skeleton.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unicode/uspoof.h>

namespace tandril::store {
namespace {

std::string text(std::string_view name) {
  Result<std::string> r = skeleton_text(name);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string();
}

NameSkeleton skel(std::string_view name) {
  Result<NameSkeleton> r = name_skeleton(name);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : NameSkeleton{};
}

TEST(Skeleton, ConfusableNamesFallTogether) {
  struct Case {
    const char* a;
    const char* b;
  };
  const Case same[] = {
      {"alice", "\xd0\xb0lice"},           // Cyrillic a
      {"paypal", "p\xd0\xb0yp\xd0\xb0l"},  // Cyrillic a twice
      {"Bob", "\xce\x92ob"},               // Greek capital beta
      {"caf\xc3\xa9", "cafe\xcc\x81"},     // precomposed and combining acute
      {"ab",
       "a\xe2\x80\x8b"
       "b"},  // zero-width space (format) dropped
      {"ab",
       "a\x07"
       "b"},        // control character dropped
      {"rn", "m"},  // r n looks like m
  };
  for (const auto& c : same) EXPECT_EQ(skel(c.a), skel(c.b)) << c.a << " / " << c.b;
  EXPECT_NE(skel("alice"), skel("alicf"));
  EXPECT_NE(skel("a b"), skel("ab"));  // a space is graphic and stays
}

TEST(Skeleton, IsTheSha256OfTheSkeletonText) {
  const std::string t = text("\xd0\xb0lice");
  EXPECT_EQ(t, "alice");
  NameSkeleton want{};
  SHA256(reinterpret_cast<const unsigned char*>(t.data()), t.size(), want.data());
  EXPECT_EQ(skel("\xd0\xb0lice"), want);
}

TEST(Skeleton, InvalidUtf8ReadsAsReplacementCharacter) {
  EXPECT_EQ(text("a\xff"
                 "b"),
            text("a\xef\xbf\xbd"
                 "b"));
  EXPECT_NE(text("a\xff"
                 "b"),
            text("ab"));
}

// For names made of graphic characters only, mapping code point by code point
// gives what ICU's whole-string skeleton gives.
TEST(Skeleton, PerCodePointMappingMatchesWholeStringSkeleton) {
  UErrorCode status = U_ZERO_ERROR;
  USpoofChecker* sc = uspoof_open(&status);
  ASSERT_TRUE(U_SUCCESS(status));
  for (const char* name :
       {"alice", "\xd0\x90\xd0\xbb\xd0\xb8\xd1\x81\xd0\xb0", "caf\xc3\xa9 \xe2\x84\xa2",
        "\xef\xbc\xa1\xef\xbd\x82\xef\xbd\x83", "\xe1\xb8\x8b\xcc\xa3", "x\xcc\x81\xcc\xa3y",
        "\xe2\x85\xa0\xe2\x85\xab", "O0lI1|", "\xef\xbf\xbd"}) {
    char buf[256];
    status = U_ZERO_ERROR;
    int32_t n = uspoof_getSkeletonUTF8(sc, 0, name, -1, buf, sizeof buf, &status);
    ASSERT_TRUE(U_SUCCESS(status)) << name;
    EXPECT_EQ(text(name), std::string(buf, n)) << name;
  }
  uspoof_close(sc);
}

}  // namespace
}  // namespace tandril::store
