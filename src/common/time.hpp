#pragma once
#include <chrono>
#include <string>

namespace tw::timefmt {

using Clock = std::chrono::system_clock;

// Local time as RFC 3339 with the UTC offset ("+01:00", never "Z") and the
// shortest fraction of 3, 6 or 9 digits that keeps every non-zero digit.
std::string local_rfc3339(Clock::time_point t);
std::string now_local();

// UTC as RFC 3339 with the offset written "+00:00" and the same fraction rule.
std::string utc_rfc3339(Clock::time_point t);

// UTC ISO form as the page writes it: "2026-12-15T20:57:32.123Z" (milliseconds).
std::string utc_iso(Clock::time_point t);
std::string now_utc();

// Local calendar date "YYYY-MM-DD".
std::string local_date(Clock::time_point t);

// The fraction rule alone, for nanoseconds 0..999999999: "", ".123", ".123456", ".123456789".
std::string fraction(long nanos);

}  // namespace tw::timefmt
