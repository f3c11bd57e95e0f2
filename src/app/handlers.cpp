/*
 * Turns tray, shortcut and exit events into calls on the application handle, and decides which
 * permission requests to grant. The handlers keep no state of their own: they look the main window
 * up by name each time and do nothing to it when it is gone.
 */
#include "app/handlers.hpp"

#include "claude/state.hpp"
#include "common/console.hpp"
#include "common/lock_file.hpp"

namespace tw {

namespace {

void show_main(AppHandle& app) {
  if (!app.window_exists("main")) return;
  app.window_show("main");
  app.window_focus("main");
}

}  // namespace

void on_tray_menu_event(AppHandle& app, const std::string& entry_id) {
  if (entry_id == "show") {
    show_main(app);
  } else if (entry_id == "hide") {
    if (app.window_exists("main")) app.window_hide("main");
  } else if (entry_id == "quit") {
    app.exit(0);
  }
}

// Acts on the release of the left button only, so the press before it does not show the window as
// well.
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
      event.state == ButtonState::Up)
    show_main(app);
}

void on_global_shortcut(AppHandle& app, ShortcutState state) {
  // Without this check the release of the keys would run everything below a second time.
  if (state != ShortcutState::Pressed) return;
  if (!app.window_exists("main")) return;
  app.window_show("main");
  app.window_unminimize("main");
  app.window_focus("main");
  app.emit("focus-chat-input", json());
}

void on_exit_event(AppHandle& app) {
  // The state may be absent when the start stopped early, hence the test of st before its lock is
  // taken.
  if (auto st = app.state<claude::ClaudeState>(); st && !st->lock()->open_turns.empty())
    console::out_line("⏳ Ein Turn läuft noch: die Bridge bewahrt seine Antwort auf, beim nächsten Start wird sie "
                      "in ihrer Session gespeichert.");
  remove_lock_file();
  console::out_line("🔒 Lock-Datei aufgeräumt, App beendet. Bridge-Daemon läuft weiter.");
}

bool permission_allowed(PermissionKind kind, const std::string& page_uri) {
  static const std::string origin = "tallowick://localhost/";
  return kind == PermissionKind::Microphone && page_uri.compare(0, origin.size(), origin) == 0;
}

}  // namespace tw
