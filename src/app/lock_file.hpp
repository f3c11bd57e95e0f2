#pragma once
// The single-instance lock file: records which process is the running
// instance, so that a later start tells a live instance from a crash's leftover.
#include <filesystem>

namespace tw {

inline constexpr const char* kLockFilePath = "/tmp/tallowick.lock";

// Reports what it finds and writes this process's id; never fails.
void claim_lock_file(const std::filesystem::path& path = kLockFilePath);

// Removes the file while it still holds this process's id; never fails.
void remove_lock_file(const std::filesystem::path& path = kLockFilePath);

}  // namespace tw
