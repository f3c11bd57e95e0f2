#pragma once
#include "ipc/command.hpp"

namespace tw::update {

inline constexpr const char* kBuildVersion = "20260502-2250";

void register_commands(CommandTable& table);

}  // namespace tw::update
