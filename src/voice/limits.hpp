#pragma once
// How long the speech programs may take before they are killed.
#include <chrono>
#include <mutex>

namespace tw::voice {

struct Limits {
  std::chrono::milliseconds ffmpeg{20000};
  std::chrono::milliseconds whisper{60000};
  std::chrono::milliseconds piper{30000};  // the whole exchange: input written, output read
  std::chrono::milliseconds probe{5000};   // each `--help` probe; then it counts as failed
};

namespace detail {
inline std::mutex& limits_mutex() {
  static std::mutex m;
  return m;
}
inline Limits& limits_value() {
  static Limits l;
  return l;
}
}  // namespace detail

// The limits the commands use now.
inline Limits limits() {
  std::lock_guard g(detail::limits_mutex());
  return detail::limits_value();
}
// Replaces them (tests shorten them).
inline void set_limits(const Limits& l) {
  std::lock_guard g(detail::limits_mutex());
  detail::limits_value() = l;
}

// Whole seconds, as the time-out texts name them.
inline long long seconds(std::chrono::milliseconds d) { return d.count() / 1000; }

}  // namespace tw::voice
