// Assembly of the application on the GTK/WebKit shell, in its fixed order.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "appconfig/app_config.hpp"
#include "appconfig/capabilities.hpp"
#include "assets/page_files.hpp"
#include "common/console.hpp"
#include "ipc/dispatcher.hpp"
#include "app/commands.hpp"
#include "app/handlers.hpp"
#include "app/states.hpp"
#include "desktop/run.hpp"
#include "desktop/setup.hpp"
#include "shell/shell.hpp"

namespace tw {

namespace {

[[noreturn]] void end_process(int code) {
  // std::_Exit flushes no stdio streams and runs no destructors or atexit handlers, so messages
  // still buffered would be lost without this flush.
  std::fflush(nullptr);
  // Task threads may still wait on child programs or sockets: leave without
  // joining them.
  std::_Exit(code);
}

constexpr size_t kContextStack = 8u * 1024u * 1024u;

// The application context: everything fixed at build time that the shell needs.
shell::AppContext build_context() {
  // Both checks below throw; context_thread catches the exception and hands its text to the
  // waiting thread, which ends the process with status 101.
  const appconfig::AppConfig& config = appconfig::app_config();
  if (config.windows.empty()) throw std::runtime_error("keine Fenster konfiguriert");
  if (config.identifier.empty()) throw std::runtime_error("kein Anwendungsbezeichner konfiguriert");
  shell::AppContext context;
  context.product_name = config.product_name;
  context.version = config.version;
  context.identifier = config.identifier;
  for (const auto& wc : config.windows) {
    // An entry with create unset gets no start window, yet it still counts as configured for the
    // check for an empty list above.
    if (!wc.create) continue;
    shell::StartWindow w;
    w.spec.label = wc.label;
    w.spec.route = wc.url;
    w.spec.title = wc.title;
    w.spec.width = wc.width;
    w.spec.height = wc.height;
    w.spec.min_width = wc.min_width;
    w.spec.min_height = wc.min_height;
    w.spec.center = wc.center;
    w.spec.decorations = wc.decorations;
    w.spec.always_on_top = wc.always_on_top;
    w.visible = wc.visible;
    w.resizable = wc.resizable;
    context.windows.push_back(std::move(w));
  }
  context.icon_rgba = appconfig::default_window_icon_rgba();
  context.icon_size = appconfig::kDefaultIconSize;
  // The callbacks capture nothing and do their lookup at the time of each call, so they stay valid
  // after this function and its thread have ended.
  context.serve = [](std::string_view request_path) {
    assets::Served s = assets::serve(request_path);
    return shell::PageFile{s.found, std::move(s.body), std::move(s.content_type), std::move(s.error)};
  };
  context.content_security_policy = std::string(assets::content_security_policy());
  context.facility_check = [](std::string_view label, std::string_view command) {
    return appconfig::acl_check(label, command);
  };
  context.link_allowed = [](std::string_view url) { return appconfig::link_opener_allows(url); };
  return context;
}

// Carries the result from context_thread to its creator: either context is set, or it stays empty
// and error holds the exception's text. It lives on the creator's stack, which the join keeps in
// place for as long as the thread runs.
struct ContextSlot {
  std::optional<shell::AppContext> context;
  std::string error;
};

void* context_thread(void* data) {
  auto* slot = static_cast<ContextSlot*>(data);
  // An exception that left the thread function would end the process through std::terminate, so
  // failures travel back as text in the slot.
  try {
    slot->context = build_context();
  } catch (const std::exception& e) {
    slot->error = e.what();
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
shell::AppContext context_on_own_thread() {
  ContextSlot slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error number instead of setting errno, hence strerror on rc.
    console::err("unable to create thread with 8MiB stack: {}", std::strerror(rc));
    end_process(101);
  }
  // Linux limits thread names to 15 characters plus the terminator; "tw-context" has 10. The
  // thread may already have finished here, but its handle stays valid until the join.
  pthread_setname_np(thread, "tw-context");
  // The slot may be read only after this join, as the other thread writes it without a lock.
  pthread_join(thread, nullptr);
  if (!slot.context) {
    console::err("Der Anwendungskontext konnte nicht erstellt werden: {}", slot.error);
    end_process(101);
  }
  return *slot.context;
}

// Receives every run event of the application.
void on_run_event(AppHandle& app, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  on_exit_event(app);
}

bool handle_command(Invocation& inv) {
  // The test doors, where installed, see each command first. When their handler returns false, as
  // test_hook_handler does for names it does not know, the command goes on to the regular table.
  if (const shell::TestDoors* doors = shell::test_doors(); doors && doors->handle && doors->handle(inv)) return true;
  return invoke_handler(command_table(), inv);
}

}  // namespace

void prepare_environment() {
  // Without overwrite: a variable that is set keeps its value, even "" or "0".
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

// Facilities, initial states, context and hooks are all in place before build, which takes the
// finished context. The setup hook is only handed over here and runs later, once the event loop
// has started. Both ways out go through end_process, so the locals of this function are never
// destroyed.
void run() {
  shell::Builder builder;
  builder.plugin(shell::link_opener_facility());
  builder.plugin(shell::dialog_facility());
  builder.plugin(shell::global_shortcut_facility());
  register_initial_states(builder.states());
  shell::AppContext context = context_on_own_thread();
  builder.setup(setup);
  builder.invoke_handler(handle_command);

  std::string error;
  std::optional<shell::App> app = builder.build(context, &error);
  if (!app) {
    console::err("Fehler beim Erstellen der App: {}", error);
    end_process(101);
  }
  int code = app->run(on_run_event);
  end_process(code);
}

}  // namespace tw
