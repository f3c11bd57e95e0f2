/*
 * Builds full-text queries from a message, a project name or a tool call, runs them on the
 * knowledge table and renders the rows as a text block. The message path merges keywords into the
 * shared g_topic under g_topic_mutex, queries with the topic's strongest words, then filters by
 * relevance, category, project and ids already shown. The session path asks a HintsCache first and
 * stores its result there, empty ones included. Both turn a failed connection into an empty,
 * successful outcome and a failed statement into an error outcome. The tool path keeps no state
 * and has no handler of its own for connection or statement errors.
 */
#include "knowledge/hints.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/strings.hpp"
#include "common/unicode.hpp"
#include "knowledge/keywords.hpp"

namespace tw::knowledge {

namespace {

// Upper bound for one message: build_smart_hints takes the smaller of this and the request, so a
// request of 5 gives at most 3.
constexpr int kHintCap = 3;
// Rows fetched beyond the cap, because the filters after the query discard some: with a cap of 3
// the LIMIT is 13.
constexpr int kExtraRows = 10;
constexpr size_t kTopKeywords = 8;
// Less than one full count, so it decides between equal counts without overturning a higher one: a
// word of the current message seen twice (2.5) beats an older one seen twice, but not one seen
// three times.
constexpr double kCurrentBonus = 0.5;
constexpr size_t kFallbackQueryBytes = 100;
constexpr double kRelevanceThreshold = 1.5;
// Length of the shown-id list after trimming; an id that drops off the front may be offered again.
constexpr size_t kShownKept = 30;
constexpr const char* kExcludedCategories[] = {"hook", "setup", "skill", "access", "claude-md", "slash-command"};

// Guards all access to g_topic. It is not recursive, so code holding it must not call
// session_topic_snapshot, reset_session_topic or kb_session_status.
std::mutex g_topic_mutex;
SessionTopic g_topic;

// A hint row: id, category, title, content_preview, tags, [priority,] relevance.
std::optional<KnowledgeHint> hint_from_row(const Row& r, bool with_priority) {
  // The SELECT with priority yields 7 columns, the one without yields 6. The size is checked first
  // because the lines below index the row directly.
  size_t need = with_priority ? 7 : 6;
  if (r.size() < need) return std::nullopt;
  auto text = [&](size_t k) { return r[k].kind == Value::Kind::Text; };
  if (r[0].kind != Value::Kind::Int || !text(1) || !text(2) || !text(3)) return std::nullopt;
  // Tags is the one column that may be NULL; it then stays an empty optional, while a wrong kind
  // anywhere rejects the whole row.
  if (r[4].kind != Value::Kind::Null && !text(4)) return std::nullopt;
  KnowledgeHint h;
  h.id = r[0].i;
  h.category = r[1].s;
  h.title = r[2].s;
  h.content_preview = r[3].s;
  if (text(4)) h.tags = r[4].s;
  // Relevance sits at index 5, or at 6 when priority comes before it. The flag must therefore
  // match the SELECT that produced the row.
  size_t rel = 5;
  if (with_priority) {
    // The 64-bit value is range-checked before narrowing, so the cast to int32_t cannot change it.
    if (r[5].kind != Value::Kind::Int || r[5].i < INT32_MIN || r[5].i > INT32_MAX) return std::nullopt;
    h.priority = static_cast<int32_t>(r[5].i);
    rel = 6;
  }
  if (r[rel].kind != Value::Kind::Double) return std::nullopt;
  h.relevance = r[rel].d;
  return h;
}

// Rows that do not convert are skipped without a log line, so the result can be shorter than the
// input, or empty although the server returned rows.
std::vector<KnowledgeHint> hints_from_rows(const std::vector<Row>& rows, bool with_priority) {
  std::vector<KnowledgeHint> out;
  for (auto& r : rows)
    if (auto h = hint_from_row(r, with_priority)) out.push_back(std::move(*h));
  return out;
}


// Compares the whole category exactly, including case: "hook" is excluded, "Hook" or "hooks" is
// not.
bool excluded(const std::string& category) {
  return std::any_of(std::begin(kExcludedCategories), std::end(kExcludedCategories),
                     [&](const char* c) { return category == c; });
}

// A connection for a hint builder: timeouts and failures are logged and give none.
std::optional<Connection> hints_connection() {
  auto opened = Connection::open(resolve_settings(), kConnectWait);
  if (auto* f = std::get_if<ConnectFailure>(&opened)) {
    if (f->timed_out) console::out("⚠️ KB-Hints: DB-Timeout (3s)");
    else console::out("⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: {}", f->text);
    return std::nullopt;
  }
  // Connection has no copy constructor, so it has to be moved out of the variant.
  return std::move(std::get<Connection>(opened));
}

}  // namespace

// Each entry's first line starts with its own line break, which together with the joining break
// leaves a blank line between entries. An empty list still yields the frame with 0 hits, so the
// builders here return before calling this when they have nothing.
std::string render_hints_block(const std::vector<KnowledgeHint>& rows) {
  std::vector<std::string> lines{"<knowledge-hints>", fmt::format("Relevante KB-Einträge ({} Treffer):", rows.size())};
  for (auto& h : rows) {
    lines.push_back(fmt::format("\n**#{}** [{}] {}", h.id, h.category, h.title));
    lines.push_back(h.content_preview);
    if (h.tags && !h.tags->empty()) lines.push_back("Tags: " + *h.tags);
  }
  lines.push_back("</knowledge-hints>");
  return joined(lines, "\n");
}

// ---- per-message hints ----------------------------------------------------

SessionTopic session_topic_snapshot() {
  // The copy is made while the lock is held, so the caller gets a consistent state that later
  // messages do not change.
  std::lock_guard g(g_topic_mutex);
  return g_topic;
}

void reset_session_topic() {
  {
    std::lock_guard g(g_topic_mutex);
    g_topic = SessionTopic{};
  }
  console::out("🔄 Session-Topic zurückgesetzt (Smart Hints v2)");
}

std::string kb_session_status() {
  std::lock_guard g(g_topic_mutex);
  return fmt::format("Keywords: {} | Shown: {} | Messages: {} | Project: {}", g_topic.keyword_counts.size(),
                     g_topic.shown_ids.size(), g_topic.message_count, g_topic.current_project.value_or("none"));
}

// Counts the message in the topic first and searches afterwards, so messages that return no hints
// still shape later queries. With a request of 0 nothing is taken and the text is empty.
HintsOutcome build_smart_hints(const std::string& text, int requested) {
  const int cap = std::min(requested, kHintCap);
  auto keywords = extract_keywords(text);
  auto project = detect_project(text);

  std::string query;
  uint32_t message_no = 0;
  {
    std::lock_guard g(g_topic_mutex);
    auto& t = g_topic;
    // A message that names no project leaves the current one in place. Naming a different one, or
    // the first one after messages without any, drops the counts and shown ids gathered so far.
    if (project && t.current_project != project) {
      console::out("🔀 Projekt-Wechsel erkannt: {} → {} — Reset Hints", debug_optional(t.current_project), *project);
      t.shown_ids.clear();
      t.keyword_counts.clear();
      t.message_count = 0;
      t.current_project = project;
    }
    // extract_keywords returns no duplicates, so a word counts once per message however often it
    // is repeated in it.
    for (auto& k : keywords) ++t.keyword_counts[k];
    ++t.message_count;
    message_no = t.message_count;

    std::vector<std::pair<std::string, double>> weighted;
    for (auto& [k, n] : t.keyword_counts) {
      bool current = std::find(keywords.begin(), keywords.end(), k) != keywords.end();
      weighted.emplace_back(k, n + (current ? kCurrentBonus : 0.0));
    }
    // The map iterates in key order and the sort is stable, so equal weights stay alphabetical and
    // the query is the same for the same topic.
    std::stable_sort(weighted.begin(), weighted.end(), [](auto& a, auto& b) { return a.second > b.second; });
    std::vector<std::string> order;
    for (auto& w : weighted) order.push_back(w.first);
    // Reached when neither this message nor earlier ones of the topic gave a keyword; the start of
    // the raw text then serves as the query.
    if (order.empty()) query = std::string(utf8_prefix(text, kFallbackQueryBytes));
    else query = joined(std::vector<std::string>(order.begin(), order.begin() + std::min(order.size(), kTopKeywords)), " ");
    console::out("📊 Session-Keywords ({} unique, msg #{}): {}", t.keyword_counts.size(), t.message_count,
                 debug_list(order, 5));
  }
  // Hints for the 1st, 2nd, 4th, 6th … message of a topic.
  if (message_no >= 2 && message_no % 2 == 1) return HintsOutcome::hints("");
  // Uses the project found in this message, not the topic's current one. It is added after the
  // limit of 8 keywords and so cannot be cut off by it.
  if (project) query += " " + *project;

  // Opened after the lock's scope has ended, so a wait of up to 3 s does not block other users of
  // the topic.
  auto conn = hints_connection();
  if (!conn) return HintsOutcome::hints("");
  std::vector<Row> rows;
  const int64_t limit = cap + kExtraRows;
  try {
    if (project) {
      // Parameters follow the order of the question marks: score, WHERE, tag pattern, ranking,
      // limit. A row with relevance 2.0, priority 3, usage 80 and a matching tag ranks at 10 + 200
      // + 15 + 50 = 275, so the tag bonus is worth 0.1 of relevance.
      rows = conn->execute(
          "SELECT\nid, category, title,\nSUBSTRING(content, 1, 300) as content_preview,\ntags, priority,\n"
          "MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) as relevance\nFROM knowledge\n"
          "WHERE status = 'active'\nAND MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE)\n"
          "ORDER BY\nCASE WHEN tags LIKE ? THEN 10 ELSE 0 END +\n"
          "(MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) * 100) +\n(priority * 5) +\n"
          "LEAST(usage_count, 50)\nDESC\nLIMIT ?",
          {query, query, fmt::format("%{}%", *project), query, limit});
    } else {
      // The same ranking without the tag bonus, hence one parameter fewer.
      rows = conn->execute(
          "SELECT\nid, category, title,\nSUBSTRING(content, 1, 300) as content_preview,\ntags, priority,\n"
          "MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) as relevance\nFROM knowledge\n"
          "WHERE status = 'active'\nAND MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE)\n"
          "ORDER BY\n(MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) * 100) +\n(priority * 5) +\n"
          "LEAST(usage_count, 50)\nDESC\nLIMIT ?",
          {query, query, query, limit});
    }
  } catch (const ServerError& e) {
    return HintsOutcome::error(e.what());
  }
  // The rows own their values, so the connection can go before they are filtered.
  conn->close();
  if (rows.empty()) return HintsOutcome::hints("");

  std::vector<KnowledgeHint> candidates;
  // The threshold is inclusive: 1.5 passes. Moving out of the loop variable is fine because the
  // vector is a temporary that lives until the loop ends.
  for (auto& h : hints_from_rows(rows, true))
    if (h.relevance >= kRelevanceThreshold && !excluded(h.category)) candidates.push_back(std::move(h));
  if (candidates.empty()) {
    console::out("🔍 Keine Hints über Relevanz-Schwelle ({:.1f}) nach Kategorie-Filter", kRelevanceThreshold);
    return HintsOutcome::hints("");
  }

  // A preference rather than a strict filter: if no candidate carries the project in its tags, all
  // candidates stay. The match is a case-insensitive substring search, so project "app" also
  // matches the tag "appimage".
  if (project) {
    std::string p = unicode::to_lower(*project);
    std::vector<KnowledgeHint> tagged;
    for (auto& h : candidates)
      if (h.tags && unicode::to_lower(*h.tags).find(p) != std::string::npos) tagged.push_back(h);
    if (!tagged.empty()) {
      console::out("🔍 Projekt-Filter '{}': {} von {} Treffern", *project, tagged.size(), candidates.size());
      candidates = std::move(tagged);
    } else {
      console::out("🔍 Projekt-Filter '{}' ergab 0 Treffer, Fallback auf {} Basis-Treffer", *project,
                   candidates.size());
    }
  }

  std::vector<KnowledgeHint> taken;
  {
    std::lock_guard g(g_topic_mutex);
    // Candidates keep the server's ranking, so skipping ids already shown lets the next best ones
    // move up until the cap is reached.
    for (auto& h : candidates) {
      if (static_cast<int>(taken.size()) >= cap) break;
      if (std::find(g_topic.shown_ids.begin(), g_topic.shown_ids.end(), h.id) == g_topic.shown_ids.end())
        taken.push_back(h);
    }
  }
  if (taken.empty()) return HintsOutcome::hints("");
  {
    std::lock_guard g(g_topic_mutex);
    auto& ids = g_topic.shown_ids;
    for (auto& h : taken) ids.push_back(h.id);
    // New ids are at the end, so the oldest leave from the front: 30 kept plus 3 new makes 33, and
    // the first 3 are erased.
    if (ids.size() > kShownKept) ids.erase(ids.begin(), ids.end() - kShownKept);
  }

  std::string block = render_hints_block(taken);
  console::out("🔍 Smart Hints v2 für '{}': {} Treffer, {} Bytes", utf8_prefix(query, 40), taken.size(),
               block.size());
  return HintsOutcome::hints(std::move(block));
}

HintsOutcome build_message_hints(const std::string& text) { return build_smart_hints(text, 5); }

// ---- session hints ---------------------------------------------------------

std::optional<std::string> HintsCache::lookup(const std::string& key) {
  std::lock_guard g(mutex_);
  auto it = entries_.find(key);
  // An entry exactly 15 s old counts as expired. It is not removed here and stays until it is
  // overwritten, evicted or cleared.
  if (it == entries_.end() || clock_() - it->second.stored >= kTtl) return std::nullopt;
  return it->second.text;
}

void HintsCache::store(const std::string& key, std::string text) {
  std::lock_guard g(mutex_);
  // The check comes before the key is looked up, so a full map gives up its oldest entry even when
  // the store overwrites an existing key. The map is not empty here, so min_element yields an
  // entry that can be erased.
  if (entries_.size() >= kCapacity) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](auto& a, auto& b) { return a.second.stored < b.second.stored; });
    entries_.erase(oldest);
  }
  entries_[key] = Entry{std::move(text), clock_()};
}

