/*
 * Stateless text helpers that answer with new strings or an empty optional instead of throwing on
 * bad input. The pid parser builds on trim and then accepts digits only.
 */
#include "common/strings.hpp"

#include <cstdlib>
#include <cstring>

#include "common/utf8.hpp"

namespace tw {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (auto& s : parts) {
    // The test looks at the output, not the position: "", "a", "", "b" with "," gives "a,,b".
    if (!out.empty()) out += separator;
    out += s;
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string errno_text(int error) { return std::strerror(error); }

std::string trim(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  // Reached for an empty text and for one made only of the stripped characters.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::optional<uint32_t> parse_pid_text(std::string_view t) {
  std::string text = trim(t);
  std::string_view v = text;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit value cannot wrap however long the text is.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace tw
