/*
 * Runs external programs to take pictures and to keep one Xvfb server, whose record is shared by
 * the functions that start, stop, query and photograph it. A picture function tries its tools in a
 * fixed order, lets one write a PNG under a fresh name, then reads, removes and encodes that file.
 * Starting a server writes an authority file, launches the process with a pipe for its ready
 * signal, and fills the record once the signal has come. The start/stop mutex is taken before the
 * record's lock, and that order has to stay.
 */
#include "programs/screenshots.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>

#include "common/crypto_library.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/shared.hpp"
#include "common/utf8.hpp"

namespace tw::programs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json to_json(const XvfbState& s) {
  return json{{"running", s.running},
              {"display_num", s.display_num},
              {"pid", s.pid ? json(*s.pid) : json(nullptr)},
              {"resolution", s.resolution}};
}

namespace {


bool installed(const std::string& program) {
  auto r = process::run_to_end({"which", program});
  return r.started && r.signal == 0 && r.exit_code == 0;
}

bool exists(const std::string& file) {
  struct stat st{};
  return ::lstat(file.c_str(), &st) == 0;
}

void remove_file(const std::string& file) { ::unlink(file.c_str()); }

// The whole file, or CommandError with the system's text.
std::string read_file(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CommandError(std::strerror(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the read error is kept first.
      int e = errno;
      ::close(fd);
      throw CommandError(std::strerror(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Reads and removes the picture.
std::string take_picture(const std::string& file) {
  // The file goes on both paths, so a failed read leaves no picture behind in the temporary
  // directory.
  std::string bytes;
  try {
    bytes = read_file(file);
  } catch (...) {
    remove_file(file);
    throw;
  }
  remove_file(file);
  return bytes;
}

}  // namespace

// Tries the tools in order and returns the first picture that succeeds. A tool that is not
// installed or that fails passes the turn to the next one, while one that cannot be started at all
// ends the search with its error.
std::string capture_screenshot(bool region) {
  std::string file = temp_dir().string() + "/claude-screenshot-" + uuid_v4() + ".png";
  struct Tool {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Tool> tools;
  if (region) {
    tools = {{"spectacle", {"-b", "-n", "-o", file, "-r"}}, {"scrot", {"-s", file}}, {"gnome-screenshot", {"-f", file, "-a"}}};
  } else {
    tools = {{"spectacle", {"-b", "-n", "-o", file}}, {"scrot", {file}}, {"gnome-screenshot", {"-f", file}}};
  }
  for (auto& t : tools) {
    if (!installed(t.program)) continue;
    std::vector<std::string> argv{t.program};
    argv.insert(argv.end(), t.args.begin(), t.args.end());
    // No time limit: a region selection waits for the user.
    auto r = process::run_to_end(argv);
    if (!r.started) throw CommandError(fmt::format("{} Fehler: {}", t.program, r.error));
    if (r.signal == 0 && r.exit_code == 0 && exists(file)) {
      std::string bytes = take_picture(file);
      // Exit code 0 with an empty file from spectacle is taken as a cancelled selection. It ends
      // the call here, so the user is not asked to select again by the next tool.
      if (t.program == "spectacle" && bytes.empty()) throw CommandError("Screenshot abgebrochen (keine Auswahl)");
      return base64_encode(bytes);
    }
    // A program that failed may still have left a file behind.
    remove_file(file);
  }
  throw CommandError("Kein Screenshot-Tool gefunden. Installiere spectacle (KDE), scrot oder gnome-screenshot.");
}

// Accepts two or three groups of digits joined by "x": "1920x1080" and "1920x1080x24" pass,
// "1920x" and "1920x1080x" do not. The form is checked, not the size, so "0x0" passes too.
bool valid_resolution(const std::string& resolution) {
  static const std::regex form("^[0-9]+x[0-9]+(x[0-9]+)?$");
  return std::regex_match(resolution, form);
}

namespace {

// The server this run started, beside the record the commands show.
struct XvfbServer {
  std::shared_ptr<process::Child> child;
  std::string auth_file;
  uint16_t display_num = 0;
};

// While the lock is free, `server` is set exactly when `state.running` is true and `state.pid` has
// a value. Code that changes one has to change all three, since xvfb_start reads the pid unchecked
// when `running` is set.
struct XvfbRecord {
  XvfbState state;
  std::optional<XvfbServer> server;
};

Shared<XvfbRecord>& record() {
  static Shared<XvfbRecord> r;
  return r;
}

// Starts and stops are taken one at a time; the record's lock is held only
// for its fields.
std::mutex& start_stop_mutex() {
  static std::mutex m;
  return m;
}

// A server that ended by itself no longer counts as running.
void forget_ended(XvfbRecord& rec) {
  // The caller holds the record's lock. The display number and resolution stay as they were, so a
  // status still shows the last ones used.
  if (rec.server && !rec.server->child->alive()) {
    remove_file(rec.server->auth_file);
    rec.server.reset();
    rec.state.running = false;
    rec.state.pid.reset();
  }
}

// A 0600 authority file with one MIT-MAGIC-COOKIE-1 for any address of the
// display; the path, or CommandError.
std::string write_auth_file(uint16_t display_num) {
  unsigned char cookie[16];
  const CryptoLibrary& c = crypto_library();
  if (!c) throw CommandError("Xvfb-Start fehlgeschlagen: " + c.load_error);
  if (c.rand_bytes(cookie, sizeof cookie) != 1) throw CommandError("Xvfb-Start fehlgeschlagen: kein Zufall verfügbar");
  std::string file = temp_dir().string() + "/claude-xvfb-auth-" + uuid_v4();
  // Appends one field as a two-byte length, high byte first, followed by the bytes themselves. The
  // 18 characters of the protocol name are thus preceded by 0x00 0x12.
  auto field = [](std::string& out, std::string_view v) {
    out.push_back(static_cast<char>((v.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(v.size() & 0xff));
    out.append(v);
  };
  std::string entry;
  entry += "\xff\xff";  // FamilyWild: matches the display on every address
  field(entry, "");
  field(entry, std::to_string(display_num));
  field(entry, "MIT-MAGIC-COOKIE-1");
  field(entry, std::string_view(reinterpret_cast<const char*>(cookie), sizeof cookie));
  // O_EXCL makes the call fail if the name already exists, so the cookie is not written into a
  // file somebody else created.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw CommandError(fmt::format("Xvfb-Start fehlgeschlagen: {}", std::strerror(errno)));
  size_t off = 0;
  // write() may take fewer bytes than offered; `off` marks where the next attempt goes on.
  while (off < entry.size()) {
    ssize_t n = ::write(fd, entry.data() + off, entry.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      remove_file(file);
      throw CommandError(fmt::format("Xvfb-Start fehlgeschlagen: {}", std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return file;
}

// Waits up to 2 s for the server to write its display number and a line
// feed to `ready_fd`. Empty when ready, else why not.
std::string wait_until_ready(process::Child& child, int ready_fd, uint16_t display_num) {
  // Polls in slices of 50 ms, so that a server that exits early is noticed before the 2 s are
  // over. Whichever way this fails, the child has ended or been told to terminate, and the caller
  // is left with the pipe and the authority file to clean up.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  bool open = true;
  std::string got;
  while (std::chrono::steady_clock::now() < deadline) {
    if (open) {
      pollfd p{ready_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[64];
        ssize_t n = ::read(ready_fd, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<size_t>(n));
          // The number may arrive in pieces; the line feed marks it as complete.
          if (got.find('\n') != std::string::npos) return {};
        } else if (n == 0 || errno != EINTR) {
          // At end of file poll() would return at once each time and the loop would spin. From
          // here on the loop waits on the child instead.
          open = false;
        }
      }
    } else if (child.wait_for(50ms)) {
      break;
    }
    if (!child.alive()) break;
  }
  if (!child.alive()) return child.ending().text();
  child.terminate(2s);
  return fmt::format("Display :{} nach 2 s nicht bereit", display_num);
}

}  // namespace

XvfbState xvfb_start(uint16_t display_num, const std::string& resolution) {
  if (!valid_resolution(resolution)) throw CommandError("Ungültige Auflösung: " + resolution);
  if (!installed("Xvfb")) throw CommandError("Xvfb nicht installiert. Auf NixOS: nixpkgs.xorg.xvfb");
  // Held until the function returns, so a second start or a stop waits out the whole startup.
  // xvfb_status does not take this mutex and can answer meanwhile.
  std::lock_guard serial(start_stop_mutex());
  {
    auto rec = record().lock();
    forget_ended(*rec);
    if (rec->state.running)
      throw CommandError(fmt::format("Xvfb läuft bereits auf :{} (PID {})", rec->state.display_num, *rec->state.pid));
  }
  // Has to exist before the launch, as its path is on the server's command line. Each failure
  // below removes it again.
  std::string auth = write_auth_file(display_num);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    int e = errno;
    remove_file(auth);
    throw CommandError(fmt::format("Xvfb-Start fehlgeschlagen: {}", std::strerror(e)));
  }
  process::Options o;
  // The server sees the pipe's write end as descriptor 3, the number given to -displayfd. The
  // parent closes its own copy after the launch; otherwise the read end would not report end of
  // file when the server goes away.
  o.pass_fds = {{pipe_fds[1], 3}};
  std::string error;
  auto child = process::Child::start({"Xvfb", ":" + std::to_string(display_num), "-screen", "0", resolution,
                                      "-nolisten", "tcp", "-auth", auth, "-displayfd", "3"},
                                     o, error);
  ::close(pipe_fds[1]);
  if (!child) {
    ::close(pipe_fds[0]);
    remove_file(auth);
    throw CommandError("Xvfb-Start fehlgeschlagen: " + error);
  }
  std::string not_ready = wait_until_ready(*child, pipe_fds[0], display_num);
  ::close(pipe_fds[0]);
  if (!not_ready.empty()) {
    remove_file(auth);
    throw CommandError("Xvfb-Start fehlgeschlagen: " + not_ready);
  }
  // The record is filled only now, so a status taken during startup does not show a server that is
  // not ready yet.
  auto rec = record().lock();
  rec->server = XvfbServer{child, auth, display_num};
  rec->state.running = true;
  rec->state.display_num = display_num;
  rec->state.pid = static_cast<uint32_t>(child->pid());
  rec->state.resolution = resolution;
  return rec->state;
}

XvfbState xvfb_status() {
  auto rec = record().lock();
  forget_ended(*rec);
  return rec->state;
}

// Stopping when nothing runs is no error and returns the cleared state. The server is moved out of
// the record under the lock and terminated after the lock is released, so status calls do not wait
// up to 2 s for it to end.
XvfbState xvfb_stop() {
  std::lock_guard serial(start_stop_mutex());
  std::optional<XvfbServer> server;
  XvfbState state;
  {
    auto rec = record().lock();
    server = std::move(rec->server);
    rec->server.reset();
    rec->state.running = false;
    rec->state.pid.reset();
    state = rec->state;
  }
  if (server) {
    server->child->terminate(2s);
    remove_file(server->auth_file);
  }
  return state;
}

// Works for any display number, not just the one started here. Unlike capture_screenshot, a tool
// that cannot be started does not end the search.
std::string xvfb_screenshot(uint16_t display_num) {
  std::string display = ":" + std::to_string(display_num);
  std::string file = temp_dir().string() + "/claude-xvfb-" + uuid_v4() + ".png";
  std::map<std::string, std::string> env{{"DISPLAY", display}};
  {
    // The cookie of the server this run started on that display.
    auto rec = record().lock();
    forget_ended(*rec);
    // For another display XAUTHORITY is not set here, as this cookie belongs to the server in the
    // record.
    if (rec->server && rec->server->display_num == display_num) env["XAUTHORITY"] = rec->server->auth_file;
  }
  struct Tool {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Tool> tools = {{"scrot", {"-q", "80", file}},
                             {"import", {"-window", "root", file}},
                             {"ffmpeg", {"-f", "x11grab", "-i", display, "-frames:v", "1", "-y", file}}};
  // Holds the reason of the last tool tried: if none is installed, the error names ffmpeg.
  std::string last_error;
  bool done = false;
  for (auto& t : tools) {
    if (!installed(t.program)) {
      last_error = fmt::format("'{}' nicht installiert", t.program);
      continue;
    }
    std::vector<std::string> argv{t.program};
    argv.insert(argv.end(), t.args.begin(), t.args.end());
    auto r = process::run_to_end(argv, env);
    if (!r.started) {
      last_error = fmt::format("{} Fehler: {}", t.program, r.error);
      continue;
    }
    if (r.signal == 0 && r.exit_code == 0 && exists(file)) {
      done = true;
      break;
    }
    // Removes what a failed tool may have written, so that exists() cannot mistake it for the next
    // tool's picture.
    remove_file(file);
    last_error = fmt::format("{} Exit {}: {}", t.program, r.ending().text(), utf8_lossy(r.err));
  }
  if (!done)
    throw CommandError("Screenshot fehlgeschlagen. Installiere eines: scrot / imagemagick / ffmpeg.\nLetzter Fehler: " +
                       last_error);
  return base64_encode(take_picture(file));
}

}  // namespace tw::programs
