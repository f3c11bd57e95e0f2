#pragma once
#include "common/app_handle.hpp"

namespace tw {

// The program's states and its start-up without the desktop steps (tray,
// lock file, shortcut, permission handler, bridge warm start): used by the
// headless runner so that commands see what they see in the app.
// Returns false (after printing why) when a required step failed.
bool headless_setup(AppHandle& app);

}  // namespace tw
