#pragma once
#include "ipc/command.hpp"

namespace tw::hooks {

// Firing hooks, their history, switching and listing them.
void register_commands(CommandTable& table);

}  // namespace tw::hooks
