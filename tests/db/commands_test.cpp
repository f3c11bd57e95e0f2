// Projects, the error tracker, monitor events and change acceptance through
// the launch step, on a temp database.
#include <gtest/gtest.h>

#include <regex>

#include "common/console.hpp"
#include "common/time.hpp"
#include "temp_db.hpp"

using tw::json;
using twtest::StoreApp;

namespace {

// Leaves out claude_md_path and description, the optional fields, so the tests can check that they
// come back as null. The folder follows from the id: "a" gets /w/a.
json project(const std::string& id, const std::string& name, const std::string& last_used) {
  return json{{"id", id},           {"name", name}, {"working_dir", "/w/" + id}, {"last_used", last_used},
              {"created_at", last_used}, {"session_count", 0}};
}

// Sets the four fields used by each event here; details, duration and the rest are added by the
// tests that need them.
json event(const std::string& id, const std::string& type, const std::string& ts) {
  return json{{"id", id}, {"timestamp", ts}, {"event_type", type}, {"summary", "s " + id}};
}

}  // namespace

TEST(Projects, SaveListDeleteAndTheirRecordForm) {
  StoreApp s;
  EXPECT_EQ(s.ok("list_projects"), json::array());
  s.ok("save_project", {{"project", project("a", "A", "2026-01-01T10:00:00.000Z")}});
  s.ok("save_project", {{"project", project("b", "B", "2026-01-02T10:00:00.000Z")}});
  // The same id as the first project, so saving updates that row. Its last_used is now the newest,
  // which moves it ahead of b.
  auto again = project("a", "A2", "2026-01-03T10:00:00.000Z");
  again["session_count"] = 5;
  s.ok("save_project", {{"project", again}});
  auto list = s.ok("list_projects");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "A2");
  EXPECT_EQ(list[0]["session_count"], 5);
  EXPECT_TRUE(list[0]["claude_md_path"].is_null());
  // The order of the fields is part of the record form, not just their names.
  EXPECT_EQ(twtest::keys_of(list[0]), (std::vector<std::string>{"id", "name", "working_dir", "claude_md_path",
                                                                 "description", "last_used", "created_at",
                                                                 "session_count"}));
  // Taking a required field away fails at the argument check, and the message names both the
  // argument and the field.
  auto bad = project("c", "C", "x");
  bad.erase("working_dir");
  EXPECT_EQ(s.err("save_project", {{"project", bad}}),
            "invalid args `project` for command `save_project`: missing field `working_dir`");
  s.ok("delete_project", {{"id", "a"}});
  // Deleting an unknown id is accepted without an error, and b stays.
  s.ok("delete_project", {{"id", "keiner"}});
  EXPECT_EQ(s.ok("list_projects").size(), 1u);
}

