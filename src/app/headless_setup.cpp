#include "app/headless_setup.hpp"

#include "app/states.hpp"
#include "db/database.hpp"
#include "common/console.hpp"

namespace tw {

bool headless_setup(AppHandle& app) {
  register_initial_states(app.states());
  try { app.states().manage(db::open_app_database(app.data_dir())); } catch (const std::exception& e) { console::err("Datenbank konnte nicht geöffnet werden: {}", e.what()); return false; }
  return true;
}

}  // namespace tw
