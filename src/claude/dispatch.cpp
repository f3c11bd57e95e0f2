#include "claude/dispatch.hpp"

#include <cstdint>
#include <limits>

#include "claude/checkpoints.hpp"
#include "claude/mcp.hpp"
#include "claude/permissions.hpp"
#include "common/args.hpp"
#include "common/console.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "db/database.hpp"

namespace tw::claude {

namespace {

// A payload record; `ok` false when the payload does not fit it.
struct AgentEvent {
  bool ok = false;
  std::string id;
  std::optional<std::string> type, task;
  std::optional<int32_t> code;
};

struct ToolEvent {
  bool ok = false;
  std::string id;
  std::optional<std::string> tool, output;
  std::optional<bool> success;
};

const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// An event whose fields are of the wrong kind is not read (ok stays false).
AgentEvent read_agent_event(const json& p) {
  AgentEvent e;
  if (!p.is_object()) return e;
  try {
    e.id = required_field<std::string>(p, "id");
    e.type = optional_field<std::string>(p, "type");
    e.task = optional_field<std::string>(p, "task");
    e.code = optional_field<int32_t>(p, "code");
  } catch (const ConvertError&) {
    return e;
  }
  e.ok = true;
  return e;
}

ToolEvent read_tool_event(const json& p) {
  ToolEvent e;
  if (!p.is_object()) return e;
  try {
    e.id = required_field<std::string>(p, "id");
    e.tool = optional_field<std::string>(p, "tool");
    e.output = optional_field<std::string>(p, "output");
    e.success = optional_field<bool>(p, "success");
  } catch (const ConvertError&) {
    return e;
  }
  e.ok = true;
  return e;
}

std::optional<std::string> text_field(const json& o, const char* key) {
  try {
    return o.is_object() ? optional_field<std::string>(o, key) : std::nullopt;
  } catch (const ConvertError&) {
    return std::nullopt;
  }
}

std::string text_or_empty(const json& o, const char* key) {
  try {
    return optional_field<std::string>(o, key).value_or(std::string());
  } catch (const ConvertError&) {
    return std::string();
  }
}

void emit(AppHandle& app, const std::string& name, const json& payload) {
  try {
    app.emit(name, payload);
  } catch (...) {
  }
}

// The request id an event names (the bridge echoes the command's id).
std::optional<std::string> request_id_of(const json& p) {
  if (!p.is_object()) return std::nullopt;
  try {
    return optional_field<std::string>(p, "requestId");
  } catch (const ConvertError&) {
    return std::nullopt;
  }
}

// The turn an event belongs to, when the host knows it.
std::optional<Turn> turn_of(AppHandle& app, const json& p) {
  auto st = app.state<ClaudeState>();
  if (!st) return std::nullopt;
  return st->lock()->turn_for(request_id_of(p));
}

std::optional<std::string> session_of(const std::optional<Turn>& turn) {
  return turn ? turn->session_id : std::nullopt;
}

// The payload for the windows, with the turn's session added when it is known.
json with_session(const json& p, const std::optional<std::string>& session_id) {
  if (!session_id || !p.is_object()) return p;
  json out = p;
  out["sessionId"] = *session_id;
  return out;
}

void close_turn(AppHandle& app, const std::string& request_id) {
  if (auto st = app.state<ClaudeState>()) st->lock()->close_turn(request_id);
}

// The session named by setting active_session_id, with the lock held.
std::optional<db::Session> active_session(db::Database& db) {
  auto id = db.get_setting("active_session_id");
  if (!id || id->empty()) return std::nullopt;
  return db.get_session(*id);
}

// A token count of the result's `tokens`, when it is a whole number that fits.
std::optional<int64_t> token_count(const json& p, const char* key) {
  const json* tokens = member(p, "tokens");
  if (!tokens || !tokens->is_object()) return std::nullopt;
  const json* v = member(*tokens, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<int64_t>();
}

double result_cost(const json& p) {
  const json* cost = member(p, "cost");
  return cost && cost->is_number() ? cost->get<double>() : 0.0;
}

// The result of a result event without a known turn: added to the session of
// setting active_session_id, whose agent session id is set once.
void update_active_session(AppHandle& app, const json& p) {
  const json* sid = p.is_object() ? member(p, "session_id") : nullptr;
  if (!sid || !sid->is_string()) return;
  auto dbs = app.state<db::Database>();
  if (!dbs) return;
  auto db = dbs->lock();
  try {
    auto s = active_session(*db);
    if (!s) return;
    if (!s->claude_session_id) s->claude_session_id = sid->get<std::string>();
    s->message_count += 1;
    s->cost_usd += result_cost(p);
    s->token_input += token_count(p, "input").value_or(0);
    s->token_output += token_count(p, "output").value_or(0);
    db->update_session(*s);
  } catch (const std::exception&) {
  }
}

// Books a turn's result to the session it was sent from: one more message, its
// cost and tokens, and the agent session it ran in (replacing the stored one).
// One statement, so a concurrent change of the row loses none of it.
void book_result(AppHandle& app, const std::string& session_id, const json& p) {
  if (!p.is_object()) return;
  auto dbs = app.state<db::Database>();
  if (!dbs) return;
  std::optional<std::string> agent_session;
  if (const json* sid = member(p, "session_id"); sid && sid->is_string() && !sid->get<std::string>().empty())
    agent_session = sid->get<std::string>();
  auto db = dbs->lock();
  try {
    auto st = db->prepare(
        "UPDATE sessions SET message_count = message_count + 1, cost_usd = cost_usd + ?1, "
        "token_input = token_input + ?2, token_output = token_output + ?3, "
        "claude_session_id = COALESCE(?4, claude_session_id), updated_at = ?5 WHERE id = ?6");
    st.bind(1, result_cost(p)).bind(2, token_count(p, "input").value_or(0)).bind(3, token_count(p, "output").value_or(0));
    st.bind(4, agent_session).bind(5, timefmt::now_local()).bind(6, session_id).run();
  } catch (const std::exception& e) {
    console::out("⚠️ Ergebnis nicht gebucht fuer Session {}: {}", session_id, e.what());
  }
}

// Forgets the agent session of the turn's session (without a known turn, of
// the active one): it cannot be resumed any more.
void clear_agent_session_id(AppHandle& app, const std::optional<std::string>& session_id) {
  auto dbs = app.state<db::Database>();
  if (!dbs) return;
  auto db = dbs->lock();
  try {
    auto s = session_id ? db->get_session(*session_id) : active_session(*db);
    if (!s) return;
    auto old = s->claude_session_id;
    s->claude_session_id.reset();
    try {
      db->update_session(*s);
    } catch (const std::exception&) {
    }
    console::out("🧹 Stale claude_session_id geloescht: {}", debug_optional(old));
  } catch (const std::exception&) {
  }
}

// An answer no chat turn waits for (one the agent gave on its own, or one the
// bridge kept while the program was closed): stored and booked to its session
// here, since no page may be there to do it, then shown.
void store_answer(AppHandle& app, const std::string& session_id, const json& result,
                  const std::optional<std::string>& note) {
  auto dbs = app.state<db::Database>();
  if (!dbs || !result.is_object()) return;
  json rows = json::array();
  {
    auto db = dbs->lock();
    try {
      if (!db->get_session(session_id)) {
        console::out("⚠️ Antwort für nicht mehr vorhandene Session {} verworfen", session_id);
        return;
      }
      if (note) {
        db::ChatMessage n{uuid_v4(), session_id, "system", *note, std::nullopt, std::nullopt, timefmt::now_local()};
        db->save_message(n);
        rows.push_back(n);
      }
      std::optional<std::string> model;
      if (const json* m = member(result, "model"); m && m->is_string()) model = m->get<std::string>();
      db::ChatMessage a{uuid_v4(), session_id, "assistant", text_or_empty(result, "text"), model, std::nullopt,
                        timefmt::now_local()};
      db->save_message(a);
      rows.push_back(a);
    } catch (const std::exception& e) {
      console::out("⚠️ Antwort nicht gespeichert fuer Session {}: {}", session_id, e.what());
      return;
    }
  }
  book_result(app, session_id, result);
  console::out("💾 Antwort gespeichert in Session {}", session_id);
  json out = json::object();
  out["sessionId"] = session_id;
  out["messages"] = std::move(rows);
  emit(app, "answer-stored", out);
}

// An answer the bridge kept: stored, then the bridge may forget it.
void take_kept_result(AppHandle& app, const json& p) {
  const std::string session = text_or_empty(p, "chatSessionId");
  const std::string kept_id = text_or_empty(p, "keptId");
  const json* result = p.is_object() ? member(p, "result") : nullptr;
  if (!session.empty() && result)
    store_answer(app, session, *result, std::string("📥 Diese Antwort kam an, während Tallowick geschlossen war."));
  auto st = app.state<ClaudeState>();
  if (!st || kept_id.empty()) return;
  try {
    send_direct(*st, [&](const std::string& id) {
      json o = json::object();
      o["command"] = "kept-result-ack";
      o["id"] = id;
      o["keptId"] = kept_id;
      return o;
    });
  } catch (const std::exception&) {
  }
}

void restore_agent_mode(AppHandle& app) {
  std::optional<std::string> mode;
  if (auto dbs = app.state<db::Database>()) {
    auto db = dbs->lock();
    try {
      mode = db->get_setting("agent_mode");
    } catch (const std::exception&) {
    }
  }
  if (!mode || *mode == "solo") return;
  console::out("🔄 Restore Agent-Modus: {}", *mode);
  try {
    send_bridge_command(app, "set-mode", *mode);
  } catch (const std::exception&) {
  }
}

// Stores the file's content before the change, for the turn's session
// (without a known turn, for the active one).
void record_before(AppHandle& app, const json& p, std::optional<std::string> session) {
  const json* path = p.is_object() ? member(p, "filePath") : nullptr;
  if (!path || !path->is_string()) return;
  // A relative path is the agent's, in the folder it works in.
  const std::string file_path = checkpoint_path(path->get<std::string>(), text_field(p, "cwd")).string();
  FileSnapshot before = read_file_snapshot(file_path);
  auto dbs = app.state<db::Database>();
  if (!dbs) return;
  auto db = dbs->lock();
  try {
    if (!session) session = db->get_setting("active_session_id");
  } catch (const std::exception& e) {
    console::out("⚠️ Checkpoint nicht gespeichert fuer {}: {}", file_path, e.what());
    return;
  }
  if (!session) return;
  try {
    insert_checkpoint(*db, text_or_empty(p, "toolId"), *session, text_or_empty(p, "tool"), file_path, before);
  } catch (const std::exception& e) {
    console::out("⚠️ Checkpoint nicht gespeichert fuer {}: {}", file_path, e.what());
    return;
  }
  console::out("📸 Checkpoint: {} ({} Bytes)", file_path, before.bytes.size());
}

// Tells the bridge the before-content is stored, so the edit may run now.
void acknowledge_checkpoint(AppHandle& app, const json& p) {
  auto st = app.state<ClaudeState>();
  if (!st) return;
  json tool_id = p.is_object() && member(p, "toolId") ? *member(p, "toolId") : json(nullptr);
  try {
    send_direct(*st, [&](const std::string& id) {
      json o = json::object();
      o["command"] = "checkpoint-ack";
      o["id"] = id;
      o["toolId"] = tool_id;
      return o;
    });
  } catch (const std::exception&) {
  }
}

void compare_after(AppHandle& app, const json& p, const std::optional<std::string>& turn_session) {
  const json* path = p.is_object() ? member(p, "filePath") : nullptr;
  if (!path || !path->is_string()) return;
  const std::string file_path = checkpoint_path(path->get<std::string>(), text_field(p, "cwd")).string();
  const std::string tool_id = text_or_empty(p, "toolId");
  FileSnapshot after = read_file_snapshot(file_path);
  auto dbs = app.state<db::Database>();
  if (!dbs) return;
  auto db = dbs->lock();
  std::optional<Checkpoint> row;
  try {
    row = load_checkpoint(*db, tool_id);
  } catch (const std::exception& e) {
    console::out("⚠️ Checkpoint laden fehlgeschlagen fuer {}: {}", file_path, e.what());
    return;
  }
  if (!row) return;
  FileSnapshot before{row->before_state, row->content_before};
  json change = json::object();  // keys in sorted order
  change["contentAfter"] = after.text();
  change["contentBefore"] = before.text();
  change["filePath"] = file_path;
  // Said when a side's content was not kept as text, and whether the file
  // can still be set back (its content before was read).
  auto missing = missing_text_reason(before, after);
  change["noText"] = missing ? json(*missing) : json(nullptr);
  change["restorable"] = before.state != BeforeState::Unreadable;
  const json* tool = member(p, "tool");
  change["tool"] = tool ? *tool : json(nullptr);
  change["toolId"] = tool_id;
  emit(app, "file-change", with_session(change, turn_session));
  console::out("📝 Datei-Aenderung: {}", file_path);
  try {
    complete_checkpoint(*db, after.state == BeforeState::Read ? after.bytes : std::string(), tool_id);
  } catch (const std::exception& e) {
    console::out("⚠️ Checkpoint abschliessen fehlgeschlagen fuer {}: {}", file_path, e.what());
  }
}

// A tool call the checkpoint was taken for never ran: its row goes, unless
// the change has been recorded meanwhile.
void cancel_checkpoint(AppHandle& app, const json& p) {
  const std::string tool_id = p.is_object() ? text_or_empty(p, "toolId") : std::string();
  if (tool_id.empty()) return;
  auto dbs = app.state<db::Database>();
  if (!dbs) return;
  auto db = dbs->lock();
  try {
    if (delete_pending_checkpoint(*db, tool_id)) console::out("🗑️ Checkpoint verworfen (Tool nicht ausgefuehrt): {}", tool_id);
  } catch (const std::exception& e) {
    console::out("⚠️ Checkpoint verwerfen fehlgeschlagen fuer {}: {}", tool_id, e.what());
  }
}

// A turn that waits for another one's answer: its session, and the session
// and title of the turn it waits for.
json waiting_turn(AppHandle& app, const json& p) {
  json out = with_session(p, session_of(turn_of(app, p)));
  if (!out.is_object()) return out;
  std::optional<std::string> other;
  const std::string waiting_for = text_or_empty(p, "waitingFor");
  if (auto st = app.state<ClaudeState>(); st && !waiting_for.empty())
    if (auto t = st->lock()->turn_for(waiting_for)) other = t->session_id;
  out["waitingForSessionId"] = other ? json(*other) : json(nullptr);
  out["waitingForTitle"] = nullptr;
  if (other)
    if (auto dbs = app.state<db::Database>()) {
      auto db = dbs->lock();
      try {
        if (auto s = db->get_session(*other)) out["waitingForTitle"] = s->title;
      } catch (const std::exception&) {
      }
    }
  return out;
}

void with_agents(AppHandle& app, const std::function<void(ClaudeState&)>& f) {
  if (auto st = app.state<ClaudeState>()) {
    auto s = st->lock();
    f(*s);
  }
}

}  // namespace

void dispatch_bridge_message(AppHandle& app, const BridgeMessage& m) {
  try {
    if (m.type == "response") {
      if (!m.id) return;
      console::out("📬 Response für {}: {}", *m.id, debug_optional(m.result));
      return;
    }
    if (m.type != "event" || !m.event || !m.payload) return;
    const std::string& ev = *m.event;
    const json& p = *m.payload;

    if (ev == "text") {
      emit(app, "claude-text", p);
    } else if (ev == "ready") {
      console::out("✅ Claude Bridge bereit");
      emit(app, "bridge-ready", nullptr);
      restore_agent_mode(app);
      restore_permission_mode(app);
      try {
        send_mcp_servers(app);
      } catch (const std::exception& e) {
        console::out("⚠️ MCP-Configs senden fehlgeschlagen: {}", e.what());
      }
    } else if (ev == "kept-result") {
      take_kept_result(app, p);
    } else if (ev == "result" && p.is_object() && p.value("followUp", false) && !request_id_of(p)) {
      // The agent answered on its own in the query of a chat session.
      const std::string session = text_or_empty(p, "chatSessionId");
      if (!session.empty()) store_answer(app, session, p, std::nullopt);
    } else if (ev == "result") {
      // The turn's session gets the result; a result of no known turn goes,
      // as from bridges that name no request, to the active session.
      auto rid = request_id_of(p);
      auto turn = turn_of(app, p);
      if (turn) {
        if (turn->session_id && !turn->session_gone) book_result(app, *turn->session_id, p);
      } else if (rid) {
        console::out("⚠️ Ergebnis für unbekannte Anfrage {}: nicht gebucht", *rid);
      } else {
        update_active_session(app, p);
      }
      emit(app, "claude-result", with_session(p, session_of(turn)));
      if (turn) close_turn(app, turn->request_id);
      // No call of an answered turn waits any more.
      if (rid) cancel_permissions_of_turn(app, *rid, kCancelTurnEnded);
    } else if (ev == "tool-start") {
      auto t = read_tool_event(p);
      if (!t.ok) return;
      console::out("🔧 Tool Start: {} - {}", t.id, debug_optional(t.tool));
      emit(app, "tool-start", with_session(p, session_of(turn_of(app, p))));
    } else if (ev == "tool-end") {
      auto t = read_tool_event(p);
      if (!t.ok) return;
      console::out("✅ Tool Ende: {} - {}", t.id, t.success.value_or(true) ? "OK" : "FEHLER");
      emit(app, "tool-end", with_session(p, session_of(turn_of(app, p))));
    } else if (ev == "all-stopped") {
      console::out("⏹️ Alle Agents gestoppt");
      emit(app, "all-stopped", nullptr);
      with_agents(app, [](ClaudeState& s) {
        s.clear_agents();
        s.close_all_turns();
      });
      cancel_all_permissions(app, kCancelTurnEnded, true);
    } else if (ev == "agent-started" || ev == "subagent-start") {
      auto a = read_agent_event(p);
      if (!a.ok) return;
      console::out("🤖 Agent gestartet: {}", a.id);
      emit(app, "agent-started", with_session(p, session_of(turn_of(app, p))));
      with_agents(app, [&](ClaudeState& s) {
        s.add_agent(AgentInfo{a.id, a.type.value_or("Main"), "active", a.task.value_or(""), 0});
      });
    } else if (ev == "agent-stopped" || ev == "subagent-stop") {
      auto a = read_agent_event(p);
      if (!a.ok) return;
      console::out("⏹️ Agent gestoppt: {}", a.id);
      emit(app, "agent-stopped", with_session(p, session_of(turn_of(app, p))));
      with_agents(app, [&](ClaudeState& s) {
        s.remove_agent(a.id);
        // The main agent's stop ends its turn, with or without a result; a
        // sub-agent's does not.
        if (ev == "agent-stopped")
          if (auto rid = request_id_of(p)) s.close_turn(*rid);
      });
      if (ev == "agent-stopped")
        if (auto rid = request_id_of(p)) cancel_permissions_of_turn(app, *rid, kCancelTurnEnded);
    } else if (ev == "session-reset") {
      clear_agent_session_id(app, session_of(turn_of(app, p)));
      emit(app, "session-reset", p);
    } else if (ev == "checkpoint-before") {
      record_before(app, p, session_of(turn_of(app, p)));
      acknowledge_checkpoint(app, p);
      emit(app, "checkpoint-before", p);
    } else if (ev == "checkpoint-after") {
      compare_after(app, p, session_of(turn_of(app, p)));
    } else if (ev == "agent-retry") {
      emit(app, "agent-retry", with_session(p, session_of(turn_of(app, p))));
    } else if (ev == "turn-waiting") {
      emit(app, "turn-waiting", waiting_turn(app, p));
    } else if (ev == "permission-check") {
      on_permission_check(app, p);
    } else if (ev == "permission-cancel") {
      on_permission_cancel(app, p);
    } else if (ev == "checkpoint-cancel") {
      cancel_checkpoint(app, p);
      emit(app, "checkpoint-cancel", p);
    } else {
      emit(app, ev, p);
    }
  } catch (...) {
    // A fault in one message must not end the reader.
  }
}

}  // namespace tw::claude
