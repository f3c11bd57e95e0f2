// The send pipeline, the standing context and the queue flush against the
// stand-in bridge over a real socket.
#include <sys/socket.h>

#include <thread>

#include "claude/send.hpp"
#include "harness.hpp"

using namespace twtest;

namespace {

// Knowledge hints find no server: the message goes without them.
struct NoKnowledgeServer {
  NoKnowledgeServer() { ::setenv("CLAUDE_MYSQL_HOST", "127.0.0.1", 1); }
};

void add_session(tw::db::Database& db, const std::string& id, const std::string& updated,
                 const std::string& claude_id, const std::string& dir) {
  auto st = db.prepare(
      "INSERT INTO sessions (id, claude_session_id, title, working_dir, message_count, token_input, token_output, "
      "cost_usd, status, created_at, updated_at) VALUES (?1, ?2, 'T', ?3, 0, 0, 0, 0, 'active', ?4, ?4)");
  st.bind(1, id).bind(2, claude_id).bind(3, dir).bind(4, updated).run();
}

std::vector<json> received_json(BridgeHarness& h) {
  std::vector<json> out;
  for (auto& l : h.received()) out.push_back(json::parse(l));
  return out;
}

}  // namespace

TEST(SendMessage, LineCarriesContextResumeIdAndFolderOfTheNamedSession) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  auto r = h.call("send_message", {{"message", "Hallo \"Welt\" ü"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "Nachricht gesendet. Antwort folgt über Events.");
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 1; }));
  EXPECT_EQ(h.received()[0], R"({"command":"message","id":"req-1","message":"Hallo \"Welt\" ü"})");

  // Session A is named by the setting; B was updated later.
  fs::path a_dir = h.dir / "proj-a";
  fs::create_directories(a_dir);
  {
    auto db = h.db->lock();
    add_session(*db, "A", "2026-01-01T10:00:00+01:00", "claude-A", a_dir.string());
    add_session(*db, "B", "2026-01-02T10:00:00+01:00", "claude-B", "/anderswo");
    db->set_setting("active_session_id", "A");
  }
  ASSERT_TRUE(h.call("set_sticky_context", {{"key", "rule:1"}, {"value", "Kein force-push"}}).ok);
  ASSERT_TRUE(h.call("send_message", {{"message", "zwei"}}).ok);
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 2; }));
  json line = received_json(h)[1];
  EXPECT_EQ(line["resumeSessionId"], "claude-A");
  EXPECT_EQ(line["cwd"], a_dir.string());
  EXPECT_EQ(line["context"], "<critical-context>\n**Kritische Regeln:**\n- Kein force-push\n</critical-context>");

  // The setting naming no row falls back to the most recently updated session;
  // without a session folder the setting working_dir counts when it is an absolute folder.
  for (auto [dir, expected] : std::vector<std::pair<std::string, json>>{
           {"relativ", nullptr}, {(h.dir / "fehlt").string(), nullptr}, {h.dir.string(), h.dir.string()}}) {
    {
      auto db = h.db->lock();
      db->set_setting("active_session_id", "weg");
      db->exec("UPDATE sessions SET working_dir = NULL WHERE id = 'B'");
      db->set_setting("working_dir", dir);
    }
    size_t before = h.received().size();
    ASSERT_TRUE(h.call("send_message", {{"message", "drei"}}).ok);
    ASSERT_TRUE(wait_for([&] { return h.received().size() == before + 1; }));
    line = received_json(h).back();
    EXPECT_EQ(line["resumeSessionId"], "claude-B");
    EXPECT_EQ(line.contains("cwd") ? line["cwd"] : json(nullptr), expected) << dir;
  }
}

TEST(SendMessage, KeywordSourceTakesTwoEarlierUserMessagesCutAtACharacter) {
  BridgeHarness h;
  auto db = h.db->lock();
  add_session(*db, "S", "2026-01-01T10:00:00+01:00", "", "");
  std::string long_b = std::string(199, 'b') + "ü" + "rest";
  int n = 0;
  for (auto [role, content] : std::vector<std::pair<std::string, std::string>>{
           {"user", "A"}, {"assistant", "X"}, {"user", long_b}, {"user", "M"}}) {
    auto st = db->prepare(
        "INSERT INTO messages (id, session_id, role, content, timestamp) VALUES (?1, 'S', ?2, ?3, ?4)");
    st.bind(1, "m" + std::to_string(n)).bind(2, role).bind(3, content).bind(4, "2026-01-01T10:0" + std::to_string(n) + ":00+01:00").run();
    ++n;
  }
  EXPECT_EQ(tw::claude::keyword_source_text(*db, "S", "M"), "M " + std::string(199, 'b') + " A");
}

