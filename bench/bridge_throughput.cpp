// Bridge "text" events per second, from the socket to emit: the stand-in
// bridge floods one connection with text events; the host reads, parses and
// dispatches each into a `claude-text` emit. Beside it, in the same run, the
// bare socket read with line splitting only, as the floor.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "claude/bridge.hpp"
#include "claude/protocol.hpp"
#include "claude/state.hpp"
#include "ipc/headless_app.hpp"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

class CountingApp : public tw::HeadlessApp {
 public:
  std::atomic<long> texts{0};
  std::atomic<bool> done{false};

 protected:
  void deliver_event(const std::string& event, const tw::json& payload) override {
    // Serialise once, as the shell does for its windows.
    volatile size_t n = payload.dump().size();
    (void)n;
    if (event == "claude-text") texts.fetch_add(1, std::memory_order_relaxed);
    else if (event == "bench-done") done = true;
  }
};

void write_scenario(const fs::path& scripts, long count, const std::string& pid_file) {
  tw::json text = {{"text", "Ein Stück gestreamter Antwort mit etwas Länge, äöü. "}};
  tw::json s = {{"pidFile", pid_file},
                {"onConnect", tw::json::array({tw::json{{"flood", count}, {"event", "text"}, {"payload", text}},
                                               tw::json{{"event", "bench-done"}, {"payload", tw::json::object()}}})}};
  std::ofstream(scripts / "scenario.json") << s.dump();
}

pid_t start_stand_in(const fs::path& script, const fs::path& sock) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("node", "node", script.c_str(), "--socket", sock.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return pid;
}

int connect_to(const fs::path& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 2 ? std::atol(argv[2]) : 200000;
  const fs::path source = argc > 1 ? argv[1] : ".";
  char tmpl[] = "/tmp/twbench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path scripts = dir / "scripts";
  fs::create_directories(scripts);
  fs::copy_file(source / "tests/fixtures/fake-bridge.js", scripts / "claude-bridge.js");
  write_scenario(scripts, count, (dir / "bridge.pid").string());
  fs::path sock = dir / "b.sock";
  pid_t pid = start_stand_in(scripts / "claude-bridge.js", sock);

  // The floor: read and split the same lines, nothing else.
  double floor_rate = 0;
  {
    int fd = connect_to(sock);
    auto t0 = clk::now();
    tw::claude::LineReader r(fd);
    std::string line;
    long lines = 0;
    while (lines < count + 1 && r.next(line)) ++lines;
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    floor_rate = lines / s;
    ::close(fd);
  }

  // The host path: socket reader → parse → dispatch → emit.
  auto app = new CountingApp();
  auto state = std::make_shared<tw::Shared<tw::claude::ClaudeState>>();
  state->lock()->config.socket = sock;
  app->states().manage(state);
  auto t0 = clk::now();
  if (auto err = tw::claude::connect_uds(*app, std::nullopt)) {
    std::fprintf(stderr, "connect: %s\n", err->c_str());
    return 1;
  }
  while (!app->done) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double s = std::chrono::duration<double>(clk::now() - t0).count();
  double rate = app->texts / s;
  ::kill(pid, SIGTERM);
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("bridge text events: %ld in %.3f s = %.0f events/s to emit\n", app->texts.load(), s, rate);
  std::printf("socket read + line split only: %.0f lines/s; host path at %.2f of that\n", floor_rate,
              rate / floor_rate);
  std::fflush(stdout);
  std::_Exit(app->texts == count ? 0 : 1);
}