// The count includes expired entries that were still in the map.
size_t HintsCache::clear() {
  std::lock_guard g(mutex_);
  size_t n = entries_.size();
  entries_.clear();
  return n;
}

size_t HintsCache::size() {
  std::lock_guard g(mutex_);
  return entries_.size();
}

// Ignores the age, so it can be true for a key that lookup no longer returns.
bool HintsCache::contains(const std::string& key) {
  std::lock_guard g(mutex_);
  return entries_.count(key) > 0;
}

HintsCache& hints_cache() {
  // Created on the first call and shared by the one-argument build_session_hints and
  // invalidate_kb_cache.
  static HintsCache cache;
  return cache;
}

std::string session_hints_query(const std::optional<std::string>& project) {
  std::vector<std::string> terms;
  if (project) {
    terms.push_back(*project);
    std::string lower = unicode::to_lower(*project);
    // The tests are independent and their terms add up: "Dolibarr-Bericht" gives "Dolibarr-Bericht
    // dolibarr bericht modul fehler workaround aktiv".
    auto has = [&](const char* s) { return lower.find(s) != std::string::npos; };
    if (has("dolibarr")) terms.push_back("dolibarr");
    if (has("claude")) terms.push_back("tallowick tauri");
    if (has("bericht")) terms.push_back("bericht modul");
    if (has("kunden") && !site_data().kunden_phrase.empty()) terms.push_back(site_data().kunden_phrase);
  }
  terms.push_back("fehler workaround aktiv");
  return joined(terms, " ");
}

