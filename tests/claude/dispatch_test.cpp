// What each bridge event turns into: host events, the agent list, session
// counters, checkpoints and the commands sent after "ready".
#include <poll.h>
#include <sys/socket.h>

#include "claude/dispatch.hpp"
#include "harness.hpp"

using namespace twtest;
using tw::claude::BridgeMessage;
using tw::claude::dispatch_bridge_message;

namespace {

BridgeMessage event(const std::string& name, json payload) {
  BridgeMessage m;
  m.type = "event";
  m.event = name;
  if (!payload.is_null()) m.payload = std::move(payload);
  return m;
}

void add_session(tw::db::Database& db, const std::string& id, std::optional<std::string> claude_id = std::nullopt) {
  auto st = db.prepare(
      "INSERT INTO sessions (id, claude_session_id, title, status, created_at, updated_at) "
      "VALUES (?1, ?2, 'T', 'active', '2026-01-01', '2026-01-01')");
  st.bind(1, id).bind(2, claude_id);
  st.run();
}

// A connection whose far end the test reads.
struct Peer {
  int fd = -1;
  explicit Peer(BridgeHarness& h) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    tw::claude::BridgeConnection c;
    c.kind = tw::claude::ConnectionKind::Uds;
    c.socket = tw::claude::UniqueFd(sv[0]);
    h.state->lock()->install(std::move(c));
    fd = sv[1];
  }
  ~Peer() { ::close(fd); }
  std::vector<std::string> lines() {
    std::string all;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> out;
    std::stringstream s(all);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
  }
};

}  // namespace

TEST(BridgeDispatch, ResultAddsToTheActiveSessionOnly) {
  BridgeHarness h;
  {
    auto db = h.db->lock();
    add_session(*db, "s1");
    add_session(*db, "s2");
    db->set_setting("active_session_id", "s1");
  }
  struct Case {
    json payload;
  };
  for (auto& p : std::vector<json>{
           {{"session_id", "agent-A"}, {"cost", 0.0123}, {"tokens", {{"input", 100}, {"output", 20}}}},
           {{"session_id", "agent-B"}, {"cost", 1}, {"tokens", {{"input", 1.5}, {"output", -5}}}},
           {{"session_id", "agent-C"}, {"cost", "viel"}, {"tokens", {{"input", "3"}}}},
           {{"session_id", 12345}, {"cost", 100}},  // not a text: nothing changes
           {{"cost", 100}},
       })
    dispatch_bridge_message(*h.app, event("result", p));
  EXPECT_EQ(h.count_events("claude-result"), 5u);
  auto s1 = *h.db->lock()->get_session("s1");
  EXPECT_EQ(s1.claude_session_id, "agent-A");  // set once, never overwritten
  EXPECT_EQ(s1.message_count, 3);
  EXPECT_NEAR(s1.cost_usd, 1.0123, 1e-9);
  EXPECT_EQ(s1.token_input, 100);
  EXPECT_EQ(s1.token_output, 15);
  auto s2 = *h.db->lock()->get_session("s2");
  EXPECT_EQ(s2.message_count, 0);

  // An empty active id changes nothing; session-reset clears the agent id.
  h.db->lock()->set_setting("active_session_id", "");
  dispatch_bridge_message(*h.app, event("result", {{"session_id", "x"}, {"cost", 5}}));
  EXPECT_EQ(h.db->lock()->get_session("s1")->message_count, 3);
  h.db->lock()->set_setting("active_session_id", "s1");
  testing::internal::CaptureStdout();
  dispatch_bridge_message(*h.app, event("session-reset", json::object()));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("🧹 Stale claude_session_id geloescht: Some(\"agent-A\")"),
            std::string::npos);
  EXPECT_FALSE(h.db->lock()->get_session("s1")->claude_session_id);
  EXPECT_EQ(h.event_names().back(), "session-reset");
}

