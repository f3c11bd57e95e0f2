#pragma once
// A database on a temp file, removed afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "db/database.hpp"

namespace twtest {

inline std::filesystem::path fresh_dir(const std::string& tag) {
  static std::atomic<int> n{0};
  auto d = std::filesystem::temp_directory_path() /
           ("tw-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::remove_all(d);
  return d;
}

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& tag = "db") : path(fresh_dir(tag)) { std::filesystem::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline int64_t count(tw::db::Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  st.step();
  return *st.column_int64(0);
}

inline tw::db::Session session_row(const std::string& id, const std::string& updated = "2026-01-01T00:00:00+00:00",
                                   const std::string& status = "active") {
  tw::db::Session s;
  s.id = id;
  s.title = "T " + id;
  s.status = status;
  s.created_at = "2026-01-01T00:00:00+00:00";
  s.updated_at = updated;
  return s;
}

inline void insert_session(tw::db::Database& db, const tw::db::Session& s) {
  auto st = db.prepare(
      "INSERT INTO sessions (id, claude_session_id, title, working_dir, message_count, token_input, token_output, "
      "cost_usd, status, created_at, updated_at, last_message) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
  st.bind(1, s.id).bind(2, s.claude_session_id).bind(3, s.title).bind(4, s.working_dir).bind(5, s.message_count);
  st.bind(6, s.token_input).bind(7, s.token_output).bind(8, s.cost_usd).bind(9, s.status).bind(10, s.created_at);
  st.bind(11, s.updated_at).bind(12, s.last_message);
  st.run();
}

inline tw::db::ChatMessage message(const std::string& id, const std::string& session, const std::string& role,
                                   const std::string& content, const std::string& ts = "2026-01-01T00:00:00.000Z") {
  return tw::db::ChatMessage{id, session, role, content, std::nullopt, std::nullopt, ts};
}

}  // namespace twtest

// Commands of the store run through the real launch step on a headless app
// whose Database lives in a temp directory.
#include "db/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/headless_app.hpp"
#include "session/commands.hpp"

namespace twtest {

// Runs commands of `table` through the real launch step on `app`: the answer
// of one that must succeed, or the error text of one that must fail.
struct CommandCalls {
  std::shared_ptr<tw::HeadlessApp> app = std::make_shared<tw::HeadlessApp>();
  const tw::CommandTable* commands = nullptr;

  tw::Reply call(const std::string& name, tw::json args = tw::json::object()) {
    auto* e = commands->find(name);
    if (!e) return tw::Reply::reject("no such command " + name);
    return tw::run_command(*e, tw::Payload::of(std::move(args)), *app);
  }
  tw::json ok(const std::string& name, tw::json args = tw::json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
    return r.answer_value();
  }
  // The answer's JSON text as the page gets it.
  std::string text(const std::string& name, tw::json args = tw::json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
    return r.answer_text();
  }
  std::string err(const std::string& name, tw::json args = tw::json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << " answered " << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }
};

struct StoreApp : CommandCalls {
  TempDir dir{"store"};
  tw::CommandTable table;
  tw::SharedPtr<tw::db::Database> shared;

  StoreApp() : StoreApp([](const std::filesystem::path&) {}) {}
  // `before` gets the data folder before the store in it is opened (to leave
  // an older store there).
  template <typename F>
  explicit StoreApp(F&& before) {
    std::filesystem::create_directories(dir.path / "data");
    before(dir.path / "data");
    shared = tw::db::open_app_database(dir.path / "data");
    app->states().manage(shared);
    tw::db::register_commands(table);
    tw::session::register_commands(table);
    commands = &table;
  }

  int64_t count(const std::string& sql) { return twtest::count(*shared->lock(), sql); }
  void exec(const std::string& sql) { shared->lock()->exec(sql); }
};

inline std::vector<std::string> keys_of(const tw::json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace twtest
