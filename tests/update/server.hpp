/*
 * Runs a package server as a child process that shares a folder with the test: the test puts
 * files, a signed manifest and rules there and reads the request log back. The signing key is made
 * on first use and shared by the whole program. The server has to be up before Env points the
 * variables at it, since its port is known only then, and the variables have to be set before the
 * code that reads them runs. App then calls commands by name and gives access to the reply and the
 * events.
 */
#pragma once
// The update tests' package server: tests/fixtures/update_server.py on
// loopback over HTTPS with a test CA, started per test and stopped by pid;
// and the environment the self-update reads, set per test.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../db/temp_db.hpp"
#include "common/ids.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/program.hpp"
#include "app/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/headless_app.hpp"

extern char** environ;

namespace twtest {

namespace fs = std::filesystem;

inline std::string fixture_script() { return std::string(TW_SOURCE_DIR) + "/tests/fixtures/update_server.py"; }

// A file that cannot be opened reads as an empty string, so a request log that does not exist yet
// means no requests, not an error.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Old content is cut off first, so a shorter text leaves no tail. The unnamed stream closes at the
// end of its statement: the bytes are written out before this returns.
inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline tw::process::Result tool(std::vector<std::string> args) {
  // Both inserts go to the front, so the script goes in first and python3 second: {"keygen", d}
  // becomes python3, script, keygen, d.
  args.insert(args.begin(), fixture_script());
  args.insert(args.begin(), "python3");
  tw::process::Options o;
  o.timeout = std::chrono::seconds(60);
  auto r = tw::process::run(args, o);
  // Marks the test as failed but does not stop it; callers still get the result, whose output may
  // then be empty.
  EXPECT_TRUE(r.success()) << r.error << r.err;
  return r;
}

// One signing key for the whole test program.
struct SigningKey {
  TempDir dir{"update-key"};
  std::string public_b64;
  SigningKey() { public_b64 = tw::trim(tool({"keygen", dir.path.string()}).out); }
  // The static is built on the first call only, so keygen runs once, and not at all in a run that
  // never asks for the key.
  static SigningKey& get() {
    static SigningKey k;
    return k;
  }
  // Writes `text` and its signature file beside it.
  void sign_into(const fs::path& file, const std::string& text) {
    // The text must be on disk before signing, because the tool is given only the file's path.
    write_file(file, text);
    tool({"sign", dir.path.string(), file.string()});
  }
};

class UpdateServer {
 public:
  explicit UpdateServer(std::string owner = "alice", std::string token = std::string(40, 'a'))
      : owner(std::move(owner)), token(std::move(token)) {
    fs::create_directories(dir.path / "files");
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // `this->` matters: the parameters of the same name hide the members here and have already
    // been moved from.
    std::vector<std::string> args{"python3", fixture_script(), "serve", dir.path.string(), this->owner, this->token};
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn call
    // has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // Waits for the server's first line. The parent's write end is closed by now, so a server that
    // exits without printing gives end of file here, not an endless wait.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    // "PORT 40123" gives 40123: the prefix is five characters long.
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("server did not start: " + line);
    port = std::stoi(line.substr(5));
  }
  // Waiting after the signal leaves no zombie, and since members are destroyed after this body,
  // the server has ended before `dir` goes.
  ~UpdateServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string base() const {
    return "https://" + host() + "/api/packages/" + owner + "/generic/tallowick/latest/";
  }
  fs::path ca() const { return dir.path / "ca.pem"; }
  void put(const std::string& name, const std::string& bytes) { write_file(dir.path / "files" / name, bytes); }
  // update.json with a valid signature.
  void put_manifest(const std::string& json_text) {
    SigningKey::get().sign_into(dir.path / "files" / "update.json", json_text);
  }
  void rules(const std::string& json_text) { write_file(dir.path / "rules.json", json_text); }
  // The logged requests: {path, authorization}.
  std::vector<tw::json> requests() const {
    std::vector<tw::json> out;
    std::istringstream in(read_file(dir.path / "requests.log"));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(tw::json::parse(l));
    return out;
  }
  std::string log_text() const { return read_file(dir.path / "requests.log"); }

  TempDir dir{"update-server"};
  std::string owner, token;
  int port = 0;

 private:
  // Stays -1 until the spawn succeeds. The destructor signals only positive ids, as kill with -1
  // would reach every process the user may signal.
  pid_t pid_ = -1;
};

// Environment variables set for one test and restored afterwards.
class Env {
 public:
  // Only the first call for a name saves the old value: with "x" outside, setting "a" and then "b"
  // still restores "x". No value means unset, which is kept apart from empty.
  void set(const std::string& k, const std::optional<std::string>& v) {
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  // The update server's variables for `s`, a usable key, standard mode.
  void point_at(const UpdateServer& s) {
    set("TALLOWICK_UPDATE_HOST", s.host());
    set("TALLOWICK_UPDATE_OWNER", s.owner);
    set("TALLOWICK_UPDATE_TOKEN", s.token);
    set("TALLOWICK_UPDATE_PUBLIC_KEY", SigningKey::get().public_b64);
    set("TALLOWICK_TEST_CA_FILE", s.ca().string());
    set("TALLOWICK_NIX_WRAPPER", std::nullopt);
    set("APPIMAGE", std::nullopt);
    set("TALLOWICK_BIN", std::nullopt);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Plain joining without escaping: the arguments must already be valid inside JSON strings, and
// `extra` has to bring its own leading comma, as in ,"size":5.
inline std::string manifest(const std::string& version, const std::string& file, const std::string& sha,
                            const std::string& extra = "") {
  return R"({"version":")" + version + R"(","filename":")" + file + R"(","sha256":")" + sha + "\"" + extra + "}";
}

// A headless app and a direct call of a command of the table.
struct App {
  std::shared_ptr<tw::HeadlessApp> app = std::make_shared<tw::HeadlessApp>();
  tw::Reply call(const std::string& name, tw::json args = tw::json::object()) {
    auto* e = tw::command_table().find(name);
    if (!e) return tw::Reply::reject("no such command " + name);
    return tw::run_command(*e, tw::Payload::of(std::move(args)), *app);
  }
  // An empty `only` gives all names; repeated events stay repeated, in the order the app lists
  // them.
  std::vector<std::string> event_names(const std::string& only = "") const {
    std::vector<std::string> out;
    for (auto& e : app->events())
      if (only.empty() || e.name == only) out.push_back(e.name);
    return out;
  }
};

}  // namespace twtest
