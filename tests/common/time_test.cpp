/*
 * Checks how time points become text: the fraction digits, the local form with its offset, and the
 * UTC forms. Fixed epoch seconds make the expected strings exact, while the forms that read the
 * clock are checked by shape or order only. The zone is process-wide state, so tests that need a
 * certain zone hold a TzGuard while they format.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "common/time.hpp"

using namespace tw::timefmt;
using namespace std::chrono;

namespace {
struct TzGuard {
  std::string old;
  bool had;
  explicit TzGuard(const char* tz) {
    const char* o = std::getenv("TZ");
    had = o != nullptr;
    // The text is copied before setenv runs, because that call may invalidate the pointer getenv
    // returned.
    if (had) old = o;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    // An unset TZ is removed again, not set to "", since an empty value selects a zone of its own.
    if (had) setenv("TZ", old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};
}  // namespace

TEST(TimeFormat, FractionIsShortestOfThreeSixOrNine) {
  struct Case {
    long nanos;
    const char* want;
  } cases[] = {{0, ""},
               {1000000, ".001"},
               {120000000, ".120"},
               {123456000, ".123456"},
               {100000, ".000100"},
               {123456789, ".123456789"},
               {1, ".000000001"}};
  // Digits come in groups of three: 100000 ns is 0.0001 s, which three digits cannot show, so it
  // becomes ".000100".
  for (auto& c : cases) EXPECT_EQ(fraction(c.nanos), c.want) << c.nanos;
}

TEST(TimeFormat, LocalFormUsesOffsetNeverZ) {
  // 2026-01-15T12:00:00.5Z (winter) and 2026-07-15T12:00:00Z (summer).
  auto winter = system_clock::time_point(seconds(1768478400)) + milliseconds(500);
  auto summer = system_clock::time_point(seconds(1784116800));
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {"UTC", winter, "2026-01-15T12:00:00.500+00:00"},
      {"UTC", summer, "2026-07-15T12:00:00+00:00"},
      {"Europe/Berlin", winter, "2026-01-15T13:00:00.500+01:00"},
      {"Europe/Berlin", summer, "2026-07-15T14:00:00+02:00"},
      {"America/St_Johns", summer, "2026-07-15T09:30:00-02:30"},
  };
  for (auto& c : cases) {
    TzGuard tz(c.tz);
    EXPECT_EQ(local_rfc3339(c.t), c.want) << c.tz;
    // The UTC form is the same whatever the zone.
    EXPECT_EQ(utc_rfc3339(c.t), c.t == winter ? "2026-01-15T12:00:00.500+00:00" : "2026-07-15T12:00:00+00:00") << c.tz;
  }
}

TEST(TimeFormat, UtcIsoHasMillisecondsAndZ) {
  // 1500 µs is 1.5 ms; the expected .001 shows that the rest is cut off, not rounded up.
  auto t = system_clock::time_point(seconds(1768478400)) + microseconds(1500);
  EXPECT_EQ(utc_iso(t), "2026-01-15T12:00:00.001Z");
  std::regex re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(now_utc(), re));
}

TEST(TimeFormat, NowLocalSortsAsTextInTimeOrder) {
  TzGuard tz("Europe/Berlin");
  std::string a = now_local();
  std::this_thread::sleep_for(milliseconds(2));
  std::string b = now_local();
  // In ASCII "+" sorts before "." and the digits, so a shorter fraction still sorts before a
  // longer one that continues it; a "Z" would sort after them.
  EXPECT_LT(a, b);
  EXPECT_EQ(a.find('Z'), std::string::npos);
}
