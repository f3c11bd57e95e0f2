#pragma once
// The single-instance lock file: records which process is the running
// instance, so that a later start tells a live instance from a crash's leftover.
#include <filesystem>

#include "common/runtime_dir.hpp"

namespace tw {

// tallowick.lock in the user's runtime folder.
inline std::filesystem::path lock_file_path() { return runtime_file("tallowick.lock"); }

// Reports what it finds and writes this process's id; never fails. The
// file's folder is made a runtime folder (see prepare_runtime_folder); a
// folder that cannot be, or a file of another user, leaves it untouched.
void claim_lock_file(const std::filesystem::path& path = lock_file_path());

// Removes the file while it still holds this process's id; never fails.
void remove_lock_file(const std::filesystem::path& path = lock_file_path());

}  // namespace tw
