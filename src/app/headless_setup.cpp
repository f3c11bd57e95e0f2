#include "app/headless_setup.hpp"

#include "app/states.hpp"
#include "db/database.hpp"
#include "db/recall_index.hpp"
#include "common/console.hpp"

namespace tw {

bool headless_setup(AppHandle& app) {
  register_initial_states(app.states());
  SharedPtr<db::Database> database;
  try { database = db::open_app_database(app.data_dir()); } catch (const std::exception& e) { console::err("Datenbank konnte nicht geöffnet werden: {}", e.what()); return false; }
  app.states().manage(database);
  try {
    app.states().manage_plain(db::open_recall_index(database, app.data_dir()));
  } catch (const std::exception& e) {
    console::err("Recall-Index nicht verfügbar: {}", e.what());
  }
  return true;
}

}  // namespace tw
