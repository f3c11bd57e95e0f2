#pragma once
// The web-view application shell over GTK 3 and WebKitGTK 4.1, as the
// program's assembly sees it: a builder that collects facilities, shared
// states, the setup hook and the command handler, builds the application
// and runs its event loop. This header includes no GTK.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/args.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/command.hpp"

namespace tw::appconfig {
struct AppConfig;
}

namespace tw::shell {

class GtkApp;

// Events of the run loop handed to the run-event callback.
enum class RunEvent {
  Ready,  // the loop runs and the configured windows exist (setup has run)
  Exit,   // the loop has ended; the last event
};

// One call of a facility command ("plugin:<family>|<command>").
struct FacilityCall {
  FacilityCall(std::string full_name, json arguments, std::string label, Responder responder);
  FacilityCall(const FacilityCall&) = delete;
  FacilityCall& operator=(const FacilityCall&) = delete;

  std::string name;     // the full name as called
  std::string command;  // the part after "|"
  Payload payload;      // the arguments as posted
  Args args;            // reads `payload`
  std::string window_label;
  Responder respond;  // for an answer given later (dialogs)
};

// Runs one facility command: the answer now, or nothing when it answers
// later through call.respond. Throws CommandError / ArgError for a refusal.
using FacilityCommand = std::function<std::optional<json>(GtkApp&, FacilityCall&)>;

// A named plug-in of the shell: its page script (placed at document start in
// every page) and its commands.
struct Facility {
  std::string name;
  std::string page_script;
  std::map<std::string, FacilityCommand> commands;
};

// The three optional facilities of this program.
Facility link_opener_facility();      // "shell"
Facility dialog_facility();           // "dialog"
Facility global_shortcut_facility();  // "global-shortcut"

// The application context handed to the builder: the compiled configuration
// (window table, identifier, icons); the page files and the capability set
// are read through their own modules.
struct AppContext {
  const appconfig::AppConfig* config = nullptr;
};

using SetupHook = std::function<void(AppHandle&)>;
using CommandHandler = std::function<bool(Invocation&)>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent)>;

struct Window;

// What only a test program adds to the shell: its own commands (tried before
// the command table) and a hook after each page load. The release program
// installs none; then the web inspector and mock capture devices stay off.
struct TestDoors {
  CommandHandler handle;
  std::function<void(Window&)> page_loaded;
};
void install_test_doors(TestDoors doors);
// The installed doors, or null (the release program).
const TestDoors* test_doors();

class App {
 public:
  explicit App(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  // Runs the event loop on the calling (main) thread; returns the exit code.
  // A restart requested meanwhile replaces the process and does not return.
  int run(RunEventHandler on_event);
  AppHandle& handle();

 private:
  std::shared_ptr<GtkApp> app_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(Facility facility);
  StateRegistry& states();
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Starts GTK, makes the web context and opens the configured windows. On
  // failure: nothing, and the shell's error description in *error.
  std::optional<App> build(const AppContext& context, std::string* error);

 private:
  std::shared_ptr<GtkApp> app_;
};

}  // namespace tw::shell
