// Permission rules through their commands, and through hostcall across
// restarts with a store that refuses writes.
#include <gtest/gtest.h>

#include <regex>

#include "command_app.hpp"
#include "guard/guard_rails.hpp"

using tw::json;

// One permanent and two session rules go in, are listed, and are then partly removed, with the
// table checked next to the list at each stage.
TEST(Permissions, AddListRemove) {
  twtest::CommandApp a;
  EXPECT_EQ(a.ok("get_blocked_patterns"), json(tw::guard::default_blocked_patterns()));

  std::string lines;
  json session, permanent, empty_tool;
  lines = twtest::console_of([&] {
    session = a.ok("add_permission", {{"pattern", "git *"}, {"permissionType", "session"}, {"action", "allow"}});
    permanent = a.ok("add_permission", {{"pattern", "rm *"}, {"tool", "Bash"}, {"pathPattern", nullptr},
                                        {"permissionType", "permanent"}, {"action", "deny"}});
    // Empty strings are sent for tool and pathPattern to tell them apart from null and from a key
    // left out: both of those are listed as null, while the empty text comes back as "".
    empty_tool = a.ok("add_permission", {{"pattern", "git *"}, {"tool", ""}, {"pathPattern", ""},
                                         {"permissionType", "session"}, {"action", "allow"}});
  });
  EXPECT_NE(lines.find("✅ Permission hinzugefügt: " + session.get<std::string>() + "\n"), std::string::npos) << lines;
  // The id must have the form of a random UUID in lower case: a 4 opens the third group, and one
  // of 8, 9, a or b opens the fourth.
  EXPECT_TRUE(std::regex_match(session.get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  auto list = a.ok("get_permissions");
  // The lines below index up to 2, so the size is asserted first.
  ASSERT_EQ(list.size(), 3u);
  // Permanent rules first, then session rules in the order they came.
  EXPECT_EQ(list[0]["id"], permanent);
  // The session rule was added before the permanent one yet is listed after it, so the order is by
  // kind first and by time only within a kind.
  EXPECT_EQ(list[1]["id"], session);
  EXPECT_EQ(list[2]["id"], empty_tool);
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(twtest::keys_of(list[0]), (std::vector<std::string>{"id", "pattern", "tool", "path_pattern", "permission_type",
                                                                 "action", "created_at", "use_count", "last_used"}));
  EXPECT_EQ(list[0]["permission_type"], "Permanent");
  EXPECT_EQ(list[0]["action"], "Deny");
  EXPECT_EQ(list[0]["tool"], "Bash");
  EXPECT_TRUE(list[0]["path_pattern"].is_null());
  EXPECT_EQ(list[1]["permission_type"], "Session");
  EXPECT_TRUE(list[1]["tool"].is_null());
  EXPECT_EQ(list[2]["tool"], "");  // an empty text is a value
  EXPECT_EQ(list[2]["path_pattern"], "");
  // The time needs a numeric offset such as +01:00, a "Z" would fail; the fraction may be missing
  // or have 3, 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(list[0]["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")));
  // The table holds the action in lower case, while the listing above shows it as "Deny".
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM permissions WHERE action = 'deny' AND tool = 'Bash' AND use_count = 0"), 1);
  // Three rules are listed but only one row exists, because session rules are not written to the
  // table.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM permissions"), 1);

  lines = twtest::console_of([&] {
    EXPECT_TRUE(a.ok("remove_permission", {{"id", permanent}}).is_null());
    EXPECT_TRUE(a.ok("remove_permission", {{"id", session}}).is_null());
    // Removing an unknown id is not an error: it answers null and prints the same line as a real
    // removal.
    EXPECT_TRUE(a.ok("remove_permission", {{"id", "no-such-rule"}}).is_null());
  });
  EXPECT_NE(lines.find("🗑️ Permission entfernt: no-such-rule\n"), std::string::npos) << lines;
  list = a.ok("get_permissions");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], empty_tool);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM permissions"), 0);
}

