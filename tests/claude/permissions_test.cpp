// Tool calls that ask the host before they run: decided by the guard rails at
// once, or waiting for the user's answer; every waiting call ends.
#include "claude/dispatch.hpp"
#include "claude/permissions.hpp"
#include "guard/guard_rails.hpp"
#include "harness.hpp"

using namespace twtest;
using tw::claude::BridgeMessage;
using tw::claude::dispatch_bridge_message;

namespace {

// Sets up what a permission check needs: managed guard rails, a session row, and an open turn
// "req-7" that ties the request id of each check to session sess-A. Tests feed bridge events in
// through event() and read the outcome from the lines sent to the peer and from the events of the
// app.
struct Gate {
  BridgeHarness h;
  // Built from h, so it has to be declared after it; members are constructed in order of
  // declaration.
  Peer peer{h};
  std::string session = "sess-A";

  Gate() {
    h.app->states().manage(std::make_shared<tw::Shared<tw::guard::GuardRails>>());
    h.db->lock()->exec(
        "INSERT INTO sessions (id, title, status, created_at, updated_at) VALUES ('sess-A', 'T', 'active', "
        "'2026-01-01', '2026-01-01')");
    auto s = h.state->lock();
    // The turn takes the current generation from the same locked state it is added to, so the two
    // agree.
    s->open_turn(tw::claude::Turn{"req-7", session, s->generation});
  }

  // The lock is a temporary that ends with the statement, so a check() on the next line finds the
  // database free.
  void mode(const std::string& m) { h.db->lock()->set_setting("permission_mode", m); }

  // Hands the message straight to the dispatcher without a socket on the way in, so tests can look
  // at the effects as soon as the call returns.
  void event(const std::string& name, json payload) {
    BridgeMessage m;
    m.type = "event";
    m.event = name;
    m.payload = std::move(payload);
    dispatch_bridge_message(*h.app, m);
  }

  // The "mode" in the payload is only a filler; tests choose the mode through the stored setting.
  // All checks share the request id of the turn opened in the constructor.
  void check(const std::string& tool_id, const std::string& tool, json input) {
    event("permission-check", {{"requestId", "req-7"}, {"toolId", tool_id}, {"tool", tool}, {"input", input},
                               {"cwd", (h.dir / "proj").string()}, {"agentId", nullptr}, {"mode", "x"}});
  }

  // The permission-answer lines the bridge got, as {toolId, behavior, message}.
  std::vector<json> answers() {
    std::vector<json> out;
    // Each call yields only the lines that arrived since the last one. That is why a test can
    // expect just tu-2 after having read tu-1, and why a bare call serves to discard earlier
    // answers.
    for (auto& l : peer.lines()) {
      auto j = json::parse(l);
      if (j["command"] == "permission-answer") out.push_back({j["toolId"], j["behavior"], j["message"]});
    }
    return out;
  }

  // Unlike answers(), this covers all events since the start of the test, so callers compare
  // counts or take back().
  std::vector<json> payloads(const std::string& name) {
    std::vector<json> out;
    for (auto& e : h.app->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
};

}  // namespace

TEST(PermissionGate, BlockedIsRefusedInBypassModeWithTheCheckShownAndAudited) {
  Gate g;
  g.mode("bypassPermissions");
  g.check("tu-1", "Bash", {{"command", "rm -rf / --no-preserve-root"}});
  auto a = g.answers();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0][1], "deny");
  EXPECT_NE(a[0][2].get<std::string>().find("„rm -rf /“"), std::string::npos) << a[0][2];
  auto checks = g.payloads("guard-check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["risk"], "blocked");
  EXPECT_EQ(checks[0]["allowed"], false);
  EXPECT_EQ(checks[0]["sessionId"], "sess-A");
  EXPECT_EQ(checks[0]["source"], "agent");
  // A blocked command is never put to the user; the denial goes out at once.
  EXPECT_TRUE(g.payloads("permission-request").empty());
  auto db = g.h.db->lock();
  auto st = db->prepare("SELECT category, item_id, session_id, reason FROM audit_log");
  // The audit row carries the tool id as item_id, which links it to the refused call.
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "guardrail");
  EXPECT_EQ(st.text(1), "tu-1");
  EXPECT_EQ(st.text(2), "sess-A");
  EXPECT_NE(st.text(3).find("gesperrte Muster"), std::string::npos);
}

