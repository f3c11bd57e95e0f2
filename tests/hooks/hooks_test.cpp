// The hook registry through its commands and through hostcall.
#include <gtest/gtest.h>

#include <regex>

#include "../guard/command_app.hpp"
#include "hooks/hook_manager.hpp"

using tw::json;

namespace {
// Returns the command's answer, a JSON array with the names of the hooks that were recorded.
json fire(twtest::CommandApp& a, const std::string& event, const std::string& summary) {
  return a.ok("fire_hook", {{"event", event}, {"summary", summary}});
}
}  // namespace

// A firing gives the general "hook-fired" event first and then, for some hook events, one of its
// own. Both carry the hook names, but the caller's text is called "summary" in the first and
// "payload" in the second.
TEST(Hooks, FiringRecordsEnabledHooksAndAnnouncesThem) {
  twtest::CommandApp a;
  // The summary is itself JSON text; it is passed on as a string and not parsed, which is why its
  // quotes are escaped in the events below.
  EXPECT_EQ(fire(a, "PreToolUse", "{\"tool\":\"Bash\"}"), json({"inject-knowledge-hints"}));
  auto events = a.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "hook-fired");
  EXPECT_EQ(events[0].payload.dump(),
            R"({"event":"PreToolUse","hooks":["inject-knowledge-hints"],"summary":"{\"tool\":\"Bash\"}"})");
  EXPECT_EQ(events[1].name, "hook-pre-tool-use");
  EXPECT_EQ(events[1].payload.dump(), R"({"hooks":["inject-knowledge-hints"],"payload":"{\"tool\":\"Bash\"}"})");

  auto history = a.ok("get_hook_executions");
  ASSERT_EQ(history.size(), 1u);
  auto& e = history[0];
  EXPECT_EQ(twtest::keys_of(e),
            (std::vector<std::string>{"timestamp", "event", "hook_name", "duration_ms", "success", "summary"}));
  // The offset has to be +00:00, so the history is kept in UTC.
  EXPECT_TRUE(std::regex_match(e["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << e["timestamp"];
  EXPECT_EQ(e["event"], "PreToolUse");
  EXPECT_EQ(e["hook_name"], "inject-knowledge-hints");
  EXPECT_EQ(e["duration_ms"], 0);
  EXPECT_EQ(e["success"], true);
  EXPECT_EQ(e["summary"], "{\"tool\":\"Bash\"}");

  struct Case {
    const char* event;
    // It also tells how many hooks to expect: one where the event has its own announcement, none
    // for ContextFailure and AgentStarted.
    const char* per_event;  // nullptr: only "hook-fired"
  } cases[] = {{"SessionStart", "hook-session-start"},     {"PostToolUse", "hook-post-tool-use"},
               {"BeforeCompacting", "hook-before-compacting"}, {"AfterCompacting", "hook-after-compacting"},
               {"ContextFailure", nullptr},                {"AgentStarted", nullptr}};
  for (auto& c : cases) {
    auto names = fire(a, c.event, "");
    EXPECT_EQ(names.size(), c.per_event ? 1u : 0u) << c.event;
    events = a.take_events();
    ASSERT_EQ(events.size(), c.per_event ? 2u : 1u) << c.event;
    EXPECT_EQ(events[0].payload["hooks"], names);
    EXPECT_EQ(events[0].payload["summary"], "");
    if (c.per_event) EXPECT_EQ(events[1].name, c.per_event);
  }
  // One record from the first firing and four from this table make 5; the two events without hooks
  // leave no record.
  EXPECT_EQ(a.ok("get_hook_executions").size(), 5u);

  // A disabled hook is not recorded, and the firing is still announced.
  EXPECT_EQ(a.ok("set_hook_enabled", {{"event", "PreToolUse"}, {"hookName", "inject-knowledge-hints"}, {"enabled", false}}),
            true);
  EXPECT_EQ(fire(a, "PreToolUse", "x"), json::array());
  events = a.take_events();
  // Both events are still sent, with an empty hook list, so a listener hears of the firing even
  // when all its hooks are off.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload.dump(), R"({"hooks":[],"payload":"x"})");
  EXPECT_EQ(a.ok("get_hook_executions").size(), 5u);
}

TEST(Hooks, UnknownEventsAndWrongSwitches) {
  twtest::CommandApp a;
  // Event names are matched exactly, and the message repeats the name as it came, even with a
  // trailing space or empty.
  for (const char* name : {"pretooluse", "PreToolUse ", "", "hook-fired"})
    EXPECT_EQ(a.err("fire_hook", {{"event", name}, {"summary", "s"}}), std::string("Unbekanntes Hook-Event: ") + name);
  // A refused firing has no side effects: no event is sent and nothing is recorded.
  EXPECT_TRUE(a.take_events().empty());
  EXPECT_EQ(a.ok("get_hook_executions"), json::array());

  // A hook is found only by its own event and its exact name. A miss answers false and is not an
  // error, even if the event itself is unknown, where fire_hook would give one.
  struct Case {
    const char* event;
    const char* name;
    bool found;
  } cases[] = {{"PostToolUse", "load-sticky-context", false},
               {"ContextFailure", "load-sticky-context", false},
               {"sessionstart", "load-sticky-context", false},
               {"SessionStart", "Load-Sticky-Context", false},
               {"SessionStart", "load-sticky-context", true}};
  for (auto& c : cases)
    EXPECT_EQ(a.ok("set_hook_enabled", {{"event", c.event}, {"hookName", c.name}, {"enabled", false}}), c.found)
        << c.event << " " << c.name;
  // Setting the value it already has still finds the hook.
  EXPECT_EQ(a.ok("set_hook_enabled", {{"event", "SessionStart"}, {"hookName", "load-sticky-context"}, {"enabled", false}}),
            true);
  EXPECT_EQ(a.err("set_hook_enabled", {{"hookName", "x"}, {"enabled", true}}),
            "invalid args `event` for command `set_hook_enabled`: command set_hook_enabled missing required key event");

  auto hooks = a.ok("list_hooks");
  ASSERT_EQ(hooks.size(), 5u);
  for (auto& h : hooks) {
    EXPECT_EQ(twtest::keys_of(h), (std::vector<std::string>{"name", "event", "enabled", "description"}));
    // Only the last row found its hook, so just that one is off; a miss that switched something
    // anyway would show here.
    EXPECT_EQ(h["enabled"], h["name"] != "load-sticky-context") << h.dump();
  }
}

TEST(Hooks, HistoryLimits) {
  twtest::CommandApp a;
  // The summaries are the numbers 0 to 19, so each record shows its place in the order of firing.
  for (int i = 0; i < 20; ++i) fire(a, "SessionStart", std::to_string(i));
  EXPECT_EQ(a.ok("get_hook_executions", {{"limit", 50}}).size(), 20u);
  auto three = a.ok("get_hook_executions", {{"limit", 3}});
  ASSERT_EQ(three.size(), 3u);
  // A limit takes the newest records but keeps them oldest first: 3 out of 20 gives 17, 18, 19.
  EXPECT_EQ(three[0]["summary"], "17");
  EXPECT_EQ(three[2]["summary"], "19");
  // A null limit counts as none given; 20 records are fewer than the default cap, so all come
  // back.
  EXPECT_EQ(a.ok("get_hook_executions", {{"limit", nullptr}}).size(), 20u);
  // A negative number is refused while the arguments are read and is not taken as zero or as "no
  // limit".
  EXPECT_EQ(a.err("get_hook_executions", {{"limit", -1}}),
            "invalid args `limit` for command `get_hook_executions`: invalid value: integer `-1`, expected u64");
}

TEST(Hooks, PoisonedRegistryAnswersEveryCommand) {
  twtest::CommandApp a;
  a.app->state<tw::hooks::HookManager>()->mark_poisoned();
  // Holds the keys of all four commands, so that each gets past its arguments and fails at the
  // lock.
  json args = {{"event", "PreToolUse"}, {"summary", "s"}, {"hookName", "x"}, {"enabled", true}};
  for (auto name : {"fire_hook", "get_hook_executions", "set_hook_enabled", "list_hooks"})
    EXPECT_EQ(a.err(name, args), "poisoned lock: another task failed inside") << name;
  EXPECT_TRUE(a.take_events().empty());
}

// Pins the order of the lines: both events of a firing come before its OK line, and an ERR answer
// doesn't stop the commands after it.
TEST(HooksHostcall, OutputLinesOfAFiring) {
  twtest::Hostcall h;
  auto r = h.run({"fire_hook", R"({"event":"SessionStart","summary":"s"})", "fire_hook",
                  R"({"event":"pretooluse","summary":"s"})", "set_hook_enabled",
                  R"({"event":"PostToolUse","hookName":"load-sticky-context","enabled":false})"},
                 /*events=*/true);
  auto lines = twtest::lines_with(r.out, "");
  std::vector<std::string> relevant;
  // The run may print other lines too, such as log output, so only answers and events are kept for
  // the comparison.
  for (auto& l : lines)
    if (l.rfind("OK ", 0) == 0 || l.rfind("ERR ", 0) == 0 || l.rfind("EVENT ", 0) == 0) relevant.push_back(l);
  EXPECT_EQ(relevant, (std::vector<std::string>{
                          R"(EVENT hook-fired {"event":"SessionStart","hooks":["load-sticky-context"],"summary":"s"})",
                          R"(EVENT hook-session-start {"hooks":["load-sticky-context"],"payload":"s"})",
                          R"(OK ["load-sticky-context"])",
                          "ERR Unbekanntes Hook-Event: pretooluse",
                          "OK false",
                      }))
      << r.out;
}

// The history holds at most 500 records and drops the oldest one when another comes in. It fires
// in a single run, with the counter as summary, so the first and last records show which were
// kept.
TEST(HooksHostcall, FiveHundredAndOneFiringsKeepTheNewestFiveHundred) {
  twtest::Hostcall h;
  std::vector<std::string> args;
  for (int i = 0; i < 501; ++i) {
    args.push_back("fire_hook");
    args.push_back(json({{"event", "PreToolUse"}, {"summary", std::to_string(i)}}).dump());
  }
  // Asks for more than is stored, for the default and for zero. The three answers follow the 501
  // firings, at index 501 to 503.
  for (const char* limit : {R"({"limit":1000})", "{}", R"({"limit":0})"}) {
    args.push_back("get_hook_executions");
    args.push_back(limit);
  }
  auto r = h.run(args);
  auto oks = twtest::lines_with(r.out, "OK ");
  // 501 firings and three queries each give an OK line, 504 in all.
  ASSERT_EQ(oks.size(), 504u) << r.err;
  auto all = json::parse(oks[501].substr(3));
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front()["summary"], "1");  // the first recording is gone
  EXPECT_EQ(all.back()["summary"], "500");
  auto recent = json::parse(oks[502].substr(3));
  // Without a limit the newest 100 come back, so the list runs from 401 to 500.
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front()["summary"], "401");
  EXPECT_EQ(recent.back()["summary"], "500");
  // Zero means no records, not "no limit".
  EXPECT_EQ(oks[503], "OK []");
}
