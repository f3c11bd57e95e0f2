#pragma once
// The context and memory commands through the real launch step, on a store
// in a temp directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../db/temp_db.hpp"
#include "context/commands.hpp"
#include "memory/commands.hpp"

namespace twtest {

struct ContextApp : StoreApp {
  ContextApp() {
    tw::context::register_commands(table);
    tw::memory::register_commands(table);
  }
  void set(const std::string& key, const std::string& value, std::optional<int> priority = std::nullopt) {
    tw::json args{{"key", key}, {"value", value}};
    if (priority) args["priority"] = *priority;
    ok("set_sticky_context", args);
  }
  std::string text(const std::string& sql) {
    auto db = shared->lock();
    auto st = db->prepare(sql);
    if (!st.step()) return "<keine Zeile>";
    auto v = st.column_text(0);
    return v ? *v : "<NULL>";
  }
};

}  // namespace twtest
