#pragma once
// Rating one proposed agent action: risk level, blocked patterns and the
// permission rules of the guard rails.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "guard/guard_rails.hpp"

namespace tw::guard {

enum class RiskLevel { Safe, Moderate, Critical, Blocked };

// "safe", "moderate", "critical", "blocked".
const char* risk_text(RiskLevel r);

// "*" matches everything; one star matches a text that begins with the part
// before it and ends with the part after it, the two parts not overlapping;
// any other pattern matches only the same text. Byte-wise, case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

// As glob_match, but the text a star stands for may not add a second
// command: no list or pipe operator (";", "&", "|", a line feed), no
// redirection ">", no substitution or expansion that can run one ("`", "$(",
// "<(", ">(", "=(", "${", "$[") and no unquoted "(". Used for allow rules, so
// that "npm install *" allows neither a chain nor an argument that runs more.
bool glob_match_plain_star(std::string_view pattern, std::string_view text);

// The path begins with one of the production prefixes (byte-wise).
bool is_production_path(std::string_view path);

// The first blocked pattern the command holds (letter case ignored).
std::optional<std::string> matching_blocked_pattern(const GuardRails& rails, const std::string& command);

// The risk of a tool call before any rule is consulted: blocked patterns
// (every tool), then the tool classes and the shell rules for "Bash".
RiskLevel assess_risk(const GuardRails& rails, const std::string& tool, const std::string& command,
                      const std::optional<std::string>& path);

// The shell rules on one already lower-cased command line, chains included.
RiskLevel shell_risk(std::string_view lowered, const std::optional<std::string>& path);

// Whether the rule applies to the action (tool, path and command pattern).
bool rule_matches(const Permission& rule, const std::string& tool, const std::string& command,
                  const std::optional<std::string>& path);

// The rule pattern proposed for an action that no rule decided.
std::string suggested_pattern(const std::string& command);

struct CheckOutcome {
  RiskLevel risk = RiskLevel::Moderate;
  bool allowed = false;
  bool needs_confirmation = false;  // as the event reports it
  json result;                      // the command's answer
};

// The whole check against the state (the caller holds its lock).
CheckOutcome check_action(const GuardRails& rails, const std::string& tool, const std::string& command,
                          const std::optional<std::string>& path);

}  // namespace tw::guard
