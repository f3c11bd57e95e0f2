#pragma once
// The user's own folder for the program's runtime files: the bridge's socket
// and pid file and the single-instance lock file. Each user of the machine
// has a folder of their own, so no user can take another's paths first.
#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tw {

// $XDG_RUNTIME_DIR/tallowick when XDG_RUNTIME_DIR is an absolute path to a
// folder of this user; else /tmp/tallowick-<uid>. Only computes the path: the
// folder is made by prepare_runtime_folder.
std::filesystem::path runtime_dir();

// The file `name` in runtime_dir().
std::filesystem::path runtime_file(std::string_view name);

// Creates `dir` with mode 0700 when it is missing (its parent must exist).
// Refuses it when it is a link, no folder, belongs to another user or is open
// to others (any group or other permission). Answers the German error text
// naming the folder, or nothing when the folder can be used.
std::optional<std::string> prepare_runtime_folder(const std::filesystem::path& dir);

// The owner's uid when `path` exists (a link is not followed) and belongs to
// another user.
std::optional<uid_t> foreign_owner(const std::filesystem::path& path);

// Readies the folder of each file (prepare_runtime_folder) and refuses a file
// that belongs to another user. Each file comes with its German name for the
// error ("Bridge-Socket", "PID-Datei"). Answers the first error text.
std::optional<std::string> prepare_runtime_files(
    std::initializer_list<std::pair<std::filesystem::path, std::string_view>> files);

}  // namespace tw
