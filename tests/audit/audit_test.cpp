// The audit log through its commands on a temp store, and through hostcall.
#include <gtest/gtest.h>

#include <regex>

#include "../guard/command_app.hpp"
#include "audit/audit_log.hpp"
#include "common/time.hpp"

using tw::json;
using namespace tw::audit;

// A category has three spellings: the one commands send and receive, the one in the database, and
// the one for the console. Sent and stored differ for guard_rail alone, which is stored as
// guardrail, so mixing up the two goes unnoticed with the others.
TEST(AuditTexts, SentStoredAndReadBack) {
  struct Case {
    const char* sent;
    const char* stored;
    const char* name;
  } cases[] = {{"guard_rail", "guardrail", "GuardRail"}, {"pattern", "pattern", "Pattern"}, {"hook", "hook", "Hook"},
               {"skill", "skill", "Skill"},             {"setting", "setting", "Setting"}, {"mcp", "mcp", "MCP"},
               {"memory", "memory", "Memory"}};
  for (auto& c : cases) {
    auto cat = parse_category(c.sent);
    ASSERT_TRUE(cat) << c.sent;
    EXPECT_STREQ(category_stored(*cat), c.stored);
    EXPECT_STREQ(category_name(*cat), c.name);
    EXPECT_EQ(read_category(c.stored), *cat);
    EXPECT_STREQ(category_sent(read_category(c.stored)), c.sent);
  }
  // Input is parsed strictly: the stored and the console spelling are both refused.
  for (const char* refused : {"guardrail", "GuardRail", "Hook", "MCP", ""}) EXPECT_FALSE(parse_category(refused));
  // Reading from the database is lenient. It takes both spellings of this category and turns
  // unknown text into Setting instead of failing, so one odd row does not block the listing.
  EXPECT_EQ(read_category("guard_rail"), AuditCategory::GuardRail);
  for (const char* other : {"GuardRail", "Hook", "x", ""}) EXPECT_EQ(read_category(other), AuditCategory::Setting);

  // Actions have a single spelling, used for sending and storing alike, so one text makes the
  // round trip.
  for (const char* a : {"create", "update", "delete", "enable", "disable"}) {
    ASSERT_TRUE(parse_action(a)) << a;
    EXPECT_STREQ(action_sent(read_action(a)), a);
  }
  EXPECT_FALSE(parse_action("Create"));
  // The same split as for categories: parse_action refuses this text, read_action falls back to
  // Update.
  EXPECT_EQ(read_action("Create"), AuditAction::Update);
  EXPECT_EQ(read_action(""), AuditAction::Update);

  // Text that is not valid JSON reads as null, just like SQL NULL and the JSON text null. A reader
  // of the result cannot tell these cases apart.
  struct Value {
    std::optional<std::string> stored;
    json want;
  } values[] = {{std::nullopt, nullptr},      {"\"abc\"", "abc"},       {"{\"a\":[1,2]}", {{"a", {1, 2}}}},
                {"abc", nullptr},             {"", nullptr},            {"null", nullptr},
                {"12", 12},                   {"{\"a\":", nullptr},
                {std::string(100000, '[') + std::string(100000, ']'), nullptr}};  // nested too deep
  for (auto& v : values) EXPECT_EQ(read_stored_value(v.stored), v.want) << v.stored.value_or("NULL");
}

