/*
 * Registers the initial states on the handle, then returns true.
 */
#include "lib/headless_setup.hpp"

#include "lib/states.hpp"

namespace tw {

bool headless_setup(AppHandle& app) {
  register_initial_states(app.states());
  return true;
}

}  // namespace tw
