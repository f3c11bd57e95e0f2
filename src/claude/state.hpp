#pragma once
// The agent bridge's shared state: tracked agents, the bridge connection and
// the counter behind request ids "req-<n>".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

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

// Which way the bridge is reached; the connection details live with the bridge.
enum class ConnectionKind { Disconnected, Stdio, Uds };

struct BridgeConnection {
  ConnectionKind kind = ConnectionKind::Disconnected;
};

struct ClaudeState {
  std::vector<AgentInfo> agents;
  BridgeConnection connection;
  uint64_t request_counter = 0;

  // Adds 1 and names the request with the new value: the first is "req-1".
  std::string next_request_id() { return "req-" + std::to_string(++request_counter); }
};

}  // namespace tw::claude