TEST(AuditLog, WriteListAndCount) {
  twtest::CommandApp a;
  // Comparing the dumped text fixes the order of the keys as well as the values, and shows that an
  // empty log gives zeros, not nulls.
  EXPECT_EQ(a.ok("get_audit_stats").dump(), R"({"total":0,"auto_corrected":0,"today":0})");

  std::string lines = twtest::console_of([&] {
    EXPECT_TRUE(a.ok("add_audit_entry", {{"category", "guard_rail"},
                                         {"action", "create"},
                                         {"itemId", "rule-1"},
                                         {"itemName", "npm install *"},
                                         {"oldValue", "abc"},
                                         {"newValue", {{"pattern", "npm install *"}, {"n", 2}}},
                                         {"reason", "Test"},
                                         {"autoCorrected", true}})
                    .is_null());
  });
  EXPECT_NE(lines.find("📋 Audit: Create GuardRail - npm install *\n"), std::string::npos) << lines;
  {
    // The block ends the database lock and the open statement before the next command runs.
    auto db = a.database->lock();
    auto st = db->prepare("SELECT category, action, old_value, new_value, auto_corrected, session_id FROM audit_log");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "guardrail");
    EXPECT_EQ(st.text(1), "create");
    // A plain string is stored as JSON text, quotes included. Stored without them, it would read
    // back as null, as the bare abc in the table of stored values does.
    EXPECT_EQ(st.text(2), "\"abc\"");
    // The object keeps the order in which it was sent; sorted keys would put n first.
    EXPECT_EQ(st.text(3), R"({"pattern":"npm install *","n":2})");
    EXPECT_EQ(st.i64(4), 1);
    // The command was given no session, so the column stays NULL.
    EXPECT_EQ(st.column_type(5), SQLITE_NULL);
  }
  // Here oldValue is an explicit null while newValue and reason are left out. Both ways must end
  // as SQL NULL, not as the JSON text null.
  a.ok("add_audit_entry", {{"category", "mcp"}, {"action", "disable"}, {"itemId", "m"}, {"itemName", "server"},
                           {"oldValue", nullptr}, {"autoCorrected", false}});
  // The first entry has all three columns filled, so a count of 1 can come from the second entry
  // alone.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit_log WHERE old_value IS NULL AND new_value IS NULL AND reason IS NULL"), 1);

  auto log = a.ok("get_audit_log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["category"], "mcp");  // newest first
  auto& e = log[1];
  // Arguments arrive in camel case (itemId) but entries leave in snake case (item_id); this
  // comparison fixes the names and their order.
  EXPECT_EQ(twtest::keys_of(e), (std::vector<std::string>{"id", "timestamp", "category", "action", "item_id", "item_name",
                                                           "old_value", "new_value", "reason", "auto_corrected",
                                                           "session_id"}));
  EXPECT_EQ(e["category"], "guard_rail");
  EXPECT_EQ(e["action"], "create");
  EXPECT_EQ(e["old_value"], "abc");
  EXPECT_EQ(e["new_value"].dump(), R"({"pattern":"npm install *","n":2})");
  EXPECT_EQ(e["reason"], "Test");
  EXPECT_EQ(e["auto_corrected"], true);
  EXPECT_TRUE(e["session_id"].is_null());
  // The fraction of a second is optional, but a numeric offset is required: a time ending in Z
  // would not match.
  EXPECT_TRUE(std::regex_match(e["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)")));

  // Another day's entry counts in the total only.
  a.exec("INSERT INTO audit_log (id, timestamp, category, action, item_id, item_name, auto_corrected) "
         "VALUES ('old', '2001-01-01T00:00:00+01:00', 'hook', 'enable', 'h', 'h', 0)");
  // Three rows in total, one of them corrected automatically, and two from today, since the
  // inserted row is dated 2001.
  EXPECT_EQ(a.ok("get_audit_stats").dump(), R"({"total":3,"auto_corrected":1,"today":2})");
  // This row was inserted last and still comes last in a newest-first list, so the order follows
  // the timestamp and not the insertion.
  EXPECT_EQ(a.ok("get_audit_log").back()["id"], "old");
}

TEST(AuditLog, RefusedInputWritesNothing) {
  twtest::CommandApp a;
  // These arguments are complete except for category and action, so a refusal in the loop can come
  // from those two alone.
  json base = {{"itemId", "i"}, {"itemName", "n"}, {"autoCorrected", false}};
  struct Case {
    const char* category;
    const char* action;
    const char* want;
  } cases[] = {{"guardrail", "create", "Unbekannte Kategorie: guardrail"},
               {"GuardRail", "create", "Unbekannte Kategorie: GuardRail"},
               {"guard_rail", "Create", "Unbekannte Aktion: Create"},
               {"x", "y", "Unbekannte Kategorie: x"}};
  // The last case has both values wrong and reports the category, which shows that it is checked
  // before the action.
  for (auto& c : cases) {
    json args = base;
    args["category"] = c.category;
    args["action"] = c.action;
    EXPECT_EQ(a.err("add_audit_entry", args), c.want);
  }
  // A missing required key is reported while the arguments are decoded, with a text that names
  // both the argument and the command.
  EXPECT_EQ(a.err("add_audit_entry", {{"category", "hook"}, {"action", "create"}, {"itemId", "i"}, {"itemName", "n"}}),
            "invalid args `autoCorrected` for command `add_audit_entry`: command add_audit_entry missing required key "
            "autoCorrected");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM audit_log"), 0);

  // The trigger makes the insert itself fail although the input is valid. Its message must reach
  // the caller unchanged.
  a.exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'Protokoll gesperrt'); END;");
  json args = base;
  args["category"] = "hook";
  args["action"] = "enable";
  std::string lines = twtest::console_of([&] { EXPECT_EQ(a.err("add_audit_entry", args), "Protokoll gesperrt"); });
  // The console line may appear only after a successful insert; otherwise it would report an entry
  // that does not exist.
  EXPECT_EQ(lines.find("📋"), std::string::npos) << lines;
}

