#include "app/headless_setup.hpp"

#include "app/states.hpp"
#include "db/database.hpp"
#include "common/console.hpp"
#include "guard/permission_row.hpp"

namespace tw {

bool headless_setup(AppHandle& app) {
  register_initial_states(app.states());
  SharedPtr<db::Database> database;
  try { database = db::open_app_database(app.data_dir()); } catch (const std::exception& e) { console::err("Datenbank konnte nicht geöffnet werden: {}", e.what()); return false; }
  app.states().manage(database);
  guard::load_stored_rules(app, *database);
  return true;
}

}  // namespace tw
