#pragma once
#include "ipc/command.hpp"

namespace tw::programs {

// Desktop actions, D-Bus, the browser hint, screenshots and the virtual display.
void register_commands(CommandTable& table);

}  // namespace tw::programs
