#pragma once
#include <stdexcept>
#include <string>

namespace tw {

// Counts the answered errors alive on this thread. A lock left while one of
// them unwinds is not poisoned: only unexpected faults poison shared state.
class AnsweredError {
 public:
  AnsweredError() noexcept { ++alive(); }
  AnsweredError(const AnsweredError&) noexcept { ++alive(); }
  AnsweredError& operator=(const AnsweredError&) noexcept = default;
  ~AnsweredError() { --alive(); }
  static int& alive() noexcept {
    thread_local int n = 0;
    return n;
  }
};

// The error a command answers with: its German text reaches the page unchanged.
class CommandError : public std::runtime_error, private AnsweredError {
 public:
  explicit CommandError(std::string text) : std::runtime_error(std::move(text)) {}
  const char* text() const noexcept { return what(); }
};

// Raised while extracting named arguments; the launch step turns it into the
// "invalid args" answer.
class ArgError : public std::runtime_error, private AnsweredError {
 public:
  ArgError(std::string key, std::string cause)
      : std::runtime_error(cause), key_(std::move(key)) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace tw
