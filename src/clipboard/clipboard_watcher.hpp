#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::clipboard {

struct ClipboardWatcher {
  std::string last_content;
  bool running = false;
  // Each start begins a new generation; a loop of an older one ends.
  uint64_t generation = 0;
};

struct Classification {
  std::string content_type;
  std::string suggestion;
};

// What a trimmed clipboard text is (Url, Path, Error, Code), or none.
std::optional<Classification> classify(std::string_view text);

}  // namespace tw::clipboard
