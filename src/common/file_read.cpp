/*
 * Reads a file through one descriptor: type and size are checked on what was opened, not on the
 * path, so the checks and the read concern the same file. Bytes reach the result only at end of
 * file; a failure part way hands back none.
 */
#include "common/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/unique_fd.hpp"

namespace tw {

FileContents read_regular_file(const std::filesystem::path& path, const FileReadOptions& options) {
  FileContents r;
  // With O_NOFOLLOW a symbolic link as the last component fails the open; links among the folders
  // before it are still followed.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    r.error = errno;
    return r;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    r.error = errno;
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.status = FileContents::Status::NotRegular;
    return r;
  }
  if (static_cast<uint64_t>(st.st_size) > options.cap) {
    r.status = FileContents::Status::TooLarge;
    return r;
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal came before any byte was read, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = errno;
      return r;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat.
    if (bytes.size() > options.cap) {
      r.status = FileContents::Status::TooLarge;
      return r;
    }
  }
  r.status = FileContents::Status::Read;
  r.bytes = std::move(bytes);
  return r;
}

}  // namespace tw
