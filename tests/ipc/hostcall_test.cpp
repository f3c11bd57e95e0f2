// The headless runner as a user calls it: a real child process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <fstream>
#include <map>

#include "../fixtures/old_store.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "db/database.hpp"

namespace p = tw::process;

namespace {
// The arguments alternate between a command name and its JSON payload, and one child process works
// through all the pairs in order. The program's path is put in front here, so callers pass the
// pairs only.
p::Result hostcall(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), std::string(TW_BUILD_DIR) + "/hostcall");
  p::Options o;
  o.timeout = std::chrono::seconds(20);
  o.env_set = std::move(env);
  // The folder is named by the pid of the test program, not of the child. Calls that set no folder
  // of their own therefore share one store, and a later call sees what an earlier one wrote.
  auto tmp = std::filesystem::temp_directory_path() / ("tw-hostcall-" + std::to_string(::getpid()));
  // emplace leaves an existing key alone, so a test that passes its own XDG_DATA_HOME or HOME
  // keeps it.
  o.env_set.emplace("XDG_DATA_HOME", tmp.string());
  o.env_set.emplace("HOME", tmp.string());
  return p::run(args, o);
}
}  // namespace

TEST(Hostcall, VersionAndUnknownNames) {
  // The command takes no arguments, so an empty object, an unknown key and even an array must all
  // give the same answer.
  for (const char* payload : {"{}", "{\"x\":1}", "[1]"}) {
    auto r = hostcall({"get_current_version", payload});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("OK \"20260502-2250\"\n"), std::string::npos) << r.out;
  }
  // Names are matched exactly: another case, a trailing space, a missing last letter and an empty
  // name are each unknown, and the answer repeats the name as it was given.
  for (const char* name : {"Get_current_version", "get_current_version ", "get_current_versio", "", "dialog|open"}) {
    auto r = hostcall({name, "{}"});
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_NE(r.out.find(std::string("ERR Command ") + name + " not found\n"), std::string::npos) << r.out;
  }
  // Exit status follows the last command only.
  auto r = hostcall({"nope_nope_nope", "{}", "get_current_version", "{}"});
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Hostcall, PasswordIsNeverPrinted) {
  auto r = hostcall({"get_current_version", "{}"},
                    {{"CLAUDE_MYSQL_PASS", "geh@im/1?#"}, {"CLAUDE_MYSQL_HOST", "db.invalid"}});
  // This line shows that the variables were read. Without it the two checks below would also pass
  // for a program that had ignored the password. They look for the first part of it only, so a
  // shortened copy is found as well.
  EXPECT_NE(r.err.find("🗄️ MySQL Pool erstellt (db.invalid:3306)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("geh@im"), std::string::npos);
  EXPECT_EQ(r.err.find("geh@im"), std::string::npos);
}

TEST(Hostcall, BadJsonIsAnError) {
  auto r = hostcall({"get_current_version", "{"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("ERR Ungültiges JSON"), std::string::npos);
}

TEST(Hostcall, EveryAnswerIsOneLineAndLogsStayOnStandardError) {
  // A name with a line break comes back in its not-found text; a logged title
  // that looks like an answer must not reach standard output.
  auto r = hostcall({"bad\nname", "{}", "create_session", R"({"title":"x\nOK injected"})", "get_current_version", "{}"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Three commands must give three lines. A raw line break from the name or the title would add a
  // fourth and shift the answers behind it.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // The doubled backslash stands for a backslash and the letter n: the break is written escaped,
  // which keeps the answer on one line.
  EXPECT_EQ(lines[0], "ERR Command bad\\nname not found");
  EXPECT_EQ(lines[1].rfind("OK {\"id\":", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "OK \"20260502-2250\"");
  EXPECT_NE(r.err.find("🤖 Tallowick gestartet\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("OK injected"), std::string::npos) << r.err;
}

TEST(Hostcall, RunsTheStartUpThatNeedsNoDesktop) {
  // A permanent rule stored before the run is loaded as in the app; the lock
  // file and the desktop steps are left out.
  auto tmp = std::filesystem::temp_directory_path() / ("tw-hostcall-" + std::to_string(::getpid()));
  // This run creates the database and its tables; the INSERT below needs the permissions table to
  // exist.
  auto first = hostcall({"get_current_version", "{}"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto db_path = tmp / "io.tallowick.desktop.agent-frontend" / "tallowick.db";
  {
    // The inner block closes this connection before the next child process opens the same file.
    tw::db::Database db(db_path);
    // Deleting first makes the loaded count exactly 1, whatever the store held before.
    db.exec("DELETE FROM permissions; INSERT INTO permissions (id, pattern, tool, path_pattern, action, created_at) "
          "VALUES ('p1', 'rm -rf', 'Bash', NULL, 'deny', '2026-01-01T00:00:00+00:00')");
  }
  auto r = hostcall({"get_current_version", "{}"});
  EXPECT_NE(r.err.find("🛡️ 1 permanente Permissions geladen\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("📦 Datenbank: " + db_path.string() + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Lock-Datei"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Tray"), std::string::npos) << r.err;
}

TEST(Hostcall, AnOlderCheckpointsTableIsUpgradedOnOpen) {
  namespace fs = std::filesystem;
  auto home = fs::temp_directory_path() / ("tw-hostcall-alt-" + std::to_string(::getpid()));
  fs::remove_all(home);
  auto data = home / "data";
  fs::create_directories(data / tw::kAppIdentifier);
  auto db_file = data / tw::kAppIdentifier / "tallowick.db";
  auto file = home / "datei.txt";
  {
    // The file on disk holds the agent's text, and the old content is known only to the store.
    // Finding the old content on disk at the end therefore proves that reject_change wrote it
    // back.
    std::ofstream(file) << "vom Agenten";
  }
  twtest::make_old_store(db_file, file, "alter Inhalt", "vom Agenten");
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", data.string()}, {"HOME", home.string()}};

  // No checkpoint belongs to session "s", so the list is empty. What matters is that opening the
  // store for this command performs the upgrade.
  auto r = hostcall({"list_checkpoints", R"({"sessionId":"s"})"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("OK []\n"), std::string::npos) << r.out;
  EXPECT_EQ(twtest::raw_value(db_file, "PRAGMA user_version"), std::to_string(tw::db::kSchemaVersion));

  // Reopened: nothing more to do; the old row restores as before.
  r = hostcall({"reject_change", R"({"toolId":"t-alt"})", "list_checkpoints", R"({"sessionId":"s-alt"})"}, env);
  EXPECT_NE(r.out.find("OK \"Datei zurueckgesetzt: " + file.string() + "\"\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("status":"rejected")"), std::string::npos) << r.out;
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "alter Inhalt");
  // The column count is a fixed number, unlike the version check above, which follows
  // kSchemaVersion. A new column in checkpoints needs this line changed too.
  EXPECT_EQ(twtest::raw_value(db_file, "SELECT COUNT(*) FROM pragma_table_info('checkpoints')"), "9");
  fs::remove_all(home);
}

TEST(Hostcall, ArgumentsNestedTooDeepAreRefusedAndTheNextCommandAnswers) {
  // About as deep as one command-line argument allows.
  std::string deep = "{\"query\":" + std::string(60000, '[') + std::string(60000, ']') + "}";
  // The payload is 120,010 bytes: 60,000 brackets each way and 10 bytes around them. Linux takes
  // at most 131,072 bytes in one argument, so a much deeper nesting could not be passed this way.
  auto r = hostcall({"search_past_messages", deep, "get_current_version", "{}"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ERR Ungültiges JSON für search_past_messages: JSON zu tief verschachtelt (mehr als 512 Ebenen)\n"
            "OK \"20260502-2250\"\n");
}
