// The switches the program handles before its start-up (see cli.hpp).
#include "app/cli.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "claude/bridge.hpp"
#include "common/console.hpp"
#include "common/process.hpp"
#include "common/program.hpp"

namespace tw {

namespace fs = std::filesystem;

std::optional<fs::path> find_bridge_script(const fs::path& exe, const std::optional<fs::path>& cwd,
                                           std::vector<fs::path>* searched) {
  // Outside the test programs the search ignores cwd, so the result then depends on where exe
  // lies.
  auto candidates = claude::script_candidates(exe, cwd, is_test_program());
  // Copied before the search, so the caller gets the full list, including places after the first
  // hit.
  if (searched) *searched = candidates;
  for (auto& c : candidates) {
    // With an error code, exists() reports a place it cannot check as absent instead of throwing,
    // and the search goes on.
    std::error_code ec;
    if (fs::exists(c, ec)) return c;
  }
  return std::nullopt;
}

// Asks node to run the finder script next to the bridge script and takes what it prints as the
// path. Whether that program exists is not checked here; login() learns it from execv.
std::optional<fs::path> agent_program_beside(const fs::path& script, std::string& error) {
  const fs::path finder = script.parent_path() / "agent-program.js";
  process::Options opt;
  opt.timeout = std::chrono::seconds(30);
  auto r = process::run({"node", finder.string()}, opt);
  if (!r.started) {
    error = "node konnte nicht gestartet werden: " + r.error;
    return std::nullopt;
  }
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // A clean exit that printed nothing is a failure too, since an empty path could not be started.
  if (!r.success() || out.empty()) {
    std::string why = r.err;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // The script's own error output explains more, so the finder path and the way the process
    // ended stand in only when it is empty.
    error = why.empty() ? finder.string() + ": " + r.ending().text() : why;
    return std::nullopt;
  }
  return fs::path(out);
}

namespace {

struct Located {
  std::optional<fs::path> script;
  std::vector<fs::path> searched;
  std::string error;
};

Located locate_bridge() {
  Located l;
  std::error_code ec;
  // The link names the running executable itself, however it was called; argv[0] could be relative
  // or a bare name.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    l.error = "Programmpfad unbekannt: " + ec.message();
    return l;
  }
  fs::path cwd = fs::current_path(ec);
  // An unknown working directory, for example a deleted one, does not end the search; it just goes
  // on without cwd.
  l.script = find_bridge_script(exe, ec ? std::nullopt : std::optional<fs::path>(cwd), &l.searched);
  if (!l.script) l.error = claude::script_not_found_text(l.searched);
  return l;
}

int print_bridge_path() {
  Located l = locate_bridge();
  if (!l.script) {
    console::err_line(l.error);
    return 1;
  }
  console::out_line(l.script->string());
  return 0;
}

int login() {
  Located l = locate_bridge();
  if (!l.script) {
    console::err("❌ {}", l.error);
    return 1;
  }
  std::string error;
  auto program = agent_program_beside(*l.script, error);
  if (!program) {
    console::err("❌ {}", error);
    return 1;
  }
  console::out("🔑 Starte {} — dort /login eingeben", program->string());
  const std::string p = program->string();
  // execv needs a list ended by a null pointer and takes non-const pointers; p must stay alive
  // until the call.
  char* args[] = {const_cast<char*>(p.c_str()), nullptr};
  ::execv(p.c_str(), args);
  // Reached only when execv failed, because on success it does not return.
  console::err("❌ {} konnte nicht gestartet werden: {}", p, std::strerror(errno));
  return 1;
}

}  // namespace

std::optional<int> run_command_line(int argc, char** argv) {
  if (argc < 2 || !argv[1]) return std::nullopt;
  const std::string_view a = argv[1];
  if (a == "--bridge-path") return print_bridge_path();
  if (a == "--login") return login();
  return std::nullopt;
}

}  // namespace tw
