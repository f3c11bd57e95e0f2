#include "guard/risk.hpp"

#include <algorithm>
#include <array>

#include "common/strings.hpp"
#include "common/unicode.hpp"

namespace tw::guard {

namespace {

constexpr const char* kBlockedReason = "Diese Aktion ist aus Sicherheitsgründen blockiert.";

constexpr std::array<std::string_view, 5> kProductionPrefixes = {
    "/var/www/prod", "/var/www/production", "/opt/prod", "/home/prod", "/srv/prod"};

constexpr std::array<std::string_view, 13> kSafePrefixes = {
    "ls ", "pwd", "echo ", "cat ", "head ", "tail ", "wc ", "grep ", "find ", "which ", "whoami", "date", "uname"};

constexpr std::array<std::string_view, 7> kAgentInternalTools = {
    "TodoWrite", "Task", "Agent", "BashOutput", "TaskOutput", "ExitPlanMode", "NotebookRead"};

constexpr std::array<std::string_view, 6> kDeveloperTools = {"npm ", "cargo ", "git ", "mkdir ", "touch ", "cp "};

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }
bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Whether `pattern` matches `text` and, for a pattern with one star (or the
// lone star), the part [begin, end) of the text that the star stands for.
struct StarSpan {
  bool matched = false;
  bool has_star = false;
  size_t begin = 0, end = 0;
};

StarSpan match_span(std::string_view pattern, std::string_view text) {
  if (pattern == "*") return {true, true, 0, text.size()};
  auto star = pattern.find('*');
  if (star == std::string_view::npos || pattern.find('*', star + 1) != std::string_view::npos)
    return {pattern == text, false, 0, 0};
  auto prefix = pattern.substr(0, star);
  auto suffix = pattern.substr(star + 1);
  if (text.size() < prefix.size() + suffix.size() || !starts(text, prefix) || !ends(text, suffix)) return {};
  return {true, true, prefix.size(), text.size() - suffix.size()};
}

// Whether a "(" in [begin, end) stands outside quotes and unescaped. The
// quoting is read from the start of the text, as the shell reads it: '...',
// "...", $'...' and a backslash. Unquoted, zsh reads "word(e:'cmd':)" or
// "word(+fn)" as a glob qualifier that runs code; bash reads a subshell or a
// syntax error. A quoted or escaped "(" is a plain character in both.
bool unquoted_paren(std::string_view t, size_t begin, size_t end) {
  enum class Quote { None, Single, Double, AnsiC } q = Quote::None;
  for (size_t i = 0; i < end; ++i) {
    char c = t[i];
    switch (q) {
      case Quote::None:
        if (c == '(' && i >= begin) return true;
        if (c == '\\') ++i;
        else if (c == '\'') q = Quote::Single;
        else if (c == '"') q = Quote::Double;
        else if (c == '$' && i + 1 < t.size() && t[i + 1] == '\'') {
          q = Quote::AnsiC;
          ++i;
        }
        break;
      case Quote::Single:
        if (c == '\'') q = Quote::None;
        break;
      case Quote::Double:
        if (c == '\\') ++i;
        else if (c == '"') q = Quote::None;
        break;
      case Quote::AnsiC:
        if (c == '\\') ++i;
        else if (c == '\'') q = Quote::None;
        break;
    }
  }
  return false;
}

// Openers with which a word of one command makes the shell run more:
// command substitution, process substitution (bash "<(" ">(", zsh "=("),
// parameter expansion (its "${x@P}" runs a substitution held in a value, as
// does arithmetic on a name whose value has an array subscript) and the old
// arithmetic form "$[". Matched byte-wise, inside quotes too.
constexpr std::array<std::string_view, 6> kExpansionOpeners = {"$(", "<(", ">(", "=(", "${", "$["};

// Whether [begin, end) of the text adds a substitution, an expansion that can
// run one, a redirection or a zsh glob qualifier. An opener counts when any
// of its characters lies in the range.
bool adds_expansion(std::string_view text, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i)
    if (text[i] == '>' || text[i] == '`') return true;
  for (auto op : kExpansionOpeners)
    for (auto k = text.find(op); k != std::string_view::npos; k = text.find(op, k + 1))
      if (k < end && k + op.size() > begin) return true;
  return unquoted_paren(text, begin, end);
}

// Whether the star's part [begin, end) of the text adds a command: a list or
// pipe operator (";", "&" with "&&" and a lone "&", "|" with "||", a line
// feed) or anything adds_expansion names. A carriage return, "<", "<<<" and
// "<<" stay ordinary: the shell runs nothing for them (a here-document's body
// needs a line feed).
bool span_holds_operator(std::string_view text, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c == ';' || c == '&' || c == '|' || c == '\n') return true;
  }
  return adds_expansion(text, begin, end);
}

// The lower-cased `rm` line removes recursively: the "-r" text anywhere, or
// an option cluster holding "r" ("-fr", "-vrf"), or "--recursive".
bool rm_recursive(std::string_view c) {
  if (has(c, "-r")) return true;
  for (auto& w : unicode::split_whitespace(c)) {
    if (w == "--recursive") return true;
    if (w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find('r') != std::string::npos) return true;
  }
  return false;
}

// The shell rules on one lower-cased command; the first rule that applies decides.
RiskLevel simple_shell_risk(std::string_view c, const std::optional<std::string>& path) {
  for (auto p : kSafePrefixes)
    if (starts(c, p)) return RiskLevel::Safe;
  bool critical_marker = has(c, "--force") || has(c, " -f ") || starts(c, "sudo ") || starts(c, "su ") ||
                         has(c, "systemctl") || has(c, "service ") || has(c, "docker ") || has(c, "kubectl") ||
                         starts(c, "rm ") || starts(c, "mv ") || has(c, "chmod ") || has(c, "chown ");
  if (critical_marker) {
    if (path && is_production_path(*path)) return RiskLevel::Critical;
    if (starts(c, "rm ") && !rm_recursive(c)) return RiskLevel::Moderate;
    return RiskLevel::Critical;
  }
  for (auto p : kDeveloperTools)
    if (starts(c, p)) return has(c, "git push") ? RiskLevel::Critical : RiskLevel::Moderate;
  return RiskLevel::Moderate;
}

}  // namespace

