#include "claude/bridge.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <variant>

#include "claude/dispatch.hpp"
#include "claude/permissions.hpp"
#include "common/program.hpp"
#include "claude/protocol.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/runtime_dir.hpp"
#include "common/strings.hpp"

extern char** environ;

namespace tw::claude {

namespace fs = std::filesystem;

namespace {

std::mutex g_hook_mutex;
std::function<void()> g_ensure_hook;

// Held from the connected test of ensure_bridge to its end, so overlapping
// calls start one bridge.
std::mutex g_start_guard;


SharedPtr<ClaudeState> claude_state(AppHandle& app) {
  auto s = app.state<ClaudeState>();
  if (!s) throw CommandError("Interner Fehler: Bridge-Zustand nicht registriert");
  return s;
}

// ---- child processes -------------------------------------------------------

struct Spawned {
  pid_t pid = -1;
  UniqueFd in;   // write end of the child's standard input (child mode)
  UniqueFd out;  // read end of its standard output (child mode)
  UniqueFd err;  // read end of its standard error
};

bool make_pipe(UniqueFd& r, UniqueFd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

// Starts `node` with the arguments in `cwd`. A daemon gets the null device on
// standard input and output and a session of its own, so it outlives us;
// a child gets pipes on all three streams. Answers the error text on failure.
std::variant<Spawned, std::string> spawn_node(const std::vector<std::string>& args, const fs::path& cwd,
                                              bool daemon) {
  Spawned s;
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w, null_fd;
  if (!make_pipe(err_r, err_w)) return errno_text(errno);
  if (daemon) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.valid()) return errno_text(errno);
  } else {
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w)) return errno_text(errno);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, daemon ? null_fd.get() : in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, daemon ? null_fd.get() : out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (daemon) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, def;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&def);
  for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&def, sig);
  posix_spawnattr_setsigdefault(&attr, &def);

  std::vector<std::string> argv_s;
  argv_s.push_back("node");
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The agent and every command it runs inherit this: the program's own
  // settings and secrets stay with the program.
  std::vector<std::string> env_s = bridge_environment(environ);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "node", &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errno_text(rc);

  s.pid = pid;
  s.err = std::move(err_r);
  if (!daemon) {
    // Writes to the bridge are bounded in time: our end never blocks.
    ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
    s.in = std::move(in_w);
    s.out = std::move(out_r);
  }
  return s;
}

