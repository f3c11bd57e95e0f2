/*
 * Chooses a per-user folder for runtime files and checks it before anything is put there. Building
 * a path touches no folder; prepare_runtime_files takes each file in turn, readies its parent
 * folder and then asks foreign_owner about the file itself, stopping at the first refusal. Errors
 * travel back as text, so an empty optional means success. No result is cached: the environment
 * and the effective uid are read again on every call.
 */
#include "common/runtime_dir.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tw {

namespace fs = std::filesystem;

fs::path runtime_dir() {
  const uid_t uid = ::geteuid();
  // An unset, empty or relative value fails here, and the path falls back to /tmp.
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') {
    struct stat st{};
    if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) return fs::path(x) / "tallowick";
  }
  return fs::path("/tmp") / ("tallowick-" + std::to_string(uid));
}

fs::path runtime_file(std::string_view name) { return runtime_dir() / name; }

std::optional<std::string> prepare_runtime_folder(const fs::path& dir) {
  const std::string name = dir.string();
  // EEXIST is let through so that a folder left by an earlier run can be used again, provided it
  // passes the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fmt::format("Laufzeitordner {} konnte nicht angelegt werden: {}", name, std::strerror(errno));
  // Checked after the attempt in any case: whatever stands there now is what
  // the files will go into.
  struct stat st{};
  // lstat describes a link itself; stat would describe its target, and the link test below could
  // never match.
  if (::lstat(dir.c_str(), &st) != 0)
    return fmt::format("Laufzeitordner {} nicht prüfbar: {}", name, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fmt::format("Laufzeitordner {} ist ein symbolischer Link", name);
  if (!S_ISDIR(st.st_mode)) return fmt::format("Laufzeitordner {} ist kein Ordner", name);
  if (st.st_uid != ::geteuid())
    return fmt::format("Laufzeitordner {} gehört einem anderen Benutzer (UID {})", name, st.st_uid);
  // The mask keeps the group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0.
  if ((st.st_mode & 077) != 0)
    return fmt::format("Laufzeitordner {} ist für andere zugänglich (Rechte {:o}, erwartet 700)", name,
                       st.st_mode & 07777);
  return std::nullopt;
}

std::optional<uid_t> foreign_owner(const fs::path& path) {
  struct stat st{};
  // A failed lstat counts as no foreign owner, so a file that does not exist yet passes.
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return std::nullopt;
  return st.st_uid;
}

std::optional<std::string> prepare_runtime_files(
    std::initializer_list<std::pair<fs::path, std::string_view>> files) {
  for (const auto& [file, what] : files) {
    if (auto err = prepare_runtime_folder(file.parent_path())) return err;
    if (auto uid = foreign_owner(file))
      return fmt::format("{} {} gehört einem anderen Benutzer (UID {})", what, file.string(), *uid);
  }
  return std::nullopt;
}

}  // namespace tw