TEST(PermissionGate, AWaitingCallIsAnsweredOnceAndItsRulesHold) {
  Gate g;
  fs::create_directories(g.h.dir / "proj");
  // The file needs old content on disk, since the request is expected to show it as contentBefore.
  spit(g.h.dir / "proj" / "a.txt", "alt\n");
  const std::string file = (g.h.dir / "proj" / "a.txt").string();
  g.check("tu-1", "Write", {{"file_path", file}, {"content", "neu\n"}});
  auto req = g.payloads("permission-request");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["sessionId"], "sess-A");
  EXPECT_EQ(req[0]["tool"], "Write");
  EXPECT_EQ(req[0]["path"], file);
  EXPECT_EQ(req[0]["risk"], "moderate");
  EXPECT_EQ(req[0]["contentBefore"], "alt\n");
  EXPECT_NE(req[0]["reason"].get<std::string>().find("„Nachfragen“"), std::string::npos);
  EXPECT_TRUE(g.answers().empty()) << "the call waits";
  // The pending list returns the same payload that the event carried, field for field.
  EXPECT_EQ(g.h.call("get_pending_permissions").value, json::array({req[0]}));

  // An unknown decision must not use up the waiting call: the valid answer that follows still
  // finds it.
  EXPECT_EQ(g.h.call("answer_permission", {{"toolId", "tu-1"}, {"decision", "vielleicht"}}).value,
            "Ungültige Entscheidung: vielleicht (once, session, always oder deny)");
  EXPECT_TRUE(g.h.call("answer_permission", {{"toolId", "tu-1"}, {"decision", "once"}}).ok);
  EXPECT_EQ(g.answers(), (std::vector<json>{{"tu-1", "allow", ""}}));
  // The first answer removed the call, so a second one finds nothing to answer and sends no
  // further line.
  auto again = g.h.call("answer_permission", {{"toolId", "tu-1"}, {"decision", "once"}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "Keine wartende Freigabe-Anfrage: tu-1");
  // A call allowed without a message closes with reason null, not with an empty string.
  EXPECT_EQ(g.payloads("permission-closed").back(),
            (json{{"sessionId", "sess-A"}, {"toolId", "tu-1"}, {"decision", "once"}, {"reason", nullptr}}));

  // Deny with a reason: the agent reads it.
  g.check("tu-2", "Bash", {{"command", "python3 x.py"}});
  EXPECT_TRUE(g.h.call("answer_permission", {{"toolId", "tu-2"}, {"decision", "deny"}, {"message", "nicht jetzt"}}).ok);
  EXPECT_EQ(g.answers(), (std::vector<json>{{"tu-2", "deny", "Vom Benutzer abgelehnt. Begründung: nicht jetzt"}}));

  // For the session: the same command runs next time without a question; an
  // edited pattern is the rule's.
  g.mode("acceptEdits");
  g.check("tu-3", "Bash", {{"command", "touch x"}});
  EXPECT_TRUE(g.h.call("answer_permission", {{"toolId", "tu-3"}, {"decision", "session"}}).ok);
  // The answered command is "make test", but the rule stored is the pattern passed along, "make
  // *". That is what lets "make lint" through below, while the session rule for "touch x" is
  // tested with the identical command.
  g.check("tu-4", "Bash", {{"command", "make test"}});
  EXPECT_TRUE(g.h.call("answer_permission", {{"toolId", "tu-4"}, {"decision", "always"}, {"pattern", "make *"}}).ok);
  // Discards the answers for tu-3 and tu-4, so the comparison below sees tu-5 and tu-6 alone.
  g.answers();
  size_t asked = g.payloads("permission-request").size();
  g.check("tu-5", "Bash", {{"command", "touch x"}});
  g.check("tu-6", "Bash", {{"command", "make lint"}});
  EXPECT_EQ(g.answers(), (std::vector<json>{{"tu-5", "allow", ""}, {"tu-6", "allow", ""}}));
  // An unchanged count proves that both calls were decided by the rules and nobody was asked.
  EXPECT_EQ(g.payloads("permission-request").size(), asked);
  // The permanent rule is listed ahead of the session rule, although the session rule was made
  // first.
  auto rules = g.h.call("get_permissions").value;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["pattern"], "make *");
  EXPECT_EQ(rules[0]["permission_type"], "Permanent");
  EXPECT_EQ(rules[0]["tool"], "Bash");
  EXPECT_EQ(rules[1]["pattern"], "touch x");
  EXPECT_EQ(rules[1]["permission_type"], "Session");
  auto db = g.h.db->lock();
  auto st = db->prepare("SELECT pattern, tool, action FROM permissions");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "make *");
  EXPECT_EQ(st.text(2), "allow");
}

