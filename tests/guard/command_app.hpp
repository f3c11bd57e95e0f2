#pragma once
// A headless app with the program's states and command table and a store in
// a temp directory; and hostcall runs on a temp data folder. Shared by the
// guard, hook and audit tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../db/temp_db.hpp"
#include "app/states.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "guard/permission_row.hpp"
#include "app/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/headless_app.hpp"

namespace twtest {

struct CommandApp : CommandCalls {
  TempDir dir{"cmdapp"};
  tw::SharedPtr<tw::db::Database> database;

  CommandApp() {
    tw::register_initial_states(app->states());
    database = tw::db::open_app_database(dir.path / "data");
    app->states().manage(database);
    tw::guard::load_stored_rules(*app, *database);
    commands = &tw::command_table();
  }

  void exec(const std::string& sql) { database->lock()->exec(sql); }
  int64_t count(const std::string& sql) { return twtest::count(*database->lock(), sql); }
  // The events emitted since the last call, by name.
  std::vector<tw::HeadlessApp::Event> take_events() {
    auto all = app->events();
    std::vector<tw::HeadlessApp::Event> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  size_t seen_ = 0;
};

// Console lines of `f` from both streams (log lines may go to either).
template <typename F>
std::string console_of(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  auto out = testing::internal::GetCapturedStdout();
  return out + testing::internal::GetCapturedStderr();
}

// hostcall on one data folder: every run of one Hostcall sees the same store.
struct Hostcall {
  TempDir home{"hostcall-guard"};

  tw::process::Result run(std::vector<std::string> args, bool events = false) const {
    if (events) args.insert(args.begin(), "--events");
    args.insert(args.begin(), std::string(TW_BUILD_DIR) + "/hostcall");
    tw::process::Options o;
    o.timeout = std::chrono::seconds(60);
    o.env_set = {{"XDG_DATA_HOME", home.path.string()}, {"HOME", home.path.string()}};
    return tw::process::run(args, o);
  }
  std::filesystem::path db_file() const { return home.path / tw::kAppIdentifier / "tallowick.db"; }
  // Works on the store between runs, as another program would.
  void exec(const std::string& sql) const { tw::db::Database(db_file()).exec(sql); }
};

// The lines of a text that begin with `prefix`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    auto line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    at = end + 1;
  }
  return out;
}

}  // namespace twtest
