#pragma once
#include <string_view>
#include <vector>

namespace tw::context {

// The lines of a text: each ends at "\n", one "\r" before it dropped; a last
// line without "\n" counts, a final "\n" starts no further line.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace tw::context
