// hostcall: runs host commands headless through the real dispatcher.
//   hostcall [--events] [--wait MS] COMMAND JSON [COMMAND JSON …]
// Prints "OK <json>" or "ERR <text>" per command, and with --events every
// emitted host event as "EVENT <name> <json>", each exactly one line on
// standard output (line breaks in a text as "\n"); the program's own log
// lines go to standard error. Exit status 1 when the last command was rejected.
// A command that restarts the program prints "RESTART <file>" and ends
// hostcall with status 0.
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/console.hpp"
#include "common/json.hpp"
#include "common/program.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/headless_app.hpp"
#include "app/commands.hpp"
#include "app/headless_setup.hpp"

namespace {

// One result line: a line break inside the text would start a line of its own.
void print(std::string_view head, std::string_view text) {
  std::string line(head);
  line.reserve(head.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') line += "\\n";
    else line += c;
  }
  tw::console::result_line(line);
}

int usage() {
  tw::console::err_line("Aufruf: hostcall [--events] [--wait MS] BEFEHL JSON [BEFEHL JSON …]");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TW_TEST_PROGRAM
  tw::mark_test_program();
#endif
  bool events = false;
  long wait_ms = 0;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0) {
      events = true;
    } else if (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
      char* end = nullptr;
      wait_ms = std::strtol(argv[++i], &end, 10);
      if (!end || *end || wait_ms < 0) return usage();
    } else {
      break;
    }
  }
  if (i >= argc || (argc - i) % 2 != 0) return usage();
  tw::console::logs_to_stderr();

  auto app = std::make_shared<tw::HeadlessApp>();
  if (events) {
    app->set_listener([](const std::string& name, const tw::json& payload) {
      print("EVENT " + name + " ", payload.dump(-1, ' ', false, tw::json::error_handler_t::replace));
    });
  }
  // A restart ends hostcall: it names the file the program would start from.
  app->set_restart_listener([](const std::filesystem::path& program) {
    print("RESTART ", program.string());
    std::fflush(stdout);
    std::_Exit(0);
  });
  if (!tw::headless_setup(*app)) return 1;

  bool last_failed = false;
  for (; i < argc; i += 2) {
    std::string name = argv[i];
    tw::json payload;
    try {
      payload = tw::parse_json(argv[i + 1]);  // nesting bounded while it parses
    } catch (const std::exception& e) {
      print("ERR ", std::string("Ungültiges JSON für ") + name + ": " + e.what());
      last_failed = true;
      continue;
    }
    std::promise<tw::Reply> done;
    auto fut = done.get_future();
    tw::Invocation inv;
    inv.command = name;
    inv.payload = tw::Payload::of(std::move(payload));
    inv.app = app;
    inv.respond = [p = std::make_shared<std::promise<tw::Reply>>(std::move(done))](tw::Reply r) {
      p->set_value(std::move(r));
    };
    tw::dispatch(tw::command_table(), std::move(inv));
    tw::Reply r = fut.get();
    if (r.ok) print("OK ", r.answer_text());
    else print("ERR ", r.value.is_string() ? r.value.get<std::string>() : r.value.dump());
    last_failed = !r.ok;
  }
  if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  std::fflush(stdout);
  // Leave without running static destructors: background readers may still run.
  std::_Exit(last_failed ? 1 : 0);
}
