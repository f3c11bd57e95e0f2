// What each bridge event turns into: host events, the agent list, session
// counters, checkpoints and the commands sent after "ready".
#include "claude/dispatch.hpp"
#include "harness.hpp"

using namespace twtest;
using tw::claude::BridgeMessage;
using tw::claude::dispatch_bridge_message;

namespace {

// Builds an event the way the bridge delivers it. A null payload leaves the payload field unset,
// so event("ready", nullptr) and event("ready", json::object()) are different inputs: the first is
// ignored, the second is acted on.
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

}  // namespace

// With no open turn and no requestId in the payloads, a result falls back to the session named by
// the active_session_id setting. s2 is there to show that the other session stays at zero.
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
  // The first three payloads are booked, since booking without a turn needs a session_id that is
  // text. A figure of the wrong kind counts as zero while the rest of its result still counts:
  // cost 0.0123 + 1 + 0, input 100 + 0 + 0 (1.5 and "3" are no integers), output 20 - 5 + 0.
  for (auto& p : std::vector<json>{
           {{"session_id", "agent-A"}, {"cost", 0.0123}, {"tokens", {{"input", 100}, {"output", 20}}}},
           {{"session_id", "agent-B"}, {"cost", 1}, {"tokens", {{"input", 1.5}, {"output", -5}}}},
           {{"session_id", "agent-C"}, {"cost", "viel"}, {"tokens", {{"input", "3"}}}},
           {{"session_id", 12345}, {"cost", 100}},  // not a text: nothing changes
           {{"cost", 100}},
       })
    dispatch_bridge_message(*h.app, event("result", p));
  // Forwarding does not depend on booking: the two results that change nothing still reach the
  // host.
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
  // Capture starts just before the reset because the log line prints the old agent id, so it has
  // to be read before it is cleared.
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
  // 3000000000 is above 2147483647, the largest signed 32-bit number, while the 7 of the next
  // event fits. The event is dropped whole: a2 appears neither in the agent list nor among the
  // host events.
  dispatch_bridge_message(*h.app, event("agent-started", {{"id", "a2"}, {"code", 3000000000ll}}));  // misfit
  dispatch_bridge_message(*h.app, event("agent-started", {{"id", "a3"}, {"code", 7}}));
  {
    auto agents = h.call("get_agent_status").value;
    // a1 is listed twice, because a second start under the same id adds an entry instead of
    // replacing the first. The later stop for a1 removes both and leaves only a3.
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

  // Here subagent-start became agent-started and subagent-stop became agent-stopped, while monitor
  // and subagent-started kept their names. The list has no entry for a2, the tool-start without an
  // id, the misfit tool-end, the ready without payload or the response.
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
    // The servers are read from .claude.json in HOME, which the harness has pointed at h.dir. The
    // keys stand unsorted here and come out sorted in the command: a, args, command, z.
    spit(h.dir / ".claude.json", R"({"mcpServers":{"fs":{"command":"npx","args":["a"],"z":1,"a":true}}})");
    if (!mode.empty()) h.db->lock()->set_setting("agent_mode", mode);
    Peer peer(h);
    dispatch_bridge_message(*h.app, event("ready", json::object()));
    auto lines = peer.lines();
    std::vector<std::string> want;
    // Of the modes tried, handlanger is the one expected to produce a set-mode command. It takes
    // req-1 and moves the servers to req-2; solo sends no mode, so there the servers are req-1.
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
  // The first event is forwarded even when nothing is recorded. The second finds no stored half
  // for t0 and therefore emits nothing.
  dispatch_bridge_message(*h.app, event("checkpoint-after", {{"toolId", "t0"}, {"filePath", file.string()}}));
  EXPECT_EQ(h.event_names(), std::vector<std::string>{"checkpoint-before"});

  h.db->lock()->set_setting("active_session_id", "s1");
  dispatch_bridge_message(*h.app, event("checkpoint-before", {{"toolId", "t1"}, {"tool", "Edit"}, {"filePath", file.string()}}));
  // The change has to fall between the two events; written earlier, "nachher" would also be taken
  // as the content before.
  spit(file, "nachher\n");
  dispatch_bridge_message(*h.app, event("checkpoint-after", {{"toolId", "t1"}, {"filePath", file.string()}}));
  // Unknown tool id and a path that is no text: nothing.
  dispatch_bridge_message(*h.app, event("checkpoint-after", {{"toolId", "t9"}, {"filePath", file.string()}}));
  dispatch_bridge_message(*h.app, event("checkpoint-after", {{"toolId", "t1"}, {"filePath", 5}}));
  auto events = h.app->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].name, "file-change");
  // No turn is open, so the payload has no sessionId. tool is null because the second event named
  // none, although the stored row has Edit from the first.
  EXPECT_EQ(events[2].payload.dump(), R"({"contentAfter":"nachher\n","contentBefore":"vorher\n","filePath":")" +
                                          file.string() + R"(","noText":null,"restorable":true,"tool":null,"toolId":"t1"})");
  auto rows = h.call("list_checkpoints", {{"sessionId", "s1"}}).value;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "completed");
  EXPECT_EQ(rows[0]["tool_name"], "Edit");
  EXPECT_EQ(rows[0]["has_diff"], true);
}

