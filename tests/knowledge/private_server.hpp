#pragma once
// A private MariaDB server for the knowledge tests: its own datadir, socket
// and loopback address (127.0.0.N, port 3306, N in 2–254), started once per
// test program and stopped by its pid. Never the machine's own server.
#include <gtest/gtest.h>
#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace twtest {

inline constexpr const char* kKbPassword = "Kb@7f/#?:x";

class PrivateServer {
 public:
  // The shared server, started on first use; nullptr (with `why`) when it
  // could not be started.
  static PrivateServer* get(std::string* why = nullptr);
  static void stop_shared();

  const std::string& host() const { return host_; }
  // Admin statements over the socket.
  void exec(const std::string& sql);
  int64_t scalar(const std::string& sql);
  // Server-wide number of connection attempts so far.
  int64_t connections() { return status("Connections"); }
  int64_t status(const std::string& name);
  // Drops and recreates the table (InnoDB, FULLTEXT(title, content, tags)).
  void reset_table();
  // Inserts one row; answers its id.
  int64_t add(const std::string& category, const std::string& title, const std::string& content,
              std::optional<std::string> tags = std::nullopt, int priority = 2, const std::string& status = "active",
              int usage_count = 0);
  // Points the CLAUDE_MYSQL_ variables of this process at the server.
  void use_in_process();

  ~PrivateServer();

 private:
  PrivateServer() = default;
  bool start(std::string& why);
  std::string dir_, socket_, host_;
  int pid_ = -1;
  MYSQL* admin_ = nullptr;
};

// Escapes a text for an SQL literal of the admin connection.
std::string sql_quote(MYSQL* m, const std::string& s);

// A loopback address whose port 3306 is free right now (127.0.0.N).
std::string free_loopback_3306(int avoid_n = 0);

// A listener on 127.0.0.N:3306 that accepts (through the kernel's backlog)
// and never sends a greeting; closed when destroyed.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  const std::string& host() const { return host_; }

 private:
  int fd_ = -1;
  std::string host_;
};

// Fixture base: skips when no server could be started.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = PrivateServer::get(&why);
    if (!server) GTEST_FAIL() << "Privater MariaDB-Server nicht gestartet: " << why;
    server->use_in_process();
  }
  PrivateServer* server = nullptr;
};

// The knowledge ids a hints block names ("**#12**"), in order.
inline std::vector<int64_t> ids_in(const std::string& block) {
  std::vector<int64_t> ids;
  std::regex re(R"(\*\*#(\d+)\*\*)");
  for (std::sregex_iterator it(block.begin(), block.end(), re), end; it != end; ++it)
    ids.push_back(std::stoll((*it)[1]));
  return ids;
}

}  // namespace twtest
