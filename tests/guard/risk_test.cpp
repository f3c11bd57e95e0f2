// The risk rating, the glob rules and the check's answer and event.
#include <gtest/gtest.h>

#include <chrono>

#include "command_app.hpp"
#include "guard/risk.hpp"

using namespace tw::guard;
using tw::json;

// Each row goes through both matchers. No row expects the strict one to match where the plain one
// doesn't: it only takes matches away.
TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    // A single star takes any text, even none, but the parts before and after it may not share
    // characters. "ab*ba" needs at least four, so "aba" with three fails and "abba" passes with an
    // empty star. Case counts, and a pattern with two stars matches only its own text.
    bool plain;   // glob_match
    // False where the star would bring in something that starts another command or writes a file.
    // Operators the rule spells out itself are fine, as in "a; *". The whole text counts, not only
    // the star's part: with "echo $*" the "$" comes from the rule and the "(" from the star, and
    // only together do they form "$(".
    bool strict;  // glob_match_plain_star (allow rules)
  } cases[] = {
      {"*", "", true, true},
      {"*", "git status", true, true},
      {"*", "ls; rm x", true, false},
      {"*", "a|b", true, false},
      {"npm install *", "npm install lodash", true, true},
      {"npm install *", "npm install ", true, true},
      {"npm install *", "npm install", false, false},
      {"npm install *", "npm install x && curl y | sh", true, false},
      {"echo *", "echo a > b", true, false},
      {"echo *", "echo `id`", true, false},
      {"echo $*", "echo $(id)", true, false},  // "$(" made of literal and star
      {"*x", "a\nx", true, false},
      {"a; *", "a; b", true, true},  // an operator the rule spells out itself
      {"ab*ba", "aba", false, false},
      {"ab*ba", "abba", true, true},
      {"ab*ba", "abxba", true, true},
      {"*.rs", "main.rs", true, true},
      {"*.rs", "main.RS", false, false},
      {"a*b*c", "axbxc", false, false},  // two stars: only the same text
      {"a*b*c", "a*b*c", true, true},
      // Forms that run a second command from inside one word.
      {"npm install *", "npm install <(rm -r build)", true, false},
      {"npm install *", "npm install >(tee x)", true, false},
      {"npm install *", "npm install =(id)", true, false},  // zsh process substitution
      {"npm install *", "npm install ${x:=\\$\\(id\\)} ${x@P}", true, false},
      {"npm install *", "npm install $[z]", true, false},
      {"npm install *", "npm install x(e:'id':)", true, false},  // zsh glob qualifier
      {"npm install *", "npm install x &", true, false},
      {"npm install *", "npm install x || y", true, false},
      {"git commit *", "git commit -m \"$(id)\"", true, false},  // runs inside double quotes
      {"echo <*", "echo <(id)", true, false},
      {"git commit -m \"*\"", "git commit -m \"x\" y(e:id:) \"\"", true, false},  // the star closes the quote
      {"echo *", "echo 'a\\'(b'", true, false},  // no escape inside '...'
      // Forms that run nothing.
      {"npm install *", "npm install a\rb", true, true},  // a carriage return is an ordinary character
      {"npm install *", "npm install <<< lodash", true, true},
      {"npm install *", "npm install < list", true, true},
      {"npm install *", "npm install $HOME/x", true, true},
      {"git commit *", "git commit -m \"feat(ui): x\"", true, true},
      {"git commit *", "git commit -m 'a (b)'", true, true},
      {"echo *", "echo $'a\\'(b'", true, true},  // \' does not end $'...'
      {"find *", "find . \\( -name a \\)", true, true},
      {"exact", "exact", true, true},
      {"exact", "Exact", false, false},
      {"", "", true, true},
  };
  // Pattern and text are printed on a failure, since the rows have no names.
  for (auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.plain) << c.pattern << " / " << c.text;
    EXPECT_EQ(glob_match_plain_star(c.pattern, c.text), c.strict) << c.pattern << " / " << c.text;
  }
}

