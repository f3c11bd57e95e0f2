/*
 * Declares the function that enters the knowledge commands into a table.
 */
#pragma once
#include "ipc/command.hpp"

namespace tw::knowledge {

void register_commands(CommandTable& table);

}  // namespace tw::knowledge
