#pragma once
// The agent bridge's shared state: tracked agents, the bridge connection and
// the counter behind request ids "req-<n>".
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/runtime_dir.hpp"
#include "common/unique_fd.hpp"

namespace tw::claude {

struct AgentInfo {
  std::string id;
  std::string agent_type;
  std::string status;
  std::string task;
  uint32_t tool_calls = 0;
};

inline void to_json(json& j, const AgentInfo& a) {
  j = json{{"id", a.id}, {"agent_type", a.agent_type}, {"status", a.status}, {"task", a.task},
           {"tool_calls", a.tool_calls}};
}

using tw::UniqueFd;

// Which way the bridge is reached.
enum class ConnectionKind { Disconnected, Stdio, Uds };

// The stored connection. Stdio: the bridge child and the write end of its
// standard input. Uds: the write side of the socket and the daemon's pid.
struct BridgeConnection {
  ConnectionKind kind = ConnectionKind::Disconnected;
  pid_t child_pid = -1;                 // Stdio
  UniqueFd child_stdin;                 // Stdio
  UniqueFd socket;                      // Uds
  std::optional<uint32_t> daemon_pid;   // Uds

  BridgeConnection() = default;
  BridgeConnection(BridgeConnection&&) noexcept = default;
  BridgeConnection& operator=(BridgeConnection&& o) noexcept;
  ~BridgeConnection() { close(); }

  // Closes what the connection holds. A socket is shut down first, so its
  // reader (which reads a duplicate of it) sees the end and stops.
  void close();
};

// Where the bridge lives. The program always uses the user's runtime folder
// (common/runtime_dir.hpp); tests point the same code at their own paths.
struct BridgeConfig {
  std::filesystem::path socket = tw::runtime_file("claude-bridge.sock");
  std::filesystem::path pid_file = tw::runtime_file("claude-bridge.pid");
  // When set, the script search tries only these places.
  std::optional<std::vector<std::filesystem::path>> script_candidates;
  // The socket reader waits 1, 2 and 3 of these before its reconnect attempts.
  std::chrono::milliseconds reconnect_step{1000};
};

struct ClaudeState {
  std::vector<AgentInfo> agents;
  BridgeConnection connection;
  uint64_t request_counter = 0;
  // Counts every install and reset of the connection: a reader acts on the
  // connection only while the generation is still the one it was started for.
  uint64_t generation = 0;
  BridgeConfig config;

  // Adds 1 and names the request with the new value: the first is "req-1".
  std::string next_request_id() { return "req-" + std::to_string(++request_counter); }

  bool connected() const { return connection.kind != ConnectionKind::Disconnected; }

  // Stores a new connection (the old one is closed first); answers its generation.
  uint64_t install(BridgeConnection c) {
    connection.close();
    connection = std::move(c);
    return ++generation;
  }
  // Closes the stored connection and stores Disconnected; answers the new generation.
  uint64_t reset_connection() {
    connection.close();
    connection = BridgeConnection{};
    return ++generation;
  }

  void add_agent(AgentInfo a) { agents.push_back(std::move(a)); }
  void remove_agent(const std::string& id) {
    std::erase_if(agents, [&](const AgentInfo& a) { return a.id == id; });
  }
  void clear_agents() { agents.clear(); }
};

}  // namespace tw::claude