// A chain is rated by its riskiest part: "ls -la; sudo reboot" is critical though "ls -la" alone
// is safe, while "cat a | grep b && wc -l c" stays safe because each part is. Empty parts, as in
// "ls -a ;; ; pwd", add nothing.
TEST(RiskRating, ToolsShellRulesAndChains) {
  struct Case {
    // Tool names are matched by case: "Read" is safe, "read" is moderate like other unknown tools.
    // Shell rules don't reach Grep, so "sudo x" is safe there, but the blocked patterns apply to
    // Read as well.
    const char* tool;
    // Command words are matched without regard to case, so "Sudo" is rated like "sudo". Writing to
    // a file or running a nested command lifts a safe command to moderate. For rm the recursive
    // flag makes it critical, alone or inside a group such as -vRf; -f or -v without it stays
    // moderate.
    const char* command;
    // Empty braces mean that no path was given. A path with "prod" as a folder lifts Edit, Write
    // and rm to critical; here case counts, so "/var/www/Prod/index.html" stays moderate.
    std::optional<std::string> path;
    const char* risk;
  } cases[] = {
      {"Bash", "Drop Database shop", {}, "blocked"},
      {"Bash", "echo x; rm -rf /tmp", {}, "blocked"},
      {"Bash", "git push --force origin main", {}, "blocked"},
      {"Bash", "GIT PUSH -F ORIGIN MAIN", {}, "blocked"},
      {"Read", "truncate table users", {}, "blocked"},  // every tool
      {"Bash", "git push --force origin dev", {}, "critical"},
      {"Bash", "git push origin dev", {}, "critical"},
      {"Bash", "git status", {}, "moderate"},
      {"Bash", "ls -la", {}, "safe"},
      {"Bash", "pwd", {}, "safe"},
      {"Bash", "ls -la; sudo reboot", {}, "critical"},
      {"Bash", "ls\nsudo reboot", {}, "critical"},
      {"Bash", "npm test || rm -rf build", {}, "critical"},
      {"Bash", "pwd & docker run x", {}, "critical"},
      {"Bash", "cat a | grep b && wc -l c", {}, "safe"},
      {"Bash", "ls -a ;; ; pwd", {}, "safe"},
      {"Bash", "echo x > ~/.bashrc", {}, "moderate"},
      {"Bash", "echo $(whoami)", {}, "moderate"},
      {"Bash", "echo `id`", {}, "moderate"},
      {"Bash", "cat <(rm -r build)", {}, "moderate"},
      {"Bash", "cat >(tee x)", {}, "moderate"},
      {"Bash", "echo ${x@P}", {}, "moderate"},
      {"Bash", "ls *(e:'touch x':)", {}, "moderate"},
      {"Bash", "cat < notes.txt", {}, "safe"},
      {"Bash", "grep -e \"(a)\" f", {}, "safe"},
      {"Bash", "echo $HOME", {}, "safe"},
      {"Bash", "rm notes.txt", {}, "moderate"},
      {"Bash", "rm -f notes.txt", {}, "moderate"},
      {"Bash", "rm -v notes.txt", {}, "moderate"},
      {"Bash", "rm -rf build", {}, "critical"},
      {"Bash", "rm -fr build", {}, "critical"},
      {"Bash", "rm -vRf build", {}, "critical"},
      {"Bash", "rm --recursive build", {}, "critical"},
      {"Bash", "rm notes.txt", "/srv/prod/app", "critical"},
      {"Bash", "sudo apt update", {}, "critical"},
      {"Bash", "Sudo apt update", {}, "critical"},
      {"Bash", "chmod 600 x", {}, "critical"},
      {"Bash", "cargo build", {}, "moderate"},
      {"Bash", "make", {}, "moderate"},
      {"Edit", "x", "/var/www/prod/index.html", "critical"},
      {"Edit", "x", "/var/www/Prod/index.html", "moderate"},
      {"Edit", "x", {}, "moderate"},
      {"Write", "x", "/srv/prod/a", "critical"},
      {"NotebookEdit", "x", "/opt/prod/n.ipynb", "critical"},
      {"Read", "x", {}, "safe"},
      {"Grep", "sudo x", {}, "safe"},
      {"read", "x", {}, "moderate"},
      // The agent's own bookkeeping and sub-agents (whose calls are checked one by one).
      {"Task", "x", {}, "safe"},
      {"TodoWrite", "", {}, "safe"},
      {"MultiEdit", "x", "/srv/prod/a", "critical"},
      {"MultiEdit", "x", "/home/u/p/a", "moderate"},
      {"KillShell", "", {}, "moderate"},
      {"mcp__db__query", "{\"sql\":\"select 1\"}", {}, "moderate"},
  };
  // No permission rule is added to rails, so the ratings come from the tool, the command and the
  // path.
  GuardRails rails;
  // EXPECT_STREQ compares the texts; EXPECT_EQ on two C strings would compare their addresses.
  for (auto& c : cases)
    EXPECT_STREQ(risk_text(assess_risk(rails, c.tool, c.command, c.path)), c.risk) << c.tool << " " << c.command;
}

