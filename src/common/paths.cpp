/*
 * Works out per-user folders from the environment, with the passwd entry as fallback for the home
 * directory. Paths are computed anew on each call and nothing is created on disk. Where no home is
 * found, app_data_dir still builds a path below "/", while find_app_data_dir gives no value.
 */
#include "common/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tw {

std::optional<std::filesystem::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::filesystem::path(h);
  return std::nullopt;
}

namespace {
std::filesystem::path home_or_passwd() {
  if (auto h = home_dir()) return *h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}
std::filesystem::path xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // A relative value counts as unset: "/c" gives "/c/" plus the identifier, "c" falls back to the
  // home directory.
  if (v && *v == '/') return std::filesystem::path(v) / kAppIdentifier;
  return home_or_passwd() / fallback / kAppIdentifier;
}
}  // namespace

std::optional<std::filesystem::path> find_app_data_dir() {
  const char* v = std::getenv("XDG_DATA_HOME");
  if (v && *v == '/') return std::filesystem::path(v) / kAppIdentifier;
  if (auto h = home_dir()) return *h / ".local/share" / kAppIdentifier;
  // An empty home entry is refused, as it would yield a path relative to the working directory.
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir) / ".local/share" / kAppIdentifier;
  return std::nullopt;
}

std::filesystem::path app_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path app_cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tw
