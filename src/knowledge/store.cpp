/*
 * Reads and writes the knowledge table and converts its rows to entries and JSON. Most operations
 * hand a function to with_connection, which opens a connection for that one call and turns
 * connect, server and row errors into CommandError. Selected rows pass through
 * knowledge_entry_from_row, which relies on the fixed column order of entry_select. Error patterns
 * are the exception: auto_save_error_pattern manages its own connection and holds a mutex across
 * its lookup and write.
 */
#include "knowledge/store.hpp"

#include <fmt/core.h>

#include <limits>
#include <mutex>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/unicode.hpp"

namespace tw::knowledge {

namespace {

// The order is binding: knowledge_entry_from_row reads these by index 0 to 10, and kColumnNames
// repeats them for messages. Change all three together.
constexpr const char* kEntryColumns =
    "id, category, title, content, tags, priority, status, related_ids, source, created_at, updated_at";

// `rest` follows the column list directly, so it can begin with a comma to add a further column,
// as the search does.
std::string entry_select(const char* rest) { return fmt::format("SELECT {} {}", kEntryColumns, rest); }

const char* kColumnNames[] = {"id",     "category",    "title",  "content",    "tags",      "priority",
                              "status", "related_ids", "source", "created_at", "updated_at"};

// Names the entry by its id when column 0 holds an integer, so a faulty row can be found in the
// table. `col` may lie past the end of the row.
[[noreturn]] void bad_row(const Row& row, size_t col, const char* why) {
  std::string who = row.size() > 0 && row[0].kind == Value::Kind::Int ? fmt::format("#{}", row[0].i) : "ohne lesbare ID";
  throw RowError(fmt::format("Wissenseintrag {} nicht lesbar: Spalte {} {}", who,
                             col < std::size(kColumnNames) ? kColumnNames[col] : "?", why));
}

std::string text_col(const Row& row, size_t k) {
  if (k >= row.size() || row[k].kind == Value::Kind::Null) bad_row(row, k, "ist NULL");
  if (row[k].kind != Value::Kind::Text) bad_row(row, k, "ist kein Text");
  return row[k].s;
}

// Only NULL or a missing column gives nullopt; a value of another kind still fails in text_col.
std::optional<std::string> opt_text_col(const Row& row, size_t k) {
  if (k >= row.size() || row[k].kind == Value::Kind::Null) return std::nullopt;
  return text_col(row, k);
}

int64_t int_col(const Row& row, size_t k) {
  if (k >= row.size() || row[k].kind == Value::Kind::Null) bad_row(row, k, "ist NULL");
  if (row[k].kind == Value::Kind::Int) return row[k].i;
  if (row[k].kind == Value::Kind::Text) {
    // Plain queries hand every value over as text.
    const std::string& s = row[k].s;
    size_t used = 0;
    try {
      long long v = std::stoll(s, &used);
      // The whole text must be a number: "12abc" stops after 2 of 5 characters and is refused.
      // Empty and overflowing texts make stoll throw, and all of these end in bad_row below.
      if (used == s.size()) return v;
    } catch (const std::exception&) {
    }
  }
  bad_row(row, k, "ist keine Zahl");
}

std::string datetime_col(const Row& row, size_t k) {
  if (k >= row.size() || row[k].kind == Value::Kind::Null) bad_row(row, k, "ist NULL");
  if (row[k].kind != Value::Kind::DateTime) bad_row(row, k, "ist kein Zeitpunkt");
  const DateTime& t = row[k].t;
  // The server can hold dates such as 0000-00-00, which name no real day. A zero in any one of the
  // three parts is enough to refuse the row.
  if (t.year == 0 || t.month == 0 || t.day == 0) bad_row(row, k, "ist ein Null-Datum");
  return format_datetime(t);
}

template <typename T>
json list_json(const std::vector<T>& items) {
  json a = json::array();
  for (auto& i : items) a.push_back(to_json(i));
  return a;
}

// A field of a new entry: the message of a wrongly typed one names its key.
template <typename T>
std::optional<T> entry_field(const json& v, const char* key) {
  // A text given for "priority", for instance, is reported with "for key `priority`" at the end of
  // the conversion message.
  try {
    return optional_field<T>(v, key);
  } catch (const ConvertError& e) {
    throw ConvertError{fmt::format("{} for key `{}`", e.message, key)};
  }
}

// One pattern is looked up and written at a time, so two reports of one new
// hash give one entry.
std::mutex g_pattern_mutex;

}  // namespace

json to_json(const KnowledgeEntry& e) {
  json j;
  j["id"] = e.id;
  j["category"] = e.category;
  j["title"] = e.title;
  j["content"] = e.content;
  // Absent optional values are written as null, so the keys are present in every entry.
  j["tags"] = e.tags ? json(*e.tags) : json(nullptr);
  j["priority"] = e.priority;
  j["status"] = e.status;
  j["related_ids"] = e.related_ids ? json(*e.related_ids) : json(nullptr);
  j["source"] = e.source ? json(*e.source) : json(nullptr);
  j["created_at"] = e.created_at;
  j["updated_at"] = e.updated_at;
  return j;
}

json to_json(const KnowledgeSearchResult& r) {
  json j;
  j["entry"] = to_json(r.entry);
  j["relevance"] = r.relevance;
  return j;
}

json to_json(const KnowledgeCategoryCount& c) {
  json j;
  j["name"] = c.name;
  j["count"] = c.count;
  return j;
}

// Category, title and content are required, the rest optional. Fields are assigned one after
// another, so if a later one throws, `out` already holds the earlier ones.
void from_arg(const json& v, NewKnowledge& out) {
  if (!v.is_object()) conversion_failed(v, "struct NewKnowledge");
  // A null text counts as missing.
  auto text = [&](const char* key) {
    auto s = entry_field<std::string>(v, key);
    if (!s) throw ConvertError{fmt::format("missing field `{}`", key)};
    return std::move(*s);
  };
  out.category = text("category");
  out.title = text("title");
  out.content = text("content");
  out.tags = entry_field<std::string>(v, "tags");
  // A missing or null priority leaves out.priority untouched; save_knowledge supplies the default.
  if (auto priority = entry_field<int32_t>(v, "priority")) out.priority = *priority;
  out.source = entry_field<std::string>(v, "source");
}

KnowledgeEntry knowledge_entry_from_row(const Row& row) {
  KnowledgeEntry e;
  e.id = int_col(row, 0);
  e.category = text_col(row, 1);
  e.title = text_col(row, 2);
  e.content = text_col(row, 3);
  e.tags = opt_text_col(row, 4);
  int64_t p = int_col(row, 5);
  // Checked before the cast, which would otherwise silently turn a value outside 32 bits into a
  // different priority.
  if (p < std::numeric_limits<int32_t>::min() || p > std::numeric_limits<int32_t>::max())
    bad_row(row, 5, "liegt außerhalb von 32 Bit");
  e.priority = static_cast<int32_t>(p);
  e.status = text_col(row, 6);
  e.related_ids = opt_text_col(row, 7);
  e.source = opt_text_col(row, 8);
  e.created_at = datetime_col(row, 9);
  e.updated_at = datetime_col(row, 10);
  return e;
}

// Runs `work` on a connection of its own, with settings resolved anew for each call. `prefix` goes
// in front of connect failures only. If `work` throws, close() is skipped and the connection is
// destroyed as the stack unwinds.
void with_connection(const std::function<void(Connection&)>& work, const std::string& prefix) {
  auto opened = Connection::open(resolve_settings());
  if (auto* f = std::get_if<ConnectFailure>(&opened)) throw CommandError(prefix + f->text);
  auto& conn = std::get<Connection>(opened);
  try {
    work(conn);
  } catch (const ServerError& e) {
    throw CommandError(e.what());
  } catch (const RowError& e) {
    throw CommandError(e.what());
  }
  conn.close();
}

// Priority outranks relevance in the sort: a priority 3 hit with relevance 0.2 comes before a
// priority 2 hit with 5.0. Relevance decides only between entries equal in both priority and
// usage_count.
std::vector<KnowledgeSearchResult> search_knowledge(const std::string& query, const std::optional<std::string>& category,
                                                    uint64_t limit) {
  static const std::string q1 = entry_select(
      ", MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) as relevance FROM knowledge "
      "WHERE MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) AND category = ? AND status = 'active' "
      "ORDER BY priority DESC, usage_count DESC, relevance DESC LIMIT ?");
  static const std::string q2 = entry_select(
      ", MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) as relevance FROM knowledge "
      "WHERE MATCH(title, content, tags) AGAINST(? IN NATURAL LANGUAGE MODE) AND status = 'active' "
      "ORDER BY priority DESC, usage_count DESC, relevance DESC LIMIT ?");
  std::vector<KnowledgeSearchResult> out;
  with_connection([&](Connection& c) {
    // The query is bound twice, once for the score column and once for the WHERE clause. The
    // parameters must stay in the order of the question marks.
    auto rows = category ? c.execute(q1, {query, query, *category, limit}) : c.execute(q2, {query, query, limit});
    for (auto& r : rows) {
      KnowledgeSearchResult res{knowledge_entry_from_row(r), 0};
      // The 11 entry columns take indexes 0 to 10, so the score is at 11. If it is not a double,
      // relevance stays 0.
      if (r.size() > 11 && r[11].kind == Value::Kind::Double) res.relevance = r[11].d;
      out.push_back(std::move(res));
    }
  });
  console::out("🔍 Wissensbasis-Suche '{}': {} Treffer", query, out.size());
  return out;
}

// Does not filter by status, so an entry that the searches and lists leave out can still be
// fetched by id. An unknown id gives nullopt, not an error.
std::optional<KnowledgeEntry> get_knowledge(int64_t id) {
  static const std::string q3 = entry_select("FROM knowledge WHERE id = ?");
  std::optional<KnowledgeEntry> out;
  with_connection([&](Connection& c) {
    auto rows = c.execute(q3, {id});
    if (!rows.empty()) out = knowledge_entry_from_row(rows.front());
  });
  return out;
}

// Despite the date in the sort, priority comes first: an old entry of high priority precedes a
// newer one of lower priority, and `limit` cuts after that order.
std::vector<KnowledgeEntry> get_recent_knowledge(uint64_t limit, const std::optional<std::string>& category) {
  static const std::string q4 = entry_select(
      "FROM knowledge WHERE status = 'active' AND category = ? ORDER BY priority DESC, updated_at DESC LIMIT ?");
  static const std::string q5 =
      entry_select("FROM knowledge WHERE status = 'active' ORDER BY priority DESC, updated_at DESC LIMIT ?");
  std::vector<KnowledgeEntry> out;
  with_connection([&](Connection& c) {
    auto rows = category ? c.execute(q4, {*category, limit}) : c.execute(q5, {limit});
    for (auto& r : rows) out.push_back(knowledge_entry_from_row(r));
  });
  return out;
}

std::vector<KnowledgeCategoryCount> get_knowledge_categories() {
  std::vector<KnowledgeCategoryCount> out;
  with_connection([&](Connection& c) {
    auto rows = c.query(
        "SELECT category, COUNT(*) as count FROM knowledge WHERE status = 'active' GROUP BY category ORDER BY count "
        "DESC");
    for (auto& r : rows) {
      if (r.size() < 2 || r[0].kind != Value::Kind::Text) throw RowError("Kategoriezeile nicht lesbar");
      // This is a plain query, so the count arrives as text such as "7" and int_col parses it.
      out.push_back({r[0].s, int_col(r, 1)});
    }
  });
  return out;
}

int64_t save_knowledge(const NewKnowledge& e) {
  int64_t id = 0;
  with_connection([&](Connection& c) {
    c.execute(
        "INSERT INTO knowledge (category, title, content, tags, priority, status, source, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 'active', ?, NOW(), NOW())",
        {e.category, e.title, e.content, e.tags ? Param(*e.tags) : Param(nullptr), int64_t(e.priority.value_or(2)),
         e.source ? Param(*e.source) : Param(nullptr)});
    // Zero means the server generated no id for the insert, so there is none to return to the
    // caller.
    if (c.last_insert_id() == 0) throw CommandError("Keine Insert-ID");
    id = static_cast<int64_t>(c.last_insert_id());
  });
  console::out("💾 Wissen gespeichert: {} (ID: {})", e.title, id);
  return id;
}

// Counts rows of every status, so the number can exceed the sum of the category counts, which
// cover active entries only.
std::string test_knowledge_connection() {
  int64_t count = 0;
  with_connection(
      [&](Connection& c) {
        auto rows = c.query("SELECT COUNT(*) FROM knowledge");
        if (!rows.empty()) count = int_col(rows.front(), 0);
      },
      "Verbindungsfehler: ");
  console::out("✅ Wissensbasis verbunden: {} Einträge", count);
  return fmt::format("Verbunden! {} Einträge in der Wissensbasis", count);
}

// Raises the usage_count that search_knowledge sorts by. Reading an entry does not do this, so a
// hit counts only through this call. An unknown id updates no row and raises no error.
void track_knowledge_hit(int64_t id) {
  with_connection([&](Connection& c) {
    c.execute("UPDATE knowledge SET usage_count = usage_count + 1, last_used = NOW() WHERE id = ?", {id});
  });
}

std::string pattern_title(const std::string& message, const std::string& tool) {
  return fmt::format("Auto-Pattern: {} Fehler in {}", utf8_prefix(message, 60), tool);
}

std::string pattern_content(const std::string& hash, const std::string& message, const std::string& tool,
                            int32_t count) {
  // The arguments follow the placeholders: tool, count, message, hash, and the count again for the
  // closing note.
  return fmt::format(
      "## Automatisch erkanntes Fehler-Pattern\n\n**Tool:** {}\n**Häufigkeit:** {}x aufgetreten\n**Fehlermeldung:**\n"
      "```\n{}\n```\n\n**Hash:** `{}`\n\n> Dieses Pattern wurde automatisch erstellt nachdem der Fehler {}x "
      "aufgetreten ist.\n> Bitte Lösung/Workaround ergänzen.",
      tool, count, utf8_prefix(message, 500), hash, count);
}

// Tool "Bash" and hash "ab12" give "auto-pattern,fehler,bash,ab12". The hash must stay an element
// of its own, because auto_save_error_pattern finds the entry again by it.
std::string pattern_tags(const std::string& hash, const std::string& tool) {
  return fmt::format("auto-pattern,fehler,{},{}", unicode::to_lower(tool), hash);
}

int64_t auto_save_error_pattern(const std::string& hash, const std::string& message, const std::string& tool,
                                int32_t count) {
  // Taken before connecting and held until return. Without it two threads could both find no entry
  // for a new hash and both insert one.
  std::lock_guard pattern_lock(g_pattern_mutex);
  std::optional<int64_t> found;
  int64_t id = 0;
  auto opened = Connection::open(resolve_settings());
  if (auto* f = std::get_if<ConnectFailure>(&opened)) throw CommandError(f->text);
  auto& c = std::get<Connection>(opened);
  try {
    // The hash is matched as one whole element of the comma list.
    auto rows = c.execute(
        "SELECT id FROM knowledge WHERE category = 'fehler' AND FIND_IN_SET(?, tags) > 0 AND status = 'active' LIMIT 1",
        {hash});
    // Whether an id was found decides between update and insert here, and between the two console
    // lines at the end.
    if (!rows.empty()) found = int_col(rows.front(), 0);
    if (found) {
      // Appends a line with the time and new total instead of rewriting the text, so additions
      // made by hand survive. The count in the first part stays as it was at insertion. The
      // doubled backslashes reach the server as \n, which it reads as line breaks.
      c.execute(
          "UPDATE knowledge SET content = CONCAT(content, '\\n\\n---\\nWeiteres Auftreten: ', NOW(), ' (', ?, "
          "'x gesamt)'), updated_at = NOW() WHERE id = ?",
          {int64_t(count), *found});
      id = *found;
    } else {
      // The category, status and hash tag written here are the three things the lookup above
      // tests; changing one of them alone would produce a new entry on each report.
      c.execute(
          "INSERT INTO knowledge (category, title, content, tags, priority, status, source, created_at, updated_at) "
          "VALUES ('fehler', ?, ?, ?, 2, 'active', 'auto-pattern', NOW(), NOW())",
          {pattern_title(message, tool), pattern_content(hash, message, tool, count), pattern_tags(hash, tool)});
      if (c.last_insert_id() == 0) throw CommandError("Keine Insert-ID");
      id = static_cast<int64_t>(c.last_insert_id());
    }
  } catch (const ServerError& e) {
    throw CommandError(e.what());
  } catch (const RowError& e) {
    throw CommandError(e.what());
  }
  // Reached only after a successful write, so the console lines below never announce a pattern
  // that failed to save.
  c.close();
  if (found) console::out("📝 Fehler-Pattern #{} aktualisiert ({}x)", id, count);
  else console::out("🆕 Neues Fehler-Pattern in KB gespeichert: #{} ({}x {})", id, count, tool);
  return id;
}

}  // namespace tw::knowledge