namespace {

// Puts a turn into the bridge state without sending a message. It takes the generation the state
// has now, read under the same lock that adds it. The order of the calls decides which turn is the
// oldest.
void open_turn(BridgeHarness& h, const std::string& request_id, std::optional<std::string> session) {
  auto s = h.state->lock();
  s->open_turn(tw::claude::Turn{request_id, std::move(session), s->generation});
}

size_t open_turns(BridgeHarness& h) { return h.state->lock()->open_turns.size(); }

// The session id each emitted event of that name carries ("-" for none).
std::vector<std::string> sessions_of(BridgeHarness& h, const std::string& name) {
  // The entries keep the order of emission, so back() is the latest event. A sessionId that is
  // present has to be text, since get<std::string> throws on other types.
  std::vector<std::string> out;
  for (auto& e : h.app->events())
    if (e.name == name) out.push_back(e.payload.is_object() && e.payload.contains("sessionId") ? e.payload["sessionId"].get<std::string>() : "-");
  return out;
}

}  // namespace

// Turn A is opened first and so is the oldest. An event with req-2 has to reach B past it, which a
// plain fallback to the oldest turn would get wrong.
TEST(BridgeDispatch, EventsFindTheirTurnByRequestIdElseTheOldestOpenOne) {
  BridgeHarness h(json::object(), /*with_db=*/false);
  open_turn(h, "req-1", "A");
  open_turn(h, "req-2", "B");
  struct Case {
    const char* bridge_event;
    const char* host_event;
    json payload;
    const char* session;  // "-": none added
  };
  for (auto& c : std::vector<Case>{
           {"agent-started", "agent-started", {{"id", "main-2"}, {"requestId", "req-2"}}, "B"},
           {"subagent-start", "agent-started", {{"id", "task-1"}, {"requestId", "req-2"}}, "B"},
           {"tool-start", "tool-start", {{"id", "t1"}, {"tool", "Bash"}, {"requestId", "req-2"}}, "B"},
           {"tool-end", "tool-end", {{"id", "t1"}, {"success", true}, {"requestId", "req-2"}}, "B"},
           // No request id (an older or scripted bridge): the oldest open turn.
           {"tool-start", "tool-start", {{"id", "t2"}, {"tool", "Bash"}}, "A"},
           // A request the host does not know: no session is guessed.
           {"tool-end", "tool-end", {{"id", "t2"}, {"requestId", "req-99"}}, "-"},
           // A sub-agent's stop does not end the turn.
           {"subagent-stop", "agent-stopped", {{"id", "task-1"}, {"requestId", "req-2"}}, "B"},
       }) {
    size_t before = h.app->events().size();
    dispatch_bridge_message(*h.app, event(c.bridge_event, c.payload));
    auto events = h.app->events();
    ASSERT_EQ(events.size(), before + 1) << c.bridge_event;
    EXPECT_EQ(events.back().name, c.host_event);
    // Comparing the whole payload shows that requestId and the other fields pass through unchanged
    // and that sessionId is the only addition. The req-99 row must come out exactly as it went in.
    json want = c.payload;
    if (std::string(c.session) != "-") want["sessionId"] = c.session;
    EXPECT_EQ(events.back().payload, want) << c.bridge_event;
  }
  // None of the rows closed a turn, not even the one that reached the host as agent-stopped. The
  // bridge's name for the event decides, not the host's.
  EXPECT_EQ(open_turns(h), 2u);

  // The main agent's stop ends its turn even without a result; its events
  // still find the session afterwards.
  dispatch_bridge_message(*h.app, event("agent-stopped", {{"id", "main-2"}, {"requestId", "req-2"}}));
  EXPECT_EQ(open_turns(h), 1u);
  dispatch_bridge_message(*h.app, event("tool-end", {{"id", "t3"}, {"requestId", "req-2"}}));
  // The link from req-2 to B outlives the turn, so late events of that turn still carry its
  // session.
  EXPECT_EQ(sessions_of(h, "tool-end").back(), "B");
  // Without a request id it closes nothing.
  dispatch_bridge_message(*h.app, event("agent-stopped", {{"id", "main-1"}}));
  // The stop is labelled with A, the oldest open turn, yet closing needs an explicit request id,
  // so req-1 stays open.
  EXPECT_EQ(sessions_of(h, "agent-stopped").back(), "A");
  EXPECT_EQ(open_turns(h), 1u);
  // all-stopped closes every turn: nothing is the oldest open one any more.
  open_turn(h, "req-3", "C");
  dispatch_bridge_message(*h.app, event("all-stopped", json::object()));
  EXPECT_EQ(open_turns(h), 0u);
  dispatch_bridge_message(*h.app, event("tool-start", {{"id", "t4"}, {"tool", "Bash"}}));
  EXPECT_EQ(sessions_of(h, "tool-start").back(), "-");
  dispatch_bridge_message(*h.app, event("tool-start", {{"id", "t5"}, {"tool", "Bash"}, {"requestId", "req-3"}}));
  // A closed turn can still be found by its request id; the fallback looks at open turns alone.
  EXPECT_EQ(sessions_of(h, "tool-start").back(), "C");
}

