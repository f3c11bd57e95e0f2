#pragma once
#include <string>

namespace tw::clipboard {

struct ClipboardWatcher {
  std::string last_content;
  bool running = false;
};

}  // namespace tw::clipboard