TEST(PermissionGate, EveryWaitingCallEnds) {
  // One way for waiting calls to end: a label for failure output, the action that triggers it, and
  // the reason expected in the closing event.
  struct Case {
    const char* how;
    std::function<void(Gate&)> end;
    const char* reason;
    // False where the cancel came from the bridge itself: it already knows, so no
    // permission-answer line goes back.
    bool bridge_told;
  } cases[] = {
      {"stop", [](Gate& g) { g.h.call("stop_all_agents"); }, tw::claude::kCancelStopped, true},
      {"result", [](Gate& g) { g.event("result", {{"requestId", "req-7"}, {"text", "x"}}); },
       tw::claude::kCancelTurnEnded, true},
      {"all-stopped", [](Gate& g) { g.event("all-stopped", json::object()); }, tw::claude::kCancelTurnEnded, true},
      {"delete", [](Gate& g) { g.h.call("delete_session", {{"id", "sess-A"}}); }, tw::claude::kCancelSessionDeleted,
       true},
      {"bridge", [](Gate& g) { g.event("permission-cancel", {{"toolId", "tu-1"}, {"reason", "Abgelehnt: 30 Minuten ohne Entscheidung."}}); },
       "Abgelehnt: 30 Minuten ohne Entscheidung.", false},
  };
  // Each case gets a fresh Gate, because the action may delete the session or end the turn.
  for (auto& c : cases) {
    Gate g;
    // Two calls wait so that the reach of each ending shows: stopping, ending the turn or deleting
    // the session closes both, while a cancel from the bridge names tu-1 and leaves tu-2 waiting.
    g.check("tu-1", "Bash", {{"command", "python3 a.py"}});
    g.check("tu-2", "Bash", {{"command", "python3 b.py"}});
    ASSERT_EQ(g.payloads("permission-request").size(), 2u) << c.how;
    c.end(g);
    auto closed = g.payloads("permission-closed");
    ASSERT_FALSE(closed.empty()) << c.how;
    // Calls close in the order they were asked, so the first event belongs to tu-1.
    EXPECT_EQ(closed[0]["toolId"], "tu-1") << c.how;
    EXPECT_EQ(closed[0]["decision"], "cancelled") << c.how;
    EXPECT_EQ(closed[0]["reason"], c.reason) << c.how;
    auto a = g.answers();
    if (c.bridge_told) {
      ASSERT_EQ(a.size(), 2u) << c.how;
      EXPECT_EQ(a[0], (json{"tu-1", "deny", c.reason})) << c.how;
      EXPECT_EQ(g.h.call("get_pending_permissions").value, json::array()) << c.how;
    } else {
      EXPECT_TRUE(a.empty()) << c.how;
      // The one left is tu-2, which the bridge did not name.
      EXPECT_EQ(g.h.call("get_pending_permissions").value.size(), 1u) << c.how;
    }
  }
}