TEST(Projects, SwitchOnAFreshDatabaseBumpsAndWritesOneStickyRow) {
  StoreApp s;
  // Umlaut, quotes and a backslash in the name test the escaping when the project is written as
  // JSON into the sticky row.
  s.ok("save_project", {{"project", project("a", "Ä \"q\" \\", "2026-01-01T10:00:00.000Z")}});
  s.ok("save_project", {{"project", project("b", "B", "2026-01-02T10:00:00.000Z")}});

  EXPECT_EQ(s.err("switch_project", {{"projectId", "nope"}}), "Projekt 'nope' nicht gefunden");
  // Nothing changed: not even the context tables were left behind.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sticky_context'"), 0);
  EXPECT_EQ(s.count("SELECT SUM(session_count) FROM projects"), 0);

  auto a = s.ok("switch_project", {{"projectId", "a"}});
  // The second switch must count again and overwrite the sticky row instead of adding one. The
  // returned record already holds the raised count.
  a = s.ok("switch_project", {{"projectId", "a"}});
  EXPECT_EQ(a["session_count"], 2);
  std::string last_used = a["last_used"];
  // Fixed width, UTC and three digits of milliseconds: in this form sorting as text is the same as
  // sorting by time.
  EXPECT_TRUE(std::regex_match(last_used, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << last_used;
  // The switched project now sorts first, by text and by time.
  EXPECT_EQ(s.ok("list_projects")[0]["id"], "a");

  // This lock is held until the end of the test, so the commands have to come before it.
  auto st = s.shared->lock();
  auto q = st->prepare("SELECT key, value, priority FROM sticky_context");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(*q.column_text(0), "project:current");
  // The sticky value is a short form with three fields, not the whole project record. It has the
  // id and name that reading a project from a sticky row requires.
  EXPECT_EQ(*q.column_text(1), R"({"id":"a","name":"Ä \"q\" \\","working_dir":"/w/a"})");
  EXPECT_EQ(*q.column_int64(2), 10);
  EXPECT_FALSE(q.step());
}

TEST(Projects, AFailingStickyWriteLeavesTheCountersAlone) {
  StoreApp s;
  s.ok("save_project", {{"project", project("a", "A", "2026-01-01T10:00:00.000Z")}});
  // The table is made beforehand with a rule that no project JSON can meet, since its value must
  // be shorter than 5 characters. The switch uses the existing table, so its sticky write fails.
  s.exec("CREATE TABLE sticky_context (key TEXT PRIMARY KEY, value TEXT NOT NULL CHECK (length(value) < 5), "
         "priority INTEGER, updated_at TEXT NOT NULL)");
  EXPECT_NE(s.err("switch_project", {{"projectId", "a"}}).find("CHECK constraint failed"), std::string::npos);
  // Counter and time are as they were before the call: the switch takes effect as a whole or not
  // at all.
  EXPECT_EQ(s.ok("list_projects")[0]["session_count"], 0);
  EXPECT_EQ(s.ok("list_projects")[0]["last_used"], "2026-01-01T10:00:00.000Z");
}

TEST(Projects, SwitchingStoresTheChosenProjectInTheSettings) {
  StoreApp s;
  s.ok("save_project", {{"project", project("a", "Alpha", "2026-01-01T10:00:00.000Z")}});
  s.ok("switch_project", {{"projectId", "a"}});
  auto db = s.shared->lock();
  EXPECT_EQ(db->get_setting("current_project_id"), "a");
  EXPECT_EQ(db->get_setting("current_project_name"), "Alpha");
  // The file search reads its folder from this setting, so a switch without it would leave the
  // search in the old project.
  EXPECT_EQ(db->get_setting("working_dir"), "/w/a");
}

TEST(Projects, AGitFolderOrAFolderInsideOneIsRefused) {
  StoreApp s;
  // The rule looks at whole parts of the path. A part named exactly .git is refused at the end,
  // with a trailing slash or in the middle, while app.git, .github and .gitlab merely contain the
  // letters.
  struct Case {
    const char* dir;
    bool refused;
  } cases[] = {
      {"/home/u/app/.git", true},     {"/home/u/app/.git/", true}, {"/home/u/app/.git/hooks", true},
      {".git", true},                 {"/home/u/app", false},      {"/home/u/app.git", false},
      {"/home/u/.github", false},     {"/home/u/.gitlab/x", false},
  };
  for (auto& c : cases) {
    // The cases share one id, so accepted saves overwrite each other and a single row is left at
    // the end.
    auto p = project("g", "G", "2026-01-01T10:00:00.000Z");
    p["working_dir"] = c.dir;
    // Uses call and not ok or err, because the table mixes accepted and refused folders.
    auto r = s.call("save_project", {{"project", p}});
    EXPECT_EQ(!r.ok, c.refused) << c.dir;
    if (!r.ok)
      EXPECT_EQ(r.value, std::string("Kein Projektordner: ") + c.dir +
                             " ist ein .git-Ordner oder liegt in einem. Bitte den Ordner des Projekts selbst wählen.");
  }
  // The refused ones stored nothing: the row holds the last accepted folder.
  auto list = s.ok("list_projects");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["working_dir"], "/home/u/.gitlab/x");
}