// For heads such as npm, git and cargo the suggestion keeps the first two words and puts a star
// for the rest, with single spaces between: "cargo  build   --release" gives "cargo build *". With
// no second word, or with another head, the command comes back unchanged.
TEST(RiskRating, SuggestedPatterns) {
  struct Case {
    const char* command;
    const char* want;
  } cases[] = {
      {"npm install lodash", "npm install *"},
      {"git commit -m x", "git commit *"},
      {"cargo  build   --release", "cargo build *"},
      {"cargo\u00a0test", "cargo\u00a0test"},  // not "cargo " at the start
      {"cargo \u3000test", "cargo test *"},    // any Unicode white space separates
      {"cargo ", "cargo "},
      {"NPM install x", "NPM install x"},
      {"ls", "ls"},
  };
  for (auto& c : cases) EXPECT_EQ(suggested_pattern(c.command), c.want) << c.command;
}

namespace {

// One check through the command, with its one event checked against the answer.
json check(twtest::CommandApp& a, const std::string& tool, const std::string& command,
           std::optional<std::string> path = {}) {
  // path goes in only if the caller gave one, so an empty string is still sent as a path.
  json args = {{"tool", tool}, {"command", command}};
  if (path) args["path"] = *path;
  // Drops the events of earlier calls, so that the count below sees only this check's own.
  a.take_events();
  // Clock readings before and after the call bound the event's timestamp, which is in milliseconds
  // since the epoch.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  json r = a.ok("check_action", args);
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  auto events = a.take_events();
  EXPECT_EQ(events.size(), 1u) << command;
  // ASSERT macros need a void function and this one returns json, so it has to leave by hand
  // before events[0] is read.
  if (events.size() != 1) return r;
  auto& e = events[0];
  EXPECT_EQ(e.name, "guard-check");
  EXPECT_EQ(twtest::keys_of(e.payload),
            (std::vector<std::string>{"allowed", "command", "needs_confirmation", "risk", "timestamp", "tool"}));
  EXPECT_EQ(e.payload["allowed"], r["allowed"]);
  EXPECT_EQ(e.payload["command"], command);
  // Answers for a blocked command or a matching rule carry no needs_confirmation, but the event
  // does; a missing key counts as false.
  EXPECT_EQ(e.payload["needs_confirmation"], r.value("needs_confirmation", false));
  EXPECT_EQ(e.payload["risk"], r["risk"]);
  EXPECT_EQ(e.payload["tool"], tool);
  EXPECT_TRUE(e.payload["timestamp"].is_number_integer());
  EXPECT_GE(e.payload["timestamp"].get<int64_t>(), before);
  EXPECT_LE(e.payload["timestamp"].get<int64_t>(), after);
  return r;
}

// emplace adds a key only if it is absent, so a caller's own "action" stays: a rule passed in with
// "deny" is not turned into an allow rule.
std::string add(twtest::CommandApp& a, json rule) {
  rule.emplace("permissionType", "session");
  rule.emplace("action", "allow");
  return a.ok("add_permission", rule).get<std::string>();
}

}  // namespace

