// The store's conversation commands: sessions, chat messages, full-text
// recall, compaction, the offline queue, settings and statistics.
#include "session/commands.hpp"

#include <array>
#include <cctype>
#include <vector>

#include "common/console.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "db/command_support.hpp"

namespace tw::session {

using db::ChatMessage;
using db::Database;
using db::DbError;
using db::Session;
using db::with_db;

namespace {

// Largest character boundary at or below `limit`.
size_t boundary_at_or_below(const std::string& s, size_t limit) {
  if (limit >= s.size()) return s.size();
  size_t i = limit;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Decodes one UTF-8 character at `i` (invalid bytes count as themselves).
uint32_t decode(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (n == 1 || i + n > s.size()) return c;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

bool is_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    uint32_t cp = decode(s, i, len);
    if (is_space(cp)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

size_t trimmed_size(std::string_view s) {
  auto w = split_words(s);
  if (w.empty()) return 0;
  return static_cast<size_t>(w.back().data() + w.back().size() - w.front().data());
}

}  // namespace

std::vector<std::string> recall_words(std::string_view query) {
  std::vector<std::string> words;
  if (trimmed_size(query) <= 2) return words;
  std::string cleaned(query);
  for (char& ch : cleaned)
    if (ch == '"' || ch == '\'') ch = ' ';
  for (auto w : split_words(cleaned)) {
    if (w.size() < 2) continue;
    if (words.size() == 8) break;
    words.emplace_back(w);
  }
  return words;
}

std::string recall_expression(const std::vector<std::string>& words) {
  std::string expr;
  for (auto& w : words) {
    if (!expr.empty()) expr += " OR ";
    // Quoted, a word is only ever a phrase of plain tokens: operators,
    // column filters and punctuation lose their meaning in the query.
    expr += '"';
    expr += w;
    expr += '"';
  }
  return expr;
}

std::string recall_expression(std::string_view query) { return recall_expression(recall_words(query)); }

std::string recall_snippet(const std::string& text) {
  if (text.size() <= 240) return text;
  return text.substr(0, boundary_at_or_below(text, 240)) + "…";
}

std::string compaction_entry(const std::string& role, const std::string& content) {
  std::string text = content;
  if (content.size() > 200) {
    size_t start = boundary_at_or_below(content, 199);
    size_t len;
    decode(content, start, len);
    text = content.substr(0, start + len) + "...";
  }
  return "[" + role + "] " + text;
}

std::string preview(const std::string& text) { return text.substr(0, boundary_at_or_below(text, 50)); }

namespace {

std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + json(*v).dump() + ")" : "None";
}

// ---------------------------------------------------------------- sessions

json create_session(CommandContext& c) {
  auto title = c.args.required<std::string>("title");
  auto working_dir = c.args.optional<std::string>("workingDir");
  Session s;
  s.id = uuid_v4();
  s.title = title;
  s.working_dir = working_dir;
  s.status = "active";
  s.created_at = timefmt::now_local();
  s.updated_at = timefmt::now_local();
  with_db(c, [&](Database& db) {
    db.transaction([&] {
      auto st = db.prepare(
          "INSERT INTO sessions (id, claude_session_id, title, working_dir, message_count, token_input, "
          "token_output, cost_usd, status, created_at, updated_at, last_message) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
      st.bind(1, s.id).bind(2, s.claude_session_id).bind(3, s.title).bind(4, s.working_dir);
      st.bind(5, s.message_count).bind(6, s.token_input).bind(7, s.token_output).bind(8, s.cost_usd);
      st.bind(9, s.status).bind(10, s.created_at).bind(11, s.updated_at).bind(12, s.last_message).run();
      db.set_setting("active_session_id", s.id);
    });
  });
  console::out("📝 Neue Session: {} ({})", s.title, s.id);
  return s;
}

json update_session(CommandContext& c) {
  auto s = c.args.required<Session>("session");
  return with_db(c, [&](Database& db) {
    db.update_session(s);
    return json(nullptr);
  });
}

json list_sessions(CommandContext& c) {
  auto limit = c.args.optional<uint32_t>("limit").value_or(50);
  auto dir = c.args.optional<std::string>("workingDir");
  return with_db(c, [&](Database& db) {
    std::string sql = db::kSessionColumns;
    bool by_dir = dir && !dir->empty();
    sql += by_dir ? "FROM sessions WHERE working_dir = ?1 ORDER BY updated_at DESC LIMIT ?2"
                  : "FROM sessions ORDER BY updated_at DESC LIMIT ?1";
    auto st = db.prepare(sql);
    if (by_dir)
      st.bind(1, *dir).bind(2, static_cast<int64_t>(limit));
    else
      st.bind(1, static_cast<int64_t>(limit));
    json out = json::array();
    while (st.step()) out.push_back(db::read_session(st));
    return out;
  });
}

json get_session(CommandContext& c) {
  auto id = c.args.required<std::string>("id");
  return with_db(c, [&](Database& db) {
    auto s = db.get_session(id);
    return s ? json(*s) : json(nullptr);
  });
}

json delete_session(CommandContext& c) {
  auto id = c.args.required<std::string>("id");
  with_db(c, [&](Database& db) {
    db.transaction([&] {
      db.prepare("DELETE FROM messages WHERE session_id = ?1").bind(1, id).run();
      db.prepare("DELETE FROM sessions WHERE id = ?1").bind(1, id).run();
      try {
        if (db.get_setting("active_session_id") == id) db.set_setting("active_session_id", "");
      } catch (const DbError&) {
        // The session is gone either way; a stale key reads as no session.
      }
    });
  });
  console::out("🗑️ Session gelöscht: {}", id);
  return nullptr;
}

json resume_session(CommandContext& c) {
  auto id = c.args.required<std::string>("id");
  auto s = with_db(c, [&](Database& db) {
    auto found = db.get_session(id);
    if (!found) throw CommandError(fmt::format("Session {} nicht gefunden", id));
    db.set_setting("active_session_id", found->id);
    return *found;
  });
  console::out("▶️ Session fortgesetzt: {} (claude: {})", s.title, optional_debug(s.claude_session_id));
  return s;
}

json get_active_session(CommandContext& c) {
  return with_db(c, [&](Database& db) {
    std::optional<std::string> id;
    try {
      id = db.get_setting("active_session_id");
    } catch (const DbError&) {
      return json(nullptr);
    }
    if (!id || id->empty()) return json(nullptr);
    auto s = db.get_session(*id);
    return s ? json(*s) : json(nullptr);
  });
}

json set_claude_session_id(CommandContext& c) {
  auto id = c.args.required<std::string>("sessionId");
  auto claude_id = c.args.required<std::string>("claudeSessionId");
  bool changed = with_db(c, [&](Database& db) {
    std::optional<Session> s;
    try {
      s = db.get_session(id);
    } catch (const DbError&) {
      return false;
    }
    if (!s) return false;
    s->claude_session_id = claude_id;
    db.update_session(*s);
    return true;
  });
  if (changed) console::out("🔗 Claude Session-ID gesetzt: {} → {}", id, claude_id);
  return nullptr;
}

json update_session_stats(CommandContext& c) {
  auto id = c.args.required<std::string>("sessionId");
  auto in = c.args.required<int64_t>("tokenInput");
  auto out = c.args.required<int64_t>("tokenOutput");
  auto cost = c.args.required<double>("costUsd");
  auto count = c.args.required<int32_t>("messageCount");
  return with_db(c, [&](Database& db) {
    auto st = db.prepare(
        "UPDATE sessions SET token_input = ?1, token_output = ?2, cost_usd = ?3, message_count = ?4, "
        "updated_at = ?5 WHERE id = ?6");
    // The local form like every other host time stamp, so lists sorted by
    // text stay in time order.
    st.bind(1, in).bind(2, out).bind(3, cost).bind(4, static_cast<int64_t>(count)).bind(5, timefmt::now_local());
    st.bind(6, id).run();
    return json(nullptr);
  });
}

// ---------------------------------------------------------------- messages

json save_message(CommandContext& c) {
  auto m = c.args.required<ChatMessage>("message");
  return with_db(c, [&](Database& db) {
    db.save_message(m);
    return json(nullptr);
  });
}

json load_messages(CommandContext& c) {
  auto id = c.args.required<std::string>("sessionId");
  return with_db(c, [&](Database& db) {
    auto st = db.prepare(
        "SELECT id, session_id, role, content, model, agent_id, timestamp FROM messages "
        "WHERE session_id = ?1 ORDER BY timestamp ASC");
    st.bind(1, id);
    json out = json::array();
    while (st.step()) out.push_back(db::read_message(st));
    return out;
  });
}

json clear_messages(CommandContext& c) {
  auto id = c.args.required<std::string>("sessionId");
  return with_db(c, [&](Database& db) {
    db.prepare("DELETE FROM messages WHERE session_id = ?1").bind(1, id).run();
    return json(nullptr);
  });
}

// ------------------------------------------------------------------ recall

// The index's own token for a word that is one plain token, as the
// tokenizer folds it (lower case, common accents removed); nothing when the
// word is several tokens or holds letters this does not know.
std::optional<std::string> single_token(std::string_view w) {
  static const std::pair<uint32_t, char> kFold[] = {
      {0xE0, 'a'}, {0xE1, 'a'}, {0xE2, 'a'}, {0xE3, 'a'}, {0xE4, 'a'}, {0xE5, 'a'}, {0xE7, 'c'}, {0xE8, 'e'},
      {0xE9, 'e'}, {0xEA, 'e'}, {0xEB, 'e'}, {0xEC, 'i'}, {0xED, 'i'}, {0xEE, 'i'}, {0xEF, 'i'}, {0xF1, 'n'},
      {0xF2, 'o'}, {0xF3, 'o'}, {0xF4, 'o'}, {0xF5, 'o'}, {0xF6, 'o'}, {0xF9, 'u'}, {0xFA, 'u'}, {0xFB, 'u'},
      {0xFC, 'u'}, {0xFD, 'y'}, {0xFF, 'y'}};
  std::string out;
  bool ended = false;
  for (size_t i = 0; i < w.size();) {
    size_t len;
    uint32_t cp = decode(w, i, len);
    i += len;
    if (cp < 0x80) {
      bool alnum = std::isalnum(static_cast<int>(cp));
      if (!alnum) {
        if (!out.empty()) ended = true;
        continue;
      }
      if (ended) return std::nullopt;
      out += static_cast<char>(std::tolower(static_cast<int>(cp)));
      continue;
    }
    if (ended) return std::nullopt;
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 0x20;  // Latin-1 capitals
    if (cp == 0xDF) {
      out += "\xC3\x9F";  // ß stays ß
      continue;
    }
    char folded = 0;
    for (auto& [from, to] : kFold)
      if (from == cp) folded = to;
    if (!folded) return std::nullopt;
    out += folded;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A word found in at least half of the indexed messages has no weight in
// the index's relevance (its inverse document frequency is clamped to
// 1e-6), yet ranking it means scoring almost every message. Such words are
// left out of a first, cheap pass.
struct Pruned {
  std::vector<std::string> kept;
  size_t dropped = 0;
};

uint64_t fts_row_count(Database& db) {
  // The index keeps its row count as the first varint of its averages record.
  auto st = db.prepare("SELECT block FROM messages_fts_data WHERE id = 1");
  if (!st.step()) return 0;
  auto blob = st.column_blob(0).value_or("");
  uint64_t v = 0;
  for (size_t i = 0; i < blob.size() && i < 9; ++i) {
    auto b = static_cast<unsigned char>(blob[i]);
    if (i == 8) return (v << 8) | b;
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) return v;
  }
  return 0;
}

Pruned prune_common_words(Database& db, const std::vector<std::string>& words) {
  Pruned p;
  p.kept = words;
  uint64_t rows = fts_row_count(db);
  if (rows == 0) return p;
  db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.messages_fts_terms USING fts5vocab(main, 'messages_fts', 'row')");
  auto st = db.prepare("SELECT doc FROM temp.messages_fts_terms WHERE term = ?1");
  p.kept.clear();
  for (auto& w : words) {
    auto token = single_token(w);
    bool common = false;
    if (token) {
      st.bind(1, *token);
      if (st.step()) common = 2 * static_cast<uint64_t>(*st.column_int64(0)) >= rows;
      st.reset();
    }
    if (common) ++p.dropped;
    else p.kept.push_back(w);
  }
  return p;
}

json search_past_messages(CommandContext& c) {
  auto query = c.args.required<std::string>("query");
  auto current = c.args.optional<std::string>("currentSessionId");
  auto limit = c.args.optional<uint32_t>("limit").value_or(3);
  auto words = recall_words(query);
  if (words.empty() || limit == 0) return json::array();
  return with_db(c, [&](Database& db) {
    auto run = [&](const std::vector<std::string>& ws, std::vector<double>& ranks) {
      auto st = db.prepare(
          "SELECT m.id, m.session_id, m.role, m.content, m.timestamp, s.title, rank FROM messages_fts "
          "JOIN messages m ON m.rowid = messages_fts.rowid LEFT JOIN sessions s ON s.id = m.session_id "
          "WHERE messages_fts MATCH ?1 AND m.role = 'assistant' AND length(m.content) > 100 "
          "AND (?2 IS NULL OR m.session_id != ?2) ORDER BY rank LIMIT ?3");
      st.bind(1, recall_expression(ws)).bind(2, current).bind(3, static_cast<int64_t>(limit));
      json out = json::array();
      while (st.step()) {
        db::MessageSearchHit h;
        auto content = st.text(3);
        h.id = st.text(0);
        h.session_id = st.text(1);
        h.role = st.text(2);
        h.snippet = recall_snippet(content);
        h.timestamp = st.text(4);
        h.session_title = st.opt_text(5);
        ranks.push_back(st.column_double(6).value_or(0));
        out.push_back(h);
      }
      return out;
    };
    std::vector<double> ranks;
    Pruned p;
    try {
      p = prune_common_words(db, words);
    } catch (const DbError&) {
      p = Pruned{words, 0};
    }
    if (p.dropped > 0 && !p.kept.empty()) {
      // Each left-out word adds at most 1e-6 * (k1 + 1) = 2.2e-6 to a score.
      // When the last hit of the first pass beats what the left-out words
      // alone could give any other message, the answer is the full one.
      auto hits = run(p.kept, ranks);
      if (hits.size() == limit && ranks.back() < -2.5e-6 * static_cast<double>(p.dropped)) return hits;
      ranks.clear();
    }
    return run(words, ranks);
  });
}

// Row count and two row-number checksums of one side of the index.
std::array<int64_t, 3> rowid_signature(Database& db, const char* column, const char* table) {
  auto st = db.prepare(fmt::format("SELECT COUNT(*), SUM({0} % 1000003), SUM(({0} % 1000033) * 7919 % 1000033) FROM {1}",
                                   column, table));
  if (!st.step()) throw DbError("Query returned no rows");
  return {*st.column_int64(0), st.column_int64(1).value_or(0), st.column_int64(2).value_or(0)};
}

json rebuild_messages_fts(CommandContext& c) {
  return with_db(c, [&](Database& db) {
    // The page runs this at every start: when both sides hold the same row
    // numbers (counted on the index's small size table and on a covering
    // index of the messages), there is nothing to repair.
    try {
      if (rowid_signature(db, "id", "messages_fts_docsize") == rowid_signature(db, "rowid", "messages"))
        return json(0);
    } catch (const DbError&) {
      // Fall through to the full repair.
    }
    return db.transaction([&] {
      // Index rows whose message is gone, then messages without an index row.
      db.exec(
          "DELETE FROM messages_fts WHERE rowid IN "
          "(SELECT rowid FROM messages_fts EXCEPT SELECT rowid FROM messages)");
      auto st = db.prepare(
          "INSERT INTO messages_fts(rowid, content) SELECT rowid, content FROM messages "
          "WHERE rowid NOT IN (SELECT rowid FROM messages_fts)");
      st.run();
      return json(static_cast<int64_t>(st.changes()));
    });
  });
}

// -------------------------------------------------------------- compaction

json compact_session(CommandContext& c) {
  auto id = c.args.required<std::string>("sessionId");
  auto keep = c.args.optional<uint32_t>("keepLast").value_or(30);
  int64_t k = with_db(c, [&](Database& db) -> int64_t {
    return db.transaction([&]() -> int64_t {
      auto cnt = db.prepare("SELECT COUNT(*) FROM messages WHERE session_id = ?1");
      cnt.bind(1, id);
      if (!cnt.step()) throw DbError("Query returned no rows");
      int64_t total = cnt.i64(0);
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
      summary.timestamp = "1970-01-01T00:00:00Z";
      db.save_message(summary);
      return static_cast<int64_t>(ids.size());
    });
  });
  if (k > 0) console::out("📦 Session {} kompaktiert: {} Nachrichten zusammengefasst", id, k);
  return k;
}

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

// ------------------------------------------------------ settings and stats

json get_setting(CommandContext& c) {
  auto key = c.args.required<std::string>("key");
  return with_db(c, [&](Database& db) {
    auto v = db.get_setting(key);
    return v ? json(*v) : json(nullptr);
  });
}

json set_setting(CommandContext& c) {
  auto key = c.args.required<std::string>("key");
  auto value = c.args.required<std::string>("value");
  return with_db(c, [&](Database& db) {
    db.set_setting(key, value);
    return json(nullptr);
  });
}

json get_all_settings(CommandContext& c) {
  return with_db(c, [&](Database& db) {
    json out = json::object();
    for (auto& [k, v] : db.all_settings()) out[k] = v;
    return out;
  });
}

json get_db_stats(CommandContext& c) {
  return with_db(c, [&](Database& db) { return json(db.get_stats()); });
}

}  // namespace

void register_commands(CommandTable& t) {
  t.add("create_session", Launch::Task, create_session);
  t.add("update_session", Launch::Task, update_session);
  t.add("list_sessions", Launch::Task, list_sessions);
  t.add("get_session", Launch::Task, get_session);
  t.add("delete_session", Launch::Task, delete_session);
  t.add("resume_session", Launch::Task, resume_session);
  t.add("get_active_session", Launch::Task, get_active_session);
  t.add("set_claude_session_id", Launch::Task, set_claude_session_id);
  t.add("update_session_stats", Launch::Task, update_session_stats);
  t.add("save_message", Launch::Task, save_message);
  t.add("load_messages", Launch::Task, load_messages);
  t.add("clear_messages", Launch::Task, clear_messages);
  t.add("search_past_messages", Launch::Task, search_past_messages);
  t.add("rebuild_messages_fts", Launch::Task, rebuild_messages_fts);
  t.add("compact_session", Launch::Task, compact_session);
  t.add("queue_message", Launch::Task, queue_message);
  t.add("list_queued_messages", Launch::Task, list_queued_messages);
  t.add("queue_count", Launch::Task, queue_count);
  t.add("clear_offline_queue", Launch::Task, clear_offline_queue);
  t.add("get_setting", Launch::Task, get_setting);
  t.add("set_setting", Launch::Task, set_setting);
  t.add("get_all_settings", Launch::Task, get_all_settings);
  t.add("get_db_stats", Launch::Task, get_db_stats);
  t.add("init_database", Launch::Task, get_db_stats);
}

}  // namespace tw::session
