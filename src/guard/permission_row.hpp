#pragma once
// Reading stored permission rules back at start-up.
#include <sqlite3.h>

#include <string>

#include "common/app_handle.hpp"
#include "common/shared.hpp"
#include "guard/guard_rails.hpp"

namespace tw::db {
class Database;
}

namespace tw::guard {

inline constexpr const char* kPermissionLoadQuery =
    "SELECT id, pattern, tool, path_pattern, action, created_at, use_count, last_used FROM permissions";

// Turns the current row of the load query into a rule (always Permanent).
// Throws std::runtime_error naming the column when the row is unreadable.
Permission read_permission_row(sqlite3_stmt* row);

// Loads every readable row into `rails` (an unreadable row is skipped with a
// warning naming its id) and prints the rule line. Returns the number loaded;
// a query that cannot run loads nothing and prints nothing.
size_t load_permanent_rules(sqlite3* db, GuardRails& rails);

// The start-up load: the registered GuardRails (none: nothing to do) from the
// opened store, the Database locked before the GuardRails.
void load_stored_rules(AppHandle& app, Shared<db::Database>& database);

}  // namespace tw::guard
