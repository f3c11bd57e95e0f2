// A whole agent turn scripted by the stand-in bridge over the real socket.
#include "claude/protocol.hpp"
#include "harness.hpp"

using namespace twtest;

// Plays whole agent turns from a scripted bridge and checks what each one leaves behind: events to
// the windows, session totals and checkpoints in the database, file contents, and the command
// lines the bridge received. A scenario maps a command name to the steps played in reply, so it
// has to be set before the first message goes out. Events are handled while the test runs on, so
// each test waits for a count of events or received lines before it reads results. Database locks
// are kept to short scopes or single expressions, because event handling writes to the same
// database.
TEST(BridgeTurn, EventsSideEffectsAndCheckpointsOfOneTurn) {
  BridgeHarness h;
  fs::path file = h.dir / "main.py";
  spit(file, "print('alt')\n");
  auto ev = [](const char* name, json payload) -> json { return json{{"event", name}, {"payload", payload}}; };
  json steps = json::array({
      ev("agent-started", {{"id", "main"}, {"type", "Main"}, {"task", "ändern"}}),
      ev("text", {{"text", "Ich "}}),
      ev("text", {{"text", "ändere "}}),
      ev("text", {{"text", "die Datei."}}),
      ev("tool-start", {{"id", "tool-1"}, {"tool", "Edit"}, {"input", {{"file_path", file.string()}}}}),
      ev("checkpoint-before", {{"toolId", "tool-1"}, {"tool", "Edit"}, {"filePath", file.string()}}),
      // The edit runs once the host has stored the content before it.
      json{{"awaitAck", "tool-1"}, {"writeFile", file.string()}, {"content", "print('neu')\n"}},
      ev("checkpoint-after", {{"toolId", "tool-1"}, {"tool", "Edit"}, {"filePath", file.string()}}),
      ev("tool-end", {{"id", "tool-1"}, {"tool", "Edit"}, {"success", true}, {"output", "ok"}}),
      ev("result", {{"session_id", "agent-77"}, {"cost", 0.25}, {"tokens", {{"input", 1200}, {"output", 340}}},
                    {"text", "Fertig."}}),
      ev("agent-stopped", {{"id", "main"}}),
      ev("all-stopped", json::object()),
  });
  // The steps play when a "message" command arrives. The awaitAck step holds back the file write
  // until the host acknowledges tool-1, and it produces no event of its own.
  h.set_scenario(json{{"replies", {{"message", steps}}}});
  {
    auto db = h.db->lock();
    // The totals start above zero so that the checks below can tell adding from overwriting.
    auto st = db->prepare(
        "INSERT INTO sessions (id, title, message_count, token_input, token_output, cost_usd, status, created_at, "
        "updated_at) VALUES ('s1', 'T', 4, 10, 20, 0.5, 'active', '2026-01-01', '2026-01-01')");
    st.run();
    // Neither the command nor the scripted events name a session, so this setting is what ties the
    // turn to s1.
    db->set_setting("active_session_id", "s1");
  }
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  tw::claude::send_bridge_command(*h.app, "message", "Bitte ändern");
  // all-stopped is the last scripted step, so the earlier ones have gone through by the time it is
  // counted.
  ASSERT_TRUE(wait_for([&] { return h.count_events("all-stopped") == 1; }));

  std::vector<std::string> names;
  // bridge-ready belongs to connecting, not to the turn.
  for (auto& n : h.event_names())
    if (n != "bridge-ready") names.push_back(n);
  // Twelve steps give eleven events: text and result arrive under a claude- prefix,
  // checkpoint-after becomes file-change, and awaitAck is silent.
  EXPECT_EQ(names, (std::vector<std::string>{"agent-started", "claude-text", "claude-text", "claude-text", "tool-start",
                                             "checkpoint-before", "file-change", "tool-end", "claude-result",
                                             "agent-stopped", "all-stopped"}));
  for (auto& e : h.app->events()) {
    if (e.name != "file-change") continue;
    // The old text can only be here if the file was read before the acknowledgement released the
    // write.
    EXPECT_EQ(e.payload["contentBefore"], "print('alt')\n");
    EXPECT_EQ(e.payload["contentAfter"], "print('neu')\n");
    EXPECT_EQ(e.payload["tool"], "Edit");
  }
  auto lines = h.received();
  ASSERT_EQ(lines.size(), 2u);
  // The message itself took req-1, so the acknowledgement is req-2; both commands draw on one
  // counter.
  EXPECT_EQ(lines[1], R"({"command":"checkpoint-ack","id":"req-2","toolId":"tool-1"})");
  auto s = *h.db->lock()->get_session("s1");
  // The three text pieces count as one message: 4 + 1 = 5.
  EXPECT_EQ(s.message_count, 5);
  // Tokens and cost are added to the stored totals: 10 + 1200 = 1210, 20 + 340 = 360, 0.5 + 0.25 =
  // 0.75.
  EXPECT_EQ(s.token_input, 1210);
  EXPECT_EQ(s.token_output, 360);
  EXPECT_NEAR(s.cost_usd, 0.75, 1e-9);
  EXPECT_EQ(s.claude_session_id, "agent-77");
  auto rows = h.call("list_checkpoints", {{"sessionId", "s1"}}).value;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["tool_id"], "tool-1");
  EXPECT_EQ(rows[0]["status"], "completed");
  EXPECT_TRUE(h.call("get_agent_status").value.empty());

  // Rejecting writes the checkpoint's earlier content back to disk, which needs only the tool id.
  ASSERT_EQ(h.call("reject_change", {{"toolId", "tool-1"}}).value, "Datei zurueckgesetzt: " + file.string());
  EXPECT_EQ(slurp(file), "print('alt')\n");
}

