/*
 * Settles each tool call the bridge asks about: the guard rails allow or deny it at once, or it is
 * kept as pending and shown to the windows until an answer or a cancel ends it. The pending list
 * in ClaudeState is the shared state. A call is taken out of that list under the lock before it is
 * finished, so a user's answer and a cancel cannot both end the same one. The lock is released
 * before anything goes to the bridge or the windows. Denied calls and user answers are written to
 * the audit log.
 */
#include "claude/permissions.hpp"

#include <chrono>
#include <filesystem>

#include "audit/audit_log.hpp"
#include "claude/checkpoints.hpp"
#include "claude/protocol.hpp"
#include "common/args.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "guard/commands.hpp"
#include "guard/gate.hpp"

namespace tw::claude {

namespace fs = std::filesystem;

namespace {

// The file shown beside an edit on the card; larger ones are named, not shown.
constexpr size_t kCardFileCap = 1024 * 1024;

// A missing key, a null and a value of another type all give nullopt; an empty string counts as
// present, so callers that need content test for it.
std::optional<std::string> text_field(const json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Keeps the key in the payload with null instead of leaving it out.
json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Swallows every failure: windows that cannot be told must not stop a decision from reaching the
// bridge.
void emit(AppHandle& app, const char* name, const json& payload) {
  try {
    app.emit(name, payload);
  } catch (...) {
  }
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Without a database, without a stored value or after a read error the answer is "default", for
// which restore_permission_mode sends nothing.
std::string stored_permission_mode(AppHandle& app) {
  if (auto dbs = app.state<db::Database>()) {
    auto db = dbs->lock();
    try {
      if (auto v = db->get_setting("permission_mode")) return *v;
    } catch (const std::exception&) {
    }
  }
  return "default";
}

// The bridge's answer for one call; a bridge that is gone has nobody waiting.
bool answer_bridge(AppHandle& app, const std::string& tool_id, bool allow, const std::string& message,
                   std::string* error = nullptr) {
  auto st = app.state<ClaudeState>();
  // `error` stays untouched on this path; it is filled only when sending throws.
  if (!st) return false;
  try {
    send_direct(*st, [&](const std::string& id) {
      json o = json::object();
      o["behavior"] = allow ? "allow" : "deny";
      o["command"] = "permission-answer";
      o["id"] = id;
      o["message"] = message;
      o["toolId"] = tool_id;
      return o;
    });
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

// One line of the audit log for a decision on an agent tool call.
void audit_call(AppHandle& app, audit::AuditAction action, const std::string& tool_id, const std::string& tool,
                const std::string& command, const json& details, const std::string& reason,
                const std::optional<std::string>& session_id) {
  auto dbs = app.state<db::Database>();
  if (!dbs) return;
  audit::AuditEntry e;
  e.category = audit::AuditCategory::GuardRail;
  e.action = action;
  e.item_id = tool_id;
  // Shortened for the log's title only; both callers put the full command into `details`.
  e.item_name = tool + ": " + std::string(utf8_prefix(command, 200));
  e.new_value = details;
  e.reason = reason;
  e.session_id = session_id;
  try {
    auto db = dbs->lock();
    audit::record_entry(*db, e);
  } catch (const std::exception& ex) {
    // A failed audit write is only logged: the decision stands and its caller goes on.
    console::out("⚠️ Audit-Eintrag nicht gespeichert: {}", ex.what());
    return;
  }
  console::out("📋 Audit: {} {} - {}", audit::action_name(action), audit::category_name(e.category), e.item_name);
}

// Expects a call already taken from the pending list. `decision` is the user's own word or
// "cancelled"; an allowed call has a null reason.
void emit_closed(AppHandle& app, const PendingPermission& p, const char* decision, const std::optional<std::string>& reason) {
  json o = json::object();
  o["sessionId"] = opt_json(p.session_id);
  o["toolId"] = p.tool_id;
  o["decision"] = decision;
  o["reason"] = opt_json(reason);
  emit(app, "permission-closed", o);
}

// The text of a file an edit will change, for the card; null when it is
// missing, not text or too large to show.
json content_before(const std::string& tool, const std::optional<std::string>& path) {
  if (!path || !guard::is_edit_tool(tool)) return nullptr;
  FileSnapshot s = read_file_snapshot(*path, kCardFileCap);
  // JSON strings must be valid UTF-8, so other bytes are answered with null rather than put into
  // the payload.
  if (s.state != BeforeState::Read || !valid_utf8(s.bytes)) return nullptr;
  return s.bytes;
}

// The text serves both as the refusal sent to the bridge and as the audit reason. A missing and an
// empty message give the same sentence; "zu riskant" gives "Vom Benutzer abgelehnt. Begründung: zu
// riskant".
std::string refusal_text(const std::optional<std::string>& message) {
  if (!message || message->empty()) return "Vom Benutzer abgelehnt.";
  return "Vom Benutzer abgelehnt. Begründung: " + *message;
}

// Keeps a fixed order: check the decision, claim the call, save a rule, tell the bridge, write the
// audit entry, close the card. Up to the rule an error leaves the call waiting; after it the call
// is over.
json answer_permission(CommandContext& c) {
  auto tool_id = c.args.required<std::string>("toolId");
  auto decision = c.args.required<std::string>("decision");
  auto pattern = c.args.optional<std::string>("pattern");
  auto message = c.args.optional<std::string>("message");
  // Tested before the call is taken, so an invalid word does not remove it from the list.
  if (decision != "once" && decision != "session" && decision != "always" && decision != "deny")
    throw CommandError("Ungültige Entscheidung: " + decision + " (once, session, always oder deny)");
  auto st = c.state<ClaudeState>();
  // Taking the call claims it: a second answer for the same id finds nothing and ends in the error
  // below.
  std::optional<PendingPermission> p = st->lock()->take_permission(tool_id);
  if (!p) throw CommandError("Keine wartende Freigabe-Anfrage: " + tool_id);

  json details = json::object();
  details["decision"] = decision;
  details["tool"] = p->tool;
  details["command"] = p->command;
  details["path"] = opt_json(p->path);
  details["risk"] = p->risk;
  std::optional<std::string> rule_id;
  if (decision == "session" || decision == "always") {
    // A pattern from the user wins unless it is blank, then the suggestion stored with the
    // request, then the command itself. With pattern "  " and suggestion "git *" the rule gets
    // "git *".
    std::string rule_pattern = pattern && !trim(*pattern).empty() ? *pattern
                               : text_field(p->request, "suggestedPattern").value_or(p->command);
    guard::Permission rule;
    rule.pattern = rule_pattern;
    rule.tool = p->tool;
    rule.permission_type = decision == "always" ? guard::PermissionType::Permanent : guard::PermissionType::Session;
    rule.action = guard::PermissionAction::Allow;
    try {
      // Saved before the bridge is told, because only an unanswered call can still be put back
      // when this fails.
      rule_id = guard::add_rule(c.app, std::move(rule));
    } catch (const std::exception& e) {
      // The call still waits: the user can try again or decide otherwise.
      st->lock()->pending_permissions.push_back(std::move(*p));
      throw CommandError(std::string("Regel nicht gespeichert: ") + e.what());
    }
    details["pattern"] = rule_pattern;
    details["rule"] = *rule_id;
  }
  const bool allow = decision != "deny";
  const std::string reason = allow ? std::string() : refusal_text(message);
  std::string send_error;
  bool told = answer_bridge(c.app, tool_id, allow, reason, &send_error);
  // A saved rule is logged as Create, a single permission as Enable and a refusal as Disable.
  audit_call(c.app, rule_id ? audit::AuditAction::Create : allow ? audit::AuditAction::Enable : audit::AuditAction::Disable,
             tool_id, p->tool, p->command, details, allow ? "Vom Benutzer erlaubt" : reason, p->session_id);
  console::out("🛡️ Freigabe {}: {} ({})", decision, p->tool, tool_id);
  emit_closed(c.app, *p, decision.c_str(), allow ? std::nullopt : std::optional<std::string>(reason));
  // Reported last, so the audit entry and the closed event exist even when delivery failed. The
  // call is not put back, and a rule saved above stays.
  if (!told) throw CommandError("Antwort nicht an die Bridge zugestellt: " + send_error);
  return nullptr;
}

// Returns the same payloads that went out as "permission-request", so a window can rebuild its
// cards from them.
json get_pending_permissions(CommandContext& c) {
  auto st = c.state<ClaudeState>();
  json out = json::array();
  auto s = st->lock();
  for (auto& p : s->pending_permissions) out.push_back(p.request);
  return out;
}

}  // namespace

void on_permission_check(AppHandle& app, const json& p) {
  auto tool_id = text_field(p, "toolId");
  // Without an id no answer could be matched to the call, so the question is dropped.
  if (!tool_id || tool_id->empty()) return;
  const std::string tool = text_field(p, "tool").value_or("");
  // The contains test is required: operator[] on a const object must not be used with a missing
  // key.
  const json input = p.is_object() && p.contains("input") ? p["input"] : json::object();
  const fs::path cwd = text_field(p, "cwd").value_or("");
  auto request_id = text_field(p, "requestId");
  auto agent_id = text_field(p, "agentId");

  std::optional<std::string> session_id;
  uint64_t generation = 0;
  auto st = app.state<ClaudeState>();
  if (st) {
    // Session and generation are read under one lock, so they describe the same moment.
    auto s = st->lock();
    if (auto t = s->turn_for(request_id)) session_id = t->session_id;
    generation = s->generation;
  }
  // Read anew for each call, so a changed mode applies from the next call on. The database lock is
  // released again before the guard rails are locked.
  const std::string mode = stored_permission_mode(app);
  const guard::ToolAction action = guard::action_of(tool, input, cwd);

  guard::GateDecision d;
  if (auto rails = app.state<guard::GuardRails>()) {
    auto g = rails->lock();
    d = guard::gate_tool_call(*g, tool, action, mode, cwd);
  } else {
    // Only the reason is set here; verdict and risk keep the defaults of GateDecision.
    d.reason = "Guard-Rails nicht verfügbar: jeder Aufruf braucht deine Freigabe.";
  }

  // Sent for each verdict, before the branches below. `allowed` and `needs_confirmation` both
  // false means the call was denied.
  json check = json::object();
  check["allowed"] = d.verdict == guard::Verdict::Allow;
  check["command"] = action.command;
  check["needs_confirmation"] = d.verdict == guard::Verdict::Ask;
  check["risk"] = guard::risk_text(d.risk);
  check["timestamp"] = now_ms();
  check["tool"] = tool;
  check["toolId"] = *tool_id;
  check["sessionId"] = opt_json(session_id);
  check["source"] = "agent";
  emit(app, "guard-check", check);

  if (d.verdict == guard::Verdict::Allow) {
    answer_bridge(app, *tool_id, true, "");
    return;
  }
  if (d.verdict == guard::Verdict::Deny) {
    console::out("🛡️ Blockiert: {} - {}", tool, d.reason);
    json details = json::object();
    details["tool"] = tool;
    details["command"] = action.command;
    details["path"] = opt_json(action.path);
    details["risk"] = guard::risk_text(d.risk);
    if (d.blocked_pattern) details["blockedPattern"] = *d.blocked_pattern;
    if (d.rule) details["rule"] = d.rule->id;
    // Logged before the answer is sent, so the entry does not depend on the bridge still being
    // there.
    audit_call(app, audit::AuditAction::Disable, *tool_id, tool, action.command, details, d.reason, session_id);
    answer_bridge(app, *tool_id, false, d.reason);
    return;
  }

  // The typed fields let the host find, cancel and audit the call; `request` is the finished
  // payload for the windows.
  PendingPermission w;
  w.tool_id = *tool_id;
  w.request_id = request_id;
  w.session_id = session_id;
  w.generation = generation;
  w.tool = tool;
  w.command = action.command;
  w.path = action.path;
  w.risk = guard::risk_text(d.risk);
  json r = json::object();
  r["sessionId"] = opt_json(session_id);
  r["requestId"] = opt_json(request_id);
  r["toolId"] = *tool_id;
  r["tool"] = tool;
  r["input"] = input;
  r["command"] = action.command;
  r["path"] = opt_json(action.path);
  r["risk"] = w.risk;
  r["reason"] = d.reason;
  r["suggestedPattern"] = d.suggested_pattern;
  // The file is read before the state is locked, so a slow disk does not hold up other users of
  // the state.
  r["contentBefore"] = content_before(tool, action.path);
  r["agentId"] = opt_json(agent_id);
  r["createdAt"] = now_ms();
  w.request = r;
  if (st) {
    auto s = st->lock();
    // A question asked again (the bridge's second look at the same call)
    // keeps its one card.
    std::erase_if(s->pending_permissions, [&](const PendingPermission& q) { return q.tool_id == w.tool_id; });
    // Stored before the event goes out, so an answer that comes back at once finds its call. `w`
    // is moved from here; the lines below use `r` and `action`.
    s->pending_permissions.push_back(std::move(w));
  }
  console::out("⏳ Freigabe nötig: {} - {}", tool, utf8_prefix(action.command, 200));
  emit(app, "permission-request", r);
}

void on_permission_cancel(AppHandle& app, const json& p) {
  auto tool_id = text_field(p, "toolId");
  if (!tool_id) return;
  auto st = app.state<ClaudeState>();
  if (!st) return;
  // Finding nothing is normal when the user answered first; the closed event is then not sent a
  // second time. The bridge gets no answer, as it has stopped waiting itself.
  auto taken = st->lock()->take_permission(*tool_id);
  if (!taken) return;
  emit_closed(app, *taken, "cancelled", text_field(p, "reason").value_or(kCancelTurnEnded));
}

void cancel_permissions(AppHandle& app, const std::function<bool(const PendingPermission&)>& which,
                        const std::string& reason, bool tell_bridge) {
  auto st = app.state<ClaudeState>();
  if (!st) return;
  // `which` runs while the state is locked and must not lock it again. The loop below runs without
  // the lock, since answer_bridge works on the same state.
  auto taken = st->lock()->take_permissions(which);
  for (auto& p : taken) {
    // The result is ignored: the windows are told even when the refusal does not arrive.
    if (tell_bridge) answer_bridge(app, p.tool_id, false, reason);
    console::out("🛡️ Freigabe-Anfrage beendet: {} ({}) - {}", p.tool, p.tool_id, reason);
    emit_closed(app, p, "cancelled", reason);
  }
}

void cancel_permissions_of_session(AppHandle& app, const std::string& session_id, const std::string& reason) {
  // A call without a session id does not match, since an empty optional is unequal to any string.
  cancel_permissions(app, [&](const PendingPermission& p) { return p.session_id == session_id; }, reason, true);
}

void cancel_permissions_of_turn(AppHandle& app, const std::string& request_id, const std::string& reason) {
  // Calls the bridge asked about without a request id are not matched here; cancel_all_permissions
  // reaches them.
  cancel_permissions(app, [&](const PendingPermission& p) { return p.request_id == request_id; }, reason, true);
}

void cancel_all_permissions(AppHandle& app, const std::string& reason, bool tell_bridge) {
  cancel_permissions(app, [](const PendingPermission&) { return true; }, reason, tell_bridge);
}

void restore_permission_mode(AppHandle& app) {
  const std::string mode = stored_permission_mode(app);
  // A new daemon starts in the default mode; only another one is sent.
  if (mode == "default") return;
  console::out("🔐 Restore Permission-Modus: {}", mode);
  try {
    // A failed send is dropped; on_permission_check reads the stored mode itself and does not
    // depend on it.
    send_bridge_command(app, "set-permission-mode", mode);
  } catch (const std::exception&) {
  }
}

void register_permission_commands(CommandTable& table) {
  table.add("answer_permission", Launch::Task, answer_permission);
  table.add("get_pending_permissions", Launch::Task, get_pending_permissions);
}

}  // namespace tw::claude
