/*
 * Runs one MariaDB server for the whole test program and offers helpers to find or occupy a
 * loopback address. The first get() tries up to three starts and keeps the result in file-wide
 * variables, so later fixtures share either the server or the failure text. start() prepares a
 * data folder, forks the server and waits until an admin connection over the socket succeeds, then
 * creates the database, the user and the table. The SQL helpers all use that connection. After the
 * last test the environment object stops the server, and the destructor removes its folder.
 */
#include "private_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/process.hpp"
#include "knowledge/mariadb_library.hpp"

namespace fs = std::filesystem;

namespace twtest {

namespace {

std::unique_ptr<PrivateServer> g_server;
// Set on the first get() whatever its outcome, so a machine without MariaDB pays for the failed
// attempts once and not in each test.
bool g_tried = false;
std::string g_why;

// The client library as the knowledge connection loads it; start() checks it loaded.
const tw::knowledge::MariadbLibrary& db() { return tw::knowledge::mariadb_library(); }

// Tests an address by binding to it and letting go again. The answer holds only for that moment:
// another program can take the port before the caller does.
bool port_free(const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3306);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string whoami() {
  auto r = tw::process::run({"id", "-un"});
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s.empty() ? "root" : s;
}

// gtest calls TearDown after the last test, while main is still running, so the server does not
// have to wait for the destruction of static objects.
class StopAtExit : public ::testing::Environment {
 public:
  void TearDown() override { PrivateServer::stop_shared(); }
};
// The variable exists so that the registration runs before main. gtest owns the object from here
// on and deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new StopAtExit);

}  // namespace

std::string free_loopback_3306(int avoid_n) {
  // The pid and the clock together give test programs that start at the same time different
  // sequences, so they rarely reach for the same address.
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The remainder is 0 to 252, so n is 2 to 254, which leaves out the usual loopback address
    // ending in 1 and the one ending in 255. The default avoid_n of 0 is not in that range and
    // excludes nothing.
    int n = 2 + static_cast<int>(rng() % 253);
    if (n == avoid_n) continue;
    std::string host = "127.0.0." + std::to_string(n);
    if (port_free(host)) return host;
  }
  throw std::runtime_error("keine freie Loopback-Adresse mit Port 3306");
}

SilentListener::SilentListener() {
  host_ = free_loopback_3306();
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3306);
  ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
  // There is deliberately no accept(): after listen() the kernel completes the connection by
  // itself, and the client then waits for a greeting.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
    throw std::runtime_error("Lauscher auf " + host_ + " nicht möglich");
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

PrivateServer* PrivateServer::get(std::string* why) {
  if (!g_tried) {
    g_tried = true;
    // A start can lose a race with another test program's server on the
    // machine (address, data folder): try again with a fresh one.
    for (int attempt = 0; attempt < 3 && !g_server; ++attempt) {
      // The constructor is private, which rules out make_unique. A failed attempt is destroyed at
      // the end of its round, before the next one uses the same folder name.
      std::unique_ptr<PrivateServer> s(new PrivateServer);
      std::string why_now;
      if (s->start(why_now)) g_server = std::move(s);
      else g_why += (g_why.empty() ? "" : "; ") + why_now;
    }
  }
  if (!g_server && why) *why = g_why;
  return g_server.get();
}

// g_tried stays true, so a get() after this returns nullptr and does not start a second server.
void PrivateServer::stop_shared() { g_server.reset(); }

bool PrivateServer::start(std::string& why) {
  if (!db()) {
    why = db().load_error;
    return false;
  }
  auto mariadbd = tw::process::find_on_path("mariadbd");
  // /usr/sbin is often not on the PATH of an ordinary user.
  if (!mariadbd && fs::exists("/usr/sbin/mariadbd")) mariadbd = "/usr/sbin/mariadbd";
  auto install = tw::process::find_on_path("mariadb-install-db");
  if (!mariadbd || !install) {
    why = "mariadbd oder mariadb-install-db fehlt (Paket mariadb-server)";
    return false;
  }
  dir_ = (fs::temp_directory_path() / ("tw-kb-" + std::to_string(::getpid()))).string();
  // A failed attempt or an older process with the same pid may have left files, and the
  // installation needs a fresh data folder.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  socket_ = dir_ + "/mysqld.sock";
  std::string user = whoami();
  tw::process::Options o;
  o.timeout = std::chrono::seconds(120);
  // Socket authentication lets the current system user log in without a password, which the admin
  // connection below depends on. --no-defaults has to be the first option and keeps the machine's
  // own configuration out.
  auto r = tw::process::run({*install, "--no-defaults", "--datadir=" + dir_ + "/data", "--user=" + user,
                             "--auth-root-authentication-method=socket", "--skip-test-db"},
                            o);
  if (!r.success()) {
    why = "mariadb-install-db: " + r.out + r.err;
    return false;
  }
  // The address is picked only now, after the slow installation, to keep the time short in which
  // someone else could take it.
  host_ = free_loopback_3306();
  std::vector<std::string> args{*mariadbd,
                                "--no-defaults",
                                "--datadir=" + dir_ + "/data",
                                "--socket=" + socket_,
                                "--port=3306",
                                "--bind-address=" + host_,
                                "--user=" + user,
                                "--skip-log-bin",
                                "--skip-name-resolve",
                                "--innodb-buffer-pool-size=16M",
                                "--pid-file=" + dir_ + "/mysqld.pid",
                                "--log-error=" + dir_ + "/error.log"};
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server's output goes nowhere, so it can't mix with the test output; its messages are in
    // error.log.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be given to another process. With -1 the
      // destructor sends no signal to it.
      pid_ = -1;
      why = "mariadbd endete beim Start; siehe " + dir_ + "/error.log";
      return false;
    }
    admin_ = db().init(nullptr);
    if (db().real_connect(admin_, "localhost", user.c_str(), nullptr, nullptr, 0, socket_.c_str(), 0)) break;
    db().close(admin_);
    // A handle whose connection failed is not used again; each round makes a new one. A null
    // pointer after the loop thus means that the time ran out.
    admin_ = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!admin_) {
    why = "mariadbd antwortet nicht auf " + socket_;
    return false;
  }
  exec("CREATE DATABASE claude CHARACTER SET utf8mb4");
  exec(std::string("CREATE USER 'claude'@'%' IDENTIFIED BY ") + sql_quote(admin_, kKbPassword));
  exec("GRANT ALL ON claude.* TO 'claude'@'%'");
  // The later statements name the table without a database, so this has to come before
  // reset_table().
  exec("USE claude");
  reset_table();
  return true;
}

