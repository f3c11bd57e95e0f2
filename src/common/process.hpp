#pragma once
// One way to run a child program: argv only (never a shell string), a hard
// time limit after which the child is killed and reaped, and capped output.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::process {

struct Options {
  std::chrono::milliseconds timeout{30000};
  size_t stdout_cap = 16 * 1024 * 1024;
  size_t stderr_cap = 1024 * 1024;
  std::optional<std::string> stdin_data;          // written, then closed
  std::map<std::string, std::string> env_set;      // added to / replacing the environment
  std::vector<std::string> env_unset;
  std::optional<std::string> cwd;
};

struct Result {
  bool started = false;       // false: the program could not be started (see error)
  std::string error;          // why it could not be started
  bool timed_out = false;     // killed at the time limit
  int exit_code = -1;         // exit status, or -1 when ended by a signal
  int signal = 0;             // the ending signal, 0 if none
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool success() const { return started && !timed_out && exit_code == 0; }
};

// Runs argv[0] (looked up on PATH when it has no "/") and waits for it.
Result run(const std::vector<std::string>& argv, const Options& opt = {});

// Finds a program on PATH like `which`: the first executable regular file.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace tw::process
