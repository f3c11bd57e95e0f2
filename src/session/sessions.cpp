// Sessions and their chat messages.
#include "session/topics.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "claude/permissions.hpp"
#include "claude/send.hpp"
#include "common/console.hpp"
#include "common/ids.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/time.hpp"
#include "db/command_support.hpp"

namespace tw::session {

using db::ChatMessage;
using db::Database;
using db::DbError;
using db::Session;
using db::with_db;
namespace {

// ---------------------------------------------------------------- sessions

json create_session(CommandContext& c) {
  auto title = c.args.required<std::string>("title");
  auto working_dir = c.args.optional_path("workingDir");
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

// Newest first (ties by row order); `offset` skips that many of them, so
// that pages of `limit` sessions taken one after another give every session
// once while none changes.
json list_sessions(CommandContext& c) {
  auto limit = c.args.optional<uint32_t>("limit").value_or(50);
  auto offset = c.args.optional<uint32_t>("offset").value_or(0);
  auto dir = c.args.optional_path("workingDir");
  return with_db(c, [&](Database& db) {
    std::string sql = db::kSessionColumns;
    bool by_dir = dir && !dir->empty();
    sql += by_dir ? "FROM sessions WHERE working_dir = ?3 " : "FROM sessions WHERE ?3 IS NULL ";
    sql += "ORDER BY updated_at DESC, rowid LIMIT ?1 OFFSET ?2";
    auto st = db.prepare(sql);
    st.bind(1, static_cast<int64_t>(limit)).bind(2, static_cast<int64_t>(offset));
    if (by_dir)
      st.bind(3, *dir);
    else
      st.bind(3, std::nullopt);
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
  // A turn of the session stops first; its answer has nowhere to go.
  claude::end_turns_of_session(c.app, id);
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
  // Its calls that wait for a decision have no chat to be decided in.
  claude::cancel_permissions_of_session(c.app, id, claude::kCancelSessionDeleted);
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
  console::out("▶️ Session fortgesetzt: {} (claude: {})", s.title, debug_optional(s.claude_session_id));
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

// The most an answer's stored parts may take as JSON text; the page shortens
// them to half of it before it saves.
constexpr size_t kMaxPartsBytes = 2 * 1024 * 1024;

// An answer's parts (an object, as the page builds them) as the text stored;
// none for a message without them.
std::optional<std::string> parts_text(const CommandContext& c) {
  auto parts = c.args.optional<json>("parts");
  if (!parts) return std::nullopt;
  if (!parts->is_object()) throw CommandError("parts: ein Objekt erwartet");
  auto text = parts->dump();
  if (text.size() > kMaxPartsBytes)
    throw CommandError(fmt::format("Teile der Nachricht zu groß: {} Bytes (höchstens {})", text.size(), kMaxPartsBytes));
  return text;
}

// Pictures given (an empty list too) replace the message's stored ones; left
// out, the stored ones stay, so saving a message again keeps its pictures.
// Its parts are replaced each time: left out, the row has none.
json save_message(CommandContext& c) {
  auto m = c.args.required<ChatMessage>("message");
  auto images = c.args.optional<tw::ChatImages>("images");
  auto parts = parts_text(c);
  return with_db(c, [&](Database& db) {
    if (!images) {
      db.save_message(m, parts);
    } else {
      db.transaction([&] {
        db.save_message(m, parts);
        db.replace_message_images(m.id, images->list);
      });
    }
    return json(nullptr);
  });
}

std::string dumped(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A row's record as load_messages answers it, written onto `out` and left
// open: its record keys, then "parts" when it has parts that read as an
// object. Parts go as their stored text (read straight from the store's row),
// written as dump writes their value; a row whose parts no longer read shows
// its text alone.
void append_open_record(std::string& out, const json& record, const std::string& id,
                        std::optional<std::string_view> parts) {
  out += dumped(record);
  out.pop_back();
  if (!parts) return;
  constexpr std::string_view kKey = ",\"parts\":";
  // Room for the parts as written (about as long as stored) and for the rest
  // of a page of rows, so a large row is copied into the answer once.
  out.reserve(out.size() + kKey.size() + parts->size() + parts->size() / 16 + 64 * 1024);
  out += kKey;
  if (append_dumped_object(out, *parts)) return;
  auto read = read_json(*parts);
  if (read.value && read.value->is_object()) {
    out += dumped(*read.value);
  } else {
    out.resize(out.size() - kKey.size());
    console::err("⚠️ Teile der Nachricht {} nicht lesbar: {}", id, read.error);
  }
}

// A session's messages in the order they were said: by time, a tie by row
// order. With `limit` one page of them: the newest `limit`, or with `before`
// (a message id) the `limit` right before that message, with `after` the
// `limit` right after it, with `oldest` the first `limit`; always oldest
// first. The position of a named message is read from the store, so a page
// starts exactly where the last one ended, whatever was saved meanwhile.
// Without `limit` everything (before or after the named message).
// The index on (session_id, timestamp), whose entries end with the row
// number, serves every page in that order.
Answer load_messages(CommandContext& c) {
  auto id = c.args.required<std::string>("sessionId");
  auto limit = c.args.optional<int64_t>("limit");
  auto before = c.args.optional<std::string>("before");
  auto after = c.args.optional<std::string>("after");
  bool oldest = c.args.optional<bool>("oldest").value_or(false);
  if (limit && *limit < 1) throw CommandError(fmt::format("limit: mindestens 1 erwartet, nicht {}", *limit));
  if (before && after) throw CommandError("before und after schließen einander aus");
  if (oldest && (before || after)) throw CommandError("oldest schließt before und after aus");
  auto page = with_db(c, [&](Database& db) {
    std::string where = "WHERE session_id = ?1";
    std::string at_time;
    int64_t at_row = 0;
    if (before || after) {
      const auto& anchor = before ? *before : *after;
      auto at = db.prepare("SELECT timestamp, rowid FROM messages WHERE id = ?1 AND session_id = ?2");
      at.bind(1, anchor).bind(2, id);
      if (!at.step()) throw CommandError(fmt::format("Nachricht {} nicht gefunden", anchor));
      at_time = at.text(0);
      at_row = at.i64(1);
      where += before ? " AND (timestamp, rowid) < (?2, ?3)" : " AND (timestamp, rowid) > (?2, ?3)";
    }
    // The page before a place, and the newest page, are read backwards from
    // there: first only the rows' positions, from the index.
    bool backwards = limit && !oldest && !after;
    constexpr std::string_view kColumns = "SELECT id, session_id, role, content, model, agent_id, timestamp, parts ";
    std::string sql = std::string(backwards ? std::string_view("SELECT rowid ") : kColumns) + "FROM messages " +
                      where +
                      (backwards ? " ORDER BY timestamp DESC, rowid DESC" : " ORDER BY timestamp ASC, rowid ASC");
    if (limit) sql += " LIMIT ?4";
    auto st = db.prepare(sql);
    st.bind(1, id);
    if (before || after) st.bind(2, at_time).bind(3, at_row);
    if (limit) st.bind(4, *limit);
    // The answer is written as text, each row straight into it in the order
    // answered: an answer's stored parts can be megabytes, and they go to the
    // page as the stored text is, written as dump would write their value,
    // without building it or putting the page together a second time. The
    // store is left before the answer goes.
    std::string out = "[";
    std::vector<std::string> ids;
    std::vector<size_t> ends;  // where each row's record closes
    auto write = [&](db::Statement& row) {
      if (out.size() > 1) out += ',';
      json record = db::read_message(row);
      ids.push_back(record["id"].get<std::string>());
      append_open_record(out, record, ids.back(), row.opt_text_view(7));
      ends.push_back(out.size());
      out += '}';
    };
    if (backwards) {
      std::vector<int64_t> rowids;
      while (st.step()) rowids.push_back(st.i64(0));
      auto row = db.prepare(std::string(kColumns) + "FROM messages WHERE rowid = ?1");
      for (auto it = rowids.rbegin(); it != rowids.rend(); ++it) {
        row.reset();
        row.bind(1, *it);
        if (row.step()) write(row);
      }
    } else {
      while (st.step()) write(st);
    }
    out += ']';
    // Only the page's pictures are read; a row with pictures gets "images".
    auto images = db.message_image_urls(ids);
    if (images.empty()) return out;
    std::string with_images;
    with_images.reserve(out.size());
    size_t from = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto it = images.find(ids[i]);
      if (it == images.end()) continue;
      with_images.append(out, from, ends[i] - from);
      with_images += ",\"images\":" + dumped(json(it->second));
      from = ends[i];
    }
    with_images.append(out, from);
    return with_images;
  });
  return JsonText{std::move(page)};
}

// The size of a session's stored conversation, for a page that holds only
// part of it: how many messages, and the page's token estimate over them (a
// quarter of each text's characters, rounded up).
json message_totals(CommandContext& c) {
  auto id = c.args.required<std::string>("sessionId");
  return with_db(c, [&](Database& db) {
    auto st = db.prepare(
        "SELECT COUNT(*), COALESCE(SUM((length(content) + 3) / 4), 0) FROM messages WHERE session_id = ?1");
    st.bind(1, id);
    if (!st.step()) throw CommandError("Nachrichten der Session nicht zählbar");
    return json{{"messages", st.i64(0)}, {"estimatedTokens", st.i64(1)}};
  });
}

// Deletes the session's messages stored after the named one, in the order
// load_messages answers them (by time, a tie by row order), and the named
// one itself with `including`. Answers how many were deleted.
json delete_messages_after(CommandContext& c) {
  auto session_id = c.args.required<std::string>("sessionId");
  auto message_id = c.args.required<std::string>("messageId");
  auto including = c.args.optional<bool>("including").value_or(false);
  return with_db(c, [&](Database& db) {
    int64_t deleted = 0;
    db.transaction([&] {
      auto at = db.prepare("SELECT timestamp, rowid FROM messages WHERE id = ?1 AND session_id = ?2");
      at.bind(1, message_id).bind(2, session_id);
      if (!at.step()) throw CommandError(fmt::format("Nachricht {} nicht gefunden", message_id));
      auto time = at.text(0);
      auto row = at.i64(1);
      auto del = db.prepare(
          "DELETE FROM messages WHERE session_id = ?1 AND (timestamp > ?2 OR (timestamp = ?2 AND rowid > ?3) "
          "OR (?4 AND rowid = ?3))");
      del.bind(1, session_id).bind(2, time).bind(3, row).bind(4, static_cast<int64_t>(including ? 1 : 0)).run();
      deleted = del.changes();
    });
    return json(deleted);
  });
}

json clear_messages(CommandContext& c) {
  auto id = c.args.required<std::string>("sessionId");
  return with_db(c, [&](Database& db) {
    db.prepare("DELETE FROM messages WHERE session_id = ?1").bind(1, id).run();
    return json(nullptr);
  });
}

}  // namespace

void register_session_commands(CommandTable& t) {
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
  t.add("message_totals", Launch::Task, message_totals);
  t.add("clear_messages", Launch::Task, clear_messages);
  t.add("delete_messages_after", Launch::Task, delete_messages_after);
}

}  // namespace tw::session