TEST(SendMessage, ABridgeThatCannotStartFailsWithItsTextAndWritesNothing) {
  BridgeHarness h;
  h.state->lock()->config.script_candidates = std::vector<fs::path>{h.dir / "nirgends.js"};
  auto r = h.call("send_message", {{"message", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value.get<std::string>().find("claude-bridge.js nicht gefunden"), std::string::npos) << r.value;
  EXPECT_TRUE(h.received().empty());
  // Nothing to flush through either.
  EXPECT_EQ(h.call("flush_offline_queue").value, "Bridge nicht verbunden — Queue kann nicht abgearbeitet werden");
}

TEST(QueueFlush, FlushSendsInOrderCountsAndRefusesASecondFlush) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  for (auto m : {"eins", "zwei", "drei"}) ASSERT_TRUE(h.call("queue_message", {{"message", m}}).ok);
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  tw::Reply second;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    second = h.call("flush_offline_queue");
  });
  auto r = h.call("flush_offline_queue");
  other.join();
  EXPECT_EQ(r.value, 3);
  EXPECT_EQ(second.value, "Queue wird bereits abgearbeitet");
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 3; }));
  auto lines = received_json(h);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i]["message"], (std::vector<std::string>{"eins", "zwei", "drei"})[i]);
  EXPECT_EQ(h.count_events("queue-flushed"), 1u);
  for (auto& e : h.app->events())
    if (e.name == "queue-flushed") EXPECT_EQ(e.payload, 3);
  EXPECT_EQ(h.call("queue_count").value, 0);
  // An empty queue answers 0 and tells nobody.
  EXPECT_EQ(h.call("flush_offline_queue").value, 0);
  EXPECT_EQ(h.count_events("queue-flushed"), 1u);
}

TEST(StickyContextInit, NothingStoredTouchesNoBridgeAndRowsAreCounted) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  auto r = h.call("init_sticky_context");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(),
            R"({"loaded":false,"entries":0,"estimated_tokens":0,"has_user_info":false,"has_project":false,)"
            R"("credentials_count":0,"rules_count":0})");
  EXPECT_EQ(h.kind(), tw::claude::ConnectionKind::Disconnected);
  EXPECT_FALSE(h.pid_from_file());

  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"user_info", "Anna"}, {"User_info", "x"}, {"cred:a", R"({"name":"A"})"}, {"cred:b", R"({"name":"B"})"},
           {"project:p", R"({"id":"p","name":"P"})"}, {"rule:1", "Kein force-push"}, {"abc", "kurz"}})
    ASSERT_TRUE(h.call("set_sticky_context", {{"key", k}, {"value", v}}).ok) << k;
  r = h.call("init_sticky_context");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["loaded"], true);
  EXPECT_EQ(r.value["entries"], 7);
  EXPECT_EQ(r.value["has_user_info"], true);
  EXPECT_EQ(r.value["has_project"], true);
  EXPECT_EQ(r.value["credentials_count"], 2);
  EXPECT_EQ(r.value["rules_count"], 1);
  ASSERT_TRUE(wait_for([&] { return !h.received().empty(); }));
  json line = received_json(h)[0];
  EXPECT_EQ(line["command"], "set-context");
  std::string context = line["context"];
  EXPECT_TRUE(context.starts_with("<critical-context>\n**User:** Anna\n")) << context;
  EXPECT_EQ(r.value["estimated_tokens"], context.size() / 4);
}

TEST(SendMessage, TheNamedSessionGivesResumeIdAndFolderAndOwnsTheTurn) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  fs::path a_dir = h.dir / "proj-a";
  fs::create_directories(a_dir);
  {
    auto db = h.db->lock();
    add_session(*db, "A", "2026-01-01T10:00:00+01:00", "claude-A", a_dir.string());
    add_session(*db, "B", "2026-01-02T10:00:00+01:00", "claude-B", "/anderswo");
    db->set_setting("active_session_id", "B");
  }
  // An unknown session is refused before anything starts or is sent.
  auto r = h.call("send_message", {{"message", "x"}, {"sessionId", "weg"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Session weg nicht gefunden");
  EXPECT_EQ(h.kind(), tw::claude::ConnectionKind::Disconnected);
  EXPECT_TRUE(h.state->lock()->open_turns.empty());

  r = h.call("send_message", {{"message", "für A"}, {"sessionId", "A"}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 1; }));
  json line = received_json(h)[0];
  EXPECT_EQ(line["resumeSessionId"], "claude-A");
  EXPECT_EQ(line["cwd"], a_dir.string());
  EXPECT_EQ(line["chatSessionId"], "A");
  {
    auto s = h.state->lock();
    ASSERT_EQ(s->open_turns.size(), 1u);
    EXPECT_EQ(s->open_turns[0].request_id, line["id"]);
    EXPECT_EQ(s->open_turns[0].session_id, "A");
    EXPECT_EQ(s->open_turns[0].generation, s->generation);
  }
  // Without a session id the active session stays the choice.
  ASSERT_TRUE(h.call("send_message", {{"message", "ohne"}}).ok);
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 2; }));
  EXPECT_EQ(received_json(h)[1]["resumeSessionId"], "claude-B");
  EXPECT_EQ(h.state->lock()->open_turns.back().session_id, "B");

}

TEST(SendMessage, AFailedWriteTakesTheTurnBack) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  {
    auto db = h.db->lock();
    add_session(*db, "A", "2026-01-01T10:00:00+01:00", "", "");
  }
  // A connection whose far end is gone.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  {
    tw::claude::BridgeConnection c;
    c.kind = tw::claude::ConnectionKind::Uds;
    c.socket = tw::claude::UniqueFd(sv[0]);
    h.state->lock()->install(std::move(c));
  }
  auto r = h.call("send_message", {{"message", "x"}, {"sessionId", "A"}});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.value.get<std::string>().empty());
  EXPECT_TRUE(h.state->lock()->open_turns.empty());
}
