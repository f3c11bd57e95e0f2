#pragma once
// What the store's commands share: running work on the locked database, with
// a database failure answered as the command's error text.
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "db/database.hpp"
#include "ipc/command.hpp"

namespace tw::db {

namespace detail {
template <typename Lock, typename F>
auto on_locked(Lock&& lock_store, F&& f) -> decltype(f(std::declval<Database&>())) {
  std::string error;
  {
    auto db = lock_store();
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
}  // namespace detail

// Runs `f(Database&)` with the store locked. A database error (or a command
// error) is answered after the lock is released, so it leaves the state
// usable; only a real fault inside marks it poisoned.
template <typename F>
auto with_db(CommandContext& c, F&& f) -> decltype(f(std::declval<Database&>())) {
  auto shared = c.state<Database>();
  return detail::on_locked([&] { return shared->lock(); }, std::forward<F>(f));
}

// As with_db, for commands that declare the store: a lock poisoned by an
// earlier fault answers the poisoned-lock text.
template <typename F>
auto with_db_checked(CommandContext& c, F&& f) -> decltype(f(std::declval<Database&>())) {
  auto shared = c.declared<Database>("dbState");
  return detail::on_locked([&] { return shared->lock_checked(); }, std::forward<F>(f));
}

// A list of records as a JSON array.
template <typename T>
json to_array(const std::vector<T>& items) {
  json out = json::array();
  for (auto& i : items) out.push_back(i);
  return out;
}

}  // namespace tw::db