HintsOutcome build_session_hints(const std::optional<std::string>& project, HintsCache& cache) {
  constexpr int64_t kLimit = 5;
  std::string query = session_hints_query(project);
  console::out("📋 Proaktive KB-Abfrage: '{}'", utf8_prefix(query, 60));
  std::string key = fmt::format("{}:{}", query, kLimit);
  // An empty text is a hit too: it records that the query found nothing, and the server is not
  // asked again.
  if (auto hit = cache.lookup(key)) {
    console::out("⚡ KB-Cache HIT für '{}'", utf8_prefix(query, 40));
    return HintsOutcome::hints(std::move(*hit));
  }

  auto conn = hints_connection();
  // Connection failures and statement errors are not cached, so the next call tries the server
  // again.
  if (!conn) return HintsOutcome::hints("");
  std::vector<Row> rows;
  try {
    // Priority decides first here and relevance only breaks ties. The column list has no priority,
    // which is why the rows are converted with false below.
    rows = conn->execute(
        "SELECT\nid, category, title,\nSUBSTRING(content, 1, 300) as content_preview,\ntags,\n"
        "MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) as relevance\nFROM knowledge\n"
        "WHERE status = 'active'\nAND MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE)\n"
        "ORDER BY priority DESC, usage_count DESC, relevance DESC\nLIMIT ?",
        {query, query, kLimit});
  } catch (const ServerError& e) {
    return HintsOutcome::error(e.what());
  }
  conn->close();

  auto hints = hints_from_rows(rows, false);
  if (hints.empty()) {
    console::out("🔍 KB-Hints für '{}': keine Treffer", utf8_prefix(query, 40));
    cache.store(key, "");
    return HintsOutcome::hints("");
  }
  std::string block = render_hints_block(hints);
  console::out("🔍 KB-Hints für '{}': {} Treffer, {} Bytes (cached)", utf8_prefix(query, 40), hints.size(),
               block.size());
  // The cache gets its copy before the block is moved into the outcome; the other order would
  // store a moved-from string.
  cache.store(key, block);
  return HintsOutcome::hints(std::move(block));
}

