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
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/args.hpp"
#include "common/call.hpp"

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

// One window the shell opens at start.
struct StartWindow {
  WindowSpec spec;
  bool visible = true;
  bool resizable = true;
};

// A page file, as the page origin answers a request for it.
struct PageFile {
  bool found = false;
  std::string body;
  std::string content_type;
  std::string error;  // not found: the text of the 404 answer
};

// The application context handed to the builder: what the program fixed at
// build time (its names, windows and icon, the page files, the capability
// set and the link opener's rule), handed in by the program's assembly.
struct AppContext {
  std::string product_name, version, identifier;  // plugin:app|name, |version, |identifier
  std::vector<StartWindow> windows;               // opened at start, in this order
  std::string_view icon_rgba;                     // every window's icon: icon_size² pixels, 8-bit RGBA
  int icon_size = 0;
  // The file for a request path on the page origin (maybe with "?query" or "#fragment").
  std::function<PageFile(std::string_view request_path)> serve;
  std::string content_security_policy;  // sent with every page file; none when empty
  // The refusal text for a facility call ("plugin:…") from a window; none when allowed.
  std::function<std::optional<std::string>(std::string_view window_label, std::string_view command)> facility_check;
  // Whether the link opener may open an address.
  std::function<bool(std::string_view url)> link_allowed;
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