TEST(BridgeTurn, StoredAgentModeReachesAFreshBridgeBeforeTheServers) {
  BridgeHarness h;
  // This entry gives the host a server list to send, so there is a set-mcp-servers line to compare
  // positions with.
  spit(h.dir / ".claude.json", R"({"mcpServers":{"fs":{"command":"npx"}}})");
  auto r = h.call("set_agent_mode", {{"mode", "handlanger"}});
  ASSERT_TRUE(r.ok) << r.value;
  // The three lines are the restored set-mode, set-mcp-servers and the command's own set-mode.
  ASSERT_TRUE(wait_for([&] { return h.received().size() >= 3; }));
  auto lines = h.received();
  // The stand-in's "ready" restores the mode, then the servers follow; the
  // command's own set-mode comes after its 200 ms wait.
  size_t mode_at = lines.size(), servers_at = lines.size();
  // lines.size() means "not seen yet", so only the first match of each command is kept. The later
  // set-mode must not move mode_at, or the order check would measure the wrong line.
  for (size_t i = 0; i < lines.size(); ++i) {
    auto j = json::parse(lines[i]);
    if (j["command"] == "set-mode" && mode_at == lines.size()) mode_at = i;
    if (j["command"] == "set-mcp-servers" && servers_at == lines.size()) servers_at = i;
  }
  EXPECT_LT(mode_at, servers_at);
  EXPECT_EQ(json::parse(lines[mode_at])["mode"], "handlanger");
  EXPECT_EQ(h.call("get_agent_mode").value, "handlanger");

  // Mode names are matched exactly: "Solo" fails although "solo" is valid. A refused call returns
  // its message in value.
  for (const char* bad : {"Solo", "plan"}) {
    r = h.call("set_agent_mode", {{"mode", bad}});
    EXPECT_EQ(r.value, std::string("Ungültiger Modus: ") + bad + ". Verfügbar: solo, handlanger, experten, auto");
  }
  EXPECT_EQ(h.call("set_permission_mode", {{"mode", "plan"}}).value,
            "Ungültiger Permission-Modus: plan. Verfügbar: default, acceptEdits, bypassPermissions");
  // The refused "plan" has left the mode as it was.
  EXPECT_EQ(h.call("get_permission_mode").value, "default");
  // Comparing the dumped text pins the order of models and keys as well as the values.
  EXPECT_EQ(h.call("get_available_models").value.dump(),
            R"([{"id":"haiku","name":"Claude Haiku","description":"Schnell & günstig"},)"
            R"({"id":"sonnet","name":"Claude Sonnet","description":"Ausgewogen"},)"
            R"({"id":"opus","name":"Claude Opus","description":"Leistungsstark"}])");
}

TEST(BridgeTurn, AgentControlCommands) {
  BridgeHarness h(json::object(), false);
  // Without a bridge: stop still tells the windows; the Ollama settings fail.
  EXPECT_TRUE(h.call("stop_all_agents").value.is_null());
  EXPECT_EQ(h.event_names(), std::vector<std::string>{"agents-stopped"});
  // A send that fails still consumes a request id, which shifts the numbers expected below.
  EXPECT_EQ(h.call("set_ollama_config").value, "Bridge nicht verbunden");
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  EXPECT_EQ(h.call("set_ollama_config").value, "Ollama-Config aktualisiert");
  // The call returns as soon as the query is sent; its text carries the request id, not an answer.
  auto a = h.call("local_query", {{"message", "hallo"}}).value.get<std::string>();
  auto b = h.call("local_query", {{"message", "nochmal"}}).value.get<std::string>();
  // The failed sends used up req-1 and req-2.
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 3; }));
  auto lines = h.received();
  // Settings left out of the call are sent as explicit nulls.
  EXPECT_EQ(lines[0], R"({"command":"set-ollama-config","endpoint":null,"id":"req-3","model":null})");
  EXPECT_EQ(a, "Lokale Abfrage gesendet (req-4)");
  EXPECT_EQ(b, "Lokale Abfrage gesendet (req-5)");
  EXPECT_EQ(lines[2], R"({"command":"local-query","id":"req-5","message":"nochmal"})");
}

