#pragma once
// The start-up sequence that `setup` runs once on the main thread: database,
// stored rules, memory init, tray, lock file, shortcut, permission handler and
// the bridge warm start. The desktop steps are handed in by the shell, so the
// sequence runs headless in tests too.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "common/lock_file.hpp"

namespace tw {

struct StartupSteps {
  // Builds the tray icon and its menu; an error text fails the start.
  std::function<std::optional<std::string>()> build_tray;
  // Registers Super+C; an error text is the cause of a warning.
  std::function<std::optional<std::string>()> register_shortcut;
  // Installs the permission handler on the main web view, when there is one.
  std::function<void()> install_permission_handler;
  // Connects the bridge (warm start, on a worker); an error text is logged.
  std::function<std::optional<std::string>()> ensure_bridge;
  std::filesystem::path lock_path = lock_file_path();
  // The default window icon (RGBA); empty when the configuration has none.
  std::string_view icon_rgba;
};

// The steps that need no desktop, in the same order: the start line, the
// data folder, the database, the stored rules and the memory init. The
// headless runner runs only these. False (after printing why) on a fatal stop.
bool run_headless_startup(AppHandle& app);

// Runs every step in order. A fatal stop prints its message (": " and the
// cause, when there is one) to standard error and answers false; the caller
// then ends the process with a failure status.
bool run_startup(AppHandle& app, const StartupSteps& steps);

}  // namespace tw
