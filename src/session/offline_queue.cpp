// The offline queue: messages kept while the agent cannot be reached.
#include "session/topics.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "claude/send.hpp"
#include "claude/state.hpp"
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
  // Run by each command before it touches the table, so the commands work in any order, even on a
  // store that has no queue yet.
  db.exec(
      "CREATE TABLE IF NOT EXISTS offline_queue (id TEXT PRIMARY KEY, message TEXT NOT NULL, "
      "session_id TEXT, created_at TEXT NOT NULL)");
}

json queue_message(CommandContext& c) {
  auto message = c.args.required<std::string>("message");
  auto id = uuid_v4();
  // The session is a note beside the message. If it cannot be read, the message is queued with a
  // null session instead of being refused.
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
    // Sent after the insert, so listeners do not hear of a message that failed to be stored.
    c.app.emit("message-queued", rec);
    return rec;
  });
}

struct QueuedMessage {
  std::string id, message;
  std::optional<std::string> session_id;
  std::string created_at;
};

// Oldest first, the order in which flush_offline_queue sends them.
std::vector<QueuedMessage> load_offline_queue(Database& db) {
  ensure_offline_queue_table(db);
  auto st = db.prepare("SELECT id, message, session_id, created_at FROM offline_queue ORDER BY created_at ASC");
  std::vector<QueuedMessage> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.opt_text(2), st.text(3)});
  return out;
}

json list_queued_messages(CommandContext& c) {
  return with_db(c, [&](Database& db) {
    json out = json::array();
    for (auto& q : load_offline_queue(db)) {
      json rec = json::object();
      rec["id"] = q.id;
      rec["message"] = q.message;
      rec["session_id"] = q.session_id ? json(*q.session_id) : json(nullptr);
      rec["created_at"] = q.created_at;
      out.push_back(std::move(rec));
    }
    return out;
  });
}

// Only one flush at a time: two could otherwise send the same message twice.
std::atomic<bool> g_flushing{false};

// Sends the queue in order and answers how many messages went out. It stops at the first failure,
// leaving that message and the later ones queued: if the third of five fails, the answer is 2 and
// three rows stay.
json flush_offline_queue(CommandContext& c) {
  bool connected = false;
  if (auto st = c.app.state<claude::ClaudeState>()) connected = st->lock()->connected();
  if (!connected) throw CommandError("Bridge nicht verbunden — Queue kann nicht abgearbeitet werden");
  // exchange() tests and sets the flag in one step, so of two simultaneous calls one gets through.
  // `release` is created after this check; placed before it, a refused call would clear the flag
  // of the flush still running.
  if (g_flushing.exchange(true)) throw CommandError("Queue wird bereits abgearbeitet");
  struct Release {
    ~Release() { g_flushing = false; }
  } release;

  // The queue is copied out first, so the store is not held while messages are sent. Messages
  // queued in the meantime wait for the next flush.
  auto queue = with_db(c, [](Database& db) { return load_offline_queue(db); });
  if (queue.empty()) return json(0);
  console::out("📤 Sende {} gequeuete Nachrichten...", queue.size());
  uint32_t sent = 0;
  for (auto& q : queue) {
    auto out = claude::send_message(c.app, q.message);
    if (!out.ok) {
      console::out("⚠️ Queue-Nachricht fehlgeschlagen: {} — Abbruch", out.text);
      break;
    }
    sent += 1;
    // The row goes only after its message was sent, so an interrupted flush does not drop unsent
    // ones. The lock is taken anew for each row and released before the pause below.
    if (auto dbs = c.app.state<Database>()) {
      auto db = dbs->lock();
      try {
        auto st = db->prepare("DELETE FROM offline_queue WHERE id = ?1");
        st.bind(1, q.id).run();
      } catch (const std::exception&) {
      }
    }
    console::out("✅ Queue-Nachricht gesendet: {}", preview(q.message));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The messages are already out, so a failing event must not turn the answer into an error.
  try {
    c.app.emit("queue-flushed", json(sent));
  } catch (...) {
  }
  return json(sent);
}

json queue_count(CommandContext& c) {
  return with_db(c, [&](Database& db) {
    ensure_offline_queue_table(db);
    auto st = db.prepare("SELECT COUNT(*) FROM offline_queue");
    if (!st.step()) throw DbError("Query returned no rows");
    return json(st.u64(0));
  });
}

// Deletes the rows without sending them and answers how many there were. It does not look at
// g_flushing: a flush already under way goes on with the copy it loaded.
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
  t.add("flush_offline_queue", Launch::Task, flush_offline_queue);
  t.add("clear_offline_queue", Launch::Task, clear_offline_queue);
}

}  // namespace tw::session
