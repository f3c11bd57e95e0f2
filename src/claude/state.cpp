/*
 * Releases bridge connections and moves turns from open to closed. Nothing here locks, so callers
 * must hold the ClaudeState lock. A sent turn either is forgotten after a failed write or passes
 * through close_turn, which keeps it for late events.
 */
#include "claude/state.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tw::claude {

BridgeConnection& BridgeConnection::operator=(BridgeConnection&& o) noexcept {
  if (this != &o) {
    // Moving the socket over without this would skip the shutdown that ends the old reader.
    close();
    kind = o.kind;
    child_pid = o.child_pid;
    child_stdin = std::move(o.child_stdin);
    socket = std::move(o.socket);
    daemon_pid = o.daemon_pid;
    o.kind = ConnectionKind::Disconnected;
    o.child_pid = -1;
    o.daemon_pid.reset();
  }
  return *this;
}

// Leaves `kind` and the pids alone, so connected() changes only once another connection is
// assigned.
void BridgeConnection::close() {
  if (socket.valid()) ::shutdown(socket.get(), SHUT_RDWR);
  socket.reset();
  child_stdin.reset();
}

void ClaudeState::forget_turn(const std::string& request_id) {
  std::erase_if(open_turns, [&](const Turn& t) { return t.request_id == request_id; });
}

std::optional<Turn> ClaudeState::turn_for(const std::optional<std::string>& request_id) const {
  if (!request_id) {
    if (open_turns.empty()) return std::nullopt;
    return open_turns.front();
  }
  for (auto& t : open_turns)
    if (t.request_id == *request_id) return t;
  for (auto it = closed_turns.rbegin(); it != closed_turns.rend(); ++it)
    if (it->request_id == *request_id) return *it;
  return std::nullopt;
}

std::optional<Turn> ClaudeState::close_turn(const std::string& request_id) {
  auto it = std::find_if(open_turns.begin(), open_turns.end(),
                         [&](const Turn& t) { return t.request_id == request_id; });
  if (it == open_turns.end()) return std::nullopt;
  // `request_id` may refer into this very element, as in close_all_turns, so it must not be read
  // from here on.
  Turn t = std::move(*it);
  open_turns.erase(it);
  closed_turns.push_back(t);
  while (closed_turns.size() > kClosedTurnsKept) closed_turns.pop_front();
  return t;
}

std::vector<Turn> ClaudeState::close_turns_of(uint64_t gen) {
  // Ids are collected first because close_turn erases from open_turns, which would break a loop
  // running over it.
  std::vector<std::string> ids;
  for (auto& t : open_turns)
    if (t.generation == gen) ids.push_back(t.request_id);
  std::vector<Turn> out;
  for (auto& id : ids)
    if (auto t = close_turn(id)) out.push_back(std::move(*t));
  return out;
}

std::optional<PendingPermission> ClaudeState::take_permission(const std::string& tool_id) {
  auto taken = take_permissions([&](const PendingPermission& p) { return p.tool_id == tool_id; });
  if (taken.empty()) return std::nullopt;
  return std::move(taken.front());
}

void ClaudeState::close_all_turns() {
  while (!open_turns.empty()) close_turn(open_turns.front().request_id);
}

}  // namespace tw::claude
