// The connection with the stand-in bridge: on a real Unix socket, as a real
// child on its standard streams, lost and found again.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "harness.hpp"

using namespace twtest;
using tw::claude::ConnectionKind;

namespace {

// Puts a ready event in front of the given steps and keeps their order, for scenarios that set
// their own onConnect list.
json ready_then(json steps) {
  json all = json::array({json{{"event", "ready"}, {"payload", json::object()}}});
  for (auto& s : steps) all.push_back(s);
  return all;
}

}  // namespace

TEST(BridgeConnection, StartsTheDaemonThenReusesIt) {
  BridgeHarness h;
  // Asking for the status does not start a bridge, so this is the untouched initial state.
  auto status = h.call("get_bridge_status").value;
  EXPECT_EQ(status.dump(), json::parse(R"({"connected":false,"mode":"disconnected","daemon_pid":null,"socket_path":")" +
                                       (h.dir / "bridge.sock").string() + "\"}")
                               .dump());

  // No explicit start is needed: a command that has to reach the bridge brings up the connection
  // itself.
  auto r = h.call("set_model", {{"model", "opus"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "opus");
  ASSERT_TRUE(wait_for([&] { return !h.received().empty(); }));
  EXPECT_EQ(h.received()[0], R"({"command":"set-model","id":"req-1","model":"opus"})");
  status = h.call("get_bridge_status").value;
  EXPECT_EQ(status["mode"], "uds");
  auto pid = h.pid_from_file();
  ASSERT_TRUE(pid);
  EXPECT_EQ(status["daemon_pid"], *pid);
  EXPECT_TRUE(wait_for([&] { return h.count_events("bridge-ready") == 1; }));

  // A second program run: a fresh state finds the same daemon by its pid file.
  BridgeHarness second;
  {
    auto s = second.state->lock();
    // With the first harness's config the second one looks at the same socket and pid file, while
    // its app and state are its own. That is what a second program run would see.
    s->config = h.state->lock()->config;
  }
  // The printed lines show which way was taken: a reused daemon and a newly started one both end
  // in the same connected state.
  testing::internal::CaptureStdout();
  auto err = tw::claude::ensure_bridge(*second.app);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << *err;
  EXPECT_NE(out.find("🔌 Existierender Bridge-Daemon gefunden (PID: " + std::to_string(*pid) + ")"), std::string::npos)
      << out;
  EXPECT_NE(out.find("✅ UDS-Verbindung hergestellt"), std::string::npos);
  EXPECT_EQ(out.find("Starte Bridge-Daemon"), std::string::npos);
  EXPECT_EQ(second.call("get_bridge_status").value["daemon_pid"], *pid);

  // Connected already: nothing new.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(tw::claude::ensure_bridge(*second.app));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("🔌 Bridge bereits verbunden"), std::string::npos);

  // Stopping ends the daemon.
  r = second.call("stop_bridge_daemon");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "Daemon PID " + std::to_string(*pid) + " gestoppt");
  EXPECT_EQ(second.kind(), ConnectionKind::Disconnected);
  // The answer can arrive before the process is gone, so its end is waited for separately.
  EXPECT_TRUE(wait_for([&] { return !process_alive(*pid); }));
  // A repeated stop is not an error; it just reports that there is nothing to stop.
  EXPECT_EQ(second.call("stop_bridge_daemon").value, "Kein aktiver Daemon gefunden");
}

