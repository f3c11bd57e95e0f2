// Guard-rail commands: the blocked patterns, the permission rules (session
// rules in memory, permanent ones also in table `permissions`) and the risk
// check with its "guard-check" event.
#include "guard/commands.hpp"

#include <algorithm>
#include <chrono>

#include "common/console.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "db/command_support.hpp"
#include "guard/guard_rails.hpp"
#include "guard/risk.hpp"

namespace tw::guard {

namespace {

json get_blocked_patterns(CommandContext& c) {
  auto rails = c.declared<GuardRails>("state");
  std::vector<std::string> copy;
  {
    auto g = rails->lock_checked();
    copy = g->blocked_patterns;
  }
  return copy;
}

json get_permissions(CommandContext& c) {
  auto rails = c.declared<GuardRails>("state");
  std::vector<Permission> copy;
  {
    auto g = rails->lock_checked();
    copy = g->permanent_permissions;
    copy.insert(copy.end(), g->session_permissions.begin(), g->session_permissions.end());
  }
  return db::to_array(copy);
}

json add_permission(CommandContext& c) {
  auto pattern = c.args.required<std::string>("pattern");
  auto tool = c.args.optional<std::string>("tool");
  auto path_pattern = c.args.optional<std::string>("pathPattern");
  auto type_text = c.args.required<std::string>("permissionType");
  auto action_text = c.args.required<std::string>("action");
  c.declared<GuardRails>("state");

  Permission p;
  if (type_text == "session") p.permission_type = PermissionType::Session;
  else if (type_text == "permanent") p.permission_type = PermissionType::Permanent;
  else throw CommandError("Ungültiger Permission-Typ");
  if (action_text == "allow") p.action = PermissionAction::Allow;
  else if (action_text == "deny") p.action = PermissionAction::Deny;
  else throw CommandError("Ungültige Aktion");
  p.pattern = std::move(pattern);
  p.tool = std::move(tool);
  p.path_pattern = std::move(path_pattern);
  return add_rule(c.app, std::move(p));
}

json remove_permission(CommandContext& c) {
  auto id = c.args.required<std::string>("id");
  auto rails = c.declared<GuardRails>("state");

  auto g = rails->lock_checked();
  // The row goes first: when it cannot be deleted the rule stays in memory
  // too, instead of coming back unannounced at the next start.
  db::with_db(c, [&](db::Database& db) {
    db.prepare("DELETE FROM permissions WHERE id = ?1").bind(1, id).run();
    return json(nullptr);
  });
  auto same_id = [&](const Permission& p) { return p.id == id; };
  std::erase_if(g->permanent_permissions, same_id);
  std::erase_if(g->session_permissions, same_id);
  console::out("🗑️ Permission entfernt: {}", id);
  return nullptr;
}

json check_action_command(CommandContext& c) {
  auto tool = c.args.required<std::string>("tool");
  auto command = c.args.required<std::string>("command");
  auto path = c.args.optional_path("path");
  auto rails = c.declared<GuardRails>("state");

  // Held until the event is out, so that a rule change lands between checks.
  auto g = rails->lock_checked();
  auto outcome = check_action(*g, tool, command, path);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  json event = json::object();
  event["allowed"] = outcome.allowed;
  event["command"] = command;
  event["needs_confirmation"] = outcome.needs_confirmation;
  event["risk"] = risk_text(outcome.risk);
  event["timestamp"] = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  event["tool"] = tool;
  try {
    c.app.emit("guard-check", event);
  } catch (const std::exception&) {
    // A window that cannot be told changes nothing about the answer.
  }
  return std::move(outcome.result);
}

}  // namespace

std::string add_rule(AppHandle& app, Permission p) {
  auto rails = app.state<GuardRails>();
  if (!rails) throw CommandError("Interner Fehler: Guard-Rails nicht registriert");
  auto g = rails->lock_checked();
  p.id = uuid_v4();
  p.created_at = timefmt::now_local();
  p.use_count = 0;
  p.last_used.reset();

  // A permanent rule joins the list only once its row is stored, so that
  // memory and table never disagree (a failed insert is answered).
  if (p.permission_type == PermissionType::Permanent) {
    auto dbs = app.state<db::Database>();
    if (!dbs) throw CommandError("Interner Fehler: Datenbank nicht registriert");
    db::detail::on_locked([&] { return dbs->lock(); }, [&](db::Database& db) {
      auto st = db.prepare(
          "INSERT OR REPLACE INTO permissions (id, pattern, tool, path_pattern, action, created_at, use_count, "
          "last_used)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      st.bind(1, p.id).bind(2, p.pattern).bind(3, p.tool).bind(4, p.path_pattern);
      st.bind(5, p.action == PermissionAction::Deny ? "deny" : "allow").bind(6, p.created_at);
      st.bind(7, int64_t{0}).bind(8, std::nullopt).run();
      return json(nullptr);
    });
  }
  std::string id = p.id;
  g->file(std::move(p));
  console::out("✅ Permission hinzugefügt: {}", id);
  return id;
}

void register_commands(CommandTable& t) {
  t.add("get_blocked_patterns", Launch::Task, get_blocked_patterns);
  t.add("get_permissions", Launch::Task, get_permissions);
  t.add("add_permission", Launch::Task, add_permission);
  t.add("remove_permission", Launch::Task, remove_permission);
  t.add("check_action", Launch::Task, check_action_command);
}

}  // namespace tw::guard