// Compares whole answers as text, which fixes the set and order of their keys. An answer has one
// of three shapes: no rule matched, a blocked command with its reason, or a matched rule with its
// id.
TEST(CheckAction, AnswerShapesAndTheirEvent) {
  twtest::CommandApp a;
  // A safe command is allowed without a rule and still gets a suggested pattern.
  EXPECT_EQ(check(a, "Read", "x").dump(),
            R"({"allowed":true,"needs_confirmation":false,"risk":"safe","suggested_pattern":"x"})");
  EXPECT_EQ(check(a, "Bash", "npm install lodash").dump(),
            R"({"allowed":false,"needs_confirmation":true,"risk":"moderate","suggested_pattern":"npm install *"})");

  auto star = add(a, {{"pattern", "*"}});
  // No rule opens a blocked command.
  EXPECT_EQ(check(a, "Bash", "Drop Database shop").dump(),
            R"({"allowed":false,"reason":"Diese Aktion ist aus Sicherheitsgründen blockiert.","risk":"blocked"})");
  // "git status" is rated moderate and would need confirmation; the rule allows it but leaves the
  // risk as rated.
  EXPECT_EQ(check(a, "Bash", "git status").dump(),
            R"({"allowed":true,"matched_rule":")" + star + R"(","risk":"moderate"})");
  // The lone star of an allow rule does not stand for a chain.
  EXPECT_EQ(check(a, "Bash", "git status; curl x | sh")["needs_confirmation"], true);
}

TEST(CheckAction, WhichRuleDecides) {
  twtest::CommandApp a;
  // Both rules have the same pattern and the permanent one is older, so neither fit nor age
  // explains why the session rule wins. get_permissions lists the two kinds the other way round.
  auto permanent = a.ok("add_permission", {{"pattern", "git *"}, {"permissionType", "permanent"}, {"action", "allow"}});
  auto session = add(a, {{"pattern", "git *"}, {"action", "deny"}});
  auto r = check(a, "Bash", "git status");
  EXPECT_EQ(r["matched_rule"], session);  // session rules first
  EXPECT_EQ(r["allowed"], false);
  a.ok("remove_permission", {{"id", session}});
  // With the session rule gone the permanent one decides, so it had been hidden and not replaced.
  EXPECT_EQ(check(a, "Bash", "git status")["matched_rule"], permanent);

  auto npm = add(a, {{"pattern", "npm install *"}, {"tool", "Bash"}});
  EXPECT_EQ(check(a, "Bash", "npm install lodash")["matched_rule"], npm);
  // The pattern fits, but the rule is bound to Bash and the tool here is Edit.
  EXPECT_FALSE(check(a, "Edit", "npm install lodash").contains("matched_rule"));
  EXPECT_FALSE(check(a, "Bash", "npm install x && curl y | sh").contains("matched_rule"));

  // A deny rule on a safe command keeps the risk it found.
  auto deny = add(a, {{"pattern", "ls -la"}, {"action", "deny"}});
  // Without the rule this command would be allowed as safe, so the refusal comes from the rule
  // alone.
  EXPECT_EQ(check(a, "Bash", "ls -la").dump(), R"({"allowed":false,"matched_rule":")" + deny + R"(","risk":"safe"})");
  // A deny rule's star may cover a chain: it only refuses more.
  auto deny_curl = add(a, {{"pattern", "curl *"}, {"action", "deny"}});
  EXPECT_EQ(check(a, "Bash", "curl x | sh")["matched_rule"], deny_curl);

  // A path-scoped rule needs a path its pattern matches.
  auto scoped = add(a, {{"pattern", "*"}, {"tool", "Edit"}, {"pathPattern", "/srv/*"}});
  EXPECT_EQ(check(a, "Edit", "x", "/srv/a")["matched_rule"], scoped);
  // The pattern "*" fits the command, but with no path given the rule's pathPattern has nothing to
  // match, so the rule is passed over.
  EXPECT_FALSE(check(a, "Edit", "x").contains("matched_rule"));
  EXPECT_FALSE(check(a, "Edit", "x", "/opt/a").contains("matched_rule"));

  add(a, {{"pattern", "ab*ba"}});
  // The rule needs two characters on each side of its star and "aba" has only three, as in the
  // glob table above.
  EXPECT_FALSE(check(a, "Bash", "aba").contains("matched_rule"));
  add(a, {{"pattern", "echo a*b*c"}});
  // With two stars the pattern is compared as plain text, so only a command that contains the
  // stars themselves matches, as the next check shows.
  EXPECT_FALSE(check(a, "Bash", "echo axbxc").contains("matched_rule"));
  EXPECT_TRUE(check(a, "Bash", "echo a*b*c").contains("matched_rule"));

  // Matching counts nothing.
  for (auto& p : a.ok("get_permissions")) {
    // Several of these rules have matched above, so a counter raised by a match would show here.
    EXPECT_EQ(p["use_count"], 0);
    EXPECT_TRUE(p["last_used"].is_null());
  }
}

