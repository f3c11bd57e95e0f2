#pragma once
#include "common/registry.hpp"

namespace tw {

// Builds the five shared states and the knowledge-server pool with their
// initial values and registers them in order (shared by run and hostcall).
void register_initial_states(StateRegistry& registry);

}  // namespace tw
