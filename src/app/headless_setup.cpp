/*
 * Registers the states first and then runs the headless start-up on them.
 */
#include "app/headless_setup.hpp"

#include "app/startup.hpp"
#include "app/states.hpp"

namespace tw {

bool headless_setup(AppHandle& app) {
  register_initial_states(app.states());
  return run_headless_startup(app);
}

}  // namespace tw