TEST(ErrorTracker, CountsLinksAndStats) {
  StoreApp s;
  // The answer to track_error is a pair: how often this hash was seen, and the linked pattern id
  // or null.
  json args = {{"errorHash", "err_abc"}, {"errorMessage", "m1"}, {"tool", "Bash"}};
  EXPECT_EQ(s.ok("track_error", args), json::parse("[1,null]"));
  args["errorMessage"] = "m2";
  // The first tool is kept and the last message wins: the stats further down show "Bash" together
  // with "m3".
  args["tool"] = "Edit";
  EXPECT_EQ(s.ok("track_error", args), json::parse("[2,null]"));
  args["errorMessage"] = "m3";
  EXPECT_EQ(s.ok("track_error", args), json::parse("[3,null]"));
  s.ok("set_error_kb_pattern", {{"errorHash", "err_abc"}, {"kbPatternId", 42}});
  EXPECT_EQ(s.ok("track_error", args), json::parse("[4,42]"));

  // Linking a hash that was never tracked is accepted but leaves nothing behind, so the first
  // sighting afterwards has no pattern.
  s.ok("set_error_kb_pattern", {{"errorHash", "err_new"}, {"kbPatternId", 7}});
  EXPECT_EQ(s.ok("track_error", {{"errorHash", "err_new"}, {"errorMessage", "x"}, {"tool", "t"}}),
            json::parse("[1,null]"));
  // Hashes are compared with their case, so this is a third entry and not a second sighting of
  // err_new.
  s.ok("track_error", {{"errorHash", "ERR_NEW"}, {"errorMessage", "x"}, {"tool", "t"}});

  auto stats = s.ok("get_error_stats");
  ASSERT_EQ(stats.size(), 3u);
  // The highest count comes first, here 4 against 1 and 1.
  EXPECT_EQ(stats[0], json::parse(R"(["err_abc","m3","Bash",4,42])"));
  // Zero is a valid limit and gives an empty list, while a negative one is refused as an argument.
  EXPECT_EQ(s.ok("get_error_stats", {{"limit", 0}}), json::array());
  EXPECT_NE(s.err("get_error_stats", {{"limit", -1}}).find("invalid args `limit`"), std::string::npos);

  auto db = s.shared->lock();
  auto q = db->prepare("SELECT first_seen, last_seen FROM error_tracker WHERE error_hash = 'err_new'");
  q.step();
  // At the first sighting both times are the same value, which two separate readings of the clock
  // could not guarantee.
  EXPECT_EQ(*q.column_text(0), *q.column_text(1));
}

TEST(ErrorTracker, ACountBeyond32BitsIsAnOutOfRangeError) {
  StoreApp s;
  s.ok("track_error", {{"errorHash", "h"}, {"errorMessage", "m"}, {"tool", "t"}});
  // The largest count that fits in 32 bits; the next sighting makes it 2147483648.
  s.exec("UPDATE error_tracker SET occurrence_count = 2147483647");
  EXPECT_NE(s.err("track_error", {{"errorHash", "h"}, {"errorMessage", "m"}, {"tool", "t"}}).find("out of range"),
            std::string::npos);
  // 2147483647 would still be readable, so this failure shows that the raised count had been
  // stored before the call above reported its error.
  EXPECT_NE(s.err("get_error_stats").find("out of range"), std::string::npos);
}

