#pragma once
#include "ipc/app_handle.hpp"

namespace tw {

// What `setup` registers that commands need, without windows: used by the
// headless runner so that commands see the same states as in the app.
// Returns false (after printing why) when a required step failed.
bool headless_setup(AppHandle& app);

}  // namespace tw
