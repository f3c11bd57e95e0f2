// The setup hook on GTK: the start-up sequence with the desktop's tray,
// shortcut and permission handler, and the bridge warm start; those desktop
// steps run once the first page is at rest.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "appconfig/app_config.hpp"
#include "claude/bridge.hpp"
#include "app/startup.hpp"
#include "desktop/desktop.hpp"
#include "desktop/setup.hpp"
#include "shell/gtk_app.hpp"

namespace tw {

void setup(AppHandle& app) {
  auto* gtk = dynamic_cast<shell::GtkApp*>(&app);
  StartupSteps steps;
  steps.icon_rgba = appconfig::default_window_icon_rgba();
  steps.build_tray = [&app, icon = steps.icon_rgba] {
    return build_tray(app, icon, appconfig::kDefaultIconSize, appconfig::kDefaultIconSize);
  };
  steps.register_shortcut = [&app] { return register_global_shortcut(app); };
  // Voice input lives in the chat: the detached chat window gets the handler
  // when it opens, or with the main window's when it opened before that step.
  struct Handlers {
    bool installed = false;
    std::vector<WebKitWebView*> waiting;  // each with a reference of ours
  };
  static Handlers handlers;  // main thread only
  steps.install_permission_handler = [gtk] {
    if (!gtk) return;
    if (shell::Window* w = gtk->find("main"); w && w->view) install_permission_handler(w->view);
    handlers.installed = true;
    for (WebKitWebView* view : handlers.waiting) {
      install_permission_handler(view);
      g_object_unref(view);
    }
    handlers.waiting.clear();
  };
  if (gtk) {
    gtk->set_view_hook([](shell::Window& w) {
      if (w.label != "chat-detached" || !w.view) return;
      if (handlers.installed) {
        install_permission_handler(w.view);
        return;
      }
      hold_permission_requests(w.view);
      handlers.waiting.push_back(WEBKIT_WEB_VIEW(g_object_ref(w.view)));
    });
  }
  steps.ensure_bridge = [&app] { return claude::ensure_bridge(app); };
  auto stop = [] {
    std::fflush(nullptr);
    std::_Exit(1);
  };
  if (!run_headless_startup(app)) stop();
  if (!gtk) {
    if (!run_desktop_startup(app, steps)) stop();
    return;
  }
  // The first page needs none of the desktop steps: they wait until it is at
  // rest, so its files, answers and frames come first. The page's commands
  // need only the steps above.
  if (shell::Window* w = gtk->find("main"); w && w->view) hold_permission_requests(w->view);
  gtk->after_first_page([&app, steps, stop] {
    if (!run_desktop_startup(app, steps)) stop();
  });
}

}  // namespace tw
