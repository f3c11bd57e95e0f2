// Settings and the store's statistics.
#include "session/topics.hpp"


#include "db/command_support.hpp"

namespace tw::session {

using db::Database;
using db::with_db;
namespace {

// ------------------------------------------------------ settings and stats

json get_setting(CommandContext& c) {
  auto key = c.args.required<std::string>("key");
  return with_db(c, [&](Database& db) {
    auto v = db.get_setting(key);
    // A key with no stored value answers null, not an error, so the page can tell an unset setting
    // from one stored as an empty text.
    return v ? json(*v) : json(nullptr);
  });
}

json set_setting(CommandContext& c) {
  // The key has to be read first, since it decides how the value is read.
  auto key = c.args.required<std::string>("key");
  // The working folder is a path: the file commands and the agent start there.
  auto value = key == "working_dir" ? c.args.required_path("value") : c.args.required<std::string>("value");
  return with_db(c, [&](Database& db) {
    db.set_setting(key, value);
    return json(nullptr);
  });
}

json get_all_settings(CommandContext& c) {
  return with_db(c, [&](Database& db) {
    json out = json::object();
    // Starting from json::object() makes a store without settings answer {} and not null.
    for (auto& [k, v] : db.all_settings()) out[k] = v;
    return out;
  });
}

json get_db_stats(CommandContext& c) {
  return with_db(c, [&](Database& db) { return json(db.get_stats()); });
}

}  // namespace

void register_settings_commands(CommandTable& t) {
  t.add("get_setting", Launch::Task, get_setting);
  t.add("set_setting", Launch::Task, set_setting);
  t.add("get_all_settings", Launch::Task, get_all_settings);
  t.add("get_db_stats", Launch::Task, get_db_stats);
  // Bound to the same function as get_db_stats: the call opens nothing beyond what with_db does
  // and answers the statistics.
  t.add("init_database", Launch::Task, get_db_stats);
}

}  // namespace tw::session
