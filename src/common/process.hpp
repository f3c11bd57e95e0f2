#pragma once
// One way to run a child program: argv only (never a shell string), a hard
// time limit after which the child is killed and reaped, and capped output.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw::process {

// A time limit that never ends: for runs the user drives (a region selection).
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

struct Options {
  std::chrono::milliseconds timeout{30000};       // kNoTimeLimit: wait however long it takes
  size_t stdout_cap = 16 * 1024 * 1024;
  size_t stderr_cap = 1024 * 1024;
  std::optional<std::string> stdin_data;          // written, then closed
  std::map<std::string, std::string> env_set;      // added to / replacing the environment
  std::vector<std::string> env_unset;
  std::optional<std::string> cwd;
  // Further descriptors the child gets: (descriptor here, number in the child),
  // the child numbers from 3 on. Every other descriptor above 2 is closed.
  std::vector<std::pair<int, int>> pass_fds;
};

// How a child ended, in the form "exit status: N" or "signal: N".
struct Ending {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string text() const;
};

struct Result {
  bool started = false;       // false: the program could not be started (see error)
  std::string error;          // why it could not be started (the system's text)
  bool timed_out = false;     // killed at the time limit
  int exit_code = -1;         // exit status, or -1 when ended by a signal
  int signal = 0;             // the ending signal, 0 if none
  std::string out;
  std::string err;
  std::string stdin_error;    // writing stdin_data failed (the system's text); empty when all went in
  bool out_truncated = false;
  bool err_truncated = false;
  bool success() const { return started && !timed_out && exit_code == 0; }
  Ending ending() const { return Ending{exit_code, signal}; }
};

// Runs argv[0] (looked up on PATH when it has no "/") and waits for it.
Result run(const std::vector<std::string>& argv, const Options& opt = {});

// The same with no time limit, for programs that bring their own or wait for
// the user; `env` is added to the environment.
Result run_to_end(const std::vector<std::string>& argv, std::map<std::string, std::string> env = {});

// Starts a program that runs on by itself: it inherits the standard streams,
// nothing waits for it, and it is reaped by its pid when it ends. Returns the
// system's error text when it cannot be started.
std::optional<std::string> start_detached(const std::vector<std::string>& argv, const Options& opt = {});

// A long-lived child that inherits the standard streams. It is reaped once,
// by its pid, on a thread of its own; a signal never reaches a reaped pid.
class Child {
 public:
  struct State;
  // Null, with the system's error text in `error`, when it cannot be started.
  static std::shared_ptr<Child> start(const std::vector<std::string>& argv, const Options& opt,
                                      std::string& error);
  explicit Child(std::shared_ptr<State> s) : s_(std::move(s)) {}

  pid_t pid() const;
  bool alive() const;
  // True when the child has ended within the wait.
  bool wait_for(std::chrono::milliseconds limit) const;
  // How it ended (meaningful once alive() is false).
  Ending ending() const;
  // SIGTERM, up to `grace` for it to end, then SIGKILL; returns once reaped.
  void terminate(std::chrono::milliseconds grace);

 private:
  std::shared_ptr<State> s_;
};

// Finds a program on PATH like `which`: the first executable regular file.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace tw::process
