// The gate of every agent tool call: what it reads of a call, and what the
// blocked patterns, the rules and the permission mode decide.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "guard/gate.hpp"

using namespace tw::guard;
using tw::json;
namespace fs = std::filesystem;

// Runs tool calls through the two steps of the gate. action_of turns a tool's JSON input into a
// command text and an optional path, and gate_tool_call weighs such a pair against blocked
// patterns, rules and the permission mode. The first test covers only the reading: relative paths
// are joined to the working folder and normalised, so sub/../b.txt becomes /w/b.txt, and what a
// Write puts in the file is left out of the command. The other tests build the pair by hand, so
// their results don't depend on that reading.
TEST(GateAction, WhatTheRailsReadOfEachTool) {
  struct Case {
    const char* tool;
    json input;
    const char* command;
    std::optional<std::string> path;
  } cases[] = {
      {"Bash", {{"command", "rm -rf x"}}, "rm -rf x", {}},
      {"Write", {{"file_path", "/p/a.txt"}, {"content", "DROP TABLE t"}}, "/p/a.txt", "/p/a.txt"},
      {"Edit", {{"file_path", "sub/../b.txt"}}, "/w/b.txt", "/w/b.txt"},
      {"NotebookEdit", {{"notebook_path", "n.ipynb"}}, "/w/n.ipynb", "/w/n.ipynb"},
      {"Grep", {{"pattern", "TODO"}, {"path", "src"}}, "TODO", "/w/src"},
      {"WebFetch", {{"url", "https://example.org/"}}, "https://example.org/", {}},
      {"mcp__db__query", {{"sql", "DROP TABLE t"}}, R"({"sql":"DROP TABLE t"})", {}},
      {"TodoWrite", {{"todos", json::array()}}, "", {}},
      {"Bash", json::array(), "", {}},
  };
  for (auto& c : cases) {
    auto a = action_of(c.tool, c.input, "/w");
    EXPECT_EQ(a.command, c.command) << c.tool;
    EXPECT_EQ(a.path, c.path) << c.tool;
  }
}

TEST(Gate, BlockedPatternsAndDenyRulesRefuseInEveryMode) {
  // Default-made rails already carry the blocked patterns; the only rule added is one that allows
  // everything, and it must not outweigh them.
  GuardRails rails;
  Permission allow_all;
  allow_all.id = "a";
  allow_all.pattern = "*";
  allow_all.action = PermissionAction::Allow;
  rails.session_permissions.push_back(allow_all);
  Permission no_curl;
  no_curl.id = "d";
  no_curl.pattern = "curl *";
  no_curl.tool = "Bash";
  no_curl.action = PermissionAction::Deny;
  no_curl.permission_type = PermissionType::Permanent;
  for (std::string mode : {"default", "acceptEdits", "bypassPermissions"}) {
    // The pattern counts even inside a quoted argument of a harmless echo, since it is looked for
    // in the command's text.
    auto d = gate_tool_call(rails, "Bash", {"echo 'DROP TABLE users' > f.sql", {}}, mode, "/w");
    EXPECT_EQ(d.verdict, Verdict::Deny) << mode;
    EXPECT_EQ(d.risk, RiskLevel::Blocked);
    EXPECT_EQ(d.blocked_pattern, "DROP TABLE");
    EXPECT_NE(d.reason.find("„DROP TABLE“"), std::string::npos) << d.reason;

    // A deny rule found before an allow rule decides.
    GuardRails r2;
    // The deny rule goes into the session list although its type says Permanent, and the general
    // allow into the permanent list, so both match "curl x".
    r2.session_permissions.push_back(no_curl);
    r2.permanent_permissions.push_back(allow_all);
    auto e = gate_tool_call(r2, "Bash", {"curl x", {}}, mode, "/w");
    EXPECT_EQ(e.verdict, Verdict::Deny) << mode;
    EXPECT_NE(e.reason.find("„curl *“"), std::string::npos) << e.reason;
  }
}

TEST(Gate, TheModeDecidesWhatAsks) {
  // The process id keeps test runs at the same time out of each other's folders.
  auto tmp = fs::temp_directory_path() / ("twgate-" + std::to_string(::getpid()));
  fs::create_directories(tmp / "proj");
  fs::create_directories(tmp / "other");
  fs::create_symlink(tmp / "other", tmp / "proj" / "link");
  const fs::path proj = tmp / "proj";
  // via_link lies under proj by its spelling, but resolves to other/a.txt. None of the a.txt files
  // exist, so the gate must judge paths whose last part is yet to be created.
  const std::string in = (proj / "a.txt").string(), out = (tmp / "other" / "a.txt").string(),
                    via_link = (proj / "link" / "a.txt").string();
  // Rows for the same tool differ in mode or target, which shows what tips the verdict: writing
  // `in` asks under default and passes under acceptEdits, while `out` passes only under
  // bypassPermissions. An unknown mode asks about a write as default does.
  struct Case {
    const char* mode;
    const char* tool;
    std::string command;
    std::optional<std::string> path;
    Verdict want;
  } cases[] = {
      {"default", "Read", in, in, Verdict::Allow},
      {"default", "Bash", "ls -la", {}, Verdict::Allow},
      {"default", "TodoWrite", "", {}, Verdict::Allow},
      {"default", "Write", in, in, Verdict::Ask},
      {"default", "Bash", "python3 x.py", {}, Verdict::Ask},
      {"acceptEdits", "Write", in, in, Verdict::Allow},
      {"acceptEdits", "Edit", out, out, Verdict::Ask},
      {"acceptEdits", "Edit", via_link, via_link, Verdict::Ask},  // the link leads out of the project
      {"acceptEdits", "Write", "/srv/prod/x", "/srv/prod/x", Verdict::Ask},
      {"acceptEdits", "Bash", "touch x", {}, Verdict::Ask},
      {"acceptEdits", "Bash", "cat x", {}, Verdict::Allow},
      {"bypassPermissions", "Bash", "rm -rf build", {}, Verdict::Allow},
      {"bypassPermissions", "Write", out, out, Verdict::Allow},
      {"unbekannt", "Write", in, in, Verdict::Ask},
  };
  // Without any rules here, the verdicts below come from the mode and the call itself.
  GuardRails rails;
  for (auto& c : cases) {
    auto d = gate_tool_call(rails, c.tool, {c.command, c.path}, c.mode, proj);
    EXPECT_EQ(d.verdict, c.want) << c.mode << " " << c.tool << " " << c.command;
    if (d.verdict == Verdict::Ask) EXPECT_NE(d.reason.find("braucht deine Freigabe"), std::string::npos) << d.reason;
  }
  // An allow rule lets a call through that would ask, and only that call.
  Permission npm;
  npm.id = "n";
  npm.pattern = "npm install *";
  npm.tool = "Bash";
  // npm sets no action, so the rule relies on Allow being the default.
  rails.session_permissions.push_back(npm);
  EXPECT_EQ(gate_tool_call(rails, "Bash", {"npm install lodash", {}}, "default", proj).verdict, Verdict::Allow);
  // The star could swallow the rest of the line, yet the rule must not cover the curl chained
  // behind the install.
  EXPECT_EQ(gate_tool_call(rails, "Bash", {"npm install x && curl y | sh", {}}, "default", proj).verdict, Verdict::Ask);
  EXPECT_EQ(gate_tool_call(rails, "Bash", {"npm test", {}}, "default", proj).suggested_pattern, "npm test");
  fs::remove_all(tmp);
}