namespace {

// Counters start at zero, so totals read later are exactly what the turns added.
void add_session(tw::db::Database& db, const std::string& id, const std::string& claude_id) {
  db.prepare("INSERT INTO sessions (id, claude_session_id, title, message_count, token_input, token_output, cost_usd, "
             "status, created_at, updated_at) VALUES (?1, ?2, 'T', 0, 0, 0, 0, 'active', '2026-01-01', '2026-01-01')")
      .bind(1, id)
      .bind(2, claude_id)
      .run();
}

}  // namespace

TEST(BridgeTurn, SwitchingSessionsMidTurnFilesEveryAnswerWithItsOwnSession) {
  ::setenv("CLAUDE_MYSQL_HOST", "127.0.0.1", 1);  // no knowledge server: no hints
  BridgeHarness h;
  fs::path file = h.dir / "main.py";
  spit(file, "alt\n");
  // The bridge replaces {{id}} with the id of the command it is answering, so each event can be
  // traced to its request even when two turns overlap. all-stopped is built without this helper
  // and carries no requestId.
  auto ev = [](const char* name, json payload) -> json {
    payload["requestId"] = "{{id}}";
    return json{{"event", name}, {"payload", payload}};
  };
  // Both turns play the same steps, so the tool id must differ per request to keep their
  // checkpoints and acknowledgements apart.
  const std::string tool = "tool-{{id}}";
  // The 300 ms pause after agent-started keeps A's turn open while the test switches to B.
  h.set_scenario(json{{"replies",
                       {{"message", json::array({
                                        ev("agent-started", {{"id", "main"}, {"type", "main"}}),
                                        json{{"delayMs", 300}},
                                        ev("tool-start", {{"id", tool}, {"tool", "Edit"}}),
                                        ev("checkpoint-before", {{"toolId", tool}, {"tool", "Edit"}, {"filePath", file.string()}}),
                                        json{{"awaitAck", tool}, {"writeFile", file.string()}, {"content", "neu\n"}},
                                        ev("checkpoint-after", {{"toolId", tool}, {"tool", "Edit"}, {"filePath", file.string()}}),
                                        ev("tool-end", {{"id", tool}, {"success", true}}),
                                        ev("result", {{"session_id", "agent-{{id}}"}, {"cost", 0.25},
                                                      {"tokens", {{"input", 100}, {"output", 10}}}, {"text", "Fertig."}}),
                                        ev("agent-stopped", {{"id", "main"}}),
                                        json{{"event", "all-stopped"}, {"payload", json::object()}},
                                    })}}}});
  {
    auto db = h.db->lock();
    add_session(*db, "A", "agent-alt-A");
    add_session(*db, "B", "agent-alt-B");
    db->set_setting("active_session_id", "A");
  }
  ASSERT_TRUE(h.call("send_message", {{"message", "in A"}, {"sessionId", "A"}}).ok);
  // The user switches to B while A's answer is still running, and asks there.
  ASSERT_TRUE(wait_for([&] { return h.count_events("agent-started") == 1; }));
  // From here B is the active session, so A's remaining events can no longer be filed by that
  // setting.
  ASSERT_TRUE(h.call("resume_session", {{"id", "B"}}).ok);
  ASSERT_TRUE(h.call("send_message", {{"message", "in B"}, {"sessionId", "B"}}).ok);
  // One all-stopped per turn; waiting for just the first would leave B unfinished.
  ASSERT_TRUE(wait_for([&] { return h.count_events("all-stopped") == 2; }));

  // Every event of a turn names its session; A's come first.
  for (const char* name : {"agent-started", "tool-start", "file-change", "tool-end", "claude-result", "agent-stopped"}) {
    std::vector<std::string> sessions;
    // Sessions are collected in order of arrival. An event without a sessionId shows up as "-" and
    // fails the comparison.
    for (auto& e : h.app->events())
      if (e.name == name) sessions.push_back(e.payload.value("sessionId", "-"));
    EXPECT_EQ(sessions, (std::vector<std::string>{"A", "B"})) << name;
  }
  // A's message was sent first, so its line is the first one received.
  std::string a_request = json::parse(h.received()[0])["id"];
  auto a = *h.db->lock()->get_session("A");
  auto b = *h.db->lock()->get_session("B");
  // The result's session_id has replaced the stored "agent-alt-A".
  EXPECT_EQ(a.claude_session_id, "agent-" + a_request);
  EXPECT_NE(b.claude_session_id, a.claude_session_id);
  // Had both turns been filed under B, it would show 2 messages, 200 input tokens and a cost of
  // 0.5, and A would show zeros.
  for (auto& s : {a, b}) {
    EXPECT_EQ(s.message_count, 1) << s.id;
    EXPECT_NEAR(s.cost_usd, 0.25, 1e-9) << s.id;
    EXPECT_EQ(s.token_input, 100) << s.id;
    auto rows = h.call("list_checkpoints", {{"sessionId", s.id}}).value;
    ASSERT_EQ(rows.size(), 1u) << s.id;
    EXPECT_EQ(rows[0]["status"], "completed");
  }
  // A turn's entry must go once it has finished, or the table would grow with each message.
  EXPECT_TRUE(h.state->lock()->open_turns.empty());
}
