// Store commands on whole tables: projects, the error tracker and monitor
// events.
#include "db/commands.hpp"

#include "common/console.hpp"
#include "common/time.hpp"
#include "db/command_support.hpp"

namespace tw::db {

namespace {

// The page's own time form ("…T…Z", milliseconds), so that every stored
// `last_used` sorts by time.
constexpr const char* kUtcIsoNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// The order fixes the column numbers that read_monitor_event uses, from 0 for id to 8 for error.
// The trailing blank lets callers append "FROM ..." directly.
const char* kMonitorColumns =
    "SELECT id, timestamp, event_type, summary, details, agent_id, session_id, duration_ms, error ";

// ---------------------------------------------------------------- projects

json list_projects(CommandContext& c) {
  return with_db(c, [](Database& db) { return to_array(db.list_projects()); });
}

// A folder named .git, or one inside it, is a repository's store, not a project.
bool inside_git_folder(const std::string& dir) {
  // Compares whole path parts: "/a/.git/hooks" is cut into "", "a", ".git" and "hooks" and matches
  // at the third, while "/a/.github" does not match.
  size_t at = 0;
  // at may equal the size: a path ending in "/" has an empty last part there, which compare still
  // accepts. After the last part at is size + 1 and the loop ends.
  while (at <= dir.size()) {
    size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    if (dir.compare(at, end - at, ".git") == 0) return true;
    at = end + 1;
  }
  return false;
}

json save_project(CommandContext& c) {
  auto p = c.args.required<Project>("project");
  // Refused before the store is locked, so a wrong folder never reaches the database.
  if (inside_git_folder(p.working_dir))
    throw CommandError(fmt::format(
        "Kein Projektordner: {} ist ein .git-Ordner oder liegt in einem. Bitte den Ordner des Projekts selbst wählen.",
        p.working_dir));
  return with_db(c, [&](Database& db) {
    // Writes the whole row: for a known id, last_used and session_count are also replaced by the
    // caller's values.
    auto st = db.prepare(
        "INSERT OR REPLACE INTO projects (id, name, working_dir, claude_md_path, description, last_used, "
        "created_at, session_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    st.bind(1, p.id).bind(2, p.name).bind(3, p.working_dir).bind(4, p.claude_md_path).bind(5, p.description);
    st.bind(6, p.last_used).bind(7, p.created_at).bind(8, p.session_count).run();
    return json(nullptr);
  });
}

json delete_project(CommandContext& c) {
  auto id = c.args.required<std::string>("id");
  return with_db(c, [&](Database& db) {
    // An unknown id deletes nothing and is still answered with null.
    db.prepare("DELETE FROM projects WHERE id = ?1").bind(1, id).run();
    return json(nullptr);
  });
}

json switch_project(CommandContext& c) {
  auto id = c.args.required<std::string>("projectId");
  return with_db(c, [&](Database& db) {
    // The project row, the sticky row and the settings belong together. One transaction keeps them
    // from naming different projects when a step fails.
    return db.transaction([&] {
      ensure_context_tables(db);
      // Updated before the row is read, so the answer already has the new values: a session_count
      // of 4 is returned as 5. An unknown id changes no row here and is reported by the read that
      // follows.
      db.prepare(std::string("UPDATE projects SET last_used = ") + kUtcIsoNow +
                 ", session_count = session_count + 1 WHERE id = ?1")
          .bind(1, id)
          .run();
      auto one = db.prepare(std::string(kProjectColumns) + "FROM projects WHERE id = ?1");
      one.bind(1, id);
      if (!one.step()) throw CommandError(fmt::format("Projekt '{}' nicht gefunden", id));
      const Project found = read_project(one);
      // These are the keys context::read_project looks for; a renamed key would make the sticky
      // row unreadable there.
      json value = json::object();
      value["id"] = found.id;
      value["name"] = found.name;
      value["working_dir"] = found.working_dir;
      // The fixed key lets a new choice replace the previous one. Rows are read by ascending
      // priority and the last project wins, so 10 puts this one ahead of project rows with smaller
      // numbers.
      db.prepare(
            "INSERT OR REPLACE INTO sticky_context (key, value, priority, updated_at) "
            "VALUES ('project:current', ?1, 10, datetime('now'))")
          .bind(1, value.dump())
          .run();
      // The chosen project outlasts a restart, and mentions search its folder
      // while no session of it is shown: a shown session of another folder
      // is no longer shown once the project changes.
      db.set_setting("current_project_id", found.id);
      db.set_setting("current_project_name", found.name);
      db.set_setting("working_dir", found.working_dir);
      if (auto active = db.get_setting("active_session_id"); active && !active->empty()) {
        auto s = db.get_session(*active);
        // A session that no longer exists, or one without a folder, counts as belonging elsewhere.
        // The setting is emptied, not deleted, which is why an empty value is tested for above.
        if (!s || s->working_dir.value_or("") != found.working_dir) db.set_setting("active_session_id", "");
      }
      return json(found);
    });
  });
}

// ----------------------------------------------------------- error tracker

json track_error(CommandContext& c) {
  // Answers the pair [count, pattern id or null]. A new hash gives [1, null]; the third report of
  // a hash linked to pattern 7 gives [3, 7].
  auto hash = c.args.required<std::string>("errorHash");
  auto message = c.args.required<std::string>("errorMessage");
  auto tool = c.args.required<std::string>("tool");
  return with_db(c, [&](Database& db) {
    auto now = timefmt::now_local();
    // Tries the update first and inserts only when no row was hit. A repeat renews the message and
    // last_seen, but keeps the tool and first_seen of the first report.
    auto up = db.prepare(
        "UPDATE error_tracker SET occurrence_count = occurrence_count + 1, last_seen = ?1, error_message = ?2 "
        "WHERE error_hash = ?3");
    up.bind(1, now).bind(2, message).bind(3, hash).run();
    // The count belongs to the connection's latest write, so it must be read before another
    // statement changes rows.
    if (up.changes() > 0) {
      auto st = db.prepare("SELECT occurrence_count, kb_pattern_id FROM error_tracker WHERE error_hash = ?1");
      st.bind(1, hash);
      if (!st.step()) throw DbError("Query returned no rows");
      json pair = json::array({st.i32(0), nullptr});
      if (auto kb = st.opt_i64(1)) pair[1] = *kb;
      return pair;
    }
    // ?4 is used twice, so a new error starts with first_seen equal to last_seen.
    auto ins = db.prepare(
        "INSERT INTO error_tracker (error_hash, error_message, tool, occurrence_count, first_seen, last_seen) "
        "VALUES (?1, ?2, ?3, 1, ?4, ?4)");
    ins.bind(1, hash).bind(2, message).bind(3, tool).bind(4, now).run();
    return json::array({1, nullptr});
  });
}

json set_error_kb_pattern(CommandContext& c) {
  auto hash = c.args.required<std::string>("errorHash");
  auto kb = c.args.required<int64_t>("kbPatternId");
  return with_db(c, [&](Database& db) {
    // track_error returns this id from the next report of the hash on. An unknown hash changes
    // nothing and is still answered with null.
    db.prepare("UPDATE error_tracker SET kb_pattern_id = ?1 WHERE error_hash = ?2").bind(1, kb).bind(2, hash).run();
    return json(nullptr);
  });
}

json get_error_stats(CommandContext& c) {
  auto limit = c.args.optional<uint32_t>("limit").value_or(20);
  return with_db(c, [&](Database& db) {
    auto st = db.prepare(
        "SELECT error_hash, error_message, tool, occurrence_count, kb_pattern_id FROM error_tracker "
        "ORDER BY occurrence_count DESC LIMIT ?1");
    // Widening from 32 unsigned bits keeps the bound value from being negative, which SQLite would
    // take as "no limit". A limit of 0 gives an empty array.
    st.bind(1, static_cast<int64_t>(limit));
    json out = json::array();
    while (st.step()) {
      // The row is positional: hash, message, tool, count, pattern id or null. Callers depend on
      // this order.
      json row = json::array();
      row.push_back(st.text(0));
      row.push_back(st.text(1));
      row.push_back(st.text(2));
      row.push_back(st.i32(3));
      auto kb = st.opt_i64(4);
      row.push_back(kb ? json(*kb) : json(nullptr));
      out.push_back(std::move(row));
    }
    return out;
  });
}

// ---------------------------------------------------------- monitor events

json save_monitor_event(CommandContext& c) {
  auto e = c.args.required<MonitorEvent>("event");
  return with_db(c, [&](Database& db) {
    // An event saved again under the same id replaces the stored one.
    auto st = db.prepare(
        "INSERT OR REPLACE INTO monitor_events (id, timestamp, event_type, summary, details, agent_id, "
        "session_id, duration_ms, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    st.bind(1, e.id).bind(2, e.timestamp).bind(3, e.event_type).bind(4, e.summary).bind(5, e.details);
    st.bind(6, e.agent_id).bind(7, e.session_id).bind(8, e.duration_ms).bind(9, e.error).run();
    return json(nullptr);
  });
}

// Expects a statement over kMonitorColumns with its values bound and no row read yet. One
// unreadable row fails the whole list.
json read_events(Statement& st) {
  json out = json::array();
  while (st.step()) out.push_back(read_monitor_event(st));
  return out;
}

json load_monitor_events(CommandContext& c) {
  auto limit = c.args.optional<uint32_t>("limit").value_or(1000);
  return with_db(c, [&](Database& db) {
    auto st = db.prepare(std::string(kMonitorColumns) + "FROM monitor_events ORDER BY timestamp DESC LIMIT ?1");
    st.bind(1, static_cast<int64_t>(limit));
    return read_events(st);
  });
}

json load_monitor_events_by_type(CommandContext& c) {
  auto type = c.args.required<std::string>("eventType");
  auto limit = c.args.optional<uint32_t>("limit").value_or(500);
  return with_db(c, [&](Database& db) {
    // The limit counts matching events, since the type filter applies before it.
    auto st = db.prepare(std::string(kMonitorColumns) +
                         "FROM monitor_events WHERE event_type = ?1 ORDER BY timestamp DESC LIMIT ?2");
    st.bind(1, type).bind(2, static_cast<int64_t>(limit));
    return read_events(st);
  });
}

json get_monitor_stats(CommandContext& c) {
  return with_db(c, [&](Database& db) {
    // Types without stored events are missing from the answer, and the order of the pairs is not
    // fixed.
    auto st = db.prepare("SELECT event_type, COUNT(*) FROM monitor_events GROUP BY event_type");
    json out = json::array();
    while (st.step()) {
      auto type = st.text(0);
      out.push_back(json::array({type, st.u64(1)}));
    }
    return out;
  });
}

json clear_all_monitor_events(CommandContext& c) {
  return with_db(c, [&](Database& db) {
    // Counted before the delete, because the answer is the number of events removed.
    auto st = db.prepare("SELECT COUNT(*) FROM monitor_events");
    if (!st.step()) throw DbError("Query returned no rows");
    uint64_t n = st.u64(0);
    db.prepare("DELETE FROM monitor_events").run();
    console::out("🗑️ {} Monitor-Events gelöscht", n);
    return json(n);
  });
}

}  // namespace

// The handlers have internal linkage, so this table is how they are reached: one that is not added
// here cannot be called.
void register_commands(CommandTable& t) {
  t.add("list_projects", Launch::Task, list_projects);
  t.add("save_project", Launch::Task, save_project);
  t.add("delete_project", Launch::Task, delete_project);
  t.add("switch_project", Launch::Task, switch_project);
  t.add("track_error", Launch::Task, track_error);
  t.add("set_error_kb_pattern", Launch::Task, set_error_kb_pattern);
  t.add("get_error_stats", Launch::Task, get_error_stats);
  t.add("save_monitor_event", Launch::Task, save_monitor_event);
  t.add("load_monitor_events", Launch::Task, load_monitor_events);
  t.add("load_monitor_events_by_type", Launch::Task, load_monitor_events_by_type);
  t.add("get_monitor_stats", Launch::Task, get_monitor_stats);
  t.add("clear_all_monitor_events", Launch::Task, clear_all_monitor_events);
}

}  // namespace tw::db
