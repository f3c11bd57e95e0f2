#pragma once
// Small text helpers: trimming, joining, pid texts, the environment's texts
// and the system's error texts.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// The text without the given characters at either end.
std::string trim(std::string_view s, std::string_view chars = kAsciiSpace);

// A pid file's text as a process id: ASCII white space around it, an
// optional "+", decimal digits that fit 32 bits.
std::optional<uint32_t> parse_pid_text(std::string_view text);

// The parts with `separator` between them; an empty part adds no separator
// before the next while nothing has been written yet.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// The value of an environment variable; none when it is unset or not UTF-8.
std::optional<std::string> env_text(const char* name);

// The system's text for an error number (errno by default).
std::string errno_text(int error = errno);

}  // namespace tw
