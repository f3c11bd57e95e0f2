// The send pipeline with the knowledge hints of a private MariaDB server.
#include <chrono>
#include <regex>
#include <set>
#include <tuple>

#include "../harness.hpp"
#include "../../knowledge/private_server.hpp"
#include "knowledge/hints.hpp"

using namespace twtest;

namespace {

class SendHints : public ServerTest {
 protected:
  // The table and the session topic both outlive a single test, so both are reset; otherwise hints
  // already shown earlier could change what the next test gets.
  void SetUp() override {
    ServerTest::SetUp();
    if (!server) return;  // the failure is reported; nothing to set up
    server->reset_table();
    tw::knowledge::reset_session_topic();
  }
};

const std::string kCritical = "<critical-context>\n**Kritische Regeln:**\n- Kein force-push\n</critical-context>";

}  // namespace

TEST_F(SendHints, CriticalBlockThenHintsEverySecondMessageNeverRepeated) {
  // These rows do not contain the search word. They make the eight matching rows a small part of
  // the table, 8 of 48.
  for (int i = 0; i < 40; ++i)
    server->add("notiz", "Füllzeile " + std::to_string(i), "Ablage ohne Bezug Nummer x" + std::to_string(i) + "y");
  for (int i = 0; i < 8; ++i) server->add("pattern", "Komet " + std::to_string(i), "kometen kometen kometen kometen");
  BridgeHarness h;
  ASSERT_TRUE(h.call("set_sticky_context", {{"key", "rule:1"}, {"value", "Kein force-push"}}).ok);
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  // The text is the same each time, so differences between the four lines come from what was sent
  // before and not from the keywords.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.call("send_message", {{"message", "kometen"}}).ok);
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 4; }));
  std::vector<int64_t> shown;
  auto lines = h.received();
  // The third line carries the critical block alone; the first, second and fourth add hints. Their
  // ids are gathered across the lines, so a hint repeated in a later message would show up below.
  for (size_t i = 0; i < 4; ++i) {
    std::string context = json::parse(lines[i])["context"];
    if (i == 2) {
      EXPECT_EQ(context, kCritical);
      continue;
    }
    ASSERT_TRUE(context.starts_with(kCritical + "\n\n<knowledge-hints>\n")) << context;
    for (auto id : ids_in(context)) shown.push_back(id);
  }
  EXPECT_EQ(shown.size(), 8u);
  // A set drops duplicates, so equal sizes mean that no id came twice.
  EXPECT_EQ(std::set<int64_t>(shown.begin(), shown.end()).size(), shown.size());
}

TEST_F(SendHints, ASilentServerDelaysTheLineByItsBoundOnly) {
  SilentListener silent;
  ::setenv("CLAUDE_MYSQL_HOST", silent.host().c_str(), 1);
  BridgeHarness h;
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  auto r = h.call("send_message", {{"message", "kometen"}});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok) << r.value;
  // The database wait is bounded at 3 s; the other half second is slack for the rest of the send.
  EXPECT_LT(took, 3.5);
  EXPECT_NE(out.find("⚠️ KB-Hints: DB-Timeout (3s)"), std::string::npos) << out;
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 1; }));
  // The message goes out although the lookup timed out. With no hints and no sticky context the
  // context key is left out altogether.
  EXPECT_EQ(h.received()[0], R"({"command":"message","id":"req-1","message":"kometen"})");
}

TEST_F(SendHints, StickyContextJoinsTheSessionHintsOfTheCurrentProject) {
  for (int i = 0; i < 40; ++i)
    server->add("notiz", "Füllzeile " + std::to_string(i), "Ablage ohne Bezug Nummer x" + std::to_string(i) + "y");
  server->add("pattern", "Workaround aktiv", "fehler workaround aktiv dolibarr", std::string("dolibarr"));
  // The cache belongs to the process, not to the harness, so entries from an earlier test could
  // hide the row just added.
  tw::knowledge::hints_cache().clear();
  BridgeHarness h;
  ASSERT_TRUE(h.call("set_sticky_context", {{"key", "rule:1"}, {"value", "Kein force-push"}}).ok);
  ASSERT_TRUE(h.call("set_setting", {{"key", "current_project_name"}, {"value", "dolibarr"}}).ok);
  auto r = h.call("init_sticky_context");
  ASSERT_TRUE(r.ok) << r.value;
  // The test never calls ensure_bridge itself; the line arrives because the command brings up the
  // connection.
  ASSERT_TRUE(wait_for([&] { return !h.received().empty(); }));
  json line = json::parse(h.received()[0]);
  EXPECT_EQ(line["command"], "set-context");
  std::string context = line["context"];
  EXPECT_TRUE(context.starts_with(kCritical + "\n\n<knowledge-hints>\n")) << context;
  EXPECT_NE(context.find("Workaround aktiv"), std::string::npos) << context;
  // The estimate is the length in bytes divided by four, rounded down: 203 bytes give 50.
  EXPECT_EQ(r.value["estimated_tokens"], context.size() / 4);
}

// Both sends use the same text, which matches no row by itself. Only A has "kometen" earlier in
// its history, so a hint can come only from the messages of the session named in the call.
TEST_F(SendHints, TheKeywordsComeFromTheHistoryOfTheSessionTheMessageIsSentFrom) {
  for (int i = 0; i < 40; ++i)
    server->add("notiz", "Füllzeile " + std::to_string(i), "Ablage ohne Bezug Nummer x" + std::to_string(i) + "y");
  server->add("pattern", "Komet", "kometen kometen kometen kometen");
  tw::knowledge::hints_cache().clear();
  BridgeHarness h;
  {
    auto db = h.db->lock();
    for (const char* id : {"A", "B"})
      db->prepare("INSERT INTO sessions (id, title, status, created_at, updated_at) "
                  "VALUES (?1, 'T', 'active', '2026-01-01', '2026-01-01')")
          .bind(1, std::string(id))
          .run();
    // A talked about comets; the message itself is stored last, as the page does.
    for (auto [id, session, content, at] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"m1", "A", "kometen", "2026-01-01T10:01:00+01:00"},
             {"m2", "A", "und weiter?", "2026-01-01T10:02:00+01:00"},
             {"m3", "B", "und weiter?", "2026-01-01T10:03:00+01:00"}})
      db->prepare("INSERT INTO messages (id, session_id, role, content, timestamp) VALUES (?1, ?2, 'user', ?3, ?4)")
          .bind(1, id).bind(2, session).bind(3, content).bind(4, at).run();
    // B is active during both sends, so the hint for A also shows that sessionId outweighs this
    // setting.
    db->set_setting("active_session_id", "B");
  }
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  ASSERT_TRUE(h.call("send_message", {{"message", "und weiter?"}, {"sessionId", "B"}}).ok);
  ASSERT_TRUE(h.call("send_message", {{"message", "und weiter?"}, {"sessionId", "A"}}).ok);
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 2; }));
  auto lines = h.received();
  // B was sent first, so its line is lines[0]. Its history holds just the message itself, and a
  // hint here would have leaked over from A.
  EXPECT_FALSE(json::parse(lines[0]).contains("context")) << lines[0];
  std::string context = json::parse(lines[1]).value("context", "");
  EXPECT_NE(context.find("Komet"), std::string::npos) << lines[1];
}
