// Full-text recall over past messages and the repair of its index.
#include "session/topics.hpp"

#include <vector>

#include "common/console.hpp"
#include "common/utf8.hpp"
#include "db/command_support.hpp"
#include "db/recall_index.hpp"

namespace tw::session {

using db::Database;
using db::DbError;
using db::with_db;
namespace {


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
    uint32_t cp = utf8_decode(s, i, len);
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

std::string recall_snippet(const std::string& text) { return db::search_snippet(text); }

namespace {

json search_past_messages(CommandContext& c) {
  auto query = c.args.required<std::string>("query");
  auto current = c.args.optional<std::string>("currentSessionId");
  auto limit = c.args.optional<uint32_t>("limit").value_or(3);
  auto words = recall_words(query);
  if (words.empty() || limit == 0) return json::array();
  auto match = recall_expression(words);
  if (auto index = c.app.states().try_get_plain<db::RecallIndex>()) {
    // On the read connection: a running save is never waited for.
    try {
      return db::to_array(index->search(words, match, current, limit));
    } catch (const DbError& e) {
      throw CommandError(e.what());
    }
  }
  return with_db(c, [&](Database& db) {
    auto st = db.prepare(db::kRecallStatement);
    st.bind(1, match).bind(2, current).bind(3, static_cast<int64_t>(limit));
    json out = json::array();
    while (st.step()) out.push_back(db::read_search_hit(st));
    return out;
  });
}

json rebuild_messages_fts(CommandContext& c) {
  // The page runs this at every start: when both sides hold the same row
  // numbers there is nothing to repair. The check reads only what changed
  // since the last one (the first one reads both sides whole); with the
  // recall index it runs on the recall connection, so saves go on meanwhile.
  auto index = c.app.states().try_get_plain<db::RecallIndex>();
  if (index) {
    try {
      if (index->fts_rows_match_messages()) return json(0);
    } catch (const DbError&) {
      // Fall through to the full repair.
    }
  }
  return with_db(c, [&](Database& db) {
    if (!index) {
      try {
        db::ensure_recall_log(db);
        auto check = db.transaction([&] {
          auto quick = db::quick_fts_check(db);
          auto r = quick ? *quick : db::full_fts_check(db);
          if (r.same && r.record) db::record_fts_check(db, r.seq);
          return r;
        });
        if (check.same) return json(0);
      } catch (const DbError&) {
      }
    }
    return db.transaction([&] {
      // Index rows whose message is gone, then messages without an index
      // row; the recall log hears of both, as the triggers are passed by.
      db::ensure_recall_log(db);
      const char* gone = "SELECT rowid FROM messages_fts EXCEPT SELECT rowid FROM messages";
      db.exec(fmt::format("INSERT INTO recall_log(row) {}", gone));
      db.exec(fmt::format("DELETE FROM messages_fts WHERE rowid IN ({})", gone));
      db.exec("INSERT INTO recall_log(row) SELECT rowid FROM messages WHERE rowid NOT IN (SELECT rowid FROM messages_fts)");
      auto st = db.prepare(
          "INSERT INTO messages_fts(rowid, content) SELECT rowid, content FROM messages "
          "WHERE rowid NOT IN (SELECT rowid FROM messages_fts)");
      st.run();
      auto repaired = static_cast<int64_t>(st.changes());
      db::record_fts_check(db, db::recall_log_top(db));
      return json(repaired);
    });
  });
}

}  // namespace

void register_recall_commands(CommandTable& t) {
  t.add("search_past_messages", Launch::Task, search_past_messages);
  t.add("rebuild_messages_fts", Launch::Task, rebuild_messages_fts);
}

}  // namespace tw::session
