// Points in time as the store writes them into TEXT columns, and the forms it
// accepts when reading them back. Used by the database layer (binding and
// reading `timestamp` columns) and by both stores.
//
// Written form: "YYYY-MM-DD HH:MM:SS[.fraction]±HH:MM", the fraction with up
// to nine digits and no trailing zeros (left out when zero), the time of day
// and the offset those of the zone the value was taken in: the machine's
// local zone or UTC ("+00:00"), chosen per column.
//
// Accepted when reading: the written form, "T" in place of the blank, no
// fraction, no offset (the value is then UTC), and a bare date (midnight UTC).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tandril::store {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zone a column's values are written in.
enum class Zone { local, utc };

// A point in time to bind, with the zone its column is written in.
struct Timestamp {
  TimePoint time;
  Zone zone = Zone::local;
};

// Formats `t` in `zone`. For Zone::local the offset is the machine's offset
// at that instant (daylight saving time included).
std::string format_timestamp(TimePoint t, Zone zone);

// Parses any accepted form. Fails with `invalid timestamp "<text>"` (the
// text as a JSON string) for anything else, including out-of-range fields
// such as month 13.
Result<TimePoint> parse_timestamp(std::string_view text);

}  // namespace tandril::store
