#pragma once
// One slide of the teaching deck: made by the page, handed to the host as the
// argument `slide` and sent back unchanged as "presentation-slide".
#include <optional>
#include <string>

#include "common/json.hpp"

namespace tw::teaching {

struct Slide {
  std::string type;     // "text", "mermaid", "code", "file-edit" … passed through unchecked
  std::string content;  // empty when not given
  std::optional<std::string> language;
  std::optional<std::string> title;
  std::optional<std::string> file_path;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

// Reads a slide argument: `type` required, null counts as absent, other keys
// are ignored. Throws ConvertError with the reader's message.
void from_arg(const json& v, Slide& out);

// The event payload: keys in field order, `content` only when not empty, each
// optional field only when present.
json slide_payload(const Slide& s);

}  // namespace tw::teaching