// The request id decides where a result is booked, and active_session_id has no say. The results
// are for A while B is active, for B, and for a request that was never opened.
TEST(BridgeDispatch, ATurnsResultIsBookedToItsSessionWhateverIsActive) {
  BridgeHarness h;
  {
    auto db = h.db->lock();
    add_session(*db, "A", "agent-alt");
    add_session(*db, "B", "agent-B");
    db->set_setting("active_session_id", "B");  // switched away during A's turn
  }
  open_turn(h, "req-1", "A");
  open_turn(h, "req-2", "B");
  // With a known turn, the session_id of the result replaces agent-alt. That differs from the
  // fallback without a turn, where an agent id already stored is kept.
  dispatch_bridge_message(*h.app, event("result", {{"requestId", "req-1"}, {"session_id", "agent-neu"}, {"cost", 0.5},
                                                   {"tokens", {{"input", 100}, {"output", 20}}}, {"text", "Antwort A"}}));
  // Not logged in: an error without an agent session; the stored one stays.
  dispatch_bridge_message(*h.app, event("result", {{"requestId", "req-2"}, {"error", true}, {"cost", 0},
                                                   {"tokens", {{"input", 0}, {"output", 0}}}, {"text", "❌ Nicht angemeldet"}}));
  // A request the host does not know is booked nowhere.
  dispatch_bridge_message(*h.app, event("result", {{"requestId", "req-7"}, {"session_id", "x"}, {"cost", 9}}));
  auto a = *h.db->lock()->get_session("A");
  EXPECT_EQ(a.claude_session_id, "agent-neu");  // replaced
  EXPECT_EQ(a.message_count, 1);
  EXPECT_NEAR(a.cost_usd, 0.5, 1e-9);
  EXPECT_EQ(a.token_input, 100);
  EXPECT_EQ(a.token_output, 20);
  auto b = *h.db->lock()->get_session("B");
  EXPECT_EQ(b.claude_session_id, "agent-B");
  // An error result counts as a message too; it just adds zero cost and zero tokens.
  EXPECT_EQ(b.message_count, 1);
  EXPECT_EQ(b.cost_usd, 0);
  EXPECT_EQ(sessions_of(h, "claude-result"), (std::vector<std::string>{"A", "B", "-"}));
  EXPECT_EQ(open_turns(h), 0u);
  auto events = h.app->events();
  EXPECT_EQ(events[0].payload["text"], "Antwort A");
  EXPECT_EQ(events[1].payload["error"], true);

  // The vanished conversation of a turn is forgotten in its session, not in the active one.
  open_turn(h, "req-3", "A");
  dispatch_bridge_message(*h.app, event("session-reset", {{"requestId", "req-3"}}));
  EXPECT_FALSE(h.db->lock()->get_session("A")->claude_session_id);
  EXPECT_EQ(h.db->lock()->get_session("B")->claude_session_id, "agent-B");
}

