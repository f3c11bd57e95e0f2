#pragma once
// Reading JSON text that comes from outside (stored rows, the page's message
// list): one document with white space around it, nested at most
// kMaxJsonDepth deep (common/json.hpp), errors in the reader's form ending
// " at line L column C".
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tw {

struct JsonRead {
  std::optional<json> value;  // none when the text is not one JSON document
  std::string error;          // the reader's message when it is not
  bool repeated_key = false;  // an object at `record_depth` names a key twice
};

// `record_depth`: the nesting level of the objects whose keys must be unique
// (0: the document itself, 1: the elements of a top-level array; -1: none).
JsonRead read_json(std::string_view text, int record_depth = -1);

// The reader's message for a document of the wrong kind, placed at its start:
// "invalid type: map, expected a sequence at line 1 column 1".
std::string wrong_type(std::string_view text, const json& value, std::string_view expected);

}  // namespace tw
