#pragma once
// The hook registry and its execution history.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tw::hooks {

// The lifecycle events, in variant order.
enum class HookEvent { SessionStart, PreToolUse, PostToolUse, BeforeCompacting, AfterCompacting, ContextFailure, AgentStarted };

// Exact, case-sensitive: "PreToolUse" is an event, "pretooluse" is not.
std::optional<HookEvent> parse_event(std::string_view text);
const char* event_text(HookEvent e);
// The host event announced per firing ("hook-pre-tool-use"); none for the last two.
std::optional<std::string> event_host_name(HookEvent e);

struct Hook {
  std::string name;
  std::string event;
  bool enabled = true;
  std::string description;
};

struct HookExecution {
  std::string timestamp;
  std::string event;
  std::string hook_name;
  uint64_t duration_ms = 0;
  bool success = true;
  std::string summary;
};

void to_json(json& j, const Hook& h);
void to_json(json& j, const HookExecution& e);

struct HookManager {
  HookManager();

  std::deque<HookExecution> executions;            // oldest first
  std::map<std::string, std::vector<Hook>> hooks;  // by event name; each list in insertion order
  size_t max_executions = 500;

  void add_hook(Hook h);

  // Records one execution per enabled hook of the event (oldest records
  // pushed out beyond the cap) and answers their names in order.
  std::vector<std::string> fire(HookEvent event, const std::string& summary);
  // The newest `limit` executions, oldest of them first.
  std::vector<HookExecution> recent(size_t limit) const;
  // Switches the first hook of that name under the event key; false when none.
  bool set_enabled(const std::string& event, const std::string& name, bool enabled);
  std::vector<Hook> all_hooks() const;
};

}  // namespace tw::hooks