HintsOutcome build_session_hints(const std::optional<std::string>& project) {
  return build_session_hints(project, hints_cache());
}

// Without this call a changed entry can stay unseen by session hints until the cached text is 15 s
// old.
size_t invalidate_kb_cache() {
  size_t n = hints_cache().clear();
  console::out("🗑️ KB-Cache invalidiert ({} Eintraege geloescht)", n);
  return n;
}

// ---- tool hints ------------------------------------------------------------

namespace {

// A row applies when the tool is in its list and the command contains a needle; all its terms are
// then added. The views point at string literals, which live as long as the program.
struct TermRow {
  std::vector<std::string_view> tools;
  std::vector<std::string_view> needles;  // any one suffices
  std::vector<std::string_view> terms;
};

// Every row is tested, so several can add terms: Read with "dolibarr/card.php" gives "dolibarr"
// and "php". Needles are case-sensitive substrings, so ".ts" also fits ".tsx".
const std::vector<TermRow> kToolTerms = {
    {{"Bash"}, {"npm", "node"}, {"npm"}},
    {{"Bash"}, {"git"}, {"git"}},
    {{"Bash"}, {"docker"}, {"docker"}},
    {{"Bash"}, {"cargo"}, {"cargo", "rust"}},
    {{"Bash"}, {"dolibarr"}, {"dolibarr"}},
    {{"Bash"}, {"mysql"}, {"mysql", "sql"}},
    {{"Read", "Edit", "Write"}, {"dolibarr"}, {"dolibarr"}},
    {{"Read", "Edit", "Write"}, {".php"}, {"php"}},
    {{"Read", "Edit", "Write"}, {".rs"}, {"rust"}},
    {{"Read", "Edit", "Write"}, {".ts", ".svelte"}, {"svelte"}},
};

constexpr size_t kContextWords = 10;
constexpr size_t kContextWordMin = 5;  // longer than 4 bytes
constexpr size_t kToolContentBytes = 300;

}  // namespace

