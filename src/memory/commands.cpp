// Commands on the memory entries and the problem patterns.
#include "memory/commands.hpp"

#include <map>

#include "common/console.hpp"
#include "common/utf8.hpp"
#include "db/command_support.hpp"
#include "memory/memory_entry.hpp"
#include "memory/patterns.hpp"

namespace tw::memory {

namespace {

using db::with_db_checked;

// The flag is a pointer to member, so one body serves both `auto_load` and `sticky`. The filter
// runs here and not in SQL: every row is read and converted first, so one unreadable row fails the
// call even if its flag is not set.
json entries_where(CommandContext& c, bool MemoryEntry::*flag, bool log_count) {
  return with_db_checked(c, [&](db::Database& db) {
    json out = json::array();
    for (auto& e : db.list_memory_entries())
      if (e.*flag) out.push_back(e);
    if (log_count) console::out("🧠 {} Auto-Load Einträge für Session-Start", out.size());
    return out;
  });
}

json list_memory_entries(CommandContext& c) {
  return with_db_checked(c, [](db::Database& db) { return db::to_array(db.list_memory_entries()); });
}

json get_autoload_memory(CommandContext& c) { return entries_where(c, &MemoryEntry::auto_load, true); }

json get_sticky_memory_entries(CommandContext& c) { return entries_where(c, &MemoryEntry::sticky, false); }

json save_memory_entry(CommandContext& c) {
  // The argument is converted before the database work begins, so a malformed entry throws and no
  // row is written.
  auto e = c.args.required<MemoryEntry>("entry");
  console::out("🧠 Speichere Memory: {} (sticky={}, auto_load={})", e.key, e.sticky, e.auto_load);
  return with_db_checked(c, [&](db::Database& db) {
    // REPLACE drops a row with the same id and inserts a new one. All eight columns must therefore
    // be listed, as a column left out would not keep its old value.
    auto st = db.prepare(
        "INSERT OR REPLACE INTO memory (id, category, key, value, sticky, auto_load, last_used, use_count) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // The value is stored as JSON text, so the string abc goes in with its quotes and
    // `value_from_column` parses it back to the same string.
    st.bind(1, e.id).bind(2, category_name(e.category)).bind(3, e.key).bind(4, compact_json(e.value));
    st.bind(5, e.sticky ? 1 : 0).bind(6, e.auto_load ? 1 : 0).bind(7, e.last_used);
    st.bind(8, static_cast<int64_t>(e.use_count)).run();
    // Widened to int64_t, which holds the full uint32_t range; `list_memory_entries` refuses a
    // count outside that range on the way back.
    return json(nullptr);
  });
}

json delete_memory_entry(CommandContext& c) {
  auto id = c.args.required<std::string>("id");
  return with_db_checked(c, [&](db::Database& db) {
    // The number of deleted rows is not looked at, so an unknown id gives null just like a
    // successful delete.
    db.prepare("DELETE FROM memory WHERE id = ?1").bind(1, id).run();
    return json(nullptr);
  });
}

json load_memory(CommandContext& c) {
  console::out_line("🧠 Lade Gedächtnis-System...");
  return with_db_checked(c, [](db::Database& db) {
    auto entries = db.list_memory_entries();
    uint64_t sticky = 0;
    json by_category = json::object();
    for (auto& e : entries) {
      const char* name = category_name(e.category);
      // A name not seen before starts from the default 0. Two Hook entries and one Skill entry
      // give {"Hook": 2, "Skill": 1}; a category without entries gets no key. A stored category
      // outside the six names is counted under Pattern, because the row reader maps it there.
      by_category[name] = by_category.value(name, uint64_t{0}) + 1;
      if (e.sticky) ++sticky;
    }
    console::out("🧠 {} Einträge geladen ({} sticky)", entries.size(), sticky);
    json out = json::object();
    out["total"] = static_cast<uint64_t>(entries.size());
    out["sticky"] = sticky;
    out["by_category"] = std::move(by_category);
    return out;
  });
}

json save_pattern_cmd(CommandContext& c) {
  auto p = c.args.required<Pattern>("pattern");
  console::out("📝 Speichere Vorgehensweise: {}", p.name);
  return with_db_checked(c, [&](db::Database& db) {
    memory::save_pattern(db, p);
    return json(nullptr);
  });
}

json detect_issue(CommandContext& c) {
  auto message = c.args.required<std::string>("errorMessage");
  c.args.required<std::string>("context");  // the failed tool's name; not used
  // Only the log line is shortened; the search below gets the whole message.
  console::out("🔍 Prüfe auf bekannte Probleme: {}", utf8_prefix(message, 50));
  return with_db_checked(c, [&](db::Database& db) {
    // The patterns are read afresh on each call, so one just saved is found at once. No match is a
    // normal outcome and gives null.
    auto found = find_pattern(list_patterns(db), message);
    return found ? json(*found) : json(nullptr);
  });
}

}  // namespace

// The strings are the names callers use and need not equal the function names: "save_pattern" runs
// `save_pattern_cmd`, which wraps the database function.
void register_commands(CommandTable& t) {
  t.add("list_memory_entries", Launch::Task, list_memory_entries);
  t.add("get_autoload_memory", Launch::Task, get_autoload_memory);
  t.add("get_sticky_memory_entries", Launch::Task, get_sticky_memory_entries);
  t.add("save_memory_entry", Launch::Task, save_memory_entry);
  t.add("delete_memory_entry", Launch::Task, delete_memory_entry);
  t.add("load_memory", Launch::Task, load_memory);
  t.add("save_pattern", Launch::Task, save_pattern_cmd);
  t.add("detect_issue", Launch::Task, detect_issue);
}

}  // namespace tw::memory