PrivateServer::~PrivateServer() {
  if (admin_) db().close(admin_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // waitpid() returns 0 as long as the server is still running and reaps it once it has ended.
    // After 30 seconds it is killed, and the folder is deleted only when the process is gone.
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string sql_quote(MYSQL* m, const std::string& s) {
  // In the worst case each byte gets a backslash, and the library adds a closing NUL. For a'b that
  // is a buffer of 7 bytes, of which 4 are used.
  std::string out(s.size() * 2 + 1, '\0');
  out.resize(db().real_escape_string(m, out.data(), s.data(), static_cast<unsigned long>(s.size())));
  return "'" + out + "'";
}

void PrivateServer::exec(const std::string& sql) {
  if (db().query(admin_, sql.c_str())) throw std::runtime_error(sql + ": " + db().error(admin_));
  // A result has to be fetched and freed before the connection accepts the next statement.
  // Statements without rows give a null pointer here.
  if (MYSQL_RES* r = db().store_result(admin_)) db().free_result(r);
}

int64_t PrivateServer::scalar(const std::string& sql) {
  if (db().query(admin_, sql.c_str())) throw std::runtime_error(sql + ": " + db().error(admin_));
  MYSQL_RES* r = db().store_result(admin_);
  MYSQL_ROW row = r ? db().fetch_row(r) : nullptr;
  // No row and a NULL value both come out as 0; a caller can't tell them from a real zero.
  int64_t v = row && row[0] ? std::stoll(row[0]) : 0;
  if (r) db().free_result(r);
  return v;
}

int64_t PrivateServer::status(const std::string& name) {
  if (db().query(admin_, ("SHOW GLOBAL STATUS LIKE '" + name + "'").c_str()))
    throw std::runtime_error(db().error(admin_));
  MYSQL_RES* r = db().store_result(admin_);
  MYSQL_ROW row = db().fetch_row(r);
  // Each row is a name and its value, hence column 1.
  int64_t v = std::stoll(row[1]);
  db().free_result(r);
  return v;
}

void PrivateServer::reset_table() {
  // Dropping the table, unlike deleting its rows, also starts the ids at 1 again; tests that name
  // fixed ids count on it.
  exec("DROP TABLE IF EXISTS knowledge");
  exec(
      "CREATE TABLE knowledge (id BIGINT AUTO_INCREMENT PRIMARY KEY, category VARCHAR(64) NOT NULL, "
      "title VARCHAR(255) NOT NULL, content LONGTEXT NOT NULL, tags TEXT NULL, priority INT NOT NULL DEFAULT 2, "
      "status VARCHAR(32) NOT NULL DEFAULT 'active', related_ids TEXT NULL, source VARCHAR(64) NULL, "
      "created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, usage_count INT NOT NULL DEFAULT 0, "
      "last_used DATETIME NULL, FULLTEXT(title, content, tags)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
}

int64_t PrivateServer::add(const std::string& category, const std::string& title, const std::string& content,
                           std::optional<std::string> tags, int priority, const std::string& status,
                           int usage_count) {
  // NOW() has a resolution of one second, so rows added in a row often share their times. A test
  // that depends on their age has to set updated_at itself.
  exec("INSERT INTO knowledge (category, title, content, tags, priority, status, usage_count, created_at, "
       "updated_at) VALUES (" +
       sql_quote(admin_, category) + ", " + sql_quote(admin_, title) + ", " + sql_quote(admin_, content) + ", " +
       (tags ? sql_quote(admin_, *tags) : "NULL") + ", " + std::to_string(priority) + ", " +
       sql_quote(admin_, status) + ", " + std::to_string(usage_count) + ", NOW(), NOW())");
  return static_cast<int64_t>(db().insert_id(admin_));
}

// Tests change these variables to reach other hosts or to fail the login. The base fixture calls
// this before each test and so undoes such changes.
void PrivateServer::use_in_process() {
  ::setenv("CLAUDE_MYSQL_HOST", host_.c_str(), 1);
  ::setenv("CLAUDE_MYSQL_PASS", kKbPassword, 1);
  ::unsetenv("CLAUDE_MYSQL_USER");
  ::unsetenv("CLAUDE_MYSQL_DB");
}

}  // namespace twtest
