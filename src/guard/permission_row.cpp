/*
 * Reads stored permission rules from SQLite and files them in the guard rails. load_stored_rules
 * locks the database and the rails and calls load_permanent_rules, which turns each row into a
 * Permission through read_permission_row. A row that breaks a check throws and is skipped alone,
 * while a query that fails midway adds no rules at all.
 */
#include "guard/permission_row.hpp"

#include <limits>
#include <stdexcept>
#include <vector>

#include "common/console.hpp"
#include "db/database.hpp"

namespace tw::guard {

namespace {

std::string column_name(sqlite3_stmt* row, int i) {
  const char* n = sqlite3_column_name(row, i);
  return n ? n : std::to_string(i);
}

// The type is checked before sqlite3_column_text, which may convert the value, and the byte count
// is read after it, so it fits the UTF-8 text returned. Taking the length keeps embedded zero
// bytes.
std::string text_at(sqlite3_stmt* row, int i) {
  if (sqlite3_column_type(row, i) != SQLITE_TEXT)
    throw std::runtime_error("Spalte " + column_name(row, i) + " ist kein Text");
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(row, i)));
}

std::optional<std::string> optional_text_at(sqlite3_stmt* row, int i) {
  if (sqlite3_column_type(row, i) == SQLITE_NULL) return std::nullopt;
  return text_at(row, i);
}

}  // namespace

// The indexes 0 to 7 rely on the column order of kPermissionLoadQuery; change both together.
Permission read_permission_row(sqlite3_stmt* row) {
  Permission p;
  p.id = text_at(row, 0);
  p.pattern = text_at(row, 1);
  p.tool = optional_text_at(row, 2);
  p.path_pattern = optional_text_at(row, 3);
  // Only the two texts that add_permission writes: anything else ("DENY",
  // "Deny", "block") is a row nobody can vouch for, not a silent allow.
  std::string action = text_at(row, 4);
  if (action == "deny") p.action = PermissionAction::Deny;
  else if (action == "allow") p.action = PermissionAction::Allow;
  else throw std::runtime_error("Spalte " + column_name(row, 4) + " hat die unbekannte Aktion '" + action + "'");
  p.created_at = text_at(row, 5);
  if (sqlite3_column_type(row, 6) != SQLITE_INTEGER)
    throw std::runtime_error("Spalte " + column_name(row, 6) + " ist keine ganze Zahl");
  sqlite3_int64 n = sqlite3_column_int64(row, 6);
  // Checked before the cast: 2147483648 does not fit int32_t and throws instead of wrapping to a
  // negative count.
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("Spalte " + column_name(row, 6) + " liegt ausserhalb des Wertebereichs");
  p.use_count = static_cast<int32_t>(n);
  p.last_used = optional_text_at(row, 7);
  p.permission_type = PermissionType::Permanent;
  return p;
}

// Returns the number of rules added by this call; 0 also stands for a failed prepare or a
// broken-off query.
size_t load_permanent_rules(sqlite3* db, GuardRails& rails) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kPermissionLoadQuery, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return 0;
  }
  std::vector<Permission> loaded;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    try {
      loaded.push_back(read_permission_row(stmt));
    } catch (const std::exception& e) {
      // The id may be the very column that failed, so its type is tested again before it is read
      // for the log.
      std::string id = sqlite3_column_type(stmt, 0) == SQLITE_TEXT
                           ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                           : "(ohne id)";
      console::out("⚠️ Permission {} übersprungen (unlesbar): {}", id, e.what());
    }
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return 0;  // the query broke off: load nothing
  size_t count = loaded.size();
  for (auto& p : loaded) rails.file(std::move(p));
  console::out("🛡️ {} permanente Permissions geladen",
               rails.permanent_permissions.size() + rails.session_permissions.size());
  return count;
}

void load_stored_rules(AppHandle& app, Shared<db::Database>& database) {
  auto rails = app.state<GuardRails>();
  if (!rails) return;
  auto db = database.lock();
  auto g = rails->lock();
  load_permanent_rules(db->handle(), *g);
}

}  // namespace tw::guard
