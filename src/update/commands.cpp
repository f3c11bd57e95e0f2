#include "update/commands.hpp"

namespace tw::update {

void register_commands(CommandTable& table) {
  table.add("get_current_version", Launch::MainThread, [](CommandContext&) { return json(kBuildVersion); });
}

}  // namespace tw::update
