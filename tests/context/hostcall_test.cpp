// The context commands as a user reaches them: hostcall on a store under a
// temp XDG_DATA_HOME, with a temp HOME and project tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../db/temp_db.hpp"
#include "common/process.hpp"

namespace p = tw::process;
namespace fs = std::filesystem;

namespace {

// Fixture for driving the hostcall program. A call to run starts a new process, so what one run
// leaves for the next is what it stored under tmp. Data directory and HOME are the same temp
// folder, which keeps the user's own store and command files out of the results. The options stay
// public because some tests change the environment or the working directory between runs.
struct Hostcall {
  twtest::TempDir tmp{"ctx-hostcall"};
  p::Options opt;
  Hostcall() {
    // A call that blocks ends as a timed_out result instead of stalling the test program.
    opt.timeout = std::chrono::seconds(20);
    opt.env_set = {{"XDG_DATA_HOME", tmp.path.string()}, {"HOME", tmp.path.string()}};
  }
  // The arguments are pairs of a command name and its JSON arguments, handled in order by one
  // process, with an OK or ERR line as the answer to each. The list is taken by value because the
  // program path is inserted in front.
  p::Result run(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(TW_BUILD_DIR) + "/hostcall");
    return p::run(args, opt);
  }
  fs::path db_file() const { return tmp.path / "io.tallowick.desktop.agent-frontend/tallowick.db"; }
};

// Matches a whole line, not a part of one: "OK []" is not found in "OK [] x". The line feed put in
// front lets the first line match as well, while a last line without its line feed does not count.
bool has_line(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and a
// process started afterwards sees the full content.
void write(const fs::path& f, const std::string& content) {
  fs::create_directories(f.parent_path());
  std::ofstream(f, std::ios::binary) << content;
}

}  // namespace

TEST(ContextHostcall, StickyRowsBecomeTheCriticalContext) {
  Hostcall h;
  auto r = h.run({"get_sticky_context", "{}"});
  EXPECT_TRUE(has_line(r.out, R"(OK {"user_info":null,"active_credentials":[],"current_project":null,"critical_rules":[]})"))
      << r.out;
  // Project and credential values are JSON text inside a JSON string, hence the escaped quotes.
  // The rows are set without a priority.
  r = h.run({"set_sticky_context", R"({"key":"user_info","value":"Anna"})",
             "set_sticky_context",
             R"({"key":"project:x","value":"{\"id\":\"x\",\"name\":\"Shop\",\"current_phase\":\"Beta\",\"working_dir\":\"/srv/shop\"}"})",
             "set_sticky_context", R"({"key":"cred:db","value":"{\"name\":\"DB\",\"host\":\"db.lan\",\"db_or_path\":\"shop\"}"})",
             "set_sticky_context", R"({"key":"rule:1","value":"Kein force-push"})",
             "get_full_context", R"({"sessionId":null})"});
  // In a raw string \n stays a backslash and an n, which is how the line breaks appear in the JSON
  // answer. Real line feeds here would never match a single output line.
  EXPECT_TRUE(has_line(r.out, R"(OK "<critical-context>\n**User:** Anna\n**Projekt:** Shop (Phase: Beta)\n)"
                              R"(**Arbeitsverzeichnis:** /srv/shop\n**Verfügbare Zugänge (NICHT nachfragen!):**\n)"
                              R"(- DB: db.lan / shop\n**Kritische Regeln:**\n- Kein force-push\n</critical-context>")"))
      << r.out;
  // The row project:x from the run before is still stored. Priority 10 puts project:current after
  // it in reading order, and the later readable project wins. Fields missing from its value come
  // back as null.
  r = h.run({"set_sticky_context",
             R"({"key":"project:current","value":"{\"id\":\"c\",\"name\":\"Aktuell\"}","priority":10})",
             "get_sticky_context", "{}"});
  EXPECT_NE(r.out.find(R"("current_project":{"id":"c","name":"Aktuell","current_phase":null,"working_dir":null})"),
            std::string::npos)
      << r.out;

  // One row that another program broke fails every whole read.
  {
    // Written by SQL because the command would refuse a text priority. SQLite keeps 'hoch' as text
    // even in an integer column. The block closes this connection before the next process opens
    // the store.
    tw::db::Database db(h.db_file());
    db.exec("INSERT INTO sticky_context (key, value, priority, updated_at) VALUES ('rule:2', 'x', 'hoch', 'jetzt')");
  }
  r = h.run({"list_sticky_context", "{}", "get_sticky_context", "{}"});
  EXPECT_TRUE(has_line(r.out, "ERR Invalid column type Text at index: 2, name: priority")) << r.out;
  // A failed command also shows in the exit code, not just in its ERR line.
  EXPECT_EQ(r.exit_code, 1);
}

