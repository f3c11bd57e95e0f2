#pragma once
#include "ipc/command.hpp"

namespace tw::teaching {

// The presentation window: open, close, clear its deck, send it slides, and
// the page's word that it listens.
void register_commands(CommandTable& table);

}  // namespace tw::teaching