// The turn belongs to A while B is active, so a checkpoint filed by the setting would land in the
// wrong list. One tool completes its change; the other two never send a checkpoint-after.
TEST(BridgeDispatch, CheckpointsBelongToTheTurnsSessionAndGoWhenTheirToolNeverRan) {
  BridgeHarness h;
  h.db->lock()->set_setting("active_session_id", "B");
  open_turn(h, "req-1", "A");
  auto file = h.dir / "a.txt";
  spit(file, "vorher\n");
  auto cp = [&](const char* name, const char* tool_id) {
    dispatch_bridge_message(*h.app, event(name, {{"toolId", tool_id}, {"tool", "Edit"}, {"filePath", file.string()},
                                                 {"requestId", "req-1"}}));
  };
  cp("checkpoint-before", "ran");
  spit(file, "nachher\n");
  cp("checkpoint-after", "ran");
  cp("checkpoint-before", "denied");
  cp("checkpoint-before", "cut-off");
  for (const char* id : {"denied", "cut-off", "ran"})  // a recorded change stays
    dispatch_bridge_message(*h.app, event("checkpoint-cancel", {{"toolId", id}, {"requestId", "req-1"}}));
  auto rows = h.call("list_checkpoints", {{"sessionId", "A"}}).value;
  // Cancelling removed denied and cut-off. ran already had its second half, so the same cancel
  // leaves it in place.
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["tool_id"], "ran");
  EXPECT_EQ(rows[0]["status"], "completed");
  EXPECT_TRUE(h.call("list_checkpoints", {{"sessionId", "B"}}).value.empty());
  EXPECT_EQ(sessions_of(h, "file-change"), std::vector<std::string>{"A"});
  EXPECT_EQ(h.count_events("checkpoint-cancel"), 3u);
  // A cancelled checkpoint cannot be rewound to; a rewind in A restores only the change that ran.
  EXPECT_EQ(h.call("rewind_to_checkpoint", {{"toolId", "denied"}, {"sessionId", "A"}}).value,
            "Checkpoint nicht gefunden: denied");
  auto r = h.call("rewind_to_checkpoint", {{"toolId", "ran"}, {"sessionId", "A"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, json::array({file.string()}));
  EXPECT_EQ(slurp(file), "vorher\n");
}

// A waiting event concerns two turns: requestId names the one that waits, waitingFor the one ahead
// of it. Each is looked up by its own id, which here gives B and A.
TEST(BridgeDispatch, AWaitingTurnNamesTheSessionItWaitsForAndRetriesNameTheirs) {
  BridgeHarness h;
  add_session(*h.db->lock(), "A");
  add_session(*h.db->lock(), "B");
  h.db->lock()->exec("UPDATE sessions SET title = 'Erste Session' WHERE id = 'A'");
  open_turn(h, "req-1", "A");
  open_turn(h, "req-2", "B");
  dispatch_bridge_message(*h.app, event("turn-waiting", {{"waitingFor", "req-1"}, {"requestId", "req-2"}}));
  dispatch_bridge_message(*h.app, event("turn-waiting", {{"waitingFor", "req-9"}, {"requestId", "req-2"}}));
  dispatch_bridge_message(*h.app, event("agent-retry", {{"attempt", 2}, {"reason", "API überlastet"}, {"requestId", "req-1"}}));
  auto events = h.app->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, (json{{"waitingFor", "req-1"}, {"requestId", "req-2"}, {"sessionId", "B"},
                                     {"waitingForSessionId", "A"}, {"waitingForTitle", "Erste Session"}}));
  // req-9 belongs to no turn. The non-const operator[] also gives null for an absent key, so the
  // check accepts both forms.
  EXPECT_TRUE(events[1].payload["waitingForSessionId"].is_null());
  EXPECT_EQ(events[2].name, "agent-retry");
  EXPECT_EQ(events[2].payload["sessionId"], "A");
}

