#pragma once
#include "common/app_handle.hpp"

namespace tw {

// The setup hook: runs once on the main thread when the event loop has
// started and the configured windows exist. The start-up steps (database,
// tray, lock file, shortcut, bridge warm start) belong here; a step whose
// failure must end the program ends it through app.exit.
void setup(AppHandle& app);

}  // namespace tw
