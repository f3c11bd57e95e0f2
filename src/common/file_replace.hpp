#pragma once
// Replacing a file's whole contents so that no reader and no crash ever sees
// it half written, while it keeps its mode, owner and hard links.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tw::files {

struct ReplaceOptions {
  // Permission bits of a file that does not exist yet (the umask applies).
  mode_t new_file_mode = 0666;
  // Runs once the new contents are complete and synced in the temporary file
  // beside the target, just before they take the target's place. Answering
  // false abandons the replacement: the temporary file is removed and the
  // target stays as it is. An exception it throws does the same and is
  // passed on.
  std::function<bool()> before_commit;
};

struct ReplaceResult {
  enum class Outcome { Replaced, Abandoned, Failed };
  Outcome outcome = Outcome::Replaced;
  std::string error;  // Failed: the system's error text
  bool ok() const { return outcome == Outcome::Replaced; }
};

// Gives the file at `path` exactly `bytes`.
// The bytes are first written and synced to a temporary file in the same
// folder, which gets the target's mode and, where permitted, its owner and
// group. Then:
// - a file with one name, or none yet: the temporary file is renamed over it
//   and the folder synced;
// - a regular file with more than one hard link: the bytes are written in
//   place, through the one inode all names share, then synced, and only then
//   is the temporary file removed. A crash or a failed write part way leaves
//   the complete contents in that temporary file (a failure names it in the
//   error text). A file that cannot be opened for writing is renamed over as
//   above, with a warning that its other names keep the old contents.
// `path` itself is never followed when it is a symbolic link: the rename
// replaces the link, and the in-place write refuses it. Callers that mean the
// link's target resolve it first.
ReplaceResult replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                    const ReplaceOptions& options = {});

// The same for the file named by the last component of `path` in the folder
// open as `dir_fd`. The folder part of `path` is never looked up: it only
// names the file in error texts and warnings. So a folder on the way that was
// swapped for a link after the caller opened `dir_fd` cannot redirect it.
ReplaceResult replace_file_contents_at(int dir_fd, const std::filesystem::path& path, std::string_view bytes,
                                       const ReplaceOptions& options = {});

}  // namespace tw::files
