#pragma once
// What the store's commands share: running work on the locked database, with
// a database failure answered as the command's error text.
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "db/database.hpp"
#include "ipc/command.hpp"

namespace tw::db {

// Runs `f(Database&)` with the store locked. A database error (or a command
// error) is answered after the lock is released, so it leaves the state
// usable; only a real fault inside marks it poisoned.
template <typename F>
auto with_db(CommandContext& c, F&& f) -> decltype(f(std::declval<Database&>())) {
  auto shared = c.state<Database>();
  std::string error;
  {
    auto db = shared->lock();
    try {
      return f(*db);
    } catch (const DbError& e) {
      error = e.what();
    } catch (const CommandError& e) {
      error = e.what();
    }
  }
  throw CommandError(std::move(error));
}

// As with_db, for commands that declare the store: a lock poisoned by an
// earlier fault answers the poisoned-lock text.
template <typename F>
auto with_db_checked(CommandContext& c, F&& f) -> decltype(f(std::declval<Database&>())) {
  auto shared = c.declared<Database>("dbState");
  std::string error;
  {
    auto db = shared->lock_checked();
    try {
      return f(*db);
    } catch (const DbError& e) {
      error = e.what();
    } catch (const CommandError& e) {
      error = e.what();
    }
  }
  throw CommandError(std::move(error));
}

// A list of records as a JSON array.
template <typename T>
json to_array(const std::vector<T>& items) {
  json out = json::array();
  for (auto& i : items) out.push_back(i);
  return out;
}

}  // namespace tw::db
