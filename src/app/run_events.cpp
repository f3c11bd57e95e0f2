/*
 * Passes the shell's exit event on and ignores every other one.
 */
#include "common/console.hpp"
#include "app/handlers.hpp"
#include "app/run.hpp"

namespace tw {

void on_run_event(AppHandle&, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  on_exit_event();
}

}  // namespace tw
