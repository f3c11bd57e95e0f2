/*
 * Starts the program in two stages: the headless one prepares the data and its states, and the
 * desktop one follows only if that succeeded. Steps the program cannot do without end in fatal(),
 * whose false travels up to the caller; the others log a warning and the start goes on.
 */
#include "app/startup.hpp"

#include <sys/stat.h>

#include "common/console.hpp"
#include "common/paths.hpp"
#include "db/database.hpp"
#include "db/recall_index.hpp"
#include "guard/permission_row.hpp"
#include "ipc/dispatcher.hpp"

namespace tw {

namespace {

// Always false, so that a step can print and stop in one return statement. Message "A" with cause
// "b" prints "A: b"; without a cause just "A".
bool fatal(const std::string& message, const std::string& cause = {}) {
  if (cause.empty()) console::err_line(message);
  else console::err("{}: {}", message, cause);
  return false;
}

void memory_init_task() { console::out_line("🧠 Initialisiere Gedächtnis-System..."); }

}  // namespace

bool run_headless_startup(AppHandle& app) {
  console::out_line("🤖 Tallowick gestartet");

  auto data_dir = find_app_data_dir();
  if (!data_dir) return fatal("Konnte App-Datenverzeichnis nicht ermitteln");
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);  // a failure shows at the open
  ::chmod(data_dir->c_str(), 0700);
  console::out("📦 Datenbank: {}", (*data_dir / "tallowick.db").string());

  SharedPtr<db::Database> database;
  try {
    database = db::open_app_database(*data_dir);
  } catch (const std::exception& e) {
    return fatal("Datenbank konnte nicht geöffnet werden", e.what());
  }
  app.states().manage(database);
  // The recall index is optional: when it fails, its state is not registered and the start
  // continues.
  try {
    app.states().manage_plain(db::open_recall_index(database, *data_dir));
  } catch (const std::exception& e) {
    console::err("Recall-Index nicht verfügbar: {}", e.what());
  }

  // Needs the open database, so it comes after every return above.
  guard::load_stored_rules(app, *database);

  spawn_task(memory_init_task);
  return true;
}

bool run_startup(AppHandle& app, const StartupSteps& steps) {
  if (!run_headless_startup(app)) return false;

  if (steps.icon_rgba.empty()) return fatal("Kein App-Icon konfiguriert");
  if (steps.build_tray) {
    if (auto err = steps.build_tray()) return fatal("Tray-Icon konnte nicht erstellt werden", *err);
  }
  console::out_line("🔲 Tray-Icon eingerichtet");

  // Comes after the last fatal step, so a start that fails earlier never claims the file.
  claim_lock_file(steps.lock_path);

  if (steps.register_shortcut) {
    if (auto err = steps.register_shortcut())
      console::out("⚠️ Global Hotkey Super+C nicht registriert: {}", *err);
    else
      console::out_line("⌨️ Global Hotkey registriert: Super+C");
  }

  if (steps.install_permission_handler) steps.install_permission_handler();

  if (steps.ensure_bridge) {
    // The task gets its own copy of the function, because steps is only a reference and may be
    // gone when the worker runs. A failure here cannot change the result, which is returned
    // without waiting.
    spawn_task([ensure = steps.ensure_bridge] {
      if (auto err = ensure())
        console::out("⚠️ Bridge-Start beim App-Start fehlgeschlagen: {} (wird bei erster Nachricht erneut versucht)",
                     *err);
      else
        console::out_line("🔌 Bridge beim Start initialisiert (warm)");
    });
  }
  return true;
}

}  // namespace tw