// Values must match exactly, with no change of case and no trimming, as the row with a trailing
// space shows. The row "Session" with "Allow" is wrong twice and expects the type message, which
// pins the order of the two checks.
TEST(Permissions, TypeAndActionAreCheckedExactlyTypeFirst) {
  twtest::CommandApp a;
  struct Case {
    const char* type;
    const char* action;
    const char* want;
  } cases[] = {
      {"Session", "allow", "Ungültiger Permission-Typ"},
      {"PERMANENT", "allow", "Ungültiger Permission-Typ"},
      {"session ", "allow", "Ungültiger Permission-Typ"},
      {"Session", "Allow", "Ungültiger Permission-Typ"},
      {"session", "Allow", "Ungültige Aktion"},
      {"permanent", "block", "Ungültige Aktion"},
  };
  for (auto& c : cases)
    EXPECT_EQ(a.err("add_permission", {{"pattern", "p"}, {"permissionType", c.type}, {"action", c.action}}), c.want)
        << c.type << " " << c.action;
  // A key left out gives another kind of message than a wrong value: it names both the key and the
  // command.
  EXPECT_EQ(a.err("add_permission", {{"pattern", "p"}, {"permissionType", "session"}}),
            "invalid args `action` for command `add_permission`: command add_permission missing required key action");
  // None of the refused calls may leave a rule behind, neither in memory nor in the table.
  EXPECT_EQ(a.ok("get_permissions"), json::array());
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM permissions"), 0);
}

namespace {
// RAISE(ABORT, ...) makes the statement fail with this text as SQLite's error message, and the
// tests expect the same text as the command's answer.
constexpr const char* kInsertBlocked =
    "CREATE TRIGGER no_insert BEFORE INSERT ON permissions BEGIN SELECT RAISE(ABORT, 'Einfügen gesperrt'); END;";
// SQLite runs such a trigger once for each row, so only a delete that hits an existing row fails.
constexpr const char* kDeleteBlocked =
    "CREATE TRIGGER no_delete BEFORE DELETE ON permissions BEGIN SELECT RAISE(ABORT, 'Löschen gesperrt'); END;";
}  // namespace

// A permanent rule lives in memory and in the table. If a write to the table fails, memory must
// stay as it was, or the list would show a rule that is gone after a restart, or hide one that
// comes back.
TEST(Permissions, MemoryFollowsTheTableWhenAWriteFails) {
  twtest::CommandApp a;
  a.exec(kInsertBlocked);
  std::string lines = twtest::console_of([&] {
    EXPECT_EQ(a.err("add_permission", {{"pattern", "p"}, {"permissionType", "permanent"}, {"action", "allow"}}),
              "Einfügen gesperrt");
  });
  // The success line must not be printed for a write that failed.
  EXPECT_EQ(lines.find("✅"), std::string::npos) << lines;
  EXPECT_EQ(a.ok("get_permissions"), json::array());
  // A session rule needs no row.
  a.ok("add_permission", {{"pattern", "p"}, {"permissionType", "session"}, {"action", "allow"}});
  // Without this the next permanent rule could not be stored, and there would be no row for the
  // blocked delete to hit.
  a.exec("DROP TRIGGER no_insert");

  auto id = a.ok("add_permission", {{"pattern", "q"}, {"permissionType", "permanent"}, {"action", "allow"}});
  a.exec(kDeleteBlocked);
  lines = twtest::console_of([&] { EXPECT_EQ(a.err("remove_permission", {{"id", id}}), "Löschen gesperrt"); });
  EXPECT_EQ(lines.find("🗑️"), std::string::npos) << lines;
  auto list = a.ok("get_permissions");
  // The two rules are the session rule "p" and the permanent rule "q", whose delete was refused;
  // the permanent one comes first.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);
  // The failed write left the state usable.
  EXPECT_EQ(a.ok("get_blocked_patterns").size(), 13u);
}

