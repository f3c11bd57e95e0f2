#pragma once
// The errors a host call answers with, and the texts of a refused call.
#include <stdexcept>
#include <string>
#include <string_view>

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

// Raised when a command's declared state is not registered.
class StateNotManaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// The answer to a call of a name nobody takes: "Command <name> not found".
std::string not_found_text(std::string_view command);

// The answer of a call whose work threw, for the exception being handled:
// call it inside a catch block. An argument error names its key and
// `command`; a CommandError or StateNotManaged is its own text; anything
// else is an internal error of `call` (the name as called; `command` when
// empty).
std::string failure_text(std::string_view command, std::string_view call = {});

}  // namespace tw
