/*
 * Turns clock readings into fixed-layout text. Each formatter first has broken_down split the time
 * into calendar fields and nanoseconds, then prints the parts it needs; the two RFC 3339 forms
 * share one routine and differ only in the time zone asked for.
 */
#include "common/time.hpp"

#include <fmt/core.h>

#include <ctime>

namespace tw::timefmt {

std::string fraction(long nanos) {
  if (nanos <= 0) return "";
  // The coarsest unit that divides evenly wins: 120000000 gives ".120", while 1500000 is no whole
  // number of milliseconds and gives ".001500".
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

namespace {
// The calendar fields of t (local or UTC) and its nanoseconds within the second.
std::tm broken_down(Clock::time_point t, bool utc, long& nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long s = ns / 1000000000LL;
  long long r = ns % 1000000000LL;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. One
  // nanosecond before the epoch gives s = 0, r = -1, corrected to s = -1, r = 999999999.
  if (r < 0) {
    r += 1000000000LL;
    --s;
  }
  std::time_t secs = static_cast<std::time_t>(s);
  nanos = static_cast<long>(r);
  std::tm tm{};
  if (utc) gmtime_r(&secs, &tm);
  else localtime_r(&secs, &tm);
  return tm;
}
}  // namespace

namespace {
std::string rfc3339(Clock::time_point t, bool utc) {
  long nanos;
  std::tm tm = broken_down(t, utc, nanos);
  long off = utc ? 0 : tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is already stored, so hours and minutes are taken from a positive number: -12600
  // prints as "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(nanos),
                     sign, off / 3600, (off % 3600) / 60);
}
}  // namespace

std::string local_rfc3339(Clock::time_point t) { return rfc3339(t, false); }

std::string utc_rfc3339(Clock::time_point t) { return rfc3339(t, true); }

std::string now_local() { return local_rfc3339(Clock::now()); }

std::string utc_iso(Clock::time_point t) {
  long nanos;
  std::tm tm = broken_down(t, true, nanos);
  // Milliseconds are cut, not rounded: 999999999 ns prints as ".999" and never spills into the
  // next second.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos / 1000000);
}

std::string now_utc() { return utc_iso(Clock::now()); }

std::string local_date(Clock::time_point t) {
  long nanos;
  std::tm tm = broken_down(t, false, nanos);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace tw::timefmt
