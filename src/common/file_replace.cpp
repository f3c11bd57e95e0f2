#include "common/file_replace.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstring>
#include <random>

#include "common/console.hpp"
#include "common/unique_fd.hpp"

namespace tw::files {

namespace fs = std::filesystem;
using Outcome = ReplaceResult::Outcome;

namespace {

ReplaceResult failed(int e) { return {Outcome::Failed, std::strerror(e)}; }

// Answers 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The temporary file beside the target, in the folder `dir`; removed unless
// kept. `shown` is its path for texts.
struct TempFile {
  int dir = -1;
  std::string name;
  fs::path shown;
  UniqueFd fd;
  bool remove = false;
  ~TempFile() {
    fd.reset();
    if (remove) ::unlinkat(dir, name.c_str(), 0);
  }
};

int create_temp(int dir, const fs::path& target, mode_t mode, TempFile& out) {
  std::string base = target.filename().string();
  if (base.size() > 200) base.resize(200);  // the whole name must stay within NAME_MAX
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = fmt::format(".{}.tw-{:08x}", base, rd());
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      out.dir = dir;
      out.shown = target.parent_path() / name;
      out.name = std::move(name);
      out.fd.reset(fd);
      out.remove = true;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Owner and group where this process may set them (a user who is not the
// owner keeps at least the group when a member of it); never an error.
void take_owner(int fd, const struct stat& target) {
  struct stat mine{};
  if (::fstat(fd, &mine) != 0) return;
  if (mine.st_uid == target.st_uid && mine.st_gid == target.st_gid) return;
  if (::fchown(fd, target.st_uid, target.st_gid) == 0) return;
  if (mine.st_gid != target.st_gid) (void)::fchown(fd, static_cast<uid_t>(-1), target.st_gid);
}

enum class InPlace { Done, NotOpened, WriteFailed };

// Writes through the inode that `target` describes, when `name` still names
// it. Writing from the start and cutting afterwards (instead of truncating
// first) keeps the old bytes until the new ones cover them.
InPlace write_in_place(int dir, const std::string& name, const struct stat& target, std::string_view bytes,
                       int& err) {
  int raw = ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) {
    err = errno;
    return InPlace::NotOpened;
  }
  UniqueFd fd(raw);
  struct stat now{};
  if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != target.st_dev ||
      now.st_ino != target.st_ino) {
    err = ESTALE;  // swapped for another file since it was looked at
    return InPlace::NotOpened;
  }
  if ((err = write_all(fd.get(), bytes)) != 0) return InPlace::WriteFailed;
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd.get()) != 0) {
    err = errno;
    return InPlace::WriteFailed;
  }
  return InPlace::Done;
}

}  // namespace

ReplaceResult replace_file_contents_at(int dir_fd, const fs::path& path, std::string_view bytes,
                                       const ReplaceOptions& options) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return failed(EISDIR);
  struct stat target{};
  bool exists = ::fstatat(dir_fd, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return failed(errno);
  // Only a regular file hands on its attributes; a link or anything else is
  // replaced like a file that was not there.
  const bool regular = exists && S_ISREG(target.st_mode);

  TempFile tmp;
  if (int e = create_temp(dir_fd, path, regular ? 0600 : options.new_file_mode, tmp)) return failed(e);
  if (int e = write_all(tmp.fd.get(), bytes)) return failed(e);
  if (regular) {
    take_owner(tmp.fd.get(), target);
    // After the owner: changing it may clear the set-id bits.
    if (::fchmod(tmp.fd.get(), target.st_mode & 07777) != 0) return failed(errno);
  }
  if (::fsync(tmp.fd.get()) != 0) return failed(errno);
  tmp.fd.reset();

  if (options.before_commit && !options.before_commit()) return {Outcome::Abandoned, {}};

  if (regular && target.st_nlink > 1) {
    int err = 0;
    switch (write_in_place(dir_fd, name, target, bytes, err)) {
      case InPlace::Done:
        return {};
      case InPlace::WriteFailed:
        tmp.remove = false;
        return {Outcome::Failed,
                fmt::format("{}; der vollständige Inhalt liegt in {}", std::strerror(err), tmp.shown.string())};
      case InPlace::NotOpened:
        console::out("⚠️ {} ist nicht beschreibbar ({}); die weiteren harten Links behalten den alten Inhalt",
                     path.string(), std::strerror(err));
        break;
    }
  }
  if (::renameat(dir_fd, tmp.name.c_str(), dir_fd, name.c_str()) != 0) return failed(errno);
  tmp.remove = false;
  (void)::fsync(dir_fd);  // fails harmlessly on a folder opened only as a path
  return {};
}

ReplaceResult replace_file_contents(const fs::path& path, std::string_view bytes, const ReplaceOptions& options) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // A folder this process may enter but not list is still written into.
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0 && errno == EACCES) raw = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return failed(errno);
  UniqueFd dir_fd(raw);
  return replace_file_contents_at(dir_fd.get(), path, bytes, options);
}

}  // namespace tw::files
