#pragma once
// JSON types used across the host: records serialise in field order.
//
// Text that comes from outside (a page's call, a command line, a bridge line,
// a config file, a child's output) is read with parse_json: it refuses values
// nested deeper than kMaxJsonDepth while it parses, before anything is built
// that later copying or dumping would have to recurse through.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tw {
using json = nlohmann::ordered_json;
// Objects keep their keys in ascending byte order.
using sorted_json = nlohmann::json;

// Arrays and objects nested at most this deep; far beyond any real payload.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Refused JSON text. what() is the German text to show; it names where the
// text went wrong (line and column, counted in characters from 1) but never
// quotes it, since the text may hold a secret.
class JsonError : public std::runtime_error {
 public:
  enum class Kind { Syntax, TooDeep };
  JsonError(Kind kind, std::size_t line, std::size_t column, const std::string& text)
      : std::runtime_error(text), kind_(kind), line_(line), column_(column) {}
  Kind kind() const { return kind_; }
  // 0 for a value nested too deep.
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  Kind kind_;
  std::size_t line_, column_;
};

// The text for a value nested deeper than kMaxJsonDepth.
std::string too_deep_text();

// Called for each object key while parsing: the key and the number of objects
// and arrays around it (1 for a key of the outermost object).
using JsonKeySeen = std::function<void(std::size_t depth, const std::string& key)>;

// Parses one JSON value (white space around it allowed, nothing else); throws
// JsonError. A key that appears twice in one object keeps its last value.
json parse_json(std::string_view text, const JsonKeySeen& on_key = nullptr);
sorted_json parse_json_sorted(std::string_view text);

// An optional field as a record writes it: its value, or null when absent.
template <typename T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// An optional value as a log line shows it: "Some(<its JSON text>)" or
// "None" (a text quoted, invalid UTF-8 replaced).
std::string debug_optional(const std::optional<json>& value);
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace tw