TEST(MonitorEvents, SaveLoadStatsAndClear) {
  StoreApp s;
  EXPECT_EQ(s.ok("get_monitor_stats"), json::array());
  auto e1 = event("1", "api", "2026-01-01T00:00:01.000Z");
  e1["details"] = "{\"a\":1}";
  e1["duration_ms"] = 12;
  s.ok("save_monitor_event", {{"event", e1}});
  // The same id with a later time and no details: saving replaces the whole row and does not merge
  // old fields into it.
  auto e1b = event("1", "api", "2026-01-01T00:00:09.000Z");
  s.ok("save_monitor_event", {{"event", e1b}});
  s.ok("save_monitor_event", {{"event", event("2", "api", "2026-01-01T00:00:02.000Z")}});
  s.ok("save_monitor_event", {{"event", event("3", "api", "2026-01-01T00:00:03.000Z")}});
  s.ok("save_monitor_event", {{"event", event("4", "tool", "2026-01-01T00:00:04.000Z")}});
  s.ok("save_monitor_event", {{"event", event("5", "Tool", "2026-01-01T00:00:05.000Z")}});

  auto bad = event("6", "api", "t");
  // The duration must be a whole number; 12.5 is refused and not rounded.
  bad["duration_ms"] = 12.5;
  EXPECT_NE(s.err("save_monitor_event", {{"event", bad}}).find("invalid args `event`"), std::string::npos);
  bad = event("6", "api", "t");
  bad.erase("summary");
  EXPECT_EQ(s.err("save_monitor_event", {{"event", bad}}),
            "invalid args `event` for command `save_monitor_event`: missing field `summary`");

  auto all = s.ok("load_monitor_events");
  // Ids 1 to 5. The replaced event counts once, and the two refused ones with id 6 left nothing.
  ASSERT_EQ(all.size(), 5u);
  // Newest time first: the replacement has second 9, later than second 5 of the last event.
  EXPECT_EQ(all[0]["id"], "1");  // replaced whole: new time, no details
  EXPECT_TRUE(all[0]["details"].is_null());
  EXPECT_TRUE(all[0]["duration_ms"].is_null());
  EXPECT_EQ(twtest::keys_of(all[0]), (std::vector<std::string>{"id", "timestamp", "event_type", "summary", "details",
                                                                "agent_id", "session_id", "duration_ms", "error"}));
  EXPECT_EQ(s.ok("load_monitor_events", {{"limit", 0}}), json::array());
  // Types are compared with their case, here and in the stats.
  EXPECT_EQ(s.ok("load_monitor_events_by_type", {{"eventType", "API"}}), json::array());
  EXPECT_EQ(s.ok("load_monitor_events_by_type", {{"eventType", "api"}, {"limit", 2}}).size(), 2u);
  // Sorted by type in byte order, so the capital T of "Tool" comes before "api". The type api has
  // three events: 1, 2 and 3.
  EXPECT_EQ(s.ok("get_monitor_stats"), json::parse(R"([["Tool",1],["api",3],["tool",1]])"));

  // Clearing prints a message with the number of deleted rows, so the output is captured around
  // this one call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(s.ok("clear_all_monitor_events"), 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "🗑️ 5 Monitor-Events gelöscht\n");
  EXPECT_EQ(s.ok("clear_all_monitor_events"), 0);
}

TEST(MonitorEvents, RetentionCutsTo30000AtThe50001stInsertAndAgesAlongside) {
  StoreApp s;
  // 50,000 rows: 100 of them eight days old, the rest from the cut-off day
  // and newer (the page's own time form).
  s.exec(R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
    INSERT INTO monitor_events (id, timestamp, event_type, summary)
    SELECT 'e' || i,
           CASE WHEN i <= 100 THEN strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-8 days', '+' || i || ' seconds')
                ELSE strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-7 days', '+' || i || ' seconds') END,
           'api', 's'
    FROM n)");
  // The rows came in by SQL, past the save command and its clean-up, so the table holds exactly
  // the limit before the next insert.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM monitor_events"), 50000);
  // The 50,001st row. Its time is later than that of the filled rows, whose newest is about six
  // and a half days old, so it is never among those cut.
  s.ok("save_monitor_event", {{"event", event("new", "api", tw::timefmt::now_utc())}});
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM monitor_events"), 30000);
  // The newest 30,000 by text stay (the new one among them); the old ones went with the oldest.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM monitor_events WHERE id = 'new'"), 1);
  // 50,001 rows less 30,000 leaves 20,001 to remove, which are e1 to e20001. So e20002 is the
  // oldest one kept, and the two checks pin the cut on both sides.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM monitor_events WHERE id = 'e20002'"), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM monitor_events WHERE id = 'e20001'"), 0);
}

TEST(MonitorEvents, TheAgeRuleTreatsEveryStoredRowByItsTime) {
  StoreApp s;
  // 25,000 rows a few minutes beyond seven days (mostly of the cut-off day
  // itself) and 25,000 fresh ones: all the old ones go, more than the
  // 20,001 the size rule alone would take.
  s.exec(R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
    INSERT INTO monitor_events (id, timestamp, event_type, summary)
    SELECT 'e' || i,
           CASE WHEN i <= 25000 THEN strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-7 days', '-5 minutes', '-' || (i % 60) || ' seconds')
                ELSE strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 days', '+' || i || ' seconds') END,
           'api', 's'
    FROM n)");
  // One save triggers both rules. The old rows lie between 5 and 6 minutes past the seven days, so
  // comparing the date without the time of day would keep many of them.
  s.ok("save_monitor_event", {{"event", event("new", "api", tw::timefmt::now_utc())}});
  // The 25,000 fresh rows and the new one. The size rule alone would leave 30,000, with 4,999 old
  // rows still among them.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM monitor_events"), 25001);
}

