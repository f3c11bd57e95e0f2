/*
 * Sends chat messages and the standing context to the bridge as JSON lines. A send settles its
 * session first, connects the bridge if needed, gathers context, hints, resume id and folder, and
 * then under one state lock draws the request id, registers the turn and writes the line. The
 * store's lock is held only for short lookups and is released before the state lock is taken.
 * Failed lookups of optional data leave their part out of the message, while an unreadable named
 * session, a failed connect or a failed write ends the send with an error text.
 */
#include "claude/send.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <variant>

#include "claude/bridge.hpp"
#include "claude/protocol.hpp"
#include "claude/state.hpp"
#include "common/console.hpp"
#include "common/utf8.hpp"
#include "context/sticky.hpp"
#include "db/database.hpp"
#include "knowledge/hints.hpp"

namespace tw::claude {

namespace fs = std::filesystem;

namespace {

using tw::knowledge::build_session_hints;
using tw::knowledge::build_smart_hints;

std::string cut(const std::string& text, size_t bytes) { return text.substr(0, utf8_floor(text, bytes)); }

// Missing state counts as disconnected. The lock is a temporary of the return expression, so
// callers can go on to ensure_bridge without holding it. The answer can be outdated at once; the
// later write reports a lost connection itself.
bool disconnected(AppHandle& app) {
  auto st = app.state<ClaudeState>();
  return !st || !st->lock()->connected();
}

// Runs `f` on the store. A missing or poisoned store runs nothing.
template <typename F>
void with_store(AppHandle& app, F&& f) {
  auto dbs = app.state<db::Database>();
  if (!dbs || dbs->poisoned()) return;
  auto db = dbs->lock();
  // Runs with the store's lock held until return. What `f` throws passes through to the caller,
  // which is why the lambdas that read sessions catch inside themselves.
  f(*db);
}

// The session a message is sent from: the named one (an error text when there
// is none of that id), else the chat session.
std::variant<std::optional<db::Session>, std::string> turn_session(AppHandle& app,
                                                                  const std::optional<std::string>& named) {
  std::optional<db::Session> session;
  std::optional<std::string> error;
  auto dbs = app.state<db::Database>();
  // Only a named session needs the store. Without a name, with_store runs nothing and the message
  // goes out belonging to no chat.
  if (named && (!dbs || dbs->poisoned())) return fmt::format("Session {} nicht gefunden: Datenbank nicht verfügbar", *named);
  with_store(app, [&](db::Database& db) {
    try {
      session = named ? db.get_session(*named) : chat_session(db);
    } catch (const std::exception& e) {
      // A read error on the unnamed chat session is treated like having no session.
      if (named) error = fmt::format("Session {} konnte nicht gelesen werden: {}", *named, e.what());
    }
  });
  // Tested before the missing row, since a read error also leaves `session` empty and would
  // otherwise be reported as not found.
  if (error) return *error;
  if (named && !session) return fmt::format("Session {} nicht gefunden", *named);
  return session;
}

}  // namespace

std::optional<db::Session> chat_session(db::Database& db) {
  auto id = db.get_setting("active_session_id");
  if (id && !id->empty()) {
    if (auto s = db.get_session(*id)) return s;
  }
  return db.get_active_session();
}

std::optional<std::string> agent_working_dir(db::Database& db, const std::optional<db::Session>& session) {
  if (session && session->working_dir && !session->working_dir->empty()) return session->working_dir;
  auto dir = db.get_setting("working_dir");
  if (!dir || dir->empty()) return std::nullopt;
  fs::path p(*dir);
  std::error_code ec;
  // With the error_code overload a path that cannot be examined answers false instead of throwing,
  // so the setting is then ignored.
  if (!p.is_absolute() || !fs::is_directory(p, ec)) return std::nullopt;
  return dir;
}

std::string keyword_source_text(db::Database& db, const std::string& session_id, const std::string& message) {
  std::string text = message;
  try {
    auto st = db.prepare(
        "SELECT content FROM messages WHERE session_id = ?1 AND role = 'user' ORDER BY timestamp DESC LIMIT ?2");
    // Three rows are the message itself and two earlier ones. The newest is skipped by position,
    // not by comparing text, so the message must be stored before this call. With "a", "b", "c"
    // stored in that order and "c" being sent, the result is "c b a".
    st.bind(1, session_id).bind(2, int64_t{3});
    std::string extra;
    bool first = true;
    while (st.step()) {
      std::string content = st.text(0);
      if (first) {
        first = false;
        continue;
      }
      extra += " " + cut(content, 200);
    }
    text += extra;
  } catch (const std::exception&) {
    // A failure halfway drops the parts collected so far and keeps the bare message.
    return message;
  }
  return text;
}

SendOutcome send_message(AppHandle& app, const std::string& message, const std::optional<std::string>& session_id,
                         std::vector<ChatImage> images) {
  console::out("📨 Nachricht empfangen: {}", cut(message, 50));
  if (!images.empty()) {
    size_t bytes = 0;
    for (auto& img : images) bytes += img.bytes.size();
    // Rounds up to whole KiB: 1 byte shows as 1, 1025 bytes as 2.
    console::out("🖼️ {} Bild(er) angehängt (~{} KiB)", images.size(), (bytes + 1023) / 1024);
  }
  // The session first: a turn for a session that does not exist is never sent.
  auto found = turn_session(app, session_id);
  if (auto* err = std::get_if<std::string>(&found)) return {false, *err};
  std::optional<std::string> chat_id;
  // Without a session `chat_id` stays empty: no earlier messages, no resume id and no
  // chatSessionId, though the folder can still come from the setting.
  if (auto& s = std::get<std::optional<db::Session>>(found)) chat_id = s->id;

  if (disconnected(app)) {
    if (auto err = ensure_bridge(app)) return {false, *err};
    // Only a fresh connect pays for this pause; a connected bridge goes on at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  std::optional<std::string> context = tw::context::build_agent_context(app);
  // The token figure is an estimate of four bytes each, so 4000 bytes show as 1000.
  if (context) console::out("📌 Sticky Context geladen (~{} Token)", context->size() / 4);

  std::string keyword_source = message;
  if (chat_id) with_store(app, [&](db::Database& db) { keyword_source = keyword_source_text(db, *chat_id, message); });

  auto hints = build_smart_hints(keyword_source, 5);
  if (!hints.ok) {
    console::out("⚠️ KB-Hints Fehler (ignoriert): {}", hints.text);
  } else if (!hints.text.empty()) {
    // An absent or empty context is replaced by the hints, so the text never starts with the blank
    // separator line.
    if (context && !context->empty()) context = *context + "\n\n" + hints.text;
    else context = hints.text;
    console::out("💡 KB-Hints an Context angehängt (~{} Bytes)", hints.text.size());
  }

  // Read again right before the send: a result that came meanwhile may have
  // stored the agent session to resume.
  std::optional<std::string> resume_id, cwd;
  with_store(app, [&](db::Database& db) {
    std::optional<db::Session> session;
    try {
      // Looked up by the id settled at the start, so switching the active session meanwhile does
      // not move the message to another chat.
      if (chat_id) session = db.get_session(*chat_id);
    } catch (const std::exception&) {
    }
    if (session && session->claude_session_id && !session->claude_session_id->empty())
      resume_id = session->claude_session_id;
    // A separate try, so a failing folder lookup keeps the resume id found above.
    try {
      cwd = agent_working_dir(db, session);
    } catch (const std::exception&) {
    }
  });
  if (resume_id) console::out("🔗 Session fortsetzen mit Claude-ID: {}", debug_optional(resume_id));

  // Built before the lock: the Base64 texts move into the line.
  json pictures = json::array();
  for (auto& img : images)
    pictures.push_back(json{{"mediaType", std::move(img.media_type)}, {"data", std::move(img.base64)}});
  // Destroys the entries together with their raw bytes, so these do not stay in memory during the
  // write.
  images.clear();

  auto state = app.state<ClaudeState>();
  if (!state) return {false, "Bridge nicht verbunden"};
  std::optional<std::string> error;
  {
    // Held from drawing the id to the end of the write, so lines leave in the order of their ids.
    // Other users of the state wait as long as the write does, at most kWriteTimeoutMs.
    auto s = state->lock();
    std::string id = s->next_request_id();
    json o = build_command("message", id, message, context, resume_id);
    if (cwd) o["cwd"] = *cwd;
    // The bridge keeps new conversations of different chats apart by it.
    if (chat_id) o["chatSessionId"] = *chat_id;
    if (!pictures.empty()) o["images"] = std::move(pictures);
    // Registered before the write: the first events may come before it returns.
    s->open_turn(Turn{id, chat_id, s->generation});
    error = write_bridge_line(s->connection, compact_sorted(o));
    // Otherwise the unsent turn would stay open and, once the oldest, would be matched to events
    // that carry no request id.
    if (error) s->forget_turn(id);
  }
  if (error) return {false, *error};
  return {true, kSentText};
}

namespace {

// The text and the counts come from separate reads, so either can be empty without the other. The
// status is returned even when nothing was sent.
json init_sticky_context(CommandContext& c) {
  console::out("📌 Initialisiere Sticky Context...");
  std::optional<std::string> context = tw::context::build_agent_context(c.app);

  json status = json::object();
  uint64_t entries = 0, credentials = 0, rules = 0;
  bool user_info = false, project = false;
  std::optional<std::string> project_name;
  if (auto dbs = c.app.state<db::Database>()) {
    auto db = dbs->lock();
    try {
      tw::context::ensure_tables(*db);
      for (auto& row : tw::context::load_sticky_entries(*db)) {
        // Counts every row, also those of no known prefix. Keys user_info, cred:a, cred:b and
        // rule:x give 4 entries, 2 credentials and 1 rule.
        entries += 1;
        const std::string& k = row.key;
        user_info = user_info || k == "user_info";
        project = project || k.starts_with("project:");
        credentials += k.starts_with("cred:");
        rules += k.starts_with("rule:");
      }
    } catch (const std::exception&) {
      // Back to zero, so the status never shows a partial count.
      entries = credentials = rules = 0;
      user_info = project = false;
    }
    try {
      project_name = db->get_setting("current_project_name");
    } catch (const std::exception&) {
    }
  }

  std::optional<std::string> hints;
  // The store's lock is already released here, so building the hints does not hold up other users
  // of the store.
  if (project_name && !project_name->empty()) {
    auto h = build_session_hints(project_name);
    if (!h.ok) {
      console::out("⚠️ Proaktive Hints Fehler (ignoriert): {}", h.text);
    } else if (!h.text.empty()) {
      console::out("📋 Proaktive Session-Hints: {} Bytes", h.text.size());
      hints = h.text;
    }
  }

  std::optional<std::string> text;
  if (context && hints && !context->empty()) text = *context + "\n\n" + *hints;
  else if (hints) text = hints;
  else text = context;

  uint64_t tokens = text ? text->size() / 4 : 0;
  status["loaded"] = text.has_value();
  status["entries"] = entries;
  status["estimated_tokens"] = tokens;
  status["has_user_info"] = user_info;
  status["has_project"] = project;
  status["credentials_count"] = credentials;
  status["rules_count"] = rules;
  // With nothing to send, the bridge is not started.
  if (!text) {
    console::out("ℹ️ Kein Sticky Context konfiguriert");
    return status;
  }
  if (disconnected(c.app)) {
    if (auto err = ensure_bridge(c.app)) throw CommandError(*err);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // A failed write does not fail the command: the status describes what was gathered, not what the
  // bridge received.
  try {
    send_bridge_command(c.app, "set-context", *text);
  } catch (const std::exception&) {
  }
  console::out("✅ Sticky Context geladen: {} Einträge, ~{} Token (inkl. proaktive Hints)", entries, tokens);
  return status;
}

}  // namespace

void end_turns_of_session(AppHandle& app, const std::string& session_id) {
  auto state = app.state<ClaudeState>();
  if (!state) return;
  auto s = state->lock();
  for (auto& t : s->open_turns) {
    // Turns without a session never match. The mark keeps a second call from cancelling the same
    // turn again.
    if (t.session_id != session_id || t.session_gone) continue;
    // Set before the write, so it holds even when the cancel line cannot be sent. The turn itself
    // stays in open_turns until it is closed.
    t.session_gone = true;
    json o = json::object();
    o["command"] = "cancel-turn";
    // The cancel line has an id of its own; `requestId` names the turn it is meant for.
    o["id"] = s->next_request_id();
    o["requestId"] = t.request_id;
    if (auto err = write_bridge_line(s->connection, compact_sorted(o)))
      console::out("⚠️ Turn {} nicht abgebrochen: {}", t.request_id, *err);
    else
      console::out("⏹️ Turn {} abgebrochen: Session gelöscht", t.request_id);
  }
}

void register_send_commands(CommandTable& table) {
  // Runs as a task because the send sleeps and can wait on the connect and the write.
  table.add("send_message", Launch::Task, [](CommandContext& c) {
    auto message = c.args.required<std::string>("message");
    auto session_id = c.args.optional<std::string>("sessionId");
    // Checked whole before anything starts or is sent.
    auto images = c.args.optional<ChatImages>("images");
    auto out = send_message(c.app, message, session_id, images ? std::move(images->list) : std::vector<ChatImage>{});
    if (!out.ok) throw CommandError(out.text);
    return json(out.text);
  });
  table.add("init_sticky_context", Launch::Task, init_sticky_context);
}

}  // namespace tw::claude