// Neither answer belongs to an open turn, so chatSessionId in the payload names the session
// directly. The text goes into the messages table, and cost and tokens are added to that session.
TEST(BridgeDispatch, AnswersNoTurnWaitsForAreStoredAndBookedInTheirSession) {
  BridgeHarness h;
  Peer peer(h);
  add_session(*h.db->lock(), "A");
  auto messages = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    auto db = h.db->lock();
    auto st = db->prepare("SELECT role, content FROM messages WHERE session_id = 'A' ORDER BY timestamp");
    while (st.step()) out.emplace_back(st.text(0), st.text(1));
    return out;
  };
  // Kept by the bridge while the program was closed.
  dispatch_bridge_message(*h.app, event("kept-result", {{"keptId", "k1"}, {"chatSessionId", "A"},
                                                        {"result", {{"text", "Die ganze Antwort"}, {"cost", 0.5},
                                                                    {"tokens", {{"input", 10}, {"output", 20}}},
                                                                    {"session_id", "sess-9"}}}}));
  // The agent's own follow-up in the chat's query.
  dispatch_bridge_message(*h.app, event("result", {{"followUp", true}, {"chatSessionId", "A"},
                                                   {"text", "Nachtrag"}, {"cost", 0.25}}));
  // For a session that is gone: nothing is stored, the bridge may forget it all the same.
  dispatch_bridge_message(*h.app, event("kept-result", {{"keptId", "k2"}, {"chatSessionId", "weg"},
                                                        {"result", {{"text", "x"}}}}));
  // The kept answer makes two messages, a system note and the text; the follow-up makes one,
  // without a note. The answer for weg stores nothing.
  EXPECT_EQ(messages(), (std::vector<std::pair<std::string, std::string>>{
                            {"system", "📥 Diese Antwort kam an, während Tallowick geschlossen war."},
                            {"assistant", "Die ganze Antwort"},
                            {"assistant", "Nachtrag"}}));
  auto s = h.db->lock()->get_session("A");
  ASSERT_TRUE(s);
  // 0.5 + 0.25. The follow-up carries no tokens and no session_id, so the values set by the kept
  // answer stay as they are.
  EXPECT_DOUBLE_EQ(s->cost_usd, 0.75);
  EXPECT_EQ(s->claude_session_id, "sess-9");
  EXPECT_EQ(s->token_output, 20);
  EXPECT_EQ(h.event_names(), (std::vector<std::string>{"answer-stored", "answer-stored"}));
  EXPECT_EQ(h.app->events()[0].payload["messages"].size(), 2u);
  std::vector<std::string> acks;
  for (auto& l : peer.lines())
    if (auto j = json::parse(l); j["command"] == "kept-result-ack") acks.push_back(j["keptId"]);
  // k2 is acknowledged although nothing was stored, so the bridge need not hold on to an answer
  // whose session is gone. The follow-up has no keptId and gets no acknowledgement.
  EXPECT_EQ(acks, (std::vector<std::string>{"k1", "k2"}));
}

TEST(BridgeDispatch, DeletingASessionCancelsItsTurnAndBooksItsResultNowhere) {
  BridgeHarness h;
  Peer peer(h);
  add_session(*h.db->lock(), "A");
  add_session(*h.db->lock(), "B");
  open_turn(h, "req-1", "A");
  open_turn(h, "req-2", "B");
  EXPECT_TRUE(h.call("delete_session", {{"id", "A"}}).ok);
  std::vector<std::string> cancelled;
  for (auto& l : peer.lines())
    if (auto j = json::parse(l); j["command"] == "cancel-turn") cancelled.push_back(j["requestId"]);
  EXPECT_EQ(cancelled, std::vector<std::string>{"req-1"});
  // A session made again under the same id would not get the old turn's cost.
  add_session(*h.db->lock(), "A");
  // The late result still names req-1, which was A's. If the turn had kept its session, the new A
  // would be charged 3.0.
  dispatch_bridge_message(*h.app, event("result", {{"requestId", "req-1"}, {"text", "x"}, {"cost", 3.0}}));
  EXPECT_DOUBLE_EQ(h.db->lock()->get_session("A")->cost_usd, 0.0);
}

// The cwd in the event is the base for a relative path. Resolved against the test's own working
// folder, src/a.txt would not lead to the file written here.
TEST(BridgeDispatch, ARelativeCheckpointPathIsTheAgentsInItsFolder) {
  BridgeHarness h;
  Peer peer(h);
  add_session(*h.db->lock(), "A");
  open_turn(h, "req-1", "A");
  fs::create_directories(h.dir / "agent" / "src");
  spit(h.dir / "agent" / "src" / "a.txt", "vorher\n");
  const std::string cwd = (h.dir / "agent").string();
  dispatch_bridge_message(*h.app, event("checkpoint-before", {{"toolId", "tu-1"}, {"tool", "Edit"},
                                                              {"filePath", "src/a.txt"}, {"cwd", cwd}, {"requestId", "req-1"}}));
  spit(h.dir / "agent" / "src" / "a.txt", "nachher\n");
  dispatch_bridge_message(*h.app, event("checkpoint-after", {{"toolId", "tu-1"}, {"tool", "Edit"},
                                                             {"filePath", "src/a.txt"}, {"cwd", cwd}, {"requestId", "req-1"}}));
  auto db = h.db->lock();
  // The table shows what was stored: the joined path with both contents. st is declared after db
  // and so is destroyed first, while the lock is still held.
  auto st = db->prepare("SELECT file_path, content_before, content_after FROM checkpoints WHERE tool_id = 'tu-1'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), cwd + "/src/a.txt");
  EXPECT_EQ(st.text(1), "vorher\n");
  EXPECT_EQ(st.text(2), "nachher\n");
}