std::string tool_hints_query(const std::string& tool, const std::optional<std::string>& command,
                             const std::optional<std::string>& context) {
  // The tool name comes first, so the query is never without a term for a named tool. Bash with
  // "cargo build" and the context "Fix the failing tests" gives "Bash cargo rust failing tests".
  std::vector<std::string> terms{tool};
  if (command) {
    for (auto& row : kToolTerms) {
      if (std::find(row.tools.begin(), row.tools.end(), tool) == row.tools.end()) continue;
      bool hit = std::any_of(row.needles.begin(), row.needles.end(),
                             [&](auto n) { return command->find(n) != std::string::npos; });
      if (hit)
        for (auto t : row.terms) terms.emplace_back(t);
    }
  }
  if (context) {
    auto words = unicode::split_whitespace(*context);
    // Cut before the length test, so short words use up places among the ten.
    if (words.size() > kContextWords) words.resize(kContextWords);
    for (auto& w : words) {
      // Length is in bytes, not characters: "über" has 5 bytes in UTF-8 and is kept, "test" has 4
      // and is skipped.
      if (w.size() < kContextWordMin) continue;
      std::string word = unicode::to_lower(w);
      if (std::find(terms.begin(), terms.end(), word) == terms.end()) terms.push_back(word);
    }
  }
  return joined(terms, " ");
}

