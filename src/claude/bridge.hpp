#pragma once
// Finding, starting and reaching the bridge daemon (Unix socket), with the
// bridge as a child on its standard streams as the fallback; the threads that
// read what the bridge sends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/state.hpp"
#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "common/shared.hpp"

namespace tw::claude {

// Makes sure a bridge connection is stored in ClaudeState: reuses the daemon
// named in the pid file, starts one, or starts the bridge as a child on its
// standard streams. Synchronous (it may wait for a start). Answers nothing on
// success, else the error text. Overlapping calls start one bridge, not two.
std::optional<std::string> ensure_bridge(AppHandle& app);

// Connects the bridge socket, stores the connection and starts its reader.
// Answers nothing on success, else the error text.
std::optional<std::string> connect_uds(AppHandle& app, std::optional<uint32_t> daemon_pid);

// The daemon named in the pid file, when it is a live bridge of ours.
struct DaemonPid {
  bool alive = false;
  uint32_t pid = 0;
};
// Only a daemon serving `socket` counts: one of another socket is never signalled.
DaemonPid read_daemon_pid(const std::filesystem::path& pid_file, const std::filesystem::path& socket);

// A pid that names one process: 2 up to the system's largest process id.
bool pid_in_range(uint64_t pid);
// A command line (NUL-separated, as in /proc/<pid>/cmdline) of node running
// claude-bridge.js with "--socket" naming `socket`.
bool is_bridge_cmdline(std::string_view cmdline, const std::filesystem::path& socket);
// The process belongs to our user and runs the bridge on `socket`.
bool is_our_bridge_process(uint32_t pid, const std::filesystem::path& socket);

// The environment the bridge (and with it the agent and its commands) starts
// with: ours without the program's own settings (CLAUDE_MYSQL_*, TALLOWICK_*).
std::vector<std::string> bridge_environment(char** env);

// The places searched for the bridge script, in order. The working directory
// is searched only in development builds.
std::vector<std::filesystem::path> script_candidates(const std::filesystem::path& exe,
                                                     const std::optional<std::filesystem::path>& cwd,
                                                     bool include_cwd);
// "claude-bridge.js nicht gefunden. Gesucht in: [...]"
std::string script_not_found_text(const std::vector<std::filesystem::path>& candidates);
// The directory two levels above the script, "." when there is none.
std::filesystem::path bridge_working_dir(const std::filesystem::path& script);

// {connected, mode, daemon_pid, socket_path}
json bridge_status(Shared<ClaudeState>& state);

// Resets the connection and ends the daemon of the pid file. Answers
// "Daemon PID <n> gestoppt"; throws CommandError "Kein aktiver Daemon gefunden".
std::string stop_bridge_daemon(AppHandle& app);

// Handles one received line (parse, warn, dispatch); used by both readers.
void handle_bridge_line(AppHandle& app, std::string_view line);

// Called at the start of every ensure_bridge (the hints' session topic resets
// itself through it).
void set_ensure_bridge_hook(std::function<void()> hook);

}  // namespace tw::claude
