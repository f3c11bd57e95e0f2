#pragma once
// The gate every agent tool call passes before it runs: the risk check, the
// blocked patterns and the stored rules, then the permission mode decide
// whether the call runs, is refused, or waits for the user.
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "guard/guard_rails.hpp"
#include "guard/risk.hpp"

namespace tw::guard {

// What the guard rails look at in one tool call: the action text (a Bash
// command, a file path, a URL, …) and the file it touches.
struct ToolAction {
  std::string command;
  std::optional<std::string> path;  // absolute when the call named a file
};

// The action of a tool call, its relative path taken against `cwd`.
ToolAction action_of(const std::string& tool, const json& input, const std::filesystem::path& cwd);

// The tools that change a file in place.
bool is_edit_tool(const std::string& tool);

enum class Verdict { Allow, Deny, Ask };

struct GateDecision {
  Verdict verdict = Verdict::Ask;
  RiskLevel risk = RiskLevel::Moderate;
  // Deny: the text the agent and the user read; Ask: why it asks.
  std::string reason;
  std::optional<std::string> blocked_pattern;
  std::optional<Permission> rule;  // the rule that decided
  std::string suggested_pattern;
};

// Decides one call. `mode` is the permission mode ("default", "acceptEdits",
// "bypassPermissions"; anything else counts as "default"); `project` the
// folder the turn works in.
GateDecision gate_tool_call(const GuardRails& rails, const std::string& tool, const ToolAction& action,
                            const std::string& mode, const std::filesystem::path& project);

// The German word for a risk class ("sicher", "mittel", "kritisch", "blockiert").
const char* risk_word(RiskLevel r);

// Whether `path` lies in `folder` (the folder itself included), links resolved
// as far as they exist.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tw::guard
