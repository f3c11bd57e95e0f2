/*
 * Registers the commands that steer the agent bridge: its status and stop, agent mode, permission
 * mode, model, running agents, and direct queries. The three settings share one path: a
 * ModeSetting tells set_mode and get_mode which database key, accepted values and bridge command
 * to use. The database holds the chosen value, and a running bridge is told of it separately.
 * Reads of a setting therefore need no bridge, while set_mode and local_query connect one first.
 * Commands for sending, MCP, checkpoints and permissions are added to the same table at the end.
 */
#include "claude/commands.hpp"

#include <chrono>
#include <thread>

#include "claude/bridge.hpp"
#include "claude/checkpoints.hpp"
#include "claude/mcp.hpp"
#include "claude/permissions.hpp"
#include "claude/protocol.hpp"
#include "claude/send.hpp"
#include "common/console.hpp"
#include "common/strings.hpp"
#include "db/database.hpp"

namespace tw::claude {

namespace {

// One setting that is kept in the database and mirrored in the bridge. `key` is used by both
// set_mode and get_mode; `log` must hold exactly one placeholder, for the value.
struct ModeSetting {
  const char* key;
  const char* fallback;
  std::vector<std::string> accepted;  // empty: any value
  const char* refusal;                // "{}. Verfügbar: {}"
  const char* log;
  const char* bridge_command;
};

// restore_agent_mode sends nothing for a stored "solo" when the bridge reports ready, so this
// fallback and that check belong together.
const ModeSetting kAgentMode{"agent_mode", "solo", {"solo", "handlanger", "experten", "auto"},
                             "Ungültiger Modus: {}. Verfügbar: {}", "🔄 Agent-Modus wechseln zu: {}", "set-mode"};
const ModeSetting kPermissionMode{"permission_mode",
                                  "default",
                                  {"default", "acceptEdits", "bypassPermissions"},
                                  "Ungültiger Permission-Modus: {}. Verfügbar: {}",
                                  "🔐 Permission-Modus wechseln zu: {}",
                                  "set-permission-mode"};
// With no accepted values the check in set_mode is skipped, so the empty refusal text is never
// formatted.
const ModeSetting kModel{"claude_model", "opus", {}, "", "🔄 Modell wechseln zu: {}", "set-model"};


// Connects the bridge when it is not; then waits `settle` for it to be ready.
void connect_if_needed(AppHandle& app, std::chrono::milliseconds settle) {
  bool disconnected = true;
  // Without a ClaudeState the bridge counts as disconnected. The lock ends with this statement, so
  // it is not held during the start or the wait below.
  if (auto st = app.state<ClaudeState>()) disconnected = !st->lock()->connected();
  if (!disconnected) return;
  if (auto err = ensure_bridge(app)) throw CommandError(*err);
  // A fixed pause, reached only after a fresh connect; it does not check that the bridge has
  // reported ready.
  std::this_thread::sleep_for(settle);
}

json set_mode(CommandContext& c, const ModeSetting& m, const char* arg) {
  auto value = c.args.required<std::string>(arg);
  // Refused before anything is stored or sent. Agent mode "foo" gives "Ungültiger Modus: foo.
  // Verfügbar: solo, handlanger, experten, auto".
  if (!m.accepted.empty() && std::find(m.accepted.begin(), m.accepted.end(), value) == m.accepted.end())
    throw CommandError(fmt::format(fmt::runtime(m.refusal), value, joined(m.accepted, ", ")));
  console::out(fmt::runtime(m.log), value);
  // Stored before the bridge is started, because a starting bridge gets its agent mode from this
  // setting on "ready". The block releases the database lock before the wait, so that the ready
  // handler can take it.
  if (auto dbs = c.app.state<db::Database>()) {
    auto db = dbs->lock_checked();
    // A failed write is ignored: the bridge still gets the value, but a later get_mode answers the
    // old one.
    try {
      db->set_setting(m.key, value);
    } catch (const db::DbError&) {
    }
  }
  connect_if_needed(c.app, std::chrono::milliseconds(200));
  // An exception from here reaches the caller although the new value is already stored.
  send_bridge_command(c.app, m.bridge_command, value);
  return json(value);
}

// Answers the stored value as it is, without checking it against `accepted`. With no row, no
// database or a failed read it is the fallback, such as "opus" for the model.
json get_mode(CommandContext& c, const ModeSetting& m) {
  if (auto dbs = c.app.state<db::Database>()) {
    auto db = dbs->lock_checked();
    try {
      if (auto v = db->get_setting(m.key)) return json(*v);
    } catch (const db::DbError&) {
    }
  }
  return json(m.fallback);
}

json model_info(const char* id, const char* name, const char* description) {
  json j = json::object();
  j["id"] = id;
  j["name"] = name;
  j["description"] = description;
  return j;
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add("get_bridge_status", Launch::Task,
            [](CommandContext& c) { return bridge_status(*c.state<ClaudeState>()); });
  table.add("stop_bridge_daemon", Launch::Task, [](CommandContext& c) { return json(stop_bridge_daemon(c.app)); });

  table.add("set_agent_mode", Launch::Task, [](CommandContext& c) { return set_mode(c, kAgentMode, "mode"); });
  table.add("get_agent_mode", Launch::Task, [](CommandContext& c) { return get_mode(c, kAgentMode); });
  table.add("set_permission_mode", Launch::Task,
            [](CommandContext& c) { return set_mode(c, kPermissionMode, "mode"); });
  table.add("get_permission_mode", Launch::Task, [](CommandContext& c) { return get_mode(c, kPermissionMode); });
  table.add("set_model", Launch::Task, [](CommandContext& c) { return set_mode(c, kModel, "model"); });
  table.add("get_current_model", Launch::Task, [](CommandContext& c) { return get_mode(c, kModel); });
  // A fixed list for display; set_model does not check against it.
  table.add("get_available_models", Launch::Task, [](CommandContext&) {
    return json::array({model_info("haiku", "Claude Haiku", "Schnell & günstig"),
                        model_info("sonnet", "Claude Sonnet", "Ausgewogen"),
                        model_info("opus", "Claude Opus", "Leistungsstark")});
  });

  table.add("get_agent_status", Launch::Task, [](CommandContext& c) {
    auto st = c.state<ClaudeState>();
    // Copied under the lock, which ends with this statement, so the JSON is built without holding
    // up the bridge's events.
    std::vector<AgentInfo> agents = st->lock()->agents;
    json out = json::array();
    for (auto& a : agents) out.push_back(a);
    return out;
  });
  table.add("stop_all_agents", Launch::Task, [](CommandContext& c) {
    console::out("⏹️ STOPP: Alle Agents werden gestoppt");
    // Calls that wait for a decision are refused first, so the agent stops at once.
    cancel_all_permissions(c.app, kCancelStopped, true);
    // A failed send is swallowed so that the page still gets its event and the command succeeds.
    try {
      send_bridge_command(c.app, "stop", "");
    } catch (const std::exception&) {
    }
    // Tells that the stop was requested. The agent list is left alone here; it is cleared when the
    // bridge answers with "all-stopped".
    c.app.emit("agents-stopped", nullptr);
    return json(nullptr);
  });
  table.add("set_ollama_config", Launch::Task, [](CommandContext& c) {
    auto endpoint = c.args.optional<std::string>("endpoint");
    auto model = c.args.optional<std::string>("model");
    // The builder gets the request id from send_direct. An omitted argument is sent as null, so
    // both keys are always present.
    send_direct(*c.state<ClaudeState>(), [&](const std::string& id) {
      json o = json::object();
      o["command"] = "set-ollama-config";
      o["endpoint"] = endpoint ? json(*endpoint) : json(nullptr);
      o["id"] = id;
      o["model"] = model ? json(*model) : json(nullptr);
      return o;
    });
    return json("Ollama-Config aktualisiert");
  });
  table.add("local_query", Launch::Task, [](CommandContext& c) {
    auto message = c.args.required<std::string>("message");
    connect_if_needed(c.app, std::chrono::milliseconds(500));
    auto id = send_direct(*c.state<ClaudeState>(), [&](const std::string& id) {
      json o = json::object();
      o["command"] = "local-query";
      o["id"] = id;
      o["message"] = message;
      return o;
    });
    // Answers once the query is sent, with its request id and not the agent's reply.
    return json(fmt::format("Lokale Abfrage gesendet ({})", id));
  });

  register_send_commands(table);
  register_mcp_commands(table);
  register_checkpoint_commands(table);
  register_permission_commands(table);
}

}  // namespace tw::claude
