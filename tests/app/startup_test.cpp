/*
 * Runs the whole startup against a temporary data and runtime folder and checks its printed lines,
 * files and loaded state. The fixture points the XDG variables at that folder and replaces the
 * desktop steps with lambdas that note their names in calls. Tests may swap single steps or the
 * environment before calling run, which captures both output streams. Initial states have to be
 * registered on an app before it is started. Success, skipped rows, warnings and fatal failures
 * are each covered.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "db/database.hpp"
#include "guard/guard_rails.hpp"
#include "ipc/headless_app.hpp"
#include "app/startup.hpp"
#include "app/states.hpp"

namespace fs = std::filesystem;
using namespace tw;

namespace {

// Holds the environment as it was, so that TearDown can put it back. An XDG_DATA_HOME that was
// unset and one that was empty are both restored as unset, while the optional for the runtime
// folder keeps the two apart.
struct StartupTest : ::testing::Test {
  fs::path root;
  std::string old_xdg;
  std::optional<std::string> old_runtime;
  std::vector<std::string> calls;
  StartupSteps steps;

  void SetUp() override {
    root = fs::temp_directory_path() / ("tw-startup-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    if (const char* x = std::getenv("XDG_DATA_HOME")) old_xdg = x;
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    if (const char* x = std::getenv("XDG_RUNTIME_DIR")) old_runtime = x;
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    // Must follow the setenv of XDG_RUNTIME_DIR: the path is computed once here and has to lie
    // below root, as the first test checks.
    steps.lock_path = lock_file_path();
    // Four bytes, one RGBA pixel; the last test empties this to make the icon step fail.
    steps.icon_rgba = "\x01\x02\x03\x04";
    // An empty optional means that the step succeeded; a string is the reason for its failure.
    steps.build_tray = [this] { calls.push_back("tray"); return std::optional<std::string>(); };
    steps.register_shortcut = [this] { calls.push_back("shortcut"); return std::optional<std::string>(); };
    steps.install_permission_handler = [this] { calls.push_back("permissions"); };
  }
  void TearDown() override {
    if (old_xdg.empty()) unsetenv("XDG_DATA_HOME");
    else setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
    if (old_runtime) setenv("XDG_RUNTIME_DIR", old_runtime->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root);
  }

  struct Run {
    bool ok;
    std::string out, err;
  };
  // Starts capturing before the startup and stops after the pause, so lines from its background
  // tasks land in out too.
  Run run(HeadlessApp& app) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool ok = run_startup(app, steps);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the detached tasks print
    return {ok, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  }
};

// A missing line fails the test without stopping it. The npos returned then is larger than any
// real position, so later order checks may fail as a consequence.
size_t pos(const std::string& hay, const std::string& needle) {
  auto p = hay.find(needle);
  EXPECT_NE(p, std::string::npos) << "fehlt: " << needle << "\nin:\n" << hay;
  return p;
}

}  // namespace

TEST_F(StartupTest, FreshStartPrintsTheStepsInOrder) {
  HeadlessApp app;
  register_initial_states(app.states());
  auto r = run(app);
  ASSERT_TRUE(r.ok) << r.err;
  auto db_path = (root / "data" / "io.tallowick.desktop.agent-frontend" / "tallowick.db").string();
  size_t banner = pos(r.out, "🤖 Tallowick gestartet\n");
  size_t db = pos(r.out, "📦 Datenbank: " + db_path + "\n");
  size_t rules = pos(r.out, "🛡️ 0 permanente Permissions geladen\n");
  size_t tray = pos(r.out, "🔲 Tray-Icon eingerichtet\n");
  size_t lock = pos(r.out, "🔒 Lock-Datei erstellt: " + steps.lock_path.string() + " (PID " +
                               std::to_string(::getpid()) + ")\n");
  size_t hotkey = pos(r.out, "⌨️ Global Hotkey registriert: Super+C\n");
  size_t memory = pos(r.out, "🧠 Initialisiere Gedächtnis-System...\n");
  EXPECT_LT(banner, db);
  EXPECT_LT(db, rules);
  EXPECT_LT(rules, tray);
  EXPECT_LT(tray, lock);
  EXPECT_LT(lock, hotkey);
  // The memory line is held only to come after the rules; its place among the tray, lock and
  // hotkey lines is left open.
  EXPECT_LT(rules, memory);
  EXPECT_EQ(calls, (std::vector<std::string>{"tray", "shortcut", "permissions"}));
  EXPECT_TRUE(app.state<db::Database>());
  struct stat st{};
  ASSERT_EQ(::stat(db_path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file went into the runtime folder, made for it closed to others.
  EXPECT_EQ(steps.lock_path, root / "tallowick" / "tallowick.lock");
  ASSERT_EQ(::stat((root / "tallowick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Row r3 differs from the loadable ones by its NULL use_count; NULL in tool, path_pattern or
// last_used is accepted, as r1 shows. Three rows stored, two loaded, and the startup still
// succeeds.
TEST_F(StartupTest, StoredRulesLoadAndAnUnreadableRowIsSkipped) {
  auto dir = root / "data" / "io.tallowick.desktop.agent-frontend";
  {
    // The inner block ends this handle's life before the startup opens the same database.
    auto db = db::open_app_database(dir);
    db->lock()->exec(
        "INSERT INTO permissions (id, pattern, tool, path_pattern, action, created_at, use_count, last_used) VALUES "
        "('r1','npm test',NULL,NULL,'allow','2026-01-01T00:00:00+01:00',0,NULL),"
        "('r2','rm *','Bash',NULL,'deny','2026-01-01T00:00:00+01:00',2,NULL),"
        "('r3','ls',NULL,NULL,'allow','2026-01-01T00:00:00+01:00',NULL,NULL)");
  }
  HeadlessApp app;
  register_initial_states(app.states());
  auto r = run(app);
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.out.find("🛡️ 2 permanente Permissions geladen\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("⚠️ Permission r3 übersprungen"), std::string::npos) << r.out;
  auto rails = app.state<guard::GuardRails>();
  ASSERT_EQ(rails->lock()->permanent_permissions.size(), 2u);
  // Index 1 is r2, so the deny action survived loading and the skipped row did not shift the
  // others.
  EXPECT_EQ(rails->lock()->permanent_permissions[1].action, guard::PermissionAction::Deny);
}

TEST_F(StartupTest, UnwritableDataDirectoryIsFatal) {
  // Root may write anywhere but /proc.
  fs::path ro = "/proc/tallowick-readonly";
  // For an ordinary user a folder with mode 0555 is enough, since nothing can be created in it.
  // Root ignores those bits, hence the path below /proc, where no folder can be made.
  if (::geteuid() != 0) {
    ro = root / "ro";
    fs::create_directories(ro);
    ::chmod(ro.c_str(), 0555);
  }
  setenv("XDG_DATA_HOME", ro.c_str(), 1);
  HeadlessApp app;
  register_initial_states(app.states());
  auto r = run(app);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.err.find("Datenbank konnte nicht geöffnet werden"), std::string::npos) << r.err;
  // No line about the rules and no recorded step: the startup stopped at the database.
  EXPECT_EQ(r.out.find("🛡️"), std::string::npos);
  EXPECT_TRUE(calls.empty());
}

// Two runs with opposite outcomes. A refused shortcut or a bridge that does not start costs a
// warning and the startup goes on; a missing icon ends it before the tray is built or the lock
// file is made.
TEST_F(StartupTest, FailuresOfTheDesktopSteps) {
  HeadlessApp app;
  register_initial_states(app.states());
  steps.register_shortcut = [] { return std::optional<std::string>("belegt"); };
  steps.ensure_bridge = [] { return std::optional<std::string>("kein Node"); };
  auto r = run(app);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out.find("⌨️ Global Hotkey registriert"), std::string::npos);
  EXPECT_NE(r.out.find("⚠️ Global Hotkey Super+C nicht registriert: belegt\n"), std::string::npos);
  EXPECT_NE(r.out.find("⚠️ Bridge-Start beim App-Start fehlgeschlagen: kein Node (wird bei erster Nachricht erneut "
                       "versucht)\n"),
            std::string::npos);

  // The first run left its lock file, which would otherwise defeat the check at the end. For the
  // same reason calls is cleared before the second run.
  fs::remove(steps.lock_path);
  steps.icon_rgba = {};
  HeadlessApp app2;
  register_initial_states(app2.states());
  calls.clear();
  auto r2 = run(app2);
  EXPECT_FALSE(r2.ok);
  EXPECT_NE(r2.err.find("Kein App-Icon konfiguriert"), std::string::npos);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fs::exists(steps.lock_path));
}
