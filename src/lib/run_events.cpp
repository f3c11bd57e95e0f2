/*
 * Runs the exit handler on the Exit event and ignores the rest.
 */
#include "common/console.hpp"
#include "lib/handlers.hpp"
#include "lib/run.hpp"

namespace tw {

void on_run_event(AppHandle&, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  on_exit_event();
}

}  // namespace tw
