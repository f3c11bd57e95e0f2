// The offline queue: messages kept while the agent cannot be reached.
#include "session/topics.hpp"

#include "common/console.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/command_support.hpp"

namespace tw::session {

using db::Database;
using db::DbError;
using db::with_db;
std::string preview(const std::string& text) { return text.substr(0, utf8_floor(text, 50)); }

namespace {

// ----------------------------------------------------------- offline queue

void ensure_offline_queue_table(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS offline_queue (id TEXT PRIMARY KEY, message TEXT NOT NULL, "
      "session_id TEXT, created_at TEXT NOT NULL)");
}

json queue_message(CommandContext& c) {
  auto message = c.args.required<std::string>("message");
  auto id = uuid_v4();
  auto session = with_db(c, [&](Database& db) -> std::optional<std::string> {
    try {
      return db.get_setting("active_session_id");
    } catch (const DbError&) {
      return std::nullopt;
    }
  });
  auto created = timefmt::now_local();
  json rec = json::object();
  rec["id"] = id;
  rec["message"] = message;
  rec["session_id"] = session ? json(*session) : json(nullptr);
  rec["created_at"] = created;
  return with_db(c, [&](Database& db) {
    ensure_offline_queue_table(db);
    auto st = db.prepare("INSERT INTO offline_queue (id, message, session_id, created_at) VALUES (?1, ?2, ?3, ?4)");
    st.bind(1, id).bind(2, message).bind(3, session).bind(4, created).run();
    console::out("📥 Nachricht gequeuet (offline): {}", preview(message));
    c.app.emit("message-queued", rec);
    return rec;
  });
}

json list_queued_messages(CommandContext& c) {
  return with_db(c, [&](Database& db) {
    ensure_offline_queue_table(db);
    auto st = db.prepare("SELECT id, message, session_id, created_at FROM offline_queue ORDER BY created_at ASC");
    json out = json::array();
    while (st.step()) {
      json rec = json::object();
      rec["id"] = st.text(0);
      rec["message"] = st.text(1);
      auto sid = st.opt_text(2);
      rec["session_id"] = sid ? json(*sid) : json(nullptr);
      rec["created_at"] = st.text(3);
      out.push_back(std::move(rec));
    }
    return out;
  });
}

json queue_count(CommandContext& c) {
  return with_db(c, [&](Database& db) {
    ensure_offline_queue_table(db);
    auto st = db.prepare("SELECT COUNT(*) FROM offline_queue");
    if (!st.step()) throw DbError("Query returned no rows");
    return json(st.u64(0));
  });
}

json clear_offline_queue(CommandContext& c) {
  return with_db(c, [&](Database& db) {
    ensure_offline_queue_table(db);
    auto st = db.prepare("DELETE FROM offline_queue");
    st.run();
    int n = st.changes();
    console::out("🗑️ Offline-Queue geleert: {} Nachrichten", n);
    return json(n);
  });
}

}  // namespace

void register_offline_queue_commands(CommandTable& t) {
  t.add("queue_message", Launch::Task, queue_message);
  t.add("list_queued_messages", Launch::Task, list_queued_messages);
  t.add("queue_count", Launch::Task, queue_count);
  t.add("clear_offline_queue", Launch::Task, clear_offline_queue);
}

}  // namespace tw::session
