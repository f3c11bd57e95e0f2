#include "common/console.hpp"
#include "lib/lock_file.hpp"
#include "lib/run.hpp"

namespace tw {

void on_run_event(AppHandle&, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  remove_lock_file();
  console::out_line("🔒 Lock-Datei aufgeräumt, App beendet. Bridge-Daemon läuft weiter.");
}

}  // namespace tw
