#pragma once
// A headless application with a bridge of its own: the stand-in bridge
// installed in a temp folder, the socket and pid file there too, a temp
// database and a temp HOME.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "claude/bridge.hpp"
#include "claude/protocol.hpp"
#include "claude/state.hpp"
#include "db/database.hpp"
#include "app/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/headless_app.hpp"

namespace twtest {

namespace fs = std::filesystem;
using tw::json;

inline fs::path short_temp_dir() {
  // Socket paths must stay under 108 bytes: keep the folder short.
  char tmpl[] = "/tmp/twb-XXXXXX";
  // mkdtemp writes the final name into tmpl itself, so this has to be a writable array and not a
  // literal.
  char* d = ::mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp");
  return d;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Polls every 20 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. A timeout only returns false; the caller has to assert on it.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

inline bool process_alive(pid_t pid) {
  // A zombie of ours counts as gone.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The program name stands in parentheses and may itself contain ")" or spaces, so the last one
  // is searched for. In "42 (node) S 1" it is at index 8 and the state letter at 10.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

struct BridgeHarness {
  fs::path dir;
  fs::path scripts;
  // Readers may outlive a test's scope by a little: the app is never freed.
  tw::HeadlessApp* app = new tw::HeadlessApp();
  tw::SharedPtr<tw::claude::ClaudeState> state;
  tw::SharedPtr<tw::db::Database> db;

  // The paths are set before the state is handed to the app, so no user of it sees the defaults.
  // HOME is changed for the whole process. Without with_db, db stays null.
  explicit BridgeHarness(const json& scenario = json::object(), bool with_db = true) {
    dir = short_temp_dir();
    scripts = dir / "scripts";
    fs::create_directories(scripts);
    fs::copy_file(fs::path(TW_SOURCE_DIR) / "tests/fixtures/fake-bridge.js", scripts / "claude-bridge.js");
    set_scenario(scenario);
    ::setenv("HOME", dir.c_str(), 1);
    state = std::make_shared<tw::Shared<tw::claude::ClaudeState>>();
    {
      auto s = state->lock();
      s->config.socket = dir / "bridge.sock";
      s->config.pid_file = dir / "bridge.pid";
      s->config.script_candidates = std::vector<fs::path>{scripts / "claude-bridge.js"};
      s->config.reconnect_step = std::chrono::milliseconds(300);
    }
    app->states().manage(state);
    if (with_db) {
      db = std::make_shared<tw::Shared<tw::db::Database>>(dir / "t.db");
      app->states().manage(db);
    }
  }

  // The folder goes last because the pid file in it is still needed to find a bridge that the
  // application started itself.
  ~BridgeHarness() {
    state->lock()->reset_connection();
    for (pid_t pid : started) ::kill(pid, SIGKILL);
    if (auto pid = pid_from_file()) ::kill(*pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void set_scenario(json scenario) {
    if (!scenario.contains("pidFile")) scenario["pidFile"] = (dir / "bridge.pid").string();
    spit(scripts / "scenario.json", scenario.dump());
  }

  std::optional<pid_t> pid_from_file() const {
    std::ifstream f(dir / "bridge.pid");
    long pid = 0;
    // Pids up to 1 are refused because the result goes to kill, where 0 and negative numbers
    // address whole process groups.
    if (f >> pid && pid > 1) return static_cast<pid_t>(pid);
    return std::nullopt;
  }

  // Starts a stand-in daemon ourselves (as another program run would have).
  pid_t start_daemon() {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      std::string script = (scripts / "claude-bridge.js").string();
      std::string sock = (dir / "bridge.sock").string();
      ::execlp("node", "node", script.c_str(), "--socket", sock.c_str(), nullptr);
      ::_exit(127);
    }
    started.push_back(pid);
    // The socket alone could be left from an earlier daemon; the pid file has to name this child
    // too.
    wait_for([&] { return fs::exists(dir / "bridge.sock") && pid_from_file() == pid; });
    return pid;
  }

  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::ifstream f(scripts / "received.log");
    std::string l;
    while (std::getline(f, l)) lines.push_back(l);
    return lines;
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (auto& e : app->events()) out.push_back(e.name);
    return out;
  }

  size_t count_events(const std::string& name) const {
    size_t n = 0;
    for (auto& e : app->events()) n += e.name == name;
    return n;
  }

  tw::Reply call(const std::string& name, json args = json::object()) {
    const auto* entry = tw::command_table().find(name);
    if (!entry) return tw::Reply::reject("no such command " + name);
    return tw::run_command(*entry, tw::Payload::of(std::move(args)), *app);
  }

  tw::claude::ConnectionKind kind() { return state->lock()->connection.kind; }

  std::vector<pid_t> started;
};

// A connection whose far end the test reads.
struct Peer {
  int fd = -1;
  explicit Peer(BridgeHarness& h) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    tw::claude::BridgeConnection c;
    c.kind = tw::claude::ConnectionKind::Uds;
    c.socket = tw::claude::UniqueFd(sv[0]);
    // The state now owns sv[0]; the test keeps and closes sv[1].
    h.state->lock()->install(std::move(c));
    fd = sv[1];
  }
  ~Peer() { ::close(fd); }
  // Reads until 200 ms pass without new data, so even an empty result takes that long. What was
  // read is used up: a second call returns only later lines.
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

}  // namespace twtest
