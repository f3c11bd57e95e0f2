/*
 * Keeps a pid file at the caller's path. Claiming prepares the parent folder, stops at a file
 * owned by another user, reads the recorded pid to choose its message, and then writes the own pid
 * even when the recorded process is alive. Removal reads the file again and unlinks it only while
 * it holds this process's pid, so of two instances the last to claim keeps the record. Callers get
 * no result: trouble is printed and the program goes on.
 */
#include "common/lock_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "common/console.hpp"
#include "common/file_read.hpp"
#include "common/paths.hpp"
#include "common/runtime_dir.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace tw {

namespace {


// The whole file as UTF-8 text; no value when it cannot be read as such. A
// symbolic link at the path is never followed; no pid file is larger than
// 64 KiB.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  FileContents f = read_regular_file(path, {.cap = 65536, .follow_link = false});
  if (!f.ok() || !valid_utf8(f.bytes)) return std::nullopt;
  return std::move(f.bytes);
}

// Asks whether /proc has an entry for the number, which needs no right to signal the process. Any
// process with that number counts, whoever owns it.
bool process_alive(uint32_t pid) {
  struct stat st{};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

void foreign_lock_line(const std::filesystem::path& path, uid_t owner) {
  console::err("⚠️ Lock-Datei {} gehört einem anderen Benutzer (UID {}) und wird nicht beschrieben — App läuft trotzdem weiter",
               path.string(), owner);
}

void write_own_pid(const std::filesystem::path& path) {
  std::string pid = std::to_string(::getpid());
  // O_NONBLOCK lets a FIFO without a reader fail at once instead of hanging the start, and
  // O_NOFOLLOW refuses a link. O_TRUNC is left out because owner and type are checked first; until
  // then the content must stay.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    console::err("⚠️ Lock-Datei konnte nicht erstellt werden: {} — App läuft trotzdem weiter", std::strerror(errno));
    return;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    console::err("⚠️ Lock-Datei konnte nicht erstellt werden: {} — App läuft trotzdem weiter", std::strerror(e));
    return;
  }
  // Asked of the open descriptor, not the path, so the file checked is the file written.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    foreign_lock_line(path, st.st_uid);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    console::err("⚠️ Lock-Datei konnte nicht erstellt werden: keine reguläre Datei — App läuft trotzdem weiter");
    return;
  }
  // Emptied first: writing 678 over 12345 would otherwise leave 67845.
  bool ok = ::ftruncate(fd, 0) == 0;
  size_t off = 0;
  while (ok && off < pid.size()) {
    ssize_t n = ::write(fd, pid.data() + off, pid.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  // Holds the error of a failed truncate or write past the close. An error from close itself
  // counts only when all before it went well.
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    console::err("⚠️ Lock-Datei konnte nicht erstellt werden: {} — App läuft trotzdem weiter", std::strerror(e));
    return;
  }
  console::out("🔒 Lock-Datei erstellt: {} (PID {})", path.string(), pid);
}

}  // namespace

void claim_lock_file(const std::filesystem::path& path) {
  if (auto err = prepare_runtime_folder(path.parent_path())) {
    console::err("⚠️ Lock-Datei konnte nicht erstellt werden: {} — App läuft trotzdem weiter", *err);
    return;
  }
  // Another user's file is neither read nor replaced.
  if (auto owner = foreign_owner(path)) {
    foreign_lock_line(path, *owner);
    return;
  }
  const uint32_t own = static_cast<uint32_t>(::getpid());
  bool live_owner = false;
  if (auto text = read_text(path)) {
    auto pid = parse_pid_text(*text);
    // Once this file is unlinked, the existence check further down finds nothing, so no stale
    // message appears. The own pid also counts as stale: a leftover can carry the number this
    // process was given.
    if (!pid) {
      ::unlink(path.c_str());  // not a number: drop it silently
    } else if (*pid != own && process_alive(*pid)) {
      live_owner = true;
    }
  }
  if (live_owner) {
    if (auto again = read_text(path))
      console::err("⚠️ Lock-Datei existiert und Prozess {} lebt noch — möglicherweise zweite Instanz!", trim(*again));
  } else if (exists_no_follow(path)) {
    if (auto again = read_text(path))
      console::out("🧹 Stale Lock-Datei aus vorherigem Crash gefunden (PID {}) — wird ersetzt", trim(*again));
  }
  write_own_pid(path);
}

void remove_lock_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) {
    // No text has two causes: an absent file ends in silence, an unreadable one is reported.
    if (!exists_no_follow(path)) return;  // nothing to remove
    console::err("⚠️ Lock-Datei konnte nicht entfernt werden: {}", "nicht lesbar oder keine reguläre Datei");
    return;
  }
  auto pid = parse_pid_text(*text);
  if (!pid || *pid != static_cast<uint32_t>(::getpid())) {
    // Another instance has taken the file over: it stays theirs.
    console::out("🔓 Lock-Datei gehört nicht mehr diesem Prozess und bleibt bestehen: {}", path.string());
    return;
  }
  // ENOENT means the file went away after it was read, which is the wanted state, so nothing is
  // printed.
  if (::unlink(path.c_str()) == 0) {
    console::out("🔓 Lock-Datei entfernt: {}", path.string());
  } else if (errno != ENOENT) {
    console::err("⚠️ Lock-Datei konnte nicht entfernt werden: {}", std::strerror(errno));
  }
}

}  // namespace tw
