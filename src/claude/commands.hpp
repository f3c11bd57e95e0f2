#pragma once
#include "ipc/command.hpp"

namespace tw::claude {

// Every host command of the agent bridge.
void register_commands(CommandTable& table);

}  // namespace tw::claude
