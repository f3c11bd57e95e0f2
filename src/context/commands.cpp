// Commands of the context layer.
#include "context/commands.hpp"

#include "common/console.hpp"
#include "common/ids.hpp"
#include "common/json_read.hpp"
#include "common/paths.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "context/archive.hpp"
#include "context/files.hpp"
#include "context/slash_commands.hpp"
#include "context/sticky.hpp"
#include "db/command_support.hpp"

namespace tw::context {

namespace {

using db::Database;
using db::with_db_checked;

// ---------------------------------------------------------- sticky context

json list_sticky_context(CommandContext& c) {
  // The lambda captures nothing and does all its work on the Database it is handed, so the value
  // it returns is the command's whole answer.
  return with_db_checked(c, [](Database& db) {
    ensure_tables(db);
    return db::to_array(load_sticky_entries(db));
  });
}

// The statement carries OR REPLACE: a row that collides on a unique column is deleted and written
// anew. A column added to the table later must therefore be listed here too, or setting an
// existing entry resets it to its default.
json set_sticky_context(CommandContext& c) {
  auto key = c.args.required<std::string>("key");
  auto value = c.args.required<std::string>("value");
  // A missing priority is stored as 2, also when the entry being replaced had another one.
  int32_t priority = c.args.optional<int32_t>("priority").value_or(2);
  return with_db_checked(c, [&](Database& db) {
    ensure_tables(db);
    db.prepare(
          "INSERT OR REPLACE INTO sticky_context (key, value, priority, updated_at)\n"
          "VALUES (?1, ?2, ?3, ?4)")
        .bind(1, key)
        .bind(2, value)
        .bind(3, priority)
        .bind(4, timefmt::now_local())
        .run();
    console::out("📌 Sticky Context gesetzt: {}", key);
    return json(nullptr);
  });
}

// Deleting a key that has no row matches nothing and is no error, so the command prints its line
// and answers null in that case too.
json remove_sticky_context(CommandContext& c) {
  auto key = c.args.required<std::string>("key");
  return with_db_checked(c, [&](Database& db) {
    db.prepare("DELETE FROM sticky_context WHERE key = ?1").bind(1, key).run();
    console::out("🗑️ Sticky Context entfernt: {}", key);
    return json(nullptr);
  });
}

// Reads the same rows as list_sticky_context but answers what build_sticky_context makes of them.
// get_full_context uses that same value as input for its first half.
json get_sticky_context(CommandContext& c) {
  return with_db_checked(c, [](Database& db) {
    ensure_tables(db);
    return json(build_sticky_context(load_sticky_entries(db)));
  });
}

// ------------------------------------------------------ full and project

// The newest archive row of the session; a failed read counts as none.
std::optional<ArchiveEntry> latest_or_none(Database& db, const std::string& session_id) {
  // Only DbError is turned into "none", for example from a column that is not text. Any other
  // exception still reaches the caller.
  try {
    return load_latest_archive(db, session_id);
  } catch (const db::DbError&) {
    return std::nullopt;
  }
}

// Headings and items are separate elements of one list, and a blank line goes between any two of
// them. A single decision with topic "DB", decision "SQLite" and reason "small" gives the opening
// tag, the heading, a blank line, "- DB: SQLite (small)" and the closing tag.
std::string project_context_block(const ArchiveEntry& a) {
  std::vector<std::string> lines;
  // A heading is pushed only together with at least one item, so an empty list of lines means that
  // the archive row holds nothing to show.
  if (!a.decisions.empty()) {
    lines.push_back("**Getroffene Entscheidungen:**");
    for (auto& d : a.decisions)
      lines.push_back(fmt::format("- {}: {}{}", d.topic, d.decision, d.reason ? " (" + *d.reason + ")" : ""));
  }
  if (!a.open_questions.empty()) {
    lines.push_back("**Offene TODOs:**");
    for (auto& q : a.open_questions) lines.push_back("- [ ] " + q);
  }
  if (!a.key_insights.empty()) {
    lines.push_back("**Wichtige Erkenntnisse:**");
    for (auto& k : a.key_insights) lines.push_back("- " + k);
  }
  // The empty string, without tags, is what get_full_context tests to decide whether a separator
  // is needed.
  if (lines.empty()) return {};
  std::string out = "<project-context>\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n\n";
    out += lines[i];
  }
  out += "\n</project-context>";
  return out;
}

// The sticky part always takes part; the project part needs a sessionId with a readable archive
// row. Without one, project stays empty and the answer is the sticky text alone.
json get_full_context(CommandContext& c) {
  auto session_id = c.args.optional<std::string>("sessionId");
  return with_db_checked(c, [&](Database& db) {
    ensure_tables(db);
    auto sticky = build_sticky_context(load_sticky_entries(db));
    std::string project;
    if (session_id)
      if (auto a = latest_or_none(db, *session_id)) project = project_context_block(*a);
    std::string text = format_critical_context(sticky);
    // The blank line is added only between two non-empty halves, so the text neither starts nor
    // ends with a stray separator.
    if (!text.empty() && !project.empty()) text += "\n\n";
    text += project;
    return json(text);
  });
}

json get_project_context(CommandContext& c) {
  auto session_id = c.args.required<std::string>("sessionId");
  return with_db_checked(c, [&](Database& db) {
    ensure_tables(db);
    // No row and a failed read both become an empty entry, so the caller gets the same four keys
    // with empty lists and no error.
    auto a = latest_or_none(db, session_id).value_or(ArchiveEntry{});
    json out = json::object();
    out["claude_md_summary"] = nullptr;
    // Set to an array before the loop so that a session without decisions answers [] and not null.
    out["decisions"] = json::array();
    for (auto& d : a.decisions) out["decisions"].push_back(d);
    out["open_todos"] = a.open_questions;
    out["key_insights"] = a.key_insights;
    return out;
  });
}

// ------------------------------------------------- archive and failures

json extract_context_before_compacting(CommandContext& c) {
  // The message list is parsed and checked before the database is touched. Malformed JSON or a
  // value that is not an array throws here, with no row written.
  auto session_id = c.args.required<std::string>("sessionId");
  auto messages_json = c.args.required<std::string>("messagesJson");
  auto parsed = read_json(messages_json);
  if (!parsed.value) throw CommandError(parsed.error);
  if (!parsed.value->is_array())
    throw CommandError(wrong_type(messages_json, *parsed.value, "a sequence"));

  Extraction x;
  x.entry.session_id = session_id;
  x.entry.extracted_at = timefmt::now_local();
  // One Extraction runs over all messages, so its seen_files set spans them: a path named in two
  // messages is listed once. An element without a string content is scanned as empty text.
  for (auto& m : *parsed.value) x.scan(message_content(m));
  auto& e = x.entry;

  // The handle is declared before the guard taken from it, so the guard is destroyed first when
  // the function ends.
  auto shared = c.declared<Database>("dbState");
  auto db = shared->lock_checked();
  ensure_tables(*db);
  // The try covers the insert and the building of its values, but not ensure_tables above, whose
  // errors still end the command.
  try {
    // Lists are stored as JSON text, the form load_latest_archive reads back. An empty list
    // becomes "[]".
    auto list = [](const std::vector<std::string>& v) { return json(v).dump(); };
    json decisions = json::array();
    for (auto& d : e.decisions) decisions.push_back(d);
    db->prepare(
          "INSERT INTO compacting_archive (id, session_id, extracted_at, decisions, open_questions, key_insights, "
          "mentioned_files, mentioned_tools)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind(1, uuid_v4())
        .bind(2, e.session_id)
        .bind(3, e.extracted_at)
        .bind(4, decisions.dump())
        .bind(5, list(e.open_questions))
        .bind(6, list(e.key_insights))
        .bind(7, list(e.mentioned_files))
        .bind(8, list(e.mentioned_tools))
        .run();
  } catch (const db::DbError&) {
    // The entry is still answered; a failed write leaves no row.
  }
  console::out("📦 Kontext extrahiert: {} Entscheidungen, {} TODOs, {} Dateien", e.decisions.size(),
               e.open_questions.size(), e.mentioned_files.size());
  return json(e);
}

// Every call inserts a row under a fresh id, so reporting the same failure twice leaves two rows.
json log_context_failure(CommandContext& c) {
  auto session_id = c.args.required<std::string>("sessionId");
  auto type = c.args.required<std::string>("contextType");
  auto expected = c.args.required<std::string>("expected");
  auto actual = c.args.required<std::string>("actual");
  return with_db_checked(c, [&](Database& db) {
    ensure_tables(db);
    db.prepare(
          "INSERT INTO context_failures (id, session_id, timestamp, context_type, expected, actual)\n"
          "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, uuid_v4())
        .bind(2, session_id)
        .bind(3, timefmt::now_local())
        .bind(4, type)
        .bind(5, expected)
        .bind(6, actual)
        .run();
    console::out("⚠️ Context-Failure geloggt: {} (erwartet: {}, tatsächlich: {})", type, expected, actual);
    return json(nullptr);
  });
}

// ------------------------------------------------------------------ files

// Where mentions search and resolve: the folder of the shown session (the
// setting active_session_id, which create_session and resume_session set),
// else the chosen project's folder (the setting working_dir, which
// switch_project sets), else ".". Not the folder the program was started in,
// unless nothing names another one.
std::string mention_root(CommandContext& c) {
  // The guard is local to this function and gone when it returns. The callers' file lookups and
  // the timed search therefore run without it.
  auto shared = c.app.state<Database>();
  if (!shared) return ".";
  auto db = shared->lock();
  try {
    // Each step must hold: the setting is there and not empty, the session exists, and its
    // working_dir is set and not empty. If one fails, control falls through to the project's
    // folder.
    if (auto id = db->get_setting("active_session_id"); id && !id->empty())
      if (auto s = db->get_session(*id); s && s->working_dir && !s->working_dir->empty()) return *s->working_dir;
  } catch (const db::DbError&) {
    // An unreadable session leaves the project's folder.
  }
  // A second try of its own, so that a failed session lookup does not keep this setting from being
  // read. Should this read fail as well, "." is left.
  try {
    auto dir = db->get_setting("working_dir");
    return dir && !dir->empty() ? *dir : ".";
  } catch (const db::DbError&) {
    return ".";
  }
}

// The path is not joined to mention_root here, unlike in resolve_file_path_cmd. A relative path
// that reaches the open call is taken from the process's current directory.
json read_file_content_cmd(CommandContext& c) {
  auto path = c.args.required_path("filePath");
  auto range = c.args.optional<std::string>("lineRange");
  return json(read_file_content(path, range));
}

json resolve_file_path_cmd(CommandContext& c) {
  auto relative = c.args.required_path("relativePath");
  return json(resolve_file_path(mention_root(c), relative));
}

// The matches as an array; with "withStatus" true an object that also tells
// whether a bound ended the walk: {files, truncated, entries}.
json fuzzy_search_files_cmd(CommandContext& c) {
  auto query = c.args.required_path("query");  // a part of a file name
  bool with_status = c.args.optional<bool>("withStatus").value_or(false);
  auto found = fuzzy_search_files(mention_root(c), query);
  // The plain array cannot tell a complete search from one that hit a bound; a caller who needs to
  // know must ask for withStatus.
  if (!with_status) return db::to_array(found.files);
  json out = json::object();
  out["files"] = db::to_array(found.files);
  out["truncated"] = found.truncated;
  out["entries"] = found.entries;
  return out;
}

// --------------------------------------------------------- slash commands

json get_slash_commands(CommandContext&) {
  std::optional<std::string> home;
  // A home path that is not valid UTF-8 is treated like a missing one: the warning is printed and
  // find_slash_commands gets none, which leaves the built-in commands.
  if (auto h = home_dir(); h && valid_utf8(h->string())) home = h->string();
  if (!home) console::err_line("⚠️ HOME-Umgebungsvariable nicht gesetzt");
  return db::to_array(find_slash_commands(home));
}

}  // namespace

// The strings are the names callers use, so they must stay as they are when a function is renamed.
void register_commands(CommandTable& t) {
  t.add("list_sticky_context", Launch::Task, list_sticky_context);
  t.add("set_sticky_context", Launch::Task, set_sticky_context);
  t.add("remove_sticky_context", Launch::Task, remove_sticky_context);
  t.add("get_sticky_context", Launch::Task, get_sticky_context);
  t.add("get_full_context", Launch::Task, get_full_context);
  t.add("get_project_context", Launch::Task, get_project_context);
  t.add("extract_context_before_compacting", Launch::Task, extract_context_before_compacting);
  t.add("log_context_failure", Launch::Task, log_context_failure);
  t.add("read_file_content", Launch::Task, read_file_content_cmd);
  t.add("resolve_file_path", Launch::Task, resolve_file_path_cmd);
  t.add("fuzzy_search_files", Launch::Task, fuzzy_search_files_cmd);
  // The one entry launched with MainThread. It uses no database, but its directory listing and
  // file reads run there before it answers.
  t.add("get_slash_commands", Launch::MainThread, get_slash_commands);
}

}  // namespace tw::context
