/*
 * Reads JSON text in two passes: a plain bracket scan refuses text nested too deep before the
 * parser builds anything, then the parser makes the value. When a record depth is given, a
 * callback watches the parse for repeated keys. Failures become a message in the result instead of
 * an exception.
 */
#include "common/json_read.hpp"

#include <fmt/core.h>

#include <set>
#include <vector>

#include "common/args.hpp"

namespace tw {

namespace {

// Line and column (both from 1) of the byte at `offset` (0-based).
std::pair<size_t, size_t> position(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      // Columns count bytes, so a two-byte UTF-8 character advances by two.
      ++column;
    }
  }
  return {line, column};
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax
// error …" → "syntax error …".
std::string reader_message(const std::string& what) {
  auto colon = what.find(": ");
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

// Offset of the bracket that opens level kMaxJsonDepth + 1, if any. Text
// that is not JSON is left to the reader.
std::optional<size_t> too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      // An escaped character never ends the string, so brackets after \" still count as text.
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > static_cast<int>(kMaxJsonDepth)) return i;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

JsonRead read_json(std::string_view text, int record_depth) {
  JsonRead out;
  // Holds a set only for objects marked true in `tracked`; both stacks must grow and shrink
  // together.
  std::vector<std::set<std::string>> keys;  // one per open object at record depth
  std::vector<bool> tracked;                // per open object: is it a record?
  if (auto at = too_deep(text)) {
    auto [line, column] = position(text, *at);
    out.error = fmt::format("recursion limit exceeded at line {} column {}", line, column);
    return out;
  }
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        // For record depth 1 and [{"a":{"b":1}}], the outer object starts at depth 1 and is
        // tracked; the inner one at depth 2 pushes false, which keeps its keys out of the outer
        // object's set.
        tracked.push_back(depth == record_depth);
        if (tracked.back()) keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!tracked.empty()) {
          if (tracked.back()) keys.pop_back();
          tracked.pop_back();
        }
        break;
      case json::parse_event_t::key:
        // A repeat only sets the flag; parsing goes on and the value is still delivered.
        if (!tracked.empty() && tracked.back() && !keys.back().insert(parsed.get<std::string>()).second)
          out.repeated_key = true;
        break;
      default:
        break;
    }
    // Answering false would drop the element from the parsed value.
    return true;
  };
  try {
    out.value = record_depth < 0 ? json::parse(text.begin(), text.end())
                                 : json::parse(text.begin(), text.end(), cb);
  } catch (const json::parse_error& e) {
    // The parser counts bytes from 1, position() from 0: for "[1,]" it stops at byte 4, so offset
    // 3 gives column 4. A count of 0 stays 0 rather than wrapping.
    auto [line, column] = position(text, e.byte == 0 ? 0 : e.byte - 1);
    out.error = fmt::format("{} at line {} column {}", reader_message(e.what()), line, column);
    out.value.reset();
  } catch (const json::exception& e) {
    out.error = reader_message(e.what());
    out.value.reset();
  }
  return out;
}

std::string wrong_type(std::string_view text, const json& value, std::string_view expected) {
  size_t start = text.find_first_not_of(" \t\r\n");
  auto [line, column] = position(text, start == std::string_view::npos ? text.size() : start);
  return fmt::format("invalid type: {}, expected {} at line {} column {}", describe_json(value), expected, line, column);
}

}  // namespace tw
