#pragma once
#include "ipc/command.hpp"

namespace tw::fonts {

// missing_font_families {families: string[]} → the names the web view finds no font for.
void register_commands(CommandTable& table);

}  // namespace tw::fonts
