#pragma once
// The agent bridge's shared state: tracked agents, the bridge connection, the
// counter behind request ids "req-<n>" and the turns sent and not yet answered.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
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

// One chat message sent to the agent: its request id, the chat session it was
// sent from (none when there was no session) and the connection generation it
// went out on. The bridge names the request id in the events of the turn.
struct Turn {
  std::string request_id;
  std::optional<std::string> session_id;
  uint64_t generation = 0;
  // Its session was deleted while it ran: its result is booked nowhere.
  bool session_gone = false;
};

// A tool call that waits for the user's decision: the bridge holds the call
// until the host answers it with "permission-answer".
struct PendingPermission {
  std::string tool_id;
  std::optional<std::string> request_id;
  std::optional<std::string> session_id;
  uint64_t generation = 0;  // of the connection the question came on
  std::string tool;
  std::string command;
  std::optional<std::string> path;
  std::string risk;
  json request;  // the "permission-request" payload, as the windows got it
};

struct ClaudeState {
  std::vector<AgentInfo> agents;
  // Tool calls waiting for the user, oldest first.
  std::vector<PendingPermission> pending_permissions;
  // Turns sent and not yet closed, oldest first.
  std::vector<Turn> open_turns;
  // The latest closed turns, newest last: events that come after a turn was
  // closed (its agent-stopped after its result, a result after a stop) still
  // find their session.
  std::deque<Turn> closed_turns;
  static constexpr size_t kClosedTurnsKept = 64;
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

  // Registers a turn before its line is written.
  void open_turn(Turn t) { open_turns.push_back(std::move(t)); }
  // Takes back a turn whose line could not be written: as if never sent.
  void forget_turn(const std::string& request_id);
  // The turn an event belongs to: the one its request id names (open or lately
  // closed); without a request id the oldest open turn.
  std::optional<Turn> turn_for(const std::optional<std::string>& request_id) const;
  // Closes the open turn of that request id; answers it when it was open.
  std::optional<Turn> close_turn(const std::string& request_id);
  // Closes the open turns sent on that connection generation; answers them.
  std::vector<Turn> close_turns_of(uint64_t generation);
  void close_all_turns();

  // Takes the waiting call out; answers it when it was waiting.
  std::optional<PendingPermission> take_permission(const std::string& tool_id);
  // Takes out every waiting call `which` names.
  template <typename Pred>
  std::vector<PendingPermission> take_permissions(Pred which) {
    std::vector<PendingPermission> out;
    std::erase_if(pending_permissions, [&](PendingPermission& p) {
      if (!which(p)) return false;
      out.push_back(std::move(p));
      return true;
    });
    return out;
  }

  void add_agent(AgentInfo a) { agents.push_back(std::move(a)); }
  void remove_agent(const std::string& id) {
    std::erase_if(agents, [&](const AgentInfo& a) { return a.id == id; });
  }
  void clear_agents() { agents.clear(); }
};

}  // namespace tw::claude
