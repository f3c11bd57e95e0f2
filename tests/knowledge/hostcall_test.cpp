// The knowledge commands as a user reaches them: hostcall with the
// CLAUDE_MYSQL_ variables pointing at the private server on port 3306.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>

#include "common/process.hpp"
#include "private_server.hpp"

namespace p = tw::process;

namespace {

// The commands run in a child process, while the rows are prepared from here over the admin
// connection. Each test gets an empty table and a data folder of its own.
class KnowledgeHostcall : public twtest::ServerTest {
 protected:
  void SetUp() override {
    // The base class must run first, as it sets server. Its failure only returns from its own
    // SetUp, so the pointer has to be tested again here.
    ServerTest::SetUp();
    if (!server) return;  // the failure is reported; nothing to set up
    server->reset_table();
    tmp = std::filesystem::temp_directory_path() / ("tw-kb-hc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp);
  }
  // This runs after a failed SetUp too, when tmp is still empty and there is nothing to delete.
  void TearDown() override { std::filesystem::remove_all(tmp); }

  p::Result hostcall(std::vector<std::string> args, const std::string& host, const std::string& pass = twtest::kKbPassword) {
    p::Options o;
    o.timeout = std::chrono::seconds(30);
    o.env_set = {{"XDG_DATA_HOME", tmp.string()}, {"HOME", tmp.string()}, {"CLAUDE_MYSQL_HOST", host},
                 {"CLAUDE_MYSQL_PASS", pass}};
    // A user or database name set in the tester's own environment would be inherited by the child.
    // Without them it uses its defaults, which are the names the private server was set up with.
    o.env_unset = {"CLAUDE_MYSQL_USER", "CLAUDE_MYSQL_DB"};
    args.insert(args.begin(), std::string(TW_BUILD_DIR) + "/hostcall");
    return p::run(args, o);
  }
  std::filesystem::path tmp;
};

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

TEST_F(KnowledgeHostcall, CommandsAgainstTheServer) {
  // The table was just recreated, so ids start at 1: these rows take 1 to 40 and the next takes
  // 41. The first entry saved by a command is therefore 42, which the get_knowledge call below has
  // written into its payload.
  for (int i = 0; i < 40; ++i) server->add("notiz", "Zeile " + std::to_string(i), "inhalt x" + std::to_string(i));
  server->add("pattern", "Berichte", "dolibarr bericht modul workaround", std::string("dolibarr"), 3);
  // All commands go to one process, because the hints cache lives in memory: the second of the
  // equal get_session_hints calls can only be a hit if the first ran in the same process.
  auto r = hostcall({"test_knowledge_connection", "{}", "save_knowledge",
                     R"({"entry":{"category":"pattern","title":"Neu","content":"sternbild","status":"active","related_ids":null}})",
                     "get_knowledge", R"({"id":42})", "search_knowledge", R"({"query":"sternbild"})", "auto_save_error_pattern",
                     R"({"errorHash":"err_1","errorMessage":"kaputt","tool":"ÄrgerTool","occurrenceCount":3})",
                     "auto_save_error_pattern",
                     R"({"errorHash":"err_1","errorMessage":"kaputt","tool":"ÄrgerTool","occurrenceCount":4})",
                     "get_session_hints", R"({"projectName":"Dolibarr-Berichte"})", "get_session_hints",
                     R"({"projectName":"Dolibarr-Berichte"})", "get_session_hints", "{}", "invalidate_kb_cache", "{}",
                     "save_knowledge", R"({"entry":{"category":"x","content":"y"}})"},
                    server->host());
  std::string all = r.out + r.err;
  // The count is taken before save_knowledge runs, so it covers the 41 prepared rows only.
  EXPECT_TRUE(has(r.out, "OK \"Verbunden! 41 Einträge in der Wissensbasis\"\n")) << all;
  EXPECT_TRUE(has(r.out, "OK 42\n")) << all;
  // Fields left out on saving show their defaults here: tags and source are null and the priority
  // is 2. The times can't be predicted, so only their characters and their length of 19 are
  // checked.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(OK \{"id":42,"category":"pattern","title":"Neu","content":"sternbild","tags":null,)"
                        R"("priority":2,"status":"active","related_ids":null,"source":null,"created_at":"[0-9: -]{19}",)"
                        R"("updated_at":"[0-9: -]{19}"\}\n)")))
      << all;
  EXPECT_TRUE(has(r.out, "OK [{\"entry\":{\"id\":42,")) << all;
  std::vector<std::string> oks;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("OK ", 0) == 0) oks.push_back(line);
  // Of the eleven commands only the last fails, so the index in oks equals the position of the
  // command: 4 and 5 are the two error reports, 6 and 7 the two equal hint calls.
  ASSERT_EQ(oks.size(), 10u) << all;
  EXPECT_EQ(oks[4], "OK 43");
  EXPECT_EQ(oks[5], "OK 43");  // the second report of the hash: the same entry
  // The query "Dolibarr-Berichte dolibarr bericht modul fehler workaround aktiv", cut to 60 and 40 bytes.
  EXPECT_TRUE(has(all, "📋 Proaktive KB-Abfrage: 'Dolibarr-Berichte dolibarr bericht modul fehler workaround a'"))
      << all;
  EXPECT_TRUE(has(all, "⚡ KB-Cache HIT für 'Dolibarr-Berichte dolibarr bericht modul'")) << all;
  EXPECT_EQ(oks[6].rfind("OK \"<knowledge-hints>", 0), 0u) << oks[6];
  EXPECT_EQ(oks[6], oks[7]);
  EXPECT_TRUE(has(oks[6], "Berichte")) << oks[6];
  // The two calls for the same project share one entry and the call without a project has another,
  // which makes two.
  EXPECT_TRUE(has(r.out, "OK \"2 Cache-Eintraege geloescht\"\n")) << all;
  EXPECT_TRUE(has(r.out, "ERR invalid args `entry` for command `save_knowledge`: missing field `title`")) << all;
  EXPECT_FALSE(has(all, twtest::kKbPassword));
}

