// The setup hook on GTK: the start-up sequence with the desktop's tray,
// shortcut and permission handler, and the bridge warm start.
#include <cstdio>
#include <cstdlib>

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
  steps.install_permission_handler = [gtk] {
    if (!gtk) return;
    if (shell::Window* w = gtk->find("main"); w && w->view) install_permission_handler(w->view);
    // Voice input lives in the chat: the detached chat window gets the handler when it opens.
    gtk->set_view_hook([](shell::Window& w) {
      if (w.label == "chat-detached" && w.view) install_permission_handler(w.view);
    });
  };
  steps.ensure_bridge = [&app] { return claude::ensure_bridge(app); };
  if (!run_startup(app, steps)) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace tw
