#pragma once
// Small text helpers shared by the file readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// The text without the given characters at either end.
std::string trim(std::string_view s, std::string_view chars = kAsciiSpace);

// A pid file's text as a process id: ASCII white space around it, an
// optional "+", decimal digits that fit 32 bits.
std::optional<uint32_t> parse_pid_text(std::string_view text);

}  // namespace tw