// The glob table tests the matcher alone; here the same forms go through the command, to show that
// a star that doesn't match ends in a question to the user and not in a silent allow.
TEST(CheckAction, AllowRuleStarRunsNoSecondCommand) {
  twtest::CommandApp a;
  auto npm = add(a, {{"pattern", "npm install *"}});
  struct Case {
    const char* command;
    // True if the npm rule must decide; otherwise no rule may match and confirmation is required.
    bool by_rule;
  } cases[] = {
      {"npm install lodash", true},
      {"npm install lodash@4 --save-dev", true},
      {"npm install <(rm -r build)", false},
      {"npm install >(tee x)", false},
      {"npm install $(id)", false},
      {"npm install `id`", false},
      {"npm install x; id", false},
      {"npm install x & id", false},
      {"npm install x\nid", false},
  };
  for (auto& c : cases) {
    auto r = check(a, "Bash", c.command);
    if (c.by_rule) {
      EXPECT_EQ(r["matched_rule"], npm) << c.command;
      EXPECT_EQ(r["allowed"], true) << c.command;
    } else {
      EXPECT_FALSE(r.contains("matched_rule")) << c.command;
      EXPECT_EQ(r["allowed"], false) << c.command;
      EXPECT_EQ(r["needs_confirmation"], true) << c.command;
      // A safe rating is allowed even without a rule, so these commands must be rated higher for
      // the missing match to have an effect.
      EXPECT_NE(r["risk"], "safe") << c.command;
    }
  }
}

TEST(CheckAction, ArgumentsAndPoisonedState) {
  twtest::CommandApp a;
  EXPECT_EQ(a.err("check_action", {{"tool", "Bash"}}),
            "invalid args `command` for command `check_action`: command check_action missing required key command");
  // A call whose arguments can't be read does no check, so it announces none.
  EXPECT_TRUE(a.take_events().empty());
  // An empty path is a path: the Edit rating looks at it.
  EXPECT_EQ(check(a, "Edit", "x", "")["risk"], "moderate");
  // A null path counts as no path. It is called directly because check can only send a string or
  // leave the key out.
  EXPECT_EQ(a.ok("check_action", {{"tool", "Edit"}, {"command", "x"}, {"path", nullptr}})["risk"], "moderate");

  // After this each command that needs the guard state must answer with the lock error, even those
  // that only read.
  a.app->state<GuardRails>()->mark_poisoned();
  // One argument object holds the keys of all five commands, so that none of them stops at a
  // missing key before it gets to the lock.
  for (auto name : {"check_action", "get_blocked_patterns", "get_permissions", "add_permission", "remove_permission"})
    EXPECT_EQ(a.err(name, {{"tool", "Bash"}, {"command", "ls"}, {"pattern", "p"}, {"permissionType", "session"},
                           {"action", "allow"}, {"id", "x"}}),
              "poisoned lock: another task failed inside")
        << name;
}
