/*
 * Declares the function that adds the update commands to a CommandTable.
 */
#pragma once
#include "ipc/command.hpp"
#include "update/check.hpp"

namespace tw::update {

void register_commands(CommandTable& table);

}  // namespace tw::update
