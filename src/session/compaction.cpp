// Compaction: a session's older messages folded into one summary.
#include "session/topics.hpp"

#include "common/console.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/command_support.hpp"

namespace tw::session {

using db::ChatMessage;
using db::Database;
using db::DbError;
using db::Session;
using db::with_db;
// Texts of up to 200 bytes stay whole. A longer one is cut after the character that covers byte
// 199, so no character is split: if a three-byte character starts at byte 198, 201 bytes are kept
// before the dots.
std::string compaction_entry(const std::string& role, const std::string& content) {
  std::string text = content;
  if (content.size() > 200) {
    size_t start = utf8_floor(content, 199);
    size_t len;
    utf8_decode(content, start, len);
    text = content.substr(0, start + len) + "...";
  }
  return "[" + role + "] " + text;
}

namespace {

// -------------------------------------------------------------- compaction

json compact_session(CommandContext& c) {
  // Answers how many messages were folded, 0 when there was nothing to do. Counting, deleting and
  // saving the summary share one transaction, so a failure part way does not lose the old
  // messages.
  auto id = c.args.required<std::string>("sessionId");
  auto keep = c.args.optional<uint32_t>("keepLast").value_or(30);
  int64_t k = with_db(c, [&](Database& db) -> int64_t {
    return db.transaction([&]() -> int64_t {
      auto cnt = db.prepare("SELECT COUNT(*) FROM messages WHERE session_id = ?1");
      cnt.bind(1, id);
      if (!cnt.step()) throw DbError("Query returned no rows");
      int64_t total = cnt.i64(0);
      // With 100 messages and `keep` 30, the 70 oldest are folded. Past this check at least one
      // row is left to fold, so the IN list below is not empty.
      if (static_cast<int64_t>(keep) >= total) return 0;

      auto st = db.prepare("SELECT id, role, content FROM messages WHERE session_id = ?1 ORDER BY timestamp ASC LIMIT ?2");
      st.bind(1, id).bind(2, total - static_cast<int64_t>(keep));
      std::vector<std::string> ids;
      std::string entries;
      while (st.step()) {
        auto mid = st.text(0);
        auto role = st.text(1);
        auto content = st.text(2);
        if (!ids.empty()) entries += "\n\n---\n\n";
        entries += compaction_entry(role, content);
        ids.push_back(std::move(mid));
      }
      std::string sql = "DELETE FROM messages WHERE id IN (";
      // One placeholder per id, bound from 1 upwards: three ids give "?,?,?".
      for (size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
      sql += ")";
      {
        auto del = db.prepare(sql);
        for (size_t i = 0; i < ids.size(); ++i) del.bind(static_cast<int>(i + 1), ids[i]);
        del.run();
      }
      ChatMessage summary;
      summary.id = uuid_v4();
      summary.session_id = id;
      summary.role = "system";
      summary.content = fmt::format("📦 **Kompaktierter Kontext** ({} Nachrichten)\n\n", ids.size()) + entries;
      // A time before any real message puts the summary ahead of the kept ones when sorted by
      // timestamp.
      summary.timestamp = "1970-01-01T00:00:00Z";
      db.save_message(summary);
      return static_cast<int64_t>(ids.size());
    });
  });
  if (k > 0) console::out("📦 Session {} kompaktiert: {} Nachrichten zusammengefasst", id, k);
  return k;
}

}  // namespace

void register_compaction_commands(CommandTable& t) {
  t.add("compact_session", Launch::Task, compact_session);
}

}  // namespace tw::session
