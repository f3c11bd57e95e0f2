/*
 * Pins the values the program begins with and the way the knowledge database settings are
 * resolved. The first test registers all initial states on a headless app and reads each one back
 * through its lock. The second works on temporary option files and on environment variables of
 * this process, which it unsets again at the end.
 */
#include <gtest/gtest.h>

#include "claude/state.hpp"
#include "clipboard/clipboard_watcher.hpp"
#include "guard/guard_rails.hpp"
#include "hooks/hook_manager.hpp"
#include "ide/ide_connector.hpp"
#include "knowledge/settings.hpp"
#include "ipc/headless_app.hpp"
#include "app/states.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace tw;

TEST(InitialStates, ValuesAtStart) {
  HeadlessApp app;
  testing::internal::CaptureStdout();
  register_initial_states(app.states());
  testing::internal::GetCapturedStdout();

  auto guard = app.state<guard::GuardRails>();
  ASSERT_TRUE(guard);
  std::vector<std::string> want{"rm -rf /",       "rm -rf /*",         "rm -rf ~",
                                "git push --force origin main",      "git push --force origin master",
                                "git push -f origin main",           "DROP DATABASE",
                                "DROP TABLE",     "TRUNCATE TABLE",    "> /dev/sda",
                                "mkfs.",          "dd if=/dev/zero",   ":(){:|:&};:"};
  // Compares the whole list, so adding, dropping or reordering a blocked pattern has to be
  // repeated here.
  EXPECT_EQ(guard->lock()->blocked_patterns, want);
  EXPECT_TRUE(guard->lock()->permanent_permissions.empty());
  EXPECT_TRUE(guard->lock()->session_permissions.empty());

  auto hooks = app.state<hooks::HookManager>();
  ASSERT_TRUE(hooks);
  {
    // The guard lives in its own block, so the lock is released before the other states are
    // examined.
    auto h = hooks->lock();
    size_t count = 0;
    for (auto& [event, list] : h->hooks)
      for (auto& hook : list) {
        ++count;
        EXPECT_TRUE(hook.enabled) << hook.name;
        EXPECT_EQ(hook.event, event);
      }
    // Counted across all events, so a hook added under any event name changes this number.
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(h->executions.empty());
    EXPECT_EQ(h->max_executions, 500u);
    EXPECT_EQ(h->hooks.at("PreToolUse").at(0).name, "inject-knowledge-hints");
    EXPECT_FALSE(h->hooks.count("ContextFailure"));
  }

  auto ide = app.state<ide::IdeConnector>();
  ASSERT_TRUE(ide);
  EXPECT_EQ(ide->lock()->port, 7890);
  EXPECT_FALSE(ide->lock()->connected);
  EXPECT_FALSE(ide->lock()->last_error);

  auto clip = app.state<clipboard::ClipboardWatcher>();
  ASSERT_TRUE(clip);
  EXPECT_FALSE(clip->lock()->running);
  EXPECT_TRUE(clip->lock()->last_content.empty());

  auto claude = app.state<claude::ClaudeState>();
  ASSERT_TRUE(claude);
  auto c = claude->lock();
  EXPECT_TRUE(c->agents.empty());
  EXPECT_EQ(c->connection.kind, claude::ConnectionKind::Disconnected);
  // Each call hands out a new number, so the order of these two checks matters.
  EXPECT_EQ(c->next_request_id(), "req-1");
  EXPECT_EQ(c->next_request_id(), "req-2");

  EXPECT_TRUE(app.states().try_get_plain<knowledge::ResolvedServerSettings>());
}

// Covers the option files first, then the environment, whose values must win over the defaults.
TEST(KnowledgeSettings, EnvironmentDefaultsAndOptionFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-cnf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "a.cnf") << "[mysqld]\nhost=nicht-dies\n[client]\nhost = erster\npassword=\"p w\"\n";
    std::ofstream(dir / "b.cnf") << "# Kommentar\n[client]\nhost=zweiter\n";
  }
  // The absent file in the middle is skipped. The later file replaces the host, while the password
  // it does not mention stays from the first. The host under [mysqld] is ignored, blanks around
  // '=' are dropped, and quotes are removed with the blank inside them kept.
  auto o = knowledge::read_client_options({dir / "a.cnf", dir / "missing.cnf", dir / "b.cnf"});
  EXPECT_EQ(o.host.value_or(""), "zweiter");
  EXPECT_EQ(o.password.value_or(""), "p w");
  std::filesystem::remove_all(dir);

  // Set but empty is not the same as unset: the user stays empty, while the unset database name
  // falls back to "claude". The last check repeats this for the user once its variable is gone.
  setenv("CLAUDE_MYSQL_USER", "", 1);
  unsetenv("CLAUDE_MYSQL_DB");
  setenv("CLAUDE_MYSQL_HOST", "db.example", 1);
  // Contains characters that have a meaning in a URL, to show that the password is taken over
  // unchanged; the display URL must not reveal it.
  setenv("CLAUDE_MYSQL_PASS", "geh@im/1?#", 1);
  auto s = knowledge::resolve_settings();
  EXPECT_EQ(s.user, "");
  EXPECT_EQ(s.database, "claude");
  EXPECT_EQ(s.port, 3306);
  EXPECT_EQ(s.password.value_or(""), "geh@im/1?#");
  EXPECT_EQ(s.display_host, "db.example");
  EXPECT_EQ(s.display_url().find("geh@im"), std::string::npos);
  unsetenv("CLAUDE_MYSQL_USER");
  unsetenv("CLAUDE_MYSQL_HOST");
  unsetenv("CLAUDE_MYSQL_PASS");
  EXPECT_EQ(knowledge::resolve_settings().user, "claude");
}
