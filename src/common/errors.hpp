#pragma once
#include <stdexcept>
#include <string>

namespace tw {

// The error a command answers with: its German text reaches the page unchanged.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(std::string text) : std::runtime_error(std::move(text)) {}
  const char* text() const noexcept { return what(); }
};

// Raised while extracting named arguments; the launch step turns it into the
// "invalid args" answer.
class ArgError : public std::runtime_error {
 public:
  ArgError(std::string key, std::string cause)
      : std::runtime_error(cause), key_(std::move(key)) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace tw
