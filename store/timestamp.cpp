/*
 * Converts between a nanosecond instant and its text form in both directions. Formatting splits
 * the instant into whole seconds and a fraction, shifts the seconds by the zone's offset and
 * prints the resulting date and time with that offset. Parsing checks character positions from
 * left to right and takes the offset off again, so the zone a text was written in needs no
 * separate record.
 */
#include "store/timestamp.h"

#include <time.h>

#include <cstdio>
#include <nlohmann/json.hpp>

namespace tandril::store {

namespace {

using namespace std::chrono;

// The machine's offset from UTC at instant `secs`, in seconds.
long local_offset(sys_seconds secs) {
  time_t t = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Callers pass positions past the end of a short text and rely on this test for a plain false;
  // `out` is then left alone.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The text is shown as a JSON string; bytes that are not UTF-8 (a damaged
// column) show as U+FFFD instead of failing the error's own formatting.
Error invalid(std::string_view text) {
  return Error("invalid timestamp " +
               nlohmann::json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string format_timestamp(TimePoint t, Zone zone) {
  // floor rounds towards the past, so the fraction is never negative: half a second before 1970
  // gives second -1 and 500000000.
  const sys_seconds secs = floor<seconds>(t);
  const long offset = zone == Zone::utc ? 0 : local_offset(secs);
  const auto wall = secs + seconds(offset);
  const auto day = floor<days>(wall);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> tod(wall - day);
  const long long frac = (t - secs).count();  // 0 .. 999999999

  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", int(ymd.year()),
      unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(tod.hours().count()),
      static_cast<long long>(tod.minutes().count()), static_cast<long long>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", frac);
    // 500000000 becomes ".500000000" and is cut to ".5"; a non-zero digit remains to stop the
    // loop, as zero was excluded above.
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // The sign is printed once, so hours and minutes need the absolute value: -19800 gives -05:30.
  const long abs_off = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_off / 3600,
                (abs_off % 3600) / 60);
  out += buf;
  return out;
}

Result<TimePoint> parse_timestamp(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return invalid(s);
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return invalid(s);
  TimePoint t = sys_days(ymd);
  if (s.size() == 10) return t;

  if ((s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s.size() < 19 || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return invalid(s);
  if (h > 23 || mi > 59 || sec > 59) return invalid(s);
  t += hours(h) + minutes(mi) + seconds(sec);

  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    long long frac = 0;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n == 9) return invalid(s);
      frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return invalid(s);
    // Scales to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight times.
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
    t += nanoseconds(frac);
  }
  if (pos == s.size()) return t;

  int oh = 0, om = 0;
  if ((s[pos] != '+' && s[pos] != '-') || pos + 6 != s.size() || !digits(s, pos + 1, 2, oh) ||
      s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
    return invalid(s);
  const auto offset = hours(oh) + minutes(om);
  // The text shows the time in its own zone, so 12:00 at +02:00 is 10:00 UTC and a plus sign means
  // subtracting.
  return s[pos] == '+' ? t - offset : t + offset;
}

}  // namespace tandril::store