// Waits up to `ms` for our child to end; then ends it. Reaps it in any case.
void reap_child(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// ---- reader threads ---------------------------------------------------------

void run_stderr_logger(UniqueFd fd, bool daemon, pid_t pid) {
  LineReader r(fd.get());
  std::string line;
  while (r.next(line)) {
    std::string text = utf8_lossy(line);
    if (r.overlong()) text += " …";
    if (daemon) console::out("🔌 Daemon: {}", text);
    else console::out("🔌 Bridge stderr: {}", text);
  }
  fd.reset();
  // A daemon we started is our child while we run: collect it once it has
  // ended, without ever waiting long.
  if (daemon) {
    for (int i = 0; i < 40; ++i) {
      pid_t w = ::waitpid(pid, nullptr, WNOHANG);
      if (w == pid || (w < 0 && errno == ECHILD)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

void read_lines(AppHandle& app, int fd) {
  LineReader r(fd);
  std::string line;
  while (r.next(line)) {
    if (r.overlong()) {
      // Only the line's beginning was kept: it is dropped like any line that cannot be read.
      console::out("⚠️ Bridge-Nachricht nicht parsbar: {} — {}",
                   fmt::format("Zeile länger als {} MiB, übersprungen", kMaxLineBytes >> 20),
                   utf8_lossy(utf8_prefix(line, 100)));
      continue;
    }
    handle_bridge_line(app, line);
  }
}

// Turns sent on a connection that is gone get no more events: they are closed
// and the windows learn at once which sessions lost their answer. Nothing is
// told when no turn was open. Called without the state lock.
void report_lost_turns(AppHandle& app, const std::vector<Turn>& lost) {
  if (lost.empty()) return;
  json ids = json::array();
  for (auto& t : lost)
    if (t.session_id && std::find(ids.begin(), ids.end(), *t.session_id) == ids.end()) ids.push_back(*t.session_id);
  console::out("⚠️ Bridge-Verbindung verloren: {} offene Anfrage(n) beendet", lost.size());
  json payload = json::object();
  payload["sessionIds"] = std::move(ids);
  try {
    app.emit("bridge-disconnected", payload);
  } catch (...) {
  }
}

// Calls that waited on a connection that is gone have nobody to answer them.
void cancel_lost_permissions(AppHandle& app, uint64_t generation) {
  cancel_permissions(app, [&](const PendingPermission& p) { return p.generation == generation; }, kCancelLost, false);
}

std::variant<UniqueFd, std::string> open_bridge_socket(const fs::path& path);
std::optional<std::string> install_uds(AppHandle& app, const SharedPtr<ClaudeState>& state, UniqueFd sock,
                                       std::optional<uint32_t> daemon_pid, std::optional<uint64_t> only_if_generation);

void run_uds_reader(AppHandle& app, SharedPtr<ClaudeState> state, UniqueFd fd, std::optional<uint32_t> daemon_pid,
                    uint64_t generation) {
  read_lines(app, fd.get());
  fd.reset();

  uint64_t lost_generation;
  fs::path socket_path;
  std::chrono::milliseconds step;
  std::vector<Turn> lost;
  {
    auto s = state->lock();
    lost = s->close_turns_of(generation);
    // Replaced or reset by someone else: that connection is not ours to touch.
    if (s->generation != generation) {
      s.unlock();
      report_lost_turns(app, lost);
      cancel_lost_permissions(app, generation);
      return;
    }
    console::out("⚠️ UDS-Verbindung getrennt — versuche Reconnect...");
    lost_generation = s->reset_connection();
    socket_path = s->config.socket;
    step = s->config.reconnect_step;
  }
  report_lost_turns(app, lost);
  cancel_lost_permissions(app, generation);

  for (int n = 1; n <= 3; ++n) {
    std::this_thread::sleep_for(step * n);
    {
      auto s = state->lock();
      if (s->generation != lost_generation) return;  // someone connected meanwhile
    }
    struct stat st{};
    if (::lstat(socket_path.c_str(), &st) != 0) continue;
    console::out("🔄 UDS Reconnect Versuch {}/3...", n);
    auto sock = open_bridge_socket(socket_path);
    if (auto* err = std::get_if<std::string>(&sock)) {
      console::out("⚠️ UDS Reconnect fehlgeschlagen: {}", *err);
      continue;
    }
    auto r = install_uds(app, state, std::move(std::get<UniqueFd>(sock)), daemon_pid, lost_generation);
    if (r && r->empty()) return;  // superseded while connecting
    if (r) {
      console::out("⚠️ UDS Reconnect fehlgeschlagen: {}", *r);
      continue;
    }
    console::out("✅ UDS Reconnect erfolgreich");
    try {
      app.emit("bridge-ready", nullptr);
    } catch (...) {
    }
    return;
  }
  console::out("❌ UDS Reconnect endgültig fehlgeschlagen");
  try {
    app.emit("bridge-disconnected", nullptr);
  } catch (...) {
  }
}

void run_stdio_reader(AppHandle& app, SharedPtr<ClaudeState> state, UniqueFd out, pid_t pid, uint64_t generation) {
  read_lines(app, out.get());
  out.reset();
  console::out("⚠️ Bridge stdout geschlossen");
  std::vector<Turn> lost;
  {
    auto s = state->lock();
    lost = s->close_turns_of(generation);
    // The child is gone for us: the next command starts a new bridge.
    if (s->generation == generation) s->reset_connection();
  }
  report_lost_turns(app, lost);
  cancel_lost_permissions(app, generation);
  reap_child(pid, 3000);
}

// ---- socket -----------------------------------------------------------------

std::variant<UniqueFd, std::string> open_bridge_socket(const fs::path& path) {
  auto fail = [](int e) { return std::string("UDS-Verbindung fehlgeschlagen: ") + errno_text(e); };
  // Only a socket of our own user, never through a symbolic link.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(errno);
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return fail(ECONNREFUSED);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(errno);
  // Non-blocking only for the connect: a stuck daemon with a full backlog
  // fails it at once instead of holding us.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(errno);
  if (cred.uid != ::geteuid())
    return std::string("UDS-Verbindung fehlgeschlagen: Gegenstelle gehört einem anderen Benutzer");
  return fd;
}

// Stores a socket connection and starts its reader. With `only_if_generation`
// nothing is stored when the state changed since (answers the empty text).
std::optional<std::string> install_uds(AppHandle& app, const SharedPtr<ClaudeState>& state, UniqueFd sock,
                                       std::optional<uint32_t> daemon_pid, std::optional<uint64_t> only_if_generation) {
  UniqueFd reader(::fcntl(sock.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader.valid()) return std::string("UDS-Stream klonen fehlgeschlagen: ") + errno_text(errno);
  uint64_t gen;
  {
    auto s = state->lock();
    if (only_if_generation && s->generation != *only_if_generation) return std::string();
    BridgeConnection c;
    c.kind = ConnectionKind::Uds;
    c.socket = std::move(sock);
    c.daemon_pid = daemon_pid;
    gen = s->install(std::move(c));
  }
  console::out("✅ UDS-Verbindung hergestellt");
  std::thread(run_uds_reader, std::ref(app), state, std::move(reader), daemon_pid, gen).detach();
  return std::nullopt;
}

std::optional<fs::path> executable_path(std::string& error) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  return p;
}

// Where this program's sources were when it was built.
fs::path build_project_dir() { return fs::path(__FILE__).parent_path().parent_path(); }

}  // namespace

// ---- public -------------------------------------------------------------------

void set_ensure_bridge_hook(std::function<void()> hook) {
  std::lock_guard g(g_hook_mutex);
  g_ensure_hook = std::move(hook);
}

bool pid_in_range(uint64_t pid) {
  uint64_t max = 4194304;
  std::ifstream f("/proc/sys/kernel/pid_max");
  uint64_t v = 0;
  if (f >> v && v > 0) max = v;
  return pid >= 2 && pid <= max && pid <= 0x7FFFFFFFull;
}

bool is_bridge_cmdline(std::string_view cmdline, const fs::path& socket) {
  std::vector<std::string_view> args;
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string_view::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) return false;
  auto base = [](std::string_view a) {
    auto slash = a.rfind('/');
    return slash == std::string_view::npos ? a : a.substr(slash + 1);
  };
  auto prog = base(args[0]);
  if (prog != "node" && prog != "nodejs") return false;
  size_t i = 1;
  while (i < args.size() && args[i].starts_with("-")) ++i;  // node's own options
  // The first plain argument is the script node runs; the daemon serves the
  // socket its own --socket names, and only ours counts.
  if (i >= args.size() || base(args[i]) != "claude-bridge.js") return false;
  for (size_t k = i + 1; k + 1 < args.size(); ++k)
    if (args[k] == "--socket") return args[k + 1] == socket.native();
  return false;
}

bool is_our_bridge_process(uint32_t pid, const fs::path& socket) {
  std::string dir = "/proc/" + std::to_string(pid);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  std::ifstream f(dir + "/cmdline", std::ios::binary);
  if (!f) return false;
  std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return is_bridge_cmdline(cmd, socket);
}

namespace {

// Names of the program's own settings, which hold the knowledge server's
// password and the update server's token.
bool program_setting(std::string_view name) {
  return name.starts_with("CLAUDE_MYSQL_") || name.starts_with("TALLOWICK_");
}

}  // namespace

std::vector<std::string> bridge_environment(char** env) {
  std::vector<std::string> out;
  for (char** e = env; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (program_setting(entry.substr(0, eq))) continue;
    out.emplace_back(entry);
  }
  return out;
}

DaemonPid read_daemon_pid(const fs::path& pid_file, const fs::path& socket) {
  UniqueFd fd(::open(pid_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return {};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  char buf[64];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return {};
  auto pid = parse_pid_text(std::string_view(buf, static_cast<size_t>(n)));
  if (!pid || !pid_in_range(*pid) || !is_our_bridge_process(*pid, socket)) return {};
  if (::kill(static_cast<pid_t>(*pid), 0) != 0) return {};
  return {true, *pid};
}

std::vector<fs::path> script_candidates(const fs::path& exe, const std::optional<fs::path>& cwd, bool include_cwd) {
  const fs::path rel = fs::path("scripts") / "claude-bridge.js";
  fs::path exe_dir = exe.parent_path();
  fs::path up = exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir ? exe_dir.parent_path() : exe_dir;
  std::vector<fs::path> c;
  c.push_back(up / rel);
  c.push_back(exe_dir / rel);
  // An installed program (make install, the Debian package): <prefix>/bin/tallowick
  // with its bridge in <prefix>/share/tallowick/scripts.
  c.push_back(up / "share" / "tallowick" / rel);
  c.push_back(build_project_dir() / "../scripts/claude-bridge.js");
  if (include_cwd) c.push_back(cwd ? *cwd / rel : rel);
  return c;
}

std::string script_not_found_text(const std::vector<fs::path>& candidates) {
  std::string list = "[";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i) list += ", ";
    list += '"';
    for (char ch : candidates[i].native()) {
      if (ch == '"' || ch == '\\') list += '\\';
      list += ch;
    }
    list += '"';
  }
  list += "]";
  return "claude-bridge.js nicht gefunden. Gesucht in: " + list;
}

fs::path bridge_working_dir(const fs::path& script) {
  fs::path p1 = script.parent_path();
  fs::path p2 = p1.parent_path();
  if (p1.empty() || p2.empty()) return ".";
  return p2;
}

std::optional<std::string> connect_uds(AppHandle& app, std::optional<uint32_t> daemon_pid) {
  auto state = claude_state(app);
  fs::path path = state->lock()->config.socket;
  auto sock = open_bridge_socket(path);
  if (auto* err = std::get_if<std::string>(&sock)) return *err;
  return install_uds(app, state, std::move(std::get<UniqueFd>(sock)), daemon_pid, std::nullopt);
}

std::optional<std::string> ensure_bridge(AppHandle& app) {
  {
    std::function<void()> hook;
    {
      std::lock_guard g(g_hook_mutex);
      hook = g_ensure_hook;
    }
    if (hook) hook();
  }
  auto state = claude_state(app);
  std::lock_guard start(g_start_guard);

  BridgeConfig config;
  {
    auto s = state->lock();
    if (s->connected()) {
      console::out("🔌 Bridge bereits verbunden");
      return std::nullopt;
    }
    config = s->config;
  }

  std::vector<fs::path> candidates;
  if (config.script_candidates) {
    candidates = *config.script_candidates;
  } else {
    std::string err;
    auto exe = executable_path(err);
    if (!exe) return err;
    if (!exe->has_parent_path()) return std::string("Kein Parent-Verzeichnis");
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    // Only the test program also looks in the working directory.
    const bool dev = is_test_program();
    candidates = script_candidates(*exe, ec ? std::nullopt : std::optional<fs::path>(cwd), dev);
  }
  std::optional<fs::path> script;
  for (auto& c : candidates) {
    std::error_code ec;
    if (fs::exists(c, ec)) {
      script = c;
      break;
    }
  }
  if (!script) return script_not_found_text(candidates);
  const std::string sock_path = config.socket.string();
  // Another user's socket or pid file, or a folder not ours alone, is refused.
  if (auto err = prepare_runtime_files({{config.socket, "Bridge-Socket"}, {config.pid_file, "PID-Datei"}}))
    return err;

  DaemonPid existing = read_daemon_pid(config.pid_file, config.socket);
  if (existing.alive) {
    console::out("🔌 Existierender Bridge-Daemon gefunden (PID: {})", existing.pid);
    if (!connect_uds(app, existing.pid)) return std::nullopt;
    console::out("⚠️ Verbindung zu bestehendem Daemon fehlgeschlagen, starte neu...");
    ::kill(static_cast<pid_t>(existing.pid), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  const fs::path cwd = bridge_working_dir(*script);
  std::string daemon_error;
  console::out("🔌 Starte Bridge-Daemon: {} --socket {}", script->string(), sock_path);
  auto spawned = spawn_node(
      {"--max-old-space-size=4096", script->string(), "--socket", sock_path, "--pid-file", config.pid_file.string()},
      cwd, true);
  if (auto* err = std::get_if<std::string>(&spawned)) {
    daemon_error = "Bridge-Daemon konnte nicht gestartet werden: " + *err;
  } else {
    auto& d = std::get<Spawned>(spawned);
    pid_t pid = d.pid;
    if (d.err.valid()) std::thread(run_stderr_logger, std::move(d.err), true, pid).detach();
    // Try to connect each time: a socket file left by an earlier daemon must
    // not count as the new one's.
    std::optional<std::string> connect_error;
    for (int i = 0; i < 20; ++i) {
      struct stat st{};
      if (::lstat(config.socket.c_str(), &st) == 0) {
        auto sock = open_bridge_socket(config.socket);
        if (auto* fd = std::get_if<UniqueFd>(&sock)) {
          console::out("✅ Bridge-Daemon gestartet (PID: {})", pid);
          auto r = install_uds(app, state, std::move(*fd), static_cast<uint32_t>(pid), std::nullopt);
          if (!r) return std::nullopt;
          connect_error = *r;
          break;
        }
        connect_error = std::get<std::string>(sock);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (connect_error) {
      console::out("⚠️ UDS-Verbindung nach Daemon-Start fehlgeschlagen: {} — Fallback auf stdio", *connect_error);
    } else {
      daemon_error = fmt::format("Bridge-Daemon gestartet (PID: {}), aber Socket {} nicht erstellt", pid, sock_path);
    }
  }
  if (!daemon_error.empty()) console::out("⚠️ Daemon-Start fehlgeschlagen: {} — Fallback auf stdio", daemon_error);

  console::out("🔌 Starte Claude Bridge (stdio): {}", script->string());
  console::out("📂 Bridge Arbeitsverzeichnis: {}", cwd.string());
  auto child = spawn_node({"--max-old-space-size=4096", script->string()}, cwd, false);
  if (auto* err = std::get_if<std::string>(&child)) return "Bridge konnte nicht gestartet werden: " + *err;
  auto& c = std::get<Spawned>(child);
  if (!c.in.valid()) return std::string("Kein stdin verfügbar");
  if (!c.out.valid()) return std::string("Kein stdout verfügbar");
  uint64_t gen;
  {
    auto s = state->lock();
    BridgeConnection conn;
    conn.kind = ConnectionKind::Stdio;
    conn.child_pid = c.pid;
    conn.child_stdin = std::move(c.in);
    gen = s->install(std::move(conn));
  }
  if (c.err.valid()) std::thread(run_stderr_logger, std::move(c.err), false, c.pid).detach();
  std::thread(run_stdio_reader, std::ref(app), state, std::move(c.out), c.pid, gen).detach();
  return std::nullopt;
}

json bridge_status(Shared<ClaudeState>& state) {
  auto s = state.lock();
  json out = json::object();
  out["connected"] = s->connected();
  switch (s->connection.kind) {
    case ConnectionKind::Uds: out["mode"] = "uds"; break;
    case ConnectionKind::Stdio: out["mode"] = "stdio"; break;
    case ConnectionKind::Disconnected: out["mode"] = "disconnected"; break;
  }
  if (s->connection.kind == ConnectionKind::Uds && s->connection.daemon_pid)
    out["daemon_pid"] = *s->connection.daemon_pid;
  else
    out["daemon_pid"] = nullptr;
  out["socket_path"] = s->config.socket.string();
  return out;
}

std::string stop_bridge_daemon(AppHandle& app) {
  auto state = claude_state(app);
  fs::path pid_file, socket;
  {
    auto s = state->lock();
    s->reset_connection();
    pid_file = s->config.pid_file;
    socket = s->config.socket;
  }
  DaemonPid d = read_daemon_pid(pid_file, socket);
  if (!d.alive) throw CommandError("Kein aktiver Daemon gefunden");
  ::kill(static_cast<pid_t>(d.pid), SIGTERM);
  console::out("🔌 Bridge-Daemon (PID: {}) wird gestoppt", d.pid);
  return fmt::format("Daemon PID {} gestoppt", d.pid);
}

void handle_bridge_line(AppHandle& app, std::string_view line) {
  size_t bad = 0;
  if (!valid_utf8(line, &bad)) {
    console::out("⚠️ Bridge-Nachricht nicht parsbar: {} — {}", fmt::format("ungültiges UTF-8 an Byte {}", bad),
                 utf8_lossy(line.substr(0, std::min<size_t>(line.size(), 100))));
    return;
  }
  std::string error;
  auto m = parse_bridge_message(line, error);
  if (!m) {
    console::out("⚠️ Bridge-Nachricht nicht parsbar: {} — {}", error, utf8_prefix(line, 100));
    return;
  }
  dispatch_bridge_message(app, *m);
}

}  // namespace tw::claude
