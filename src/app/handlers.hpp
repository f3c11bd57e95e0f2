#pragma once
// What happens around the page: tray menu and icon, the global shortcut, the
// end of the application. Plain C++ over the application handle; the GTK
// glue (src/desktop/tray.cpp, shortcut.cpp) only translates its events.
#include <string>

#include "common/app_handle.hpp"

namespace tw {

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

enum class ShortcutState { Pressed, Released };

void on_tray_menu_event(AppHandle& app, const std::string& entry_id);
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event);
void on_global_shortcut(AppHandle& app, ShortcutState state);
// The application's exit: removes the lock file, then says goodbye.
void on_exit_event(AppHandle& app);

// Which permission requests a web view may grant: only microphone capture
// from our own page.
enum class PermissionKind { Microphone, Camera, MicrophoneAndCamera, DisplayCapture, Other };
bool permission_allowed(PermissionKind kind, const std::string& page_uri);

}  // namespace tw
