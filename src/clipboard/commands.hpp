#pragma once
#include "ipc/command.hpp"

namespace tw::clipboard {

// Switching the clipboard watcher on and off, and asking whether it is on.
void register_commands(CommandTable& table);

}  // namespace tw::clipboard
