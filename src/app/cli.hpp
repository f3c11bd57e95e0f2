#pragma once
// The program's own switches, handled before any window exists:
//   tallowick --bridge-path   prints the bridge script the program would start, exit 0
//                             (exit 1 with the places searched when there is none)
//   tallowick --login         starts the agent program bundled with the bridge's SDK,
//                             in this terminal, to log in once with /login
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tw {

// The bridge script this program starts: the first of the bridge search's
// places that exists, for the executable `exe` started in `cwd` (the working
// directory counts for the test programs only, as in the bridge's start).
// `searched` gets every place looked at.
std::optional<std::filesystem::path> find_bridge_script(const std::filesystem::path& exe,
                                                        const std::optional<std::filesystem::path>& cwd,
                                                        std::vector<std::filesystem::path>* searched = nullptr);

// The agent program that the SDK beside `script` bundles, as the bridge's
// scripts/agent-program.js names it; the error text otherwise.
std::optional<std::filesystem::path> agent_program_beside(const std::filesystem::path& script, std::string& error);

// Handles argv[1] when it is one of the switches above and returns the exit
// status; nullopt for a normal start. --login replaces the process with the
// agent program when it can be started.
std::optional<int> run_command_line(int argc, char** argv);

}  // namespace tw