std::vector<KnowledgeEntry> find_tool_hints(const std::string& tool, const std::optional<std::string>& command,
                                            const std::optional<std::string>& context) {
  std::string query = tool_hints_query(tool, command, context);
  std::vector<KnowledgeEntry> out;
  with_connection([&](Connection& c) {
    auto rows = c.execute(
        "SELECT id, category, title, content, tags, priority, status,\nrelated_ids, source, created_at, updated_at\n"
        "FROM knowledge\nWHERE status = 'active'\nAND MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE)\n"
        "ORDER BY priority DESC, updated_at DESC\nLIMIT 3",
        {query});
    for (auto& r : rows) {
      // The try sits inside the loop, so one bad row does not cost the remaining ones.
      try {
        out.push_back(knowledge_entry_from_row(r));
      } catch (const RowError&) {
        // A row that does not convert is left out of the hints.
      }
    }
  });
  if (!out.empty()) {
    std::vector<std::string> titles;
    for (auto& e : out) titles.push_back(e.title);
    console::out("💡 {} Wissens-Hints geladen für Tool '{}': {}", out.size(), tool, debug_list(titles, titles.size()));
  }
  return out;
}

std::string format_tool_hints(const std::string& tool, const std::vector<KnowledgeEntry>& entries) {
  // No entries means no frame either, unlike render_hints_block.
  if (entries.empty()) return "";
  std::vector<std::string> lines{"<knowledge-hints>", fmt::format("Relevante Informationen für {}:", tool)};
  for (auto& e : entries) {
    lines.push_back(fmt::format("\n**{}** ({})", e.title, e.category));
    // Content of exactly 300 bytes stays whole; longer content is shortened and marked with "...".
    if (e.content.size() <= kToolContentBytes) lines.push_back(e.content);
    else lines.push_back(std::string(unicode::cut_after(e.content, kToolContentBytes)) + "...");
  }
  lines.push_back("</knowledge-hints>");
  return joined(lines, "\n");
}

}  // namespace tw::knowledge