TEST(BridgeDispatch, AgentsToolsAndForwardedNames) {
  BridgeHarness h(json::object(), /*with_db=*/false);
  dispatch_bridge_message(*h.app, event("agent-started", {{"id", "a1"}}));
  dispatch_bridge_message(*h.app, event("subagent-start", {{"id", "a1"}, {"type", "Explore"}, {"task", "suchen"}}));
  dispatch_bridge_message(*h.app, event("agent-started", {{"id", "a2"}, {"code", 3000000000ll}}));  // misfit
  dispatch_bridge_message(*h.app, event("agent-started", {{"id", "a3"}, {"code", 7}}));
  {
    auto agents = h.call("get_agent_status").value;
    ASSERT_EQ(agents.size(), 3u);
    EXPECT_EQ(agents[0].dump(), R"({"id":"a1","agent_type":"Main","status":"active","task":"","tool_calls":0})");
    EXPECT_EQ(agents[1]["agent_type"], "Explore");
  }
  dispatch_bridge_message(*h.app, event("subagent-stop", {{"id", "a1"}}));
  EXPECT_EQ(h.call("get_agent_status").value.size(), 1u);
  dispatch_bridge_message(*h.app, event("all-stopped", json::object()));
  EXPECT_TRUE(h.call("get_agent_status").value.empty());

  dispatch_bridge_message(*h.app, event("tool-start", {{"tool", "Bash"}}));  // no id: dropped
  dispatch_bridge_message(*h.app, event("tool-start", {{"id", "t1"}, {"tool", "Bash"}, {"input", {{"command", "ls"}}}}));
  dispatch_bridge_message(*h.app, event("tool-end", {{"id", "t1"}, {"success", "ja"}}));  // misfit
  dispatch_bridge_message(*h.app, event("monitor", {{"type", "api"}, {"x", json::array({1})}}));
  dispatch_bridge_message(*h.app, event("subagent-started", {{"id", "s"}}));
  dispatch_bridge_message(*h.app, event("ready", nullptr));  // no payload: ignored
  BridgeMessage response;
  response.type = "response";
  response.id = "req-1";
  dispatch_bridge_message(*h.app, response);

  EXPECT_EQ(h.event_names(), (std::vector<std::string>{"agent-started", "agent-started", "agent-started",
                                                       "agent-stopped", "all-stopped", "tool-start", "monitor",
                                                       "subagent-started"}));
  auto events = h.app->events();
  EXPECT_EQ(events[0].payload.dump(), R"({"id":"a1"})");  // as received, not the record
  EXPECT_TRUE(events[4].payload.is_null());
  EXPECT_EQ(events[6].payload.dump(), R"({"type":"api","x":[1]})");
}

TEST(BridgeDispatch, ReadySendsTheStoredModeBeforeTheServers) {
  for (std::string mode : {"handlanger", "solo", ""}) {
    BridgeHarness h;
    spit(h.dir / ".claude.json", R"({"mcpServers":{"fs":{"command":"npx","args":["a"],"z":1,"a":true}}})");
    if (!mode.empty()) h.db->lock()->set_setting("agent_mode", mode);
    Peer peer(h);
    dispatch_bridge_message(*h.app, event("ready", json::object()));
    auto lines = peer.lines();
    std::vector<std::string> want;
    if (mode == "handlanger") want.push_back(R"({"command":"set-mode","id":"req-1","mode":"handlanger"})");
    want.push_back(std::string(R"({"command":"set-mcp-servers","id":"req-)") + (mode == "handlanger" ? "2" : "1") +
                   R"(","servers":{"fs":{"a":true,"args":["a"],"command":"npx","z":1}}})");
    EXPECT_EQ(lines, want) << mode;
    EXPECT_EQ(h.event_names(), std::vector<std::string>{"bridge-ready"});
  }
}

TEST(BridgeDispatch, CheckpointEventsRecordAndCompare) {
  BridgeHarness h;
  auto file = h.dir / "a.txt";
  spit(file, "vorher\n");
  // Without a session setting nothing is recorded, and the change never surfaces.
  dispatch_bridge_message(*h.app, event("checkpoint-before", {{"toolId", "t0"}, {"filePath", file.string()}}));
  dispatch_bridge_message(*h.app, event("checkpoint-after", {{"toolId", "t0"}, {"filePath", file.string()}}));
  EXPECT_EQ(h.event_names(), std::vector<std::string>{"checkpoint-before"});

  h.db->lock()->set_setting("active_session_id", "s1");
  dispatch_bridge_message(*h.app, event("checkpoint-before", {{"toolId", "t1"}, {"tool", "Edit"}, {"filePath", file.string()}}));
  spit(file, "nachher\n");
  dispatch_bridge_message(*h.app, event("checkpoint-after", {{"toolId", "t1"}, {"filePath", file.string()}}));
  // Unknown tool id and a path that is no text: nothing.
  dispatch_bridge_message(*h.app, event("checkpoint-after", {{"toolId", "t9"}, {"filePath", file.string()}}));
  dispatch_bridge_message(*h.app, event("checkpoint-after", {{"toolId", "t1"}, {"filePath", 5}}));
  auto events = h.app->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].name, "file-change");
  EXPECT_EQ(events[2].payload.dump(), R"({"contentAfter":"nachher\n","contentBefore":"vorher\n","filePath":")" +
                                          file.string() + R"(","tool":null,"toolId":"t1"})");
  auto rows = h.call("list_checkpoints", {{"sessionId", "s1"}}).value;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "completed");
  EXPECT_EQ(rows[0]["tool_name"], "Edit");
  EXPECT_EQ(rows[0]["has_diff"], true);
}