// Both calls must succeed, but one of them has to do the starting while the other ends up on the
// same connection. Two daemons would compete for one socket path and one pid file.
TEST(BridgeConnection, OverlappingStartsMakeOneDaemon) {
  BridgeHarness h;
  testing::internal::CaptureStdout();
  std::optional<std::string> e1, e2;
  std::thread a([&] { e1 = tw::claude::ensure_bridge(*h.app); });
  std::thread b([&] { e2 = tw::claude::ensure_bridge(*h.app); });
  a.join();
  b.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(e1);
  EXPECT_FALSE(e2);
  size_t starts = 0;
  // Counts occurrences by searching on from one position after the last hit; a plain find could
  // not tell one start from two.
  for (size_t p = out.find("Starte Bridge-Daemon"); p != std::string::npos; p = out.find("Starte Bridge-Daemon", p + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << out;
  EXPECT_EQ(h.kind(), ConnectionKind::Uds);
}

TEST(BridgeConnection, StaleSocketFileDoesNotMakeItFallBack) {
  BridgeHarness h;
  {
    // A socket file nobody listens on any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (h.dir / "bridge.sock").c_str());
    // bind creates the file, and closing the descriptor does not remove it. The path then exists
    // but a connect is refused, so the mere presence of the file must not be taken for a running
    // daemon.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  EXPECT_EQ(h.kind(), ConnectionKind::Uds);
}

TEST(BridgeConnection, NoSocketFallsBackToAChildThatIsReapedWhenItEnds) {
  BridgeHarness h(json{{"noSocket", true}, {"exitAfterLines", 2}, {"onConnect", json::array()}});
  testing::internal::CaptureStdout();
  auto err = tw::claude::ensure_bridge(*h.app);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << *err;
  EXPECT_NE(out.find("aber Socket " + (h.dir / "bridge.sock").string() + " nicht erstellt — Fallback auf stdio"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("📂 Bridge Arbeitsverzeichnis: " + h.dir.string()), std::string::npos) << out;
  auto status = h.call("get_bridge_status").value;
  EXPECT_EQ(status["mode"], "stdio");
  EXPECT_TRUE(status["daemon_pid"].is_null());
  // The pid is taken now because the connection, and the pid with it, is expected to go when the
  // child ends.
  pid_t child = h.state->lock()->connection.child_pid;

  ASSERT_TRUE(h.call("set_agent_mode", {{"mode", "experten"}}).ok);
  ASSERT_TRUE(wait_for([&] { return !h.received().empty(); }));
  EXPECT_EQ(h.received()[0], R"({"command":"set-mode","id":"req-1","mode":"experten"})");
  // The child ends after its second line: the connection goes, the child is reaped.
  h.call("set_permission_mode", {{"mode", "acceptEdits"}});
  EXPECT_TRUE(wait_for([&] { return h.kind() == ConnectionKind::Disconnected; }));
  // A process that has ended but was not waited for keeps its entry under /proc. The entry's
  // disappearance therefore proves that the child was reaped and not merely that it ended.
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists("/proc/" + std::to_string(child)); }));
  if (auto pid = h.pid_from_file()) ::kill(*pid, SIGKILL);  // the socket-less daemon
}

TEST(BridgeConnection, NoScriptNamesEveryPlace) {
  BridgeHarness h;
  // Replaces the search list with places that do not exist, so the result does not depend on where
  // the test runs.
  h.state->lock()->config.script_candidates = std::vector<std::filesystem::path>{"/nope/a.js", "/nope/b.js"};
  h.start_daemon();  // even a running daemon is not used without a script
  auto r = h.call("set_model", {{"model", "sonnet"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, R"(claude-bridge.js nicht gefunden. Gesucht in: ["/nope/a.js", "/nope/b.js"])");
  EXPECT_EQ(h.kind(), ConnectionKind::Disconnected);
  // The value is stored all the same.
  EXPECT_EQ(h.call("get_current_model").value, "sonnet");
}

TEST(BridgeConnection, PidFileOfAnotherProgramIsNeverSignalled) {
  BridgeHarness h;
  pid_t sleeper = ::fork();
  // In the child, _exit follows a failed exec so that it cannot run on into the rest of the test.
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  spit(h.dir / "bridge.pid", std::to_string(sleeper) + "\n");
  // The process with this pid is running, yet alive is false: a live pid alone is not enough, it
  // must belong to the bridge. Otherwise a reused pid could get an unrelated process stopped.
  EXPECT_FALSE(tw::claude::read_daemon_pid(h.dir / "bridge.pid", h.dir / "bridge.sock").alive);
  EXPECT_EQ(h.call("stop_bridge_daemon").value, "Kein aktiver Daemon gefunden");
  // A link to a pid file is not followed either.
  pid_t daemon = h.start_daemon();
  // The genuine file is moved aside and replaced by a link to it, so its content is right and just
  // the kind of file is wrong.
  std::filesystem::rename(h.dir / "bridge.pid", h.dir / "real.pid");
  std::filesystem::create_symlink(h.dir / "real.pid", h.dir / "bridge.pid");
  EXPECT_FALSE(tw::claude::read_daemon_pid(h.dir / "bridge.pid", h.dir / "bridge.sock").alive);
  std::filesystem::remove(h.dir / "bridge.pid");
  std::filesystem::rename(h.dir / "real.pid", h.dir / "bridge.pid");
  // Back as a regular file, the same content is accepted. That shows the refusal above was due to
  // the link and not to the daemon.
  auto d = tw::claude::read_daemon_pid(h.dir / "bridge.pid", h.dir / "bridge.sock");
  EXPECT_TRUE(d.alive);
  EXPECT_EQ(d.pid, static_cast<uint32_t>(daemon));

  // With WNOHANG, waitpid returns 0 while the child is still running; had it been signalled and
  // ended, its pid would come back.
  EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), 0) << "the sleeper must still run";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST(BridgeConnection, PathsNotOursAreRefusedByNameAndNothingStarts) {
  {
    BridgeHarness h;
    ::chmod(h.dir.c_str(), 0755);
    // The folder must have mode 700. With 755 the command fails before any connection is made, and
    // the message gives both the found and the expected mode.
    auto r = h.call("set_model", {{"model", "opus"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Laufzeitordner " + h.dir.string() + " ist für andere zugänglich (Rechte 755, erwartet 700)");
    EXPECT_EQ(h.kind(), ConnectionKind::Disconnected);
    EXPECT_TRUE(h.received().empty());
  }
  // The skip leaves the test here, so the check of the folder's mode above still runs without
  // root.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root to make";
  for (auto [file, name] : {std::pair{"bridge.sock", "Bridge-Socket"}, std::pair{"bridge.pid", "PID-Datei"}}) {
    BridgeHarness h;
    spit(h.dir / file, "");
    // Hands the file to a user id other than the test's own; lchown acts on the entry itself and
    // would not follow a link.
    ASSERT_EQ(::lchown((h.dir / file).c_str(), 4242, 4242), 0);
    auto r = h.call("set_model", {{"model", "opus"}});
    EXPECT_FALSE(r.ok) << file;
    EXPECT_EQ(r.value, std::string(name) + " " + (h.dir / file).string() + " gehört einem anderen Benutzer (UID 4242)");
    EXPECT_EQ(h.kind(), ConnectionKind::Disconnected) << file;
    EXPECT_TRUE(h.received().empty()) << file << ": no bridge may have been started";
  }
}

TEST(BridgeConnection, BadLinesCostAWarningAndReadingGoesOn) {
  std::string deep_payload = R"({"type":"event","event":"text","payload":)";
  for (int i = 0; i < 100000; ++i) deep_payload += R"({"a":)";
  // One closing brace for each of the 100000 nested objects and one for the outer message, so the
  // line is well-formed JSON and its depth is the sole reason to refuse it.
  deep_payload += "1" + std::string(100001, '}');
  // Six bad lines, then a good one: no JSON, a cut object with a byte that is not UTF-8, an empty
  // line, two documents nested too deep, and a line one byte over the limit. The good line comes
  // last, so its event proves that the reader got past the others.
  BridgeHarness h(json{{"onConnect", ready_then(json::array({
                                         json{{"raw", "kein json"}},
                                         json{{"rawBase64", "eyJ0eXBlIjoiZXZlbnQi/w=="}},  // {"type":"event" + 0xFF
                                         json{{"raw", ""}},
                                         json{{"raw", std::string(100000, '[') + std::string(100000, ']')}},
                                         json{{"raw", deep_payload}},
                                         json{{"rawRepeat", "["}, {"times", tw::claude::kMaxLineBytes + 1}},
                                         json{{"event", "text"}, {"payload", {{"text", "weiter"}}}},
                                     }))}});
  testing::internal::CaptureStdout();
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  // Reading past a 64 MiB line and two deep documents takes a while on a busy machine.
  ASSERT_TRUE(wait_for([&] { return h.count_events("claude-text") == 1; }, std::chrono::seconds(60)));
  std::string out = testing::internal::GetCapturedStdout();
  size_t warnings = 0;
  for (size_t p = out.find("⚠️ Bridge-Nachricht nicht parsbar: "); p != std::string::npos;
       p = out.find("⚠️ Bridge-Nachricht nicht parsbar: ", p + 1))
    ++warnings;
  // One warning for each bad line, the empty one included. The output is cut in the failure
  // message because it may be large.
  EXPECT_EQ(warnings, 6u) << out.substr(0, 2000);
  EXPECT_NE(out.find("— kein json"), std::string::npos);
  EXPECT_NE(out.find("JSON zu tief verschachtelt (mehr als 512 Ebenen) — [[[["), std::string::npos);
  EXPECT_NE(out.find("JSON zu tief verschachtelt (mehr als 512 Ebenen) — {\"type\":\"event\""), std::string::npos);
  // The warning quotes just the first 100 characters of the line; the line break right after them
  // proves the cut.
  EXPECT_NE(out.find("Zeile länger als 64 MiB, übersprungen — " + std::string(100, '[') + "\n"), std::string::npos);
  EXPECT_EQ(h.kind(), ConnectionKind::Uds);
}

TEST(BridgeConnection, ReconnectsToADaemonRestartedInTime) {
  BridgeHarness h;
  pid_t first = h.start_daemon();
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  ASSERT_TRUE(wait_for([&] { return h.count_events("bridge-ready") == 1; }));

  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  // The loss has to be noticed before the new daemon is started, otherwise the next wait could be
  // met by the old connection.
  EXPECT_TRUE(wait_for([&] { return h.kind() == ConnectionKind::Disconnected; }));
  h.start_daemon();
  // The reader's own bridge-ready and the new daemon's "ready".
  ASSERT_TRUE(wait_for([&] { return h.count_events("bridge-ready") >= 3; }));
  EXPECT_EQ(h.kind(), ConnectionKind::Uds);
  // The pid of the connection that was lost stays.
  EXPECT_EQ(h.call("get_bridge_status").value["daemon_pid"], first);
  // Without open turns, and with a reconnect that succeeds, the pages get no word of the
  // interruption.
  EXPECT_EQ(h.count_events("bridge-disconnected"), 0u);
}

TEST(BridgeConnection, GivesUpAfterThreeAttempts) {
  BridgeHarness h;
  pid_t pid = h.start_daemon();
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  ::kill(pid, SIGTERM);  // the stand-in removes its socket
  // Nobody starts a new daemon here, and the reader's attempts do not start one either, so they
  // run out and the notice follows once.
  ASSERT_TRUE(wait_for([&] { return h.count_events("bridge-disconnected") == 1; }));
  EXPECT_EQ(h.kind(), ConnectionKind::Disconnected);
  EXPECT_EQ(h.count_events("bridge-ready"), 1u);
}

TEST(BridgeConnection, ANewerConnectionIsNotTouchedByTheOldReader) {
  BridgeHarness h;
  pid_t pid = h.start_daemon();
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  // The generation number tells connections apart, so a reader can see whether the current one is
  // still its own.
  uint64_t gen = h.state->lock()->generation;
  // A second connection replaces the first; the first reader ends quietly.
  ASSERT_FALSE(tw::claude::connect_uds(*h.app, static_cast<uint32_t>(pid)));
  // That nothing happens cannot be waited for as a condition, so the old reader is given a fixed
  // time in which it could do harm.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto s = h.state->lock();
  // Exactly one step up, from the second connection. A reconnect by the old reader would have
  // raised the number again.
  EXPECT_EQ(s->generation, gen + 1);
  EXPECT_EQ(s->connection.kind, ConnectionKind::Uds);
}

TEST(BridgeScript, CandidatesInOrder) {
  using tw::claude::script_candidates;
  fs::path exe = "/opt/tw/bin/hostcall";
  // The detour through src/.. is deliberate: paths are compared element by element without being
  // normalised, so the expected one must be spelled as the code builds it.
  fs::path project = fs::path(TW_SOURCE_DIR) / "src/../scripts/claude-bridge.js";
  auto dev = script_candidates(exe, fs::path("/home/u/work"), true);
  EXPECT_EQ(dev, (std::vector<fs::path>{"/opt/tw/scripts/claude-bridge.js", "/opt/tw/bin/scripts/claude-bridge.js",
                                        "/opt/tw/share/tallowick/scripts/claude-bridge.js", project,
                                        "/home/u/work/scripts/claude-bridge.js"}));
  // The release programs never search the working directory.
  auto release = script_candidates(exe, fs::path("/home/u/work"), false);
  // The release list is the first four entries of the development list; the fifth, under the
  // working directory, is dropped.
  EXPECT_EQ(release, std::vector<fs::path>(dev.begin(), dev.begin() + 4));
  EXPECT_EQ(tw::claude::script_not_found_text({"/a/x.js", "/b/y.js"}),
            R"(claude-bridge.js nicht gefunden. Gesucht in: ["/a/x.js", "/b/y.js"])");
}

namespace {

void add_session(tw::db::Database& db, const std::string& id) {
  db.prepare("INSERT INTO sessions (id, title, status, created_at, updated_at) "
             "VALUES (?1, 'T', 'active', '2026-01-01', '2026-01-01')")
      .bind(1, id)
      .run();
}

// Returns the payloads in the order the events were sent, so an index tells the first notice from
// the second.
std::vector<json> payloads_of(BridgeHarness& h, const std::string& name) {
  std::vector<json> out;
  for (auto& e : h.app->events())
    if (e.name == name) out.push_back(e.payload);
  return out;
}

}  // namespace

// A lost connection gives two notices: first one with the sessions whose turns were cut off, then,
// when reconnecting has failed, one without a payload.
TEST(BridgeConnection, ALostDaemonEndsTheOpenTurnsAtOnceBeforeTheReconnect) {
  ::setenv("CLAUDE_MYSQL_HOST", "127.0.0.1", 1);
  // The daemon dies on the message line; its socket file stays, refusing.
  BridgeHarness h(json{{"exitAfterLines", 1}});
  for (const char* id : {"A", "B"}) add_session(*h.db->lock(), id);
  ASSERT_TRUE(h.call("send_message", {{"message", "x"}, {"sessionId", "A"}}).ok);
  // At least one, not exactly one, because the second notice may already have arrived by the time
  // of the check.
  ASSERT_TRUE(wait_for([&] { return h.count_events("bridge-disconnected") >= 1; }));
  auto lost = payloads_of(h, "bridge-disconnected");
  // Session B exists but has no open turn, so it must not be named.
  EXPECT_EQ(lost[0], (json{{"sessionIds", {"A"}}}));
  EXPECT_TRUE(h.state->lock()->open_turns.empty());
  // After the failed attempts the plain notice follows, as before.
  ASSERT_TRUE(wait_for([&] { return h.count_events("bridge-disconnected") == 2; }));
  EXPECT_TRUE(payloads_of(h, "bridge-disconnected")[1].is_null());

  // The next message reaches a new daemon.
  h.set_scenario(json::object());
  ASSERT_TRUE(h.call("send_message", {{"message", "wieder"}, {"sessionId", "B"}}).ok);
  // The list still holds the line that ended the first daemon, hence two entries with the new
  // message at index 1.
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 2; }));
  EXPECT_EQ(json::parse(h.received()[1])["message"], "wieder");
}

TEST(BridgeConnection, ALostChildEndsTheOpenTurnsOfItsConnectionOnly) {
  ::setenv("CLAUDE_MYSQL_HOST", "127.0.0.1", 1);
  BridgeHarness h(json{{"noSocket", true}, {"exitAfterLines", 2}, {"onConnect", json::array()}});
  for (const char* id : {"A", "B"}) add_session(*h.db->lock(), id);
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  ASSERT_EQ(h.kind(), ConnectionKind::Stdio);
  {
    // A turn of an earlier connection is not this one's to end.
    auto s = h.state->lock();
    // Takes the current generation minus one, so this turn counts as belonging to a connection
    // that is already gone.
    s->open_turn(tw::claude::Turn{"req-alt", "B", s->generation - 1});
  }
  ASSERT_TRUE(h.call("send_message", {{"message", "eins"}, {"sessionId", "A"}}).ok);
  ASSERT_TRUE(h.call("send_message", {{"message", "zwei"}, {"sessionId", "A"}}).ok);
  ASSERT_TRUE(wait_for([&] { return h.count_events("bridge-disconnected") == 1; }));
  // Two messages went out for session A, yet it is named once. B is left out because its turn
  // belongs to another generation.
  EXPECT_EQ(payloads_of(h, "bridge-disconnected")[0], (json{{"sessionIds", {"A"}}}));
  auto s = h.state->lock();
  // Just the turn planted by hand remains; those of the lost connection were removed.
  ASSERT_EQ(s->open_turns.size(), 1u);
  EXPECT_EQ(s->open_turns[0].request_id, "req-alt");
  // The lock is released before the clean-up, which needs nothing from the state.
  s.unlock();
  if (auto pid = h.pid_from_file()) ::kill(*pid, SIGKILL);  // the socket-less daemon
}
