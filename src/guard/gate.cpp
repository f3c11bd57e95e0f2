/*
 * Reduces an agent's tool call to an action text and a path, then decides on it in a fixed order.
 * action_of runs first, and its result goes to gate_tool_call, where a blocked pattern beats a
 * stored rule, a rule beats the permission mode, and what nothing settles stays at Ask. The
 * functions keep no state; gate_tool_call reads the rails by reference, so the caller must keep
 * them unchanged during the call.
 */
#include "guard/gate.hpp"

#include <fmt/format.h>

namespace tw::guard {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> text_at(const json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Purely lexical, so the file need not exist: "../b/x.txt" in /a/c becomes /a/b/x.txt. Links are
// followed later, in path_inside.
std::string absolute_in(const std::string& p, const fs::path& cwd) {
  fs::path path(p);
  if (path.is_relative() && !cwd.empty()) path = cwd / path;
  return path.lexically_normal().string();
}

const char* mode_name(const std::string& mode) {
  if (mode == "acceptEdits") return "„Edits automatisch“";
  if (mode == "bypassPermissions") return "„Alles automatisch“";
  return "„Nachfragen“";
}

// Follows links in the part of the path that exists, so a file yet to be created can be compared
// too; on an error it falls back to the lexical form.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

}  // namespace

bool is_edit_tool(const std::string& tool) {
  return tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
}

ToolAction action_of(const std::string& tool, const json& input, const fs::path& cwd) {
  ToolAction a;
  if (tool == "Bash") {
    a.command = text_at(input, "command").value_or("");
    return a;
  }
  std::optional<std::string> file = tool == "NotebookEdit" || tool == "NotebookRead" ? text_at(input, "notebook_path")
                                                                                     : text_at(input, "file_path");
  if (file) {
    a.path = absolute_in(*file, cwd);
    // The path doubles as the action text, so that blocked patterns and rule patterns can match
    // it.
    a.command = *a.path;
    return a;
  }
  if (tool == "Glob" || tool == "Grep") {
    a.command = text_at(input, "pattern").value_or("");
    if (auto p = text_at(input, "path")) a.path = absolute_in(*p, cwd);
    return a;
  }
  if (tool == "WebFetch") {
    a.command = text_at(input, "url").value_or("");
    return a;
  }
  if (tool == "WebSearch") {
    a.command = text_at(input, "query").value_or("");
    return a;
  }
  // A tool of an MCP server can do anything its server does: the rails read
  // all it was given.
  if (tool.rfind("mcp__", 0) == 0 && input.is_object())
    a.command = input.dump(-1, ' ', false, json::error_handler_t::replace);
  return a;
}

const char* risk_word(RiskLevel r) {
  switch (r) {
    case RiskLevel::Safe: return "sicher";
    case RiskLevel::Moderate: return "mittel";
    case RiskLevel::Critical: return "kritisch";
    case RiskLevel::Blocked: return "blockiert";
  }
  return "mittel";
}

bool path_inside(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  auto p = resolved(path);
  auto f = resolved(folder);
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // the empty part after a trailing slash
    // Compares whole parts, not characters: /work/app2 is not inside /work/app, because "app2"
    // differs from "app". A path that ends first lies above the folder.
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

GateDecision gate_tool_call(const GuardRails& rails, const std::string& tool, const ToolAction& action,
                            const std::string& mode, const fs::path& project) {
  GateDecision d;
  d.blocked_pattern = matching_blocked_pattern(rails, action.command);
  if (d.blocked_pattern) {
    d.verdict = Verdict::Deny;
    d.risk = RiskLevel::Blocked;
    d.reason = fmt::format(
        "Von den Guard-Rails blockiert: „{}“ enthält das gesperrte Muster „{}“. Das ist in jedem Modus gesperrt, "
        "auch mit einer Erlauben-Regel.",
        action.command, *d.blocked_pattern);
    return d;
  }
  d.risk = assess_risk(rails, tool, action.command, action.path);
  d.suggested_pattern = suggested_pattern(action.command);
  // Session rules are searched before permanent ones and the first match wins, so a session deny
  // overrides a permanent allow and the reverse. The rule is copied into the decision, which can
  // then outlive the list.
  for (auto* list : {&rails.session_permissions, &rails.permanent_permissions}) {
    for (auto& rule : *list)
      if (rule_matches(rule, tool, action.command, action.path)) {
        d.rule = rule;
        break;
      }
    if (d.rule) break;
  }
  if (d.rule) {
    const bool session = d.rule->permission_type == PermissionType::Session;
    if (d.rule->action == PermissionAction::Allow) {
      d.verdict = Verdict::Allow;
      return d;
    }
    d.verdict = Verdict::Deny;
    d.reason = fmt::format(
        "Abgelehnt durch die {} „{}“. Entfernen lässt sie sich unter Guard-Rails → Regeln.",
        session ? "Session-Regel" : "dauerhafte Regel", d.rule->pattern);
    return d;
  }
  // Safe calls run in every mode; bypassPermissions also lets critical ones through, but only
  // after the blocked patterns and deny rules above had their say.
  if (mode == "bypassPermissions" || d.risk == RiskLevel::Safe) {
    d.verdict = Verdict::Allow;
    return d;
  }
  if (mode == "acceptEdits" && is_edit_tool(tool) && action.path) {
    if (!path_inside(*action.path, project)) {
      // The verdict is still the default Ask here, so returning with a reason is enough to hold
      // the call for the user.
      d.reason = fmt::format("Modus {}: {} liegt außerhalb des Projekts {}; dieser Edit braucht deine Freigabe.",
                             mode_name(mode), *action.path, project.string());
      return d;
    }
    if (d.risk == RiskLevel::Critical) {
      d.reason = fmt::format("Modus {}: {} ist ein Produktionspfad (Risiko kritisch); dieser Edit braucht deine Freigabe.",
                             mode_name(mode), *action.path);
      return d;
    }
    d.verdict = Verdict::Allow;
    return d;
  }
  d.reason = fmt::format("Modus {}: {} mit Risiko {} braucht deine Freigabe.", mode_name(mode), tool, risk_word(d.risk));
  return d;
}

}  // namespace tw::guard
