#pragma once
// A database on a temp file, removed afterwards.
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