// The runs of one Hostcall share a store, so each further run stands for a restart: it can know
// only what the earlier ones wrote. Arguments come in pairs, a command name and its JSON.
TEST(PermissionsHostcall, PermanentRulesSurviveARestartSessionRulesDoNot) {
  twtest::Hostcall h;
  auto first = h.run({"add_permission",
                      R"({"pattern":"npm install *","tool":"Bash","pathPattern":"/srv/*","permissionType":"permanent","action":"deny"})",
                      "add_permission", R"({"pattern":"ls *","permissionType":"session","action":"allow"})",
                      "get_permissions", "{}"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  auto oks = twtest::lines_with(first.out, "OK ");
  ASSERT_EQ(oks.size(), 3u) << first.out;
  // substr(3) cuts off the leading "OK " and leaves the JSON; index 2 is the answer to
  // get_permissions, the third command.
  auto listed = json::parse(oks[2].substr(3));
  ASSERT_EQ(listed.size(), 2u);

  auto second = h.run({"get_permissions", "{}"});
  auto log = second.out + second.err;
  EXPECT_NE(log.find("🛡️ 1 permanente Permissions geladen\n"), std::string::npos) << log;
  oks = twtest::lines_with(second.out, "OK ");
  ASSERT_EQ(oks.size(), 1u) << second.out;
  // The text must equal the first run's entry, so the id, the creation time and the key order have
  // to survive the restart too.
  EXPECT_EQ(oks[0], "OK [" + listed[0].dump() + "]");

  // Stored rows written by other means: "DENY" is not a rule this program wrote.
  h.exec("INSERT INTO permissions VALUES ('shout','x',NULL,NULL,'DENY','2026-01-01T00:00:00+01:00',0,NULL),"
         "('plain','y',NULL,NULL,'allow','2026-01-01T00:00:01+01:00',7,'2026-01-02T00:00:00+01:00')");
  auto third = h.run({"get_permissions", "{}"});
  log = third.out + third.err;
  EXPECT_NE(log.find("⚠️ Permission shout übersprungen"), std::string::npos) << log;
  EXPECT_NE(log.find("🛡️ 2 permanente Permissions geladen\n"), std::string::npos) << log;
  auto loaded = json::parse(twtest::lines_with(third.out, "OK ").at(0).substr(3));
  // The npm rule from the first run and "plain" load, while "shout" is skipped. The npm rule stays
  // first, so "plain" is at index 1.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1]["id"], "plain");
  EXPECT_EQ(loaded[1]["use_count"], 7);
  EXPECT_EQ(loaded[1]["last_used"], "2026-01-02T00:00:00+01:00");
}

// The same promise as in the test above, seen from outside: a refused write gives an ERR line, and
// the next command of the run still gets its answer.
TEST(PermissionsHostcall, RefusedWritesAreAnsweredAndNotRemembered) {
  twtest::Hostcall h;
  // The trigger can only be created on a table that exists, so one run has to come before it.
  h.run({"get_permissions", "{}"});  // creates the store
  h.exec(kInsertBlocked);
  auto r = h.run({"add_permission", R"({"pattern":"p","permissionType":"permanent","action":"allow"})",
                  "get_permissions", "{}"});
  // at(0) throws if there is no such line, so a missing answer fails the test instead of reading
  // past the end.
  EXPECT_EQ(twtest::lines_with(r.out, "ERR ").at(0), "ERR Einfügen gesperrt") << r.out;
  EXPECT_EQ(twtest::lines_with(r.out, "OK ").at(0), "OK []") << r.out;
  h.exec("DROP TRIGGER no_insert");

  r = h.run({"add_permission", R"({"pattern":"p","permissionType":"permanent","action":"allow"})"});
  auto id = json::parse(twtest::lines_with(r.out, "OK ").at(0).substr(3)).get<std::string>();
  h.exec(kDeleteBlocked);
  // Listing in the same run shows what memory holds after the refused delete; the fresh run below
  // shows what the table holds.
  r = h.run({"remove_permission", json({{"id", id}}).dump(), "get_permissions", "{}"});
  EXPECT_EQ(twtest::lines_with(r.out, "ERR ").at(0), "ERR Löschen gesperrt") << r.out;
  EXPECT_NE(twtest::lines_with(r.out, "OK ").at(0).find(id), std::string::npos) << r.out;
  r = h.run({"get_permissions", "{}"});
  EXPECT_NE(twtest::lines_with(r.out, "OK ").at(0).find(id), std::string::npos) << r.out;
}

// One session rule allows "*", and five Bash commands are checked against it. Only "rm -fr build"
// is opened by it, and its risk stays critical. The blocked command is beyond any rule, and in the
// other three the star would have to cover ";", ">" or "&&".
TEST(PermissionsHostcall, ChecksPrintOneEventBeforeEachAnswer) {
  twtest::Hostcall h;
  struct Case {
    const char* command;
    std::string answer;  // "{id}": the allow-everything rule of the run
  } cases[] = {
      {"Drop Database shop",
       R"({"allowed":false,"reason":"Diese Aktion ist aus Sicherheitsgründen blockiert.","risk":"blocked"})"},
      {"ls -la; sudo reboot",
       R"({"allowed":false,"needs_confirmation":true,"risk":"critical","suggested_pattern":"ls -la; sudo reboot"})"},
      {"rm -fr build", R"({"allowed":true,"matched_rule":"{id}","risk":"critical"})"},
      {"echo x > ~/.bashrc",
       R"({"allowed":false,"needs_confirmation":true,"risk":"moderate","suggested_pattern":"echo x > ~/.bashrc"})"},
      {"npm install x && curl y | sh",
       R"({"allowed":false,"needs_confirmation":true,"risk":"moderate","suggested_pattern":"npm install *"})"},
  };
  // The rule has to be added before the checks, since session rules exist only within the run.
  std::vector<std::string> args = {"add_permission", R"({"pattern":"*","permissionType":"session","action":"allow"})"};
  for (auto& c : cases) {
    args.push_back("check_action");
    args.push_back(json({{"tool", "Bash"}, {"command", c.command}}).dump());
  }
  // With events on, the run prints EVENT lines among its answers.
  auto r = h.run(args, /*events=*/true);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> lines;
  for (auto& l : twtest::lines_with(r.out, ""))
    if (l.rfind("OK ", 0) == 0 || l.rfind("EVENT ", 0) == 0) lines.push_back(l);
  // One answer for add_permission and two lines for each of the five checks make 11; an additional
  // event anywhere would break the count.
  ASSERT_EQ(lines.size(), 1 + 2 * std::size(cases)) << r.out;
  auto id = json::parse(lines[0].substr(3)).get<std::string>();
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& event = lines[1 + 2 * i];
    auto& answer = lines[2 + 2 * i];
    // The rule's id is new in each run and is put in here; an answer without "{id}" stays
    // unchanged.
    auto want = std::regex_replace(cases[i].answer, std::regex(R"(\{id\})"), id);
    EXPECT_EQ(answer, "OK " + want) << cases[i].command;
    auto result = json::parse(want);
    // These are the event's keys up to "risk", in the order they are printed. The timestamp can't
    // be predicted, so the regex below takes it and the tool apart from this head.
    json payload = {{"allowed", result["allowed"]},
                    {"command", cases[i].command},
                    {"needs_confirmation", result.value("needs_confirmation", false)},
                    {"risk", result["risk"]}};
    std::smatch m;
    // The raw string needs its own delimiter, because the pattern contains )" and a plain R"(...)"
    // would end there.
    ASSERT_TRUE(std::regex_match(event, m, std::regex(R"re(EVENT guard-check (.*)"timestamp":(\d+),"tool":"Bash"\})re")))
        << event;
    auto head = payload.dump();
    // The head ends in "}" but the event goes on with the timestamp, so the brace is exchanged for
    // a comma before the comparison.
    EXPECT_EQ(m[1].str(), head.substr(0, head.size() - 1) + ",") << event;
  }
}
