/*
 * Starts child programs in two ways that share the PATH lookup and the spawn step. The run
 * functions connect three pipes, feed and drain them in one poll loop until both outputs close or
 * the deadline passes, and then reap the child themselves. Detached starts and Child let the
 * program inherit the standard streams and leave reaping to a background thread. That thread and
 * the Child handle share one State, whose mutex orders reaping against signalling.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/sigpipe.hpp"

extern char** environ;

namespace tw::process {

std::optional<std::string> find_on_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // Links are followed, so a link to a program counts. The file type is checked because
  // directories can pass X_OK too.
  auto usable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (usable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The "<=" lets an empty last entry count as the current folder: for "/bin:" (length 5) the
  // second round starts at 5, finds an empty name and tries ".", then start becomes 6 and the loop
  // ends.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (usable(cand)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Closes its descriptor on leaving scope, so the early returns in run leak nothing. It must not be
// copied, or two owners would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Names to be set are dropped from the inherited list first, so the child doesn't see an old value
// beside the new one. A name in both env_unset and env_set ends up set.
std::vector<std::string> build_env(const Options& opt) {
  std::vector<std::string> env;
  std::set<std::string> drop(opt.env_unset.begin(), opt.env_unset.end());
  for (auto& [k, v] : opt.env_set) drop.insert(k);
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    std::string key = eq == std::string::npos ? kv : kv.substr(0, eq);
    if (!drop.count(key)) env.push_back(kv);
  }
  for (auto& [k, v] : opt.env_set) env.push_back(k + "=" + v);
  return env;
}


// Spawns `exe` with argv. Standard streams: the given descriptors, or the
// program's own where -1. Returns 0 or the error number.
int spawn(const std::string& exe, const std::vector<std::string>& argv, const Options& opt, int in_fd,
          int out_fd, int err_fd, bool own_group, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lack close-on-exec, so the pipe ends survive as 0, 1 and 2 though the
  // originals carry the flag.
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  int next_free = 3;
  // The copies run in list order, so a target must not be a number that a later pair still reads
  // from. Closing comes after them, as it would take the sources away: for the pair (9, 3)
  // next_free becomes 4, and 9 itself is closed.
  for (auto& [from, to] : opt.pass_fds) {
    posix_spawn_file_actions_adddup2(&fa, from, to);
    next_free = std::max(next_free, to + 1);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, next_free);
  if (opt.cwd) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Own process group, so that a time-out ends what the child started too.
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals outlast an exec. Without the empty mask and these defaults the
  // child would inherit the program's settings and might not react to SIGTERM.
  sigset_t none, def;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGCHLD);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &def);

  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  auto envs = build_env(opt);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

std::string Ending::text() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  return "exit status: " + std::to_string(exit_code);
}

// The mutex guards reaped and ending. The pid is set before the reaper thread starts and only read
// afterwards, so pid() takes no lock.
struct Child::State {
  std::mutex m;
  std::condition_variable cv;
  pid_t pid = -1;
  bool reaped = false;
  Ending ending;
};

namespace {

// Waits for the child's end without reaping it, then reaps it under the
// state's lock, so that no signal can be sent to a pid already given back.
void reap_when_ended(const std::shared_ptr<Child::State>& st) {
  // The thread holds its own reference to the state, so it can finish after the last Child handle
  // is gone.
  std::thread([st] {
    siginfo_t si{};
    while (::waitid(P_PID, static_cast<id_t>(st->pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    // The child has already ended here, so the wait below returns promptly and the lock is not
    // held for the child's lifetime.
    std::lock_guard l(st->m);
    pid_t w;
    do {
      w = ::waitpid(st->pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w == st->pid && WIFEXITED(status)) st->ending = Ending{WEXITSTATUS(status), 0};
    else if (w == st->pid && WIFSIGNALED(status)) st->ending = Ending{-1, WTERMSIG(status)};
    st->reaped = true;
    st->cv.notify_all();
  }).detach();
}

// Of the options only environment, working folder and passed descriptors take effect here;
// timeout, stdin_data and the output caps belong to run.
std::shared_ptr<Child::State> start_inheriting(const std::vector<std::string>& argv, const Options& opt,
                                               std::string& error) {
  if (argv.empty()) {
    error = std::strerror(ENOENT);
    return nullptr;
  }
  auto exe = find_on_path(argv[0]);
  if (!exe) {
    error = std::strerror(ENOENT);
    return nullptr;
  }
  auto st = std::make_shared<Child::State>();
  // A group of its own: a Ctrl+C meant for the program does not end it too.
  int rc = spawn(*exe, argv, opt, -1, -1, -1, true, st->pid);
  if (rc != 0) {
    error = std::strerror(rc);
    return nullptr;
  }
  reap_when_ended(st);
  return st;
}

}  // namespace

std::optional<std::string> start_detached(const std::vector<std::string>& argv, const Options& opt) {
  std::string error;
  if (!start_inheriting(argv, opt, error)) return error;
  return std::nullopt;
}

std::shared_ptr<Child> Child::start(const std::vector<std::string>& argv, const Options& opt, std::string& error) {
  auto st = start_inheriting(argv, opt, error);
  if (!st) return nullptr;
  return std::make_shared<Child>(std::move(st));
}

pid_t Child::pid() const { return s_->pid; }

// Turns false only after reaping, so a child that has just ended can still count as alive for a
// moment.
bool Child::alive() const {
  std::lock_guard l(s_->m);
  return !s_->reaped;
}

bool Child::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock l(s_->m);
  return s_->cv.wait_for(l, limit, [&] { return s_->reaped; });
}

Ending Child::ending() const {
  std::lock_guard l(s_->m);
  return s_->ending;
}

// Signals go to the child alone, not its group. Each is sent under the lock after checking reaped,
// and the lock is released in between because wait_for takes it itself and the reaper needs it. A
// child already reaped makes this return at once.
void Child::terminate(std::chrono::milliseconds grace) {
  {
    std::lock_guard l(s_->m);
    if (s_->reaped) return;
    ::kill(s_->pid, SIGTERM);
  }
  if (wait_for(grace)) return;
  {
    std::lock_guard l(s_->m);
    if (s_->reaped) return;
    ::kill(s_->pid, SIGKILL);
  }
  std::unique_lock l(s_->m);
  // Has no limit, since SIGKILL cannot be caught or ignored.
  s_->cv.wait(l, [&] { return s_->reaped; });
}

Result run(const std::vector<std::string>& argv, const Options& opt) {
  Result r;
  if (argv.empty()) {
    r.error = "kein Programm angegeben";
    return r;
  }
  auto exe = find_on_path(argv[0]);
  if (!exe) {
    r.error = std::strerror(ENOENT);
    return r;
  }
  int in_p[2], out_p[2], err_p[2];
  // O_CLOEXEC keeps children started by other threads from inheriting these ends; a stray write
  // end would hold back the end of file.
  if (::pipe2(in_p, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  Fd in_r{in_p[0]}, in_w{in_p[1]};
  if (::pipe2(out_p, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  Fd out_r{out_p[0]}, out_w{out_p[1]};
  if (::pipe2(err_p, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  Fd err_r{err_p[0]}, err_w{err_p[1]};

  pid_t pid = -1;
  int rc = spawn(*exe, argv, opt, in_r.fd, out_w.fd, err_w.fd, true, pid);
  // The child's ends must be closed here: while this process held a write end itself, the reads
  // below would never see the end of the output.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    r.error = std::strerror(rc);
    return r;
  }
  r.started = true;

  std::string input = opt.stdin_data.value_or("");
  size_t in_off = 0;
  // With no input the child reads end of file at once. Otherwise writes must not block, or a child
  // waiting for its output to be drained and this loop waiting for it to read would stall each
  // other.
  if (input.empty()) in_w.reset();
  else ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

  // The unlimited case is kept apart because adding the largest duration to the present time would
  // overflow.
  auto deadline = opt.timeout == kNoTimeLimit ? std::chrono::steady_clock::time_point::max()
                                              : std::chrono::steady_clock::now() + opt.timeout;
  char buf[65536];
  // A child that stops reading its input ends the write with EPIPE, not the program.
  SigpipeBlock no_sigpipe;
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      r.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r.fd >= 0) { idx_out = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { idx_err = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
    if (in_w.fd >= 0) { idx_in = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
    int ms = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      // One is added because the cast rounds down: with 0.4 ms left, poll would get 0 and spin;
      // now it gets 1. The cap keeps the value within int, and a longer wait simply goes round
      // again.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Reads at most once per round. A hang-up also leads to a read, since data may still be in the
    // pipe. Bytes beyond the cap are read and dropped so the child does not block on a full pipe:
    // with cap 10, 8 held and 5 read, 2 are kept and trunc is set.
    auto drain = [&](int idx, Fd& fd, std::string& dst, size_t cap, bool& trunc) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) return;
        fd.reset();
        return;
      }
      size_t room = dst.size() < cap ? cap - dst.size() : 0;
      size_t take = std::min(room, static_cast<size_t>(got));
      dst.append(buf, take);
      if (take < static_cast<size_t>(got)) trunc = true;
    };
    drain(idx_out, out_r, r.out, opt.stdout_cap, r.out_truncated);
    drain(idx_err, err_r, r.err, opt.stderr_cap, r.err_truncated);
    // A partial write moves in_off on and the rest waits for a later round. EAGAIN and EINTR are
    // retried; another error is recorded and closes the input, while the outputs are still
    // drained.
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_w.fd, input.data() + in_off, input.size() - in_off);
      if (w > 0) in_off += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        r.stdin_error = std::strerror(errno);
        in_w.reset();
      }
      if (in_off >= input.size()) in_w.reset();
    }
  }
  // The child closed its output before taking all of its input.
  if (in_w.fd >= 0 && !r.timed_out && in_off < input.size() && r.stdin_error.empty())
    r.stdin_error = std::strerror(EPIPE);
  // Closed before the wait below, so a child still reading its input gets the end of file and can
  // finish.
  in_w.reset();

  int status = 0;
  // The negative number addresses the whole group, which has the child's pid because it was
  // spawned with its own group. The child is not yet reaped, so the number cannot have passed to
  // another process.
  if (r.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // Output closed; the child may still be running (it closed its streams).
    for (;;) {
      // Polled every 2 ms rather than waited for, so the deadline still holds for a child that
      // closed its outputs but runs on.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        r.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      ::usleep(2000);
    }
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

Result run_to_end(const std::vector<std::string>& argv, std::map<std::string, std::string> env) {
  Options o;
  o.timeout = kNoTimeLimit;
  o.env_set = std::move(env);
  return run(argv, o);
}

}  // namespace tw::process