TEST_F(KnowledgeHostcall, UnreachableServerAnswersWithinBounds) {
  // A closed port would be refused at once. This listener takes the connection but sends no
  // greeting, so the client has to run into its own time limit.
  twtest::SilentListener silent;
  // The session hints hide the failure behind an empty text, so that a session can start without
  // them; the other two commands report it as an error.
  for (auto& [cmd, args, expect] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"get_session_hints", "{}", "OK \"\"\n"},
           {"get_tool_hints", R"({"tool":"Bash","command":"git status"})", "ERR "},
           {"test_knowledge_connection", "{}", "ERR Verbindungsfehler: "}}) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = hostcall({cmd, args}, silent.host());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(has(r.out, expect)) << cmd << ": " << r.out << r.err;
    EXPECT_LT(s, 6.0) << cmd;  // 3 s for the connection, the rest for the program's start on a busy machine
    if (cmd == "get_session_hints") {
      EXPECT_TRUE(has(r.out + r.err, "⚠️ KB-Hints: DB-Timeout (3s)")) << r.out;
    }
    EXPECT_FALSE(has(r.out + r.err, twtest::kKbPassword));
  }
  auto denied = hostcall({"test_knowledge_connection", "{}"}, server->host(), "falsch");
  EXPECT_TRUE(has(denied.out, "ERR Verbindungsfehler: Access denied for user 'claude'@")) << denied.out;
  // With "e" as the password, blanking it out wherever it occurs would garble nearly every word of
  // the message. The text must stay whole, hence no asterisks below.
  denied = hostcall({"test_knowledge_connection", "{}"}, server->host(), "e");
  EXPECT_TRUE(has(denied.out, "ERR Verbindungsfehler: Access denied for user 'claude'@")) << denied.out;
  EXPECT_FALSE(has(denied.out + denied.err, "***")) << denied.out << denied.err;
}