const char* risk_text(RiskLevel r) {
  switch (r) {
    case RiskLevel::Safe: return "safe";
    case RiskLevel::Moderate: return "moderate";
    case RiskLevel::Critical: return "critical";
    case RiskLevel::Blocked: return "blocked";
  }
  return "moderate";
}

bool glob_match(std::string_view pattern, std::string_view text) { return match_span(pattern, text).matched; }

bool glob_match_plain_star(std::string_view pattern, std::string_view text) {
  auto m = match_span(pattern, text);
  if (!m.matched) return false;
  return !m.has_star || !span_holds_operator(text, m.begin, m.end);
}

bool is_production_path(std::string_view path) {
  return std::any_of(kProductionPrefixes.begin(), kProductionPrefixes.end(),
                     [&](std::string_view p) { return starts(path, p); });
}

RiskLevel shell_risk(std::string_view lowered, const std::optional<std::string>& path) {
  // The whole line first, then every part of a chain: the riskiest counts,
  // so a safe first command cannot carry a dangerous second one.
  RiskLevel risk = simple_shell_risk(lowered, path);
  size_t start = 0;
  for (size_t i = 0; i <= lowered.size(); ++i) {
    if (i < lowered.size() && lowered[i] != ';' && lowered[i] != '&' && lowered[i] != '|' && lowered[i] != '\n')
      continue;
    auto part = trim(lowered.substr(start, i - start));
    if (!part.empty()) risk = std::max(risk, simple_shell_risk(part, path));
    start = i + 1;
  }
  // Substitutions, expansions that run one and redirections can do anything
  // a command can.
  if (risk == RiskLevel::Safe && adds_expansion(lowered, 0, lowered.size())) risk = RiskLevel::Moderate;
  return risk;
}

std::optional<std::string> matching_blocked_pattern(const GuardRails& rails, const std::string& command) {
  std::string lowered = unicode::to_lower(command);
  for (auto& pattern : rails.blocked_patterns)
    if (has(lowered, unicode::to_lower(pattern))) return pattern;
  return std::nullopt;
}

RiskLevel assess_risk(const GuardRails& rails, const std::string& tool, const std::string& command,
                      const std::optional<std::string>& path) {
  if (matching_blocked_pattern(rails, command)) return RiskLevel::Blocked;
  std::string lowered = unicode::to_lower(command);

  if (tool == "Read" || tool == "Glob" || tool == "Grep" || tool == "WebFetch" || tool == "WebSearch")
    return RiskLevel::Safe;
  // The agent's own bookkeeping touches nothing outside the conversation; a
  // sub-agent's calls pass the gate one by one.
  if (std::find(kAgentInternalTools.begin(), kAgentInternalTools.end(), tool) != kAgentInternalTools.end())
    return RiskLevel::Safe;
  if (tool == "Edit" || tool == "Write" || tool == "NotebookEdit" || tool == "MultiEdit")
    return path && is_production_path(*path) ? RiskLevel::Critical : RiskLevel::Moderate;
  if (tool == "Bash") return shell_risk(lowered, path);
  return RiskLevel::Moderate;
}

bool rule_matches(const Permission& rule, const std::string& tool, const std::string& command,
                  const std::optional<std::string>& path) {
  if (rule.tool && *rule.tool != tool) return false;
  // A path-scoped rule speaks only about actions on a matching path.
  if (rule.path_pattern && (!path || !glob_match(*rule.path_pattern, *path))) return false;
  return rule.action == PermissionAction::Allow ? glob_match_plain_star(rule.pattern, command)
                                                : glob_match(rule.pattern, command);
}

std::string suggested_pattern(const std::string& command) {
  if (starts(command, "npm install ")) return "npm install *";
  if (starts(command, "git commit ")) return "git commit *";
  if (starts(command, "cargo ")) {
    auto words = unicode::split_whitespace(command);
    if (words.size() >= 2) return "cargo " + words[1] + " *";
  }
  return command;
}

CheckOutcome check_action(const GuardRails& rails, const std::string& tool, const std::string& command,
                          const std::optional<std::string>& path) {
  CheckOutcome out;
  out.risk = assess_risk(rails, tool, command, path);
  json& r = out.result;
  r = json::object();
  if (out.risk == RiskLevel::Blocked) {
    r["allowed"] = false;
    r["reason"] = kBlockedReason;
    r["risk"] = risk_text(out.risk);
    return out;
  }
  const Permission* decided = nullptr;
  for (auto* list : {&rails.session_permissions, &rails.permanent_permissions}) {
    for (auto& rule : *list)
      if (rule_matches(rule, tool, command, path)) {
        decided = &rule;
        break;
      }
    if (decided) break;
  }
  if (decided) {
    out.allowed = decided->action == PermissionAction::Allow;
    r["allowed"] = out.allowed;
    r["matched_rule"] = decided->id;
    r["risk"] = risk_text(out.risk);
    return out;
  }
  out.allowed = out.risk == RiskLevel::Safe;
  out.needs_confirmation = !out.allowed;
  r["allowed"] = out.allowed;
  r["needs_confirmation"] = out.needs_confirmation;
  r["risk"] = risk_text(out.risk);
  r["suggested_pattern"] = suggested_pattern(command);
  return out;
}

}  // namespace tw::guard