TEST(AuditLog, ReadingStoredRows) {
  twtest::CommandApp a;
  // The row is written past the command, with values the command would refuse or never produce, to
  // check the lenient reading: unknown category and action, text that is not JSON, and 5 as a
  // truth value.
  a.exec("INSERT INTO audit_log (id, timestamp, category, action, item_id, item_name, old_value, new_value, "
         "auto_corrected) VALUES ('odd', '2026-01-01T00:00:00+01:00', 'Sonstiges', 'rename', 'i', 'n', 'kein json', "
         "'[1]', 5)");
  auto e = a.ok("get_audit_log").at(0);
  EXPECT_EQ(e["category"], "setting");
  EXPECT_EQ(e["action"], "update");
  EXPECT_TRUE(e["old_value"].is_null());
  EXPECT_EQ(e["new_value"], json::array({1}));
  EXPECT_EQ(e["auto_corrected"], true);

  // Together with the odd row this makes 56 rows, more than the default limit of 50. Seconds are
  // padded to two digits to keep the timestamps well formed.
  for (int i = 0; i < 55; ++i)
    a.exec("INSERT INTO audit_log (id, timestamp, category, action, item_id, item_name) VALUES ('r" +
           std::to_string(i) + "', '2026-02-01T00:00:" + (i < 10 ? "0" : "") + std::to_string(i) +
           "+01:00', 'hook', 'create', 'i', 'n')");
  EXPECT_EQ(a.ok("get_audit_log").size(), 50u);
  // A null limit means the default, just like a missing one, whereas 0 is taken literally and
  // gives an empty list.
  EXPECT_EQ(a.ok("get_audit_log", {{"limit", nullptr}}).size(), 50u);
  EXPECT_EQ(a.ok("get_audit_log", {{"limit", 100}}).size(), 56u);
  EXPECT_EQ(a.ok("get_audit_log", {{"limit", 0}}), json::array());
  // The limit is unsigned, so a negative number is refused while decoding and never reaches the
  // query.
  EXPECT_EQ(a.err("get_audit_log", {{"limit", -1}}),
            "invalid args `limit` for command `get_audit_log`: invalid value: integer `-1`, expected u64");

  // A row that breaks the column rules fails the whole listing.
  a.exec("INSERT INTO audit_log (id, timestamp, category, action, item_id, item_name, auto_corrected) "
         "VALUES ('bad', '2027-01-01T00:00:00+01:00', 'hook', 'create', 'i', 'n', 'ja')");
  // Its 2027 timestamp sorts this row first, so the default limit of 50 cannot leave it out. The
  // error names the offending column.
  auto msg = a.err("get_audit_log");
  EXPECT_NE(msg.find("auto_corrected"), std::string::npos) << msg;
}

TEST(AuditHostcall, EntryOfAGuardRailRule) {
  twtest::Hostcall h;
  // Arguments come in pairs of command name and JSON text. The second call uses the console
  // spelling of the category and must be refused without undoing the first.
  auto r = h.run({"add_audit_entry",
                  R"({"category":"guard_rail","action":"create","itemId":"r1","itemName":"Regel","oldValue":"abc","autoCorrected":false})",
                  "add_audit_entry",
                  R"({"category":"GuardRail","action":"create","itemId":"r1","itemName":"Regel","autoCorrected":false})"});
  // Both streams are joined because the test does not care on which of them the line is printed.
  EXPECT_NE((r.out + r.err).find("📋 Audit: Create GuardRail - Regel\n"), std::string::npos) << r.out;
  EXPECT_EQ(twtest::lines_with(r.out, "ERR "), std::vector<std::string>{"ERR Unbekannte Kategorie: GuardRail"});
  // A new run on the same fixture sees the entry of the first one, so the store outlives a single
  // run.
  r = h.run({"get_audit_log", "{}", "get_audit_stats", "{}", "get_audit_log", R"({"limit":-1})"});
  auto oks = twtest::lines_with(r.out, "OK ");
  // Two of the three calls succeed; the one with the negative limit yields no OK line.
  ASSERT_EQ(oks.size(), 2u) << r.out;
  auto entry = json::parse(oks[0].substr(3)).at(0);
  EXPECT_EQ(entry["category"], "guard_rail");
  EXPECT_EQ(entry["old_value"], "abc");
  EXPECT_EQ(oks[1], R"(OK {"total":1,"auto_corrected":0,"today":1})");
  // One failed call is enough for exit code 1, even though the other results were printed.
  EXPECT_EQ(r.exit_code, 1);
}
