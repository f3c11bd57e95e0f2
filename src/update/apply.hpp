#pragma once
// apply_update: the downloaded program takes the place of the installed
// one, with a backup until the swap succeeded, and the program restarts
// from its new file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "common/lock_file.hpp"

namespace tw::update {

struct UpdateTarget {
  std::filesystem::path path;
  std::string label;  // "AppImage" or "Nix-Wrapper-Binary"
};

// APPIMAGE when set; else TALLOWICK_BIN in the Nix-wrapper mode; else none.
std::optional<UpdateTarget> choose_update_target();

std::filesystem::path backup_path(const std::filesystem::path& target);

struct ApplyOptions {
  std::filesystem::path lock_path = lock_file_path();
  std::chrono::milliseconds announce_wait{2000};
  // Starts the program anew from the given file; by default the shell's
  // restart. Returns only when the restart could not take place.
  std::function<void(const std::filesystem::path&)> restart;
  // Runs between the backup and the new file's rename (lets a test make the
  // rename fail).
  std::function<void()> before_install;
};

// Returns only after the restart was requested; throws CommandError with the
// German text on every failure.
void apply_update(AppHandle& app, const std::string& update_path, const ApplyOptions& options = {});

}  // namespace tw::update
