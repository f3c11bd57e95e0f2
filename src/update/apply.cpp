/*
 * Replaces the installed program with a downloaded file and restarts it. apply_update picks the
 * target from the environment, checks the file, copies it beside the target and compares the
 * copy's hash with the digest kept from the download. Two renames then make the swap: the old
 * program to its backup name, the copy to the program's place. A failure before the first rename
 * leaves the installed program as it was; if the second one fails, the backup is renamed back.
 */
#include "update/apply.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "update/config.hpp"
#include "update/stream_file.hpp"
#include "update/trust.hpp"

namespace tw::update {

namespace fs = std::filesystem;

// APPIMAGE wins when both are set. The wrapper counts only if TALLOWICK_BIN names its binary; with
// neither, apply_update refuses.
std::optional<UpdateTarget> choose_update_target() {
  if (auto app_image = env_text("APPIMAGE")) return UpdateTarget{*app_image, "AppImage"};
  if (is_nix_wrapper_mode())
    if (auto bin = env_text("TALLOWICK_BIN")) return UpdateTarget{*bin, "Nix-Wrapper-Binary"};
  return std::nullopt;
}

fs::path backup_path(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !valid_utf8(name)) name = "tallowick";
  return target.parent_path() / (name + ".backup");
}

namespace {

// Checks the downloaded file; throws with the German text.
void check_update_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    throw CommandError("Update-Datei nicht zugreifbar: " + errno_text());
  if (!S_ISREG(st.st_mode))
    throw CommandError("Update-Datei ist keine regulaere Datei — Abbruch, bestehende Installation unveraendert.");
  // Four bytes are the length of the ELF magic compared below.
  if (st.st_size < 4)
    throw CommandError(fmt::format(
        "Update-Datei ist zu klein ({} Bytes) — vermutlich abgebrochener Download. Bestehende Installation unveraendert.",
        st.st_size));
  unsigned char magic[4];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  std::string err;
  if (fd < 0) {
    err = errno_text();
  } else {
    // A read may return fewer bytes than asked for or be interrupted, so it repeats until four are
    // there. An end before that means the file shrank after the stat.
    while (got < 4) {
      ssize_t n = ::read(fd, magic + got, 4 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno_text();
        break;
      }
      if (n == 0) {
        err = "Dateiende vor 4 Bytes";
        break;
      }
      got += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  if (got < 4) throw CommandError("Update-Datei nicht lesbar: " + err + " — bestehende Installation unveraendert.");
  // A saved web page starting with "<!DO" ends here and is reported as 3C 21 44 4F.
  if (!(magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F'))
    throw CommandError(fmt::format(
        "Update-Datei ist kein ausfuehrbares ELF-Binary (Magic: {:02X} {:02X} {:02X} {:02X}). Bestehende Installation unveraendert.",
        magic[0], magic[1], magic[2], magic[3]));
}

// Copies the file into a new file in the target's folder (same file system
// as the target), synced and executable. Answers the copy's path.
fs::path copy_beside(const std::string& source, const fs::path& target) {
  fs::path dir = target.parent_path();
  // A bare file name has no parent path; its folder is the current one.
  if (dir.empty()) dir = ".";
  std::string name = target.filename().string();
  if (name.empty()) name = "tallowick";
  std::string tmpl = (dir / ("." + name + ".update-XXXXXX")).string();
  auto fail = [](const std::string& why) {
    return CommandError("Update-Datei konnte nicht neben das Programm kopiert werden: " + why +
                        " — bestehende Installation unveraendert.");
  };
  int out = ::mkstemp(tmpl.data());
  if (out < 0) throw fail(errno_text());
  // Taken only after mkstemp, which writes the final name over the X's in `tmpl`.
  fs::path copy = tmpl;
  HashedFile file;
  file.adopt(out);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  std::string err;
  bool ok = in >= 0;
  if (!ok) err = errno_text();
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno_text();
      ok = false;
      break;
    }
    if (n == 0) break;
    ok = file.write(std::string_view(buf, static_cast<size_t>(n)), err);
  }
  if (in >= 0) ::close(in);
  // The chain stops at the first failure. mkstemp creates the file readable by its owner only,
  // hence the chmod, and the sync puts the content on disk before a rename can make it the
  // program.
  ok = ok && file.chmod(0755, err) && file.sync(err) && file.close(err);
  if (!ok) {
    file.close(err);
    ::unlink(copy.c_str());
    throw fail(err);
  }
  return copy;
}

}  // namespace

void apply_update(AppHandle& app, const std::string& update_path, const ApplyOptions& options) {
  auto target = choose_update_target();
  if (!target)
    throw CommandError(
        "Update nur für AppImage- oder Nix-Wrapper-Builds verfügbar.\n"
        "Für Dev-Builds: `git pull` und manuell neu bauen.\n"
        "Für Nix-System: `tallowick-install` nach dem Build ausführen.");
  check_update_file(update_path);
  if (auto key = public_key_from_env(); !key.usable()) throw CommandError("Update abgelehnt: " + key.error);
  auto digest = downloaded_digest(update_path);
  if (!digest)
    throw CommandError("Update abgelehnt: " + update_path + " wurde in dieser Sitzung nicht heruntergeladen und geprüft");

  // From here on a copy lies beside the program, so each failure path has to remove it.
  const fs::path copy = copy_beside(update_path, target->path);
  auto drop_copy = [&] { ::unlink(copy.c_str()); };

  try {
    app.emit("update-preparing", nullptr);
  } catch (const std::exception& e) {
    drop_copy();
    throw CommandError(std::string("Konnte update-preparing Event nicht senden: ") + e.what());
  }
  // Gives the pages time to react to the event; the calling thread sleeps meanwhile.
  std::this_thread::sleep_for(options.announce_wait);
  remove_lock_file(options.lock_path);
  const fs::path backup = backup_path(target->path);
  // A lock that survived the first removal, or came back since, is removed once more.
  if (exists_no_follow(options.lock_path)) {
    remove_lock_file(options.lock_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::string err;
  // Hashes the copy and not the download, after the waiting: these are the bytes that get renamed
  // into place. An empty hash means that the copy could not be read and counts as a mismatch.
  std::string now = file_sha256(copy, err);
  if (now.empty() || now != *digest) {
    drop_copy();
    throw CommandError("Update-Datei wurde seit dem Download verändert — bestehende Installation unveraendert.");
  }
  // Replaces a backup left from earlier. The running process keeps its open file, but until the
  // next rename nothing lies at the target path.
  if (std::rename(target->path.c_str(), backup.c_str()) != 0) {
    err = errno_text();
    drop_copy();
    throw CommandError(fmt::format("Backup fehlgeschlagen ({}): {}", target->label, err));
  }
  if (options.before_install) options.before_install();
  if (std::rename(copy.c_str(), target->path.c_str()) != 0) {
    err = errno_text();
    drop_copy();
    // `err` still holds the reason of the failed install; if going back fails too, the message
    // names where the old program lies.
    if (std::rename(backup.c_str(), target->path.c_str()) != 0)
      throw CommandError(fmt::format(
          "Update-Installation fehlgeschlagen ({}): {} — Wiederherstellung fehlgeschlagen, altes Programm unter {}",
          target->label, err, backup.string()));
    throw CommandError(
        fmt::format("Update-Installation fehlgeschlagen ({}): {} — Backup wiederhergestellt.", target->label, err));
  }
  ::unlink(backup.c_str());
  ::unlink(update_path.c_str());
  // The digest goes with the file, so this path needs a new download before it can be applied
  // again.
  forget_download(update_path);
  console::out("✅ Update installiert ({}), starte neu...", target->label);
  if (options.restart) options.restart(target->path);
  else app.restart_from(target->path);
}

}  // namespace tw::update
