// Sticky rows, their parsed view and the two text blocks built from them.
#include <gtest/gtest.h>

#include "context/sticky.hpp"
#include "context_app.hpp"
#include "memory/memory_entry.hpp"

using tw::json;
using namespace tw::context;

// A value is either read in full or refused; there is no partly filled record. White space around
// the object, null for an optional field and unknown fields are accepted.
TEST(StickyRecords, StrictReadingOfCredentialsAndProjects) {
  struct Case {
    const char* value;
    bool readable;
  } creds[] = {
      {R"({"name":"DB","host":"h"})", true},
      {R"(  {"name":"DB","host":"h","db_or_path":null,"extra":[1]}  )", true},
      {R"({"name":"DB"})", false},                          // host missing
      {R"({"name":"DB","host":5})", false},                 // not a string
      {R"({"name":"DB","host":"h","db_or_path":3})", false},
      {R"({"name":"DB","host":"h","name":"X"})", false},    // a key twice
      {R"({"name":"DB","host":"h"} x)", false},             // something after it
      {R"({"name":"DB","host":"h"}{})", false},
      {R"(["DB","h"])", false},
      {"DB auf h", false},
      {"", false},
  };
  for (auto& c : creds) EXPECT_EQ(read_credential(c.value).has_value(), c.readable) << c.value;

  // The fields are given in another order than they are written. Output has a fixed order, and a
  // missing optional field becomes null.
  auto c = read_credential(R"({"inject_pattern":"p","host":"h","name":"DB"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(json(*c).dump(), R"({"name":"DB","host":"h","db_or_path":null,"inject_pattern":"p"})");
  // A repeated key inside an ignored value does not spoil the record.
  EXPECT_TRUE(read_project(R"({"id":"x","name":"S","meta":{"a":1,"a":2}})"));
  // A project needs its name as well as its id.
  EXPECT_FALSE(read_project(R"({"id":"x"})"));
  auto p = read_project(R"({"id":"x","name":"S","working_dir":"/w"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(json(*p).dump(), R"({"id":"x","name":"S","current_phase":null,"working_dir":"/w"})");
}

// Rows are taken in the order given, here from low to high priority, so a later project replaces
// an earlier one. Unreadable values are passed over without an error.
TEST(StickyRecords, BuildFollowsKeysAndPriorities) {
  // Keys are matched exactly: "rule:" is enough with nothing after the colon, while "User_Info"
  // fails on its case and "credb" on the missing colon. "cred:bad" has the right prefix but no
  // host in its value.
  std::vector<StickyEntry> rows{
      {"rule:", "erste Regel", 1},
      {"User_Info", "ignoriert", 1},
      {"cred:a", R"({"name":"A","host":"a"})", 1},
      {"project:x", R"({"id":"x","name":"X"})", 1},
      {"credb", R"({"name":"B","host":"b"})", 2},
      {"cred:bad", R"({"name":"B"})", 2},
      {"project:current", R"({"id":"c","name":"Current"})", 10},
      {"project:broken", "kein json", 11},  // skipped: the project so far stays
      {"user_info", "", 12},
  };
  auto s = build_sticky_context(rows);
  // The empty user_info comes out as "" and not as null, so a stored empty text stays distinct
  // from a missing row.
  EXPECT_EQ(json(s).dump(),
            R"({"user_info":"","active_credentials":[{"name":"A","host":"a","db_or_path":null,"inject_pattern":null}],)"
            R"("current_project":{"id":"c","name":"Current","current_phase":null,"working_dir":null},)"
            R"("critical_rules":["erste Regel"]})");
}

TEST(StickyText, CriticalContextLineByLine) {
  StickyContext all;
  all.user_info = "Anna, Backend";
  all.current_project = ProjectInfo{"x", "Shop", "Beta", "/srv/shop"};
  // The fourth field, the inject pattern, must not reach the text; the expected block below has no
  // trace of it. Without a third field the line ends after the host, as in "- SSH: host".
  all.active_credentials = {{"DB", "db.lan", "shop", "geheim-muster"}, {"SSH", "host", std::nullopt, std::nullopt}};
  all.critical_rules = {"Kein force-push"};
  StickyContext rules_only;
  rules_only.critical_rules = {"a", "b"};
  StickyContext no_phase;
  // A missing phase is written as "unbekannt", whereas a missing working directory drops its line.
  no_phase.current_project = ProjectInfo{"x", "Shop", std::nullopt, std::nullopt};
  StickyContext blank_user;
  // Spaces count as content, so the user line is still written.
  blank_user.user_info = "  ";

  struct Case {
    const StickyContext* in;
    const char* out;
  } cases[] = {
      {&all,
       "<critical-context>\n**User:** Anna, Backend\n**Projekt:** Shop (Phase: Beta)\n**Arbeitsverzeichnis:** /srv/shop\n"
       "**Verfügbare Zugänge (NICHT nachfragen!):**\n- DB: db.lan / shop\n- SSH: host\n**Kritische Regeln:**\n"
       "- Kein force-push\n</critical-context>"},
      {&rules_only, "<critical-context>\n**Kritische Regeln:**\n- a\n- b\n</critical-context>"},
      {&no_phase, "<critical-context>\n**Projekt:** Shop (Phase: unbekannt)\n</critical-context>"},
      {&blank_user, "<critical-context>\n**User:**   \n</critical-context>"},
  };
  for (auto& c : cases) EXPECT_EQ(format_critical_context(*c.in), c.out);
  // With nothing to say there is no pair of empty tags either, which lets callers test for an
  // empty text.
  EXPECT_EQ(format_critical_context(StickyContext{}), "");
}

TEST(StickyCommands, FreshStoreSetReplaceRemove) {
  // The removal has to run before the first set, because its error depends on the table not being
  // there yet.
  twtest::ContextApp s;
  // Removal does not create the tables.
  EXPECT_EQ(s.err("remove_sticky_context", {{"key", "x"}}), "no such table: sticky_context");
  EXPECT_EQ(s.ok("list_sticky_context"), json::array());
  EXPECT_EQ(s.ok("get_sticky_context").dump(),
            R"({"user_info":null,"active_credentials":[],"current_project":null,"critical_rules":[]})");

  s.ok("set_sticky_context", {{"key", "a"}, {"value", "1"}});
  // A null priority means the same as leaving it out: the row is stored with 2, as the list shows
  // further down.
  s.ok("set_sticky_context", {{"key", "b"}, {"value", "2"}, {"priority", nullptr}});
  s.ok("set_sticky_context", {{"key", "c"}, {"value", "{kaputt"}, {"priority", -5}});
  // The lowest priority comes first, negative ones included. Values are stored without being
  // parsed, so broken JSON is accepted here and matters only when the view is built.
  EXPECT_EQ(s.ok("list_sticky_context")[0].dump(), R"(["c","{kaputt",-5])");
  // Setting an existing key replaces both value and priority. The row moves behind b, since 7 is
  // above 2, and the count stays at three.
  s.ok("set_sticky_context", {{"key", "a"}, {"value", "neu"}, {"priority", 7}});
  auto list = s.ok("list_sticky_context");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].dump(), R"(["b","2",2])");
  EXPECT_EQ(list[2].dump(), R"(["a","neu",7])");
  // One more than the largest 32-bit integer, 2147483647. It is refused as an argument instead of
  // wrapping around to a negative priority.
  EXPECT_NE(s.err("set_sticky_context", {{"key", "a"}, {"value", "x"}, {"priority", 2147483648LL}}).find("invalid args `priority`"),
            std::string::npos);
  EXPECT_NE(s.err("set_sticky_context", {{"key", 3}, {"value", "x"}}).find("invalid args `key`"), std::string::npos);

  s.ok("remove_sticky_context", {{"key", "a"}});
  // Removing an unknown key is no error once the table exists.
  s.ok("remove_sticky_context", {{"key", "gibt-es-nicht"}});
  EXPECT_EQ(s.ok("list_sticky_context").size(), 2u);
}

TEST(StickyCommands, OneUnreadableRowFailsEveryRead) {
  twtest::ContextApp s;
  // A good row next to the broken one, to show that the reads do not return it as a partial
  // result.
  s.set("user_info", "Anna");
  s.exec("INSERT INTO sticky_context (key, value, priority, updated_at) VALUES ('rule:x', 'r', 'hoch', 'now')");
  for (auto* cmd : {"list_sticky_context", "get_sticky_context", "get_full_context"})
    EXPECT_EQ(s.err(cmd), "Invalid column type Text at index: 2, name: priority") << cmd;
  // This function has no error to hand back, so a failed read looks the same as having no context.
  EXPECT_FALSE(build_agent_context(*s.app));
}

namespace {

// Saves through the command, so the entry passes the same argument checks as one from a user. The
// value may be any JSON, and the context later prints it as JSON text.
void save_entry(twtest::ContextApp& s, const std::string& id, const std::string& key, json value, bool auto_load,
                bool sticky = false, const std::string& category = "Pattern") {
  s.ok("save_memory_entry", {{"entry",
                              {{"id", id}, {"category", category}, {"key", key}, {"value", value}, {"sticky", sticky},
                               {"auto_load", auto_load}, {"use_count", 0}}}});
}

}  // namespace

TEST(AgentContext, StickyBlockThenAutoLoadMemory) {
  twtest::ContextApp s;
  save_entry(s, "1", "k1", "dunkel", true, false, "Preference");
  // No sticky rows: nothing at all, the memory is not even read.
  EXPECT_FALSE(build_agent_context(*s.app));

  s.set("rule:1", "Kein force-push");
  save_entry(s, "2", "k2", json{{"a", 1}}, true);
  // Sticky alone does not bring an entry into the context; what counts is auto_load, so k3 is
  // missing below.
  save_entry(s, "3", "k3", "nur sticky", false, true);
  // Values appear in JSON form, which is why the text has quotes and the object is printed without
  // spaces.
  EXPECT_EQ(build_agent_context(*s.app),
            "<critical-context>\n**Kritische Regeln:**\n- Kein force-push\n</critical-context>"
            "\n\n## Persistentes Gedächtnis\n- **k1** (Preference): \"dunkel\"\n- **k2** (Pattern): {\"a\":1}\n");

  // Rows that say nothing: only the memory part, which begins with the two line feeds.
  s.ok("remove_sticky_context", {{"key", "rule:1"}});
  // The row exists, so the memory is read, but its value gives no credential and the sticky block
  // stays empty. That differs from the start of the test, where no row existed at all.
  s.set("cred:x", "kein json");
  EXPECT_EQ(build_agent_context(*s.app), "\n\n## Persistentes Gedächtnis\n- **k1** (Preference): \"dunkel\"\n"
                                         "- **k2** (Pattern): {\"a\":1}\n");
  s.ok("delete_memory_entry", {{"id", "1"}});
  s.ok("delete_memory_entry", {{"id", "2"}});
  // The unreadable credential row is still stored. With both parts empty the result is no context
  // rather than an empty text.
  EXPECT_FALSE(build_agent_context(*s.app));

  // A broken memory row drops only the memory part.
  s.set("user_info", "Anna");
  // Written by SQL to get a NULL into sticky; auto_load is 1, so the row belongs to those being
  // read. Unlike a broken sticky row, it does not take the other part down with it.
  s.exec("INSERT INTO memory (id, category, key, value, sticky, auto_load, use_count) VALUES ('x','Hook','k','1',NULL,1,0)");
  EXPECT_EQ(build_agent_context(*s.app), "<critical-context>\n**User:** Anna\n</critical-context>");
}

TEST(AgentContext, NoneWithoutTheStoreOrWithAPoisonedLock) {
  auto bare = std::make_shared<tw::HeadlessApp>();
  EXPECT_FALSE(build_agent_context(*bare));
  twtest::ContextApp s;
  s.set("user_info", "Anna");
  // The stored row is fine, so the missing context comes from the lock state alone. The command
  // reports that state as an error, while the agent context just stays away.
  s.shared->mark_poisoned();
  EXPECT_FALSE(build_agent_context(*s.app));
  EXPECT_EQ(s.err("get_sticky_context"), tw::kPoisonedLock);
}
