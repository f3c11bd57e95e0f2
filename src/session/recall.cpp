// Full-text recall over past messages and the repair of its index.
#include "session/topics.hpp"

#include <array>
#include <cctype>
#include <vector>

#include "common/console.hpp"
#include "common/utf8.hpp"
#include "db/command_support.hpp"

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

std::string recall_snippet(const std::string& text) {
  if (text.size() <= 240) return text;
  return text.substr(0, utf8_floor(text, 240)) + "…";
}

namespace {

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
    uint32_t cp = utf8_decode(w, i, len);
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

}  // namespace

void register_recall_commands(CommandTable& t) {
  t.add("search_past_messages", Launch::Task, search_past_messages);
  t.add("rebuild_messages_fts", Launch::Task, rebuild_messages_fts);
}

}  // namespace tw::session