TEST(ContextHostcall, SpecialFilesAnswerAtOnce) {
  Hostcall h;
  auto fifo = (h.tmp.path / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = h.run({"read_file_content", R"({"filePath":")" + fifo + R"("})", "read_file_content",
                  R"({"filePath":"/dev/zero","lineRange":"1-3"})"});
  // Stays well below the 20 seconds of the fixture, so a slow answer is told apart from one that
  // was cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(r.timed_out);
  // Two equal lines in a row show that the second command still ran after the first had failed.
  EXPECT_NE(r.out.find("ERR Datei lesen fehlgeschlagen: keine reguläre Datei\nERR Datei lesen fehlgeschlagen: keine "
                       "reguläre Datei\n"),
            std::string::npos)
      << r.out;
}

TEST(ContextHostcall, SearchInATreeWithLinkLoops) {
  Hostcall h;
  auto tree = h.tmp.path / "projekt";
  write(tree / "src/main.rs", "");
  write(tree / "docs/domain.md", "");
  // The same file name as the real hit, so a search that entered one of these folders would give
  // itself away in the output.
  for (auto* skipped : {"node_modules", ".git", "dist"}) write(tree / skipped / "main.rs", "");
  // Following this link gives src/self/self and so on without end; the next one leads back to the
  // root of the tree.
  fs::create_directory_symlink(tree / "src", tree / "src/self");
  fs::create_directory_symlink(tree, tree / "src/parent");
  auto start = std::chrono::steady_clock::now();
  auto r = h.run({"set_setting", R"({"key":"working_dir","value":")" + tree.string() + R"("})", "fuzzy_search_files",
                  R"({"query":"main"})", "resolve_file_path", R"({"relativePath":"nope.txt"})"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The closing bracket is left out on purpose, since further hits may follow: docs/domain.md also
  // contains "main". The exact file name has to come first.
  std::string prefix = R"(OK [{"name":"main.rs","path":"src/main.rs","full_path":")" + tree.string() + "/src/main.rs\"}";
  EXPECT_NE(r.out.find(prefix), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("node_modules"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("/self/"), std::string::npos) << r.out;
  EXPECT_TRUE(has_line(r.out, "ERR Datei nicht gefunden: nope.txt")) << r.out;
}

TEST(ContextHostcall, SlashCommandsWithAndWithoutHome) {
  Hostcall h;
  // Just the last extension is removed, so the command is called a.b.
  write(h.tmp.path / ".claude/commands/a.b.md", "# AB\n");
  ASSERT_EQ(::mkfifo((h.tmp.path / ".claude/commands/hang.md").c_str(), 0600), 0);
  auto r = h.run({"get_slash_commands", "{}"});
  EXPECT_FALSE(r.timed_out);
  // The last builtin is followed directly by the custom commands in name order. The FIFO keeps its
  // entry, with a fallback text in place of a description.
  EXPECT_NE(r.out.find(R"({"name":"review","description":"Code-Review für aktuelles Projekt","category":"builtin","source":"builtin"},)"
                       R"({"name":"a.b","description":"AB","category":"custom","source":")" +
                       (h.tmp.path / ".claude/commands/a.b.md").string() +
                       R"("},{"name":"hang","description":"Datei nicht lesbar","category":"custom")"),
            std::string::npos)
      << r.out;

  // An empty HOME counts as no HOME: a warning goes to the error stream and the builtins are still
  // listed.
  h.opt.env_set["HOME"] = "";
  r = h.run({"get_slash_commands", "{}"});
  EXPECT_NE(r.err.find("⚠️ HOME-Umgebungsvariable nicht gesetzt"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(R"(OK [{"name":"help",)"), std::string::npos) << r.out;
  // Without a home the builtins keep their own order, with help first; sorted by name, doctor
  // would come before help.
  EXPECT_NE(r.out.find(R"("name":"doctor","description":"System-Diagnose und Health-Check","category":"builtin","source":"builtin"},{"name":"review")"),
            std::string::npos)
      << r.out;
}

TEST(ContextHostcall, MentionsFollowTheResumedSessionAndTheSwitchedProject) {
  Hostcall h;
  auto here = h.tmp.path / "gestartet";
  auto shown = h.tmp.path / "gezeigt";
  // The three folders hold a file of the same name, so the returned path alone tells which folder
  // was searched.
  auto chosen = h.tmp.path / "gewählt";
  write(here / "notiz.md", "");
  write(shown / "docs/notiz.md", "");
  write(chosen / "notiz.md", "");
  // The start folder is a decoy: a search that fell back to the working directory of the process
  // would find here/notiz.md.
  h.opt.cwd = here.string();
  auto made = h.run({"create_session", R"({"title":"S","workingDir":")" + shown.string() + R"("})"});
  auto at = made.out.find(R"("id":")");
  ASSERT_NE(at, std::string::npos) << made.out;
  // The marker "id":" is 6 characters long and the id after it has 36.
  std::string id = made.out.substr(at + 6, 36);

  // A fresh run: nothing but the store says which folder is shown.
  auto r = h.run({"resume_session", R"({"id":")" + id + R"("})", "fuzzy_search_files", R"({"query":"notiz"})",
                  "resolve_file_path", R"({"relativePath":"docs/notiz.md"})"});
  EXPECT_NE(r.out.find(R"(OK [{"name":"notiz.md","path":"docs/notiz.md","full_path":")" + shown.string() +
                       "/docs/notiz.md\"}]"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(has_line(r.out, "OK \"" + shown.string() + "/docs/notiz.md\"")) << r.out;

  std::string project = R"({"project":{"id":"p","name":"Gewählt","working_dir":")" + chosen.string() +
                        R"(","last_used":"2026","created_at":"2026","session_count":0}})";
  // Switching and searching happen in separate runs, so the choice must come from the store and
  // must replace the resumed session's folder.
  r = h.run({"save_project", project, "switch_project", R"({"projectId":"p"})"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = h.run({"fuzzy_search_files", R"({"query":"notiz"})", "resolve_file_path", R"({"relativePath":"notiz.md"})"});
  // Comparing the whole line also proves that this is the single hit, with nothing from the other
  // two folders.
  EXPECT_TRUE(has_line(r.out, R"(OK [{"name":"notiz.md","path":"notiz.md","full_path":")" + chosen.string() +
                                  "/notiz.md\"}]"))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "OK \"" + chosen.string() + "/notiz.md\"")) << r.out;
}
