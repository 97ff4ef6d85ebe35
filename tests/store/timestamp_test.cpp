/*
 * Checks formatting and parsing of timestamps against fixed texts and instants, then against each
 * other in a round trip. Instants are built from UTC fields, so the expected values don't depend
 * on the machine's zone. Tests that format local time first install a POSIX TZ rule through a
 * scope object; that changes the environment of the whole process, and the scope's end puts it
 * back.
 */
#include "store/timestamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace tandril::store {
namespace {

using namespace std::chrono;

TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(Timestamp, FormatsUtcWithTrimmedFraction) {
  struct Case {
    TimePoint t;
    std::string text;
  };
  // Only trailing zeros go: 120 ns is .000000120 and prints as .00000012, while a zero fraction
  // loses its point too.
  const Case cases[] = {
      {at(2025, 4, 10, 7, 45, 3), "2025-04-10 07:45:03+00:00"},
      {at(2025, 4, 10, 7, 45, 3, 500000000), "2025-04-10 07:45:03.5+00:00"},
      {at(2025, 4, 10, 7, 45, 3, 120), "2025-04-10 07:45:03.00000012+00:00"},
      {at(1999, 12, 31, 23, 59, 59, 999999999), "1999-12-31 23:59:59.999999999+00:00"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01 00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.t, Zone::utc), c.text);
}

// Runs with the process's zone set to `tz`, restoring it afterwards.
class ZoneScope {
 public:
  // An empty old_ records that TZ was unset, which differs from set but empty, so the destructor
  // can unset it again. The value is copied because setenv may invalidate what getenv returned.
  explicit ZoneScope(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Timestamp, FormatsLocalTimeWithTheZonesOffsetAtThatInstant) {
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Summer: two hours east; winter: one.
  EXPECT_EQ(format_timestamp(at(2025, 4, 10, 7, 45, 3, 500000000), Zone::local),
            "2025-04-10 09:45:03.5+02:00");
  // One hour east of 23:30 is past midnight, so the date has to move along with the hour.
  EXPECT_EQ(format_timestamp(at(2025, 1, 10, 23, 30, 0), Zone::local), "2025-01-11 00:30:00+01:00");
  // POSIX counts offsets west of Greenwich as positive, so +3:30 here prints as -03:30. This inner
  // scope saves the CET rule and, destroyed first, hands it back to the outer one.
  ZoneScope west("XST+3:30");
  EXPECT_EQ(format_timestamp(at(2025, 1, 10, 2, 0, 0), Zone::local), "2025-01-09 22:30:00-03:30");
}

TEST(Timestamp, ParsesEveryAcceptedForm) {
  const TimePoint half = at(2025, 4, 10, 7, 45, 3, 500000000);
  struct Case {
    std::string text;
    TimePoint t;
  };
  // An offset is subtracted to reach UTC: 04:15:03.5-03:30 becomes 07:45:03.5. Without one the
  // text counts as UTC, and a bare date as its midnight.
  const Case cases[] = {
      {"2025-04-10 09:45:03.5+02:00", half},
      {"2025-04-10T09:45:03.5+02:00", half},
      {"2025-04-10 07:45:03.5+00:00", half},
      {"2025-04-10 07:45:03.500000000", half},
      {"2025-04-10 04:15:03.5-03:30", half},
      {"2025-04-10 07:45:03", at(2025, 4, 10, 7, 45, 3)},
      {"2025-04-10T07:45:03+00:00", at(2025, 4, 10, 7, 45, 3)},
      {"2025-04-10", at(2025, 4, 10, 0, 0, 0)},
      {"2025-04-10 07:45:03.000000001", at(2025, 4, 10, 7, 45, 3, 1)},
  };
  for (const auto& c : cases) {
    Result<TimePoint> r = parse_timestamp(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.t) << c.text;
  }
}

TEST(Timestamp, RejectsOtherTexts) {
  for (const char* text :
       {"", "2025-4-10", "2025-04-10 7:45:03", "2025-13-01", "2025-02-30", "2025-04-10 24:00:00",
        "2025-04-10 07:45", "2025-04-10 07:45:03.", "2025-04-10 07:45:03.1234567890",
        "2025-04-10 07:45:03+0200", "2025-04-10 07:45:03 +02:00", "2025-04-10x", "yesterday"}) {
    Result<TimePoint> r = parse_timestamp(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), "invalid timestamp \"" + std::string(text) + "\"");
  }
}

TEST(Timestamp, TextThatIsNotUtf8IsAnErrorNotAnException) {
  // 0xff never occurs in UTF-8; the error shows U+FFFD, bytes ef bf bd, in its place.
  Result<TimePoint> r = parse_timestamp("2025-04-10 \xff");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid timestamp \"2025-04-10 \xef\xbf\xbd\"");
}

TEST(Timestamp, WrittenFormReadsBackToTheSameInstant) {
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // The first two lie at the zone's changes, both at 01:00 UTC: one just under a second before
  // summer time starts, one just after it ends. The latter reads 02:00:00 local, an hour that
  // occurs twice that day, so only the written offset identifies the instant.
  for (TimePoint t : {at(2025, 3, 30, 0, 59, 59, 999), at(2025, 10, 26, 1, 0, 0, 10),
                      at(2000, 2, 29, 12, 0, 0, 123456789)})
    for (Zone z : {Zone::local, Zone::utc}) {
      Result<TimePoint> back = parse_timestamp(format_timestamp(t, z));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, t);
    }
}

}  // namespace
}  // namespace tandril::store
