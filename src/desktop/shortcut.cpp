// The global shortcut Super+C: an X11 key grab on the root window (with the
// Lock and NumLock variants) and a GDK filter that sees the key events.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "desktop/desktop.hpp"
#include "app/handlers.hpp"

namespace tw {

namespace {

struct ShortcutContext {
  AppHandle* app = nullptr;
  KeyCode keycode = 0;
  bool pressed = false;
};

// One instance for the process, shared by register_global_shortcut, which fills in app and
// keycode, and by the filter, which keeps pressed up to date.
ShortcutContext& ctx() {
  static ShortcutContext c;
  return c;
}

constexpr unsigned kIgnored = LockMask | Mod2Mask;

GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* ev = static_cast<XEvent*>(xevent);
  auto& c = ctx();
  if ((ev->type != KeyPress && ev->type != KeyRelease) || ev->xkey.keycode != c.keycode)
    return GDK_FILTER_CONTINUE;
  // Lock and NumLock are masked out, then Super must be the only modifier left. Super with NumLock
  // has state 0x50, which reduces to 0x40 (Mod4Mask) and matches; Super with Shift is 0x41 and is
  // passed on.
  if ((ev->xkey.state & ~kIgnored & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)) != Mod4Mask)
    return GDK_FILTER_CONTINUE;
  if (ev->type == KeyPress) {
    if (c.pressed) return GDK_FILTER_REMOVE;  // held down: the key repeats
    c.pressed = true;
    if (c.app) on_global_shortcut(*c.app, ShortcutState::Pressed);
  } else {
    c.pressed = false;
    if (c.app) on_global_shortcut(*c.app, ShortcutState::Released);
  }
  return GDK_FILTER_REMOVE;
}

}  // namespace

std::optional<std::string> register_global_shortcut(AppHandle& app) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return "keine X11-Anzeige";
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  auto& c = ctx();
  c.app = &app;
  c.keycode = XKeysymToKeycode(x, XK_c);
  if (!c.keycode) return "Taste C nicht in der Tastaturbelegung";
  Bool supported = False;
  // With detectable auto-repeat, a held key sends repeated presses without releases in between.
  // Otherwise each repeat would bring a release that clears pressed, and the handler would fire
  // again and again.
  XkbSetDetectableAutoRepeat(x, True, &supported);
  Window root = DefaultRootWindow(x);
  const unsigned variants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  gdk_x11_display_error_trap_push(display);
  for (unsigned v : variants) XGrabKey(x, c.keycode, Mod4Mask | v, root, False, GrabModeAsync, GrabModeAsync);
  // XGrabKey has no failure result; errors arrive later from the server. The sync waits for them
  // while the trap is still set, since outside it GDK would treat them as fatal.
  XSync(x, False);
  int err = gdk_x11_display_error_trap_pop(display);
  if (err) {
    // Some of the four variants may have been grabbed before another failed, so all are released
    // and no partial grab remains. Errors from this release are ignored.
    gdk_x11_display_error_trap_push(display);
    for (unsigned v : variants) XUngrabKey(x, c.keycode, Mod4Mask | v, root);
    XSync(x, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    return err == BadAccess ? "Super+C wird bereits von einem anderen Programm verwendet"
                            : "X11-Fehler " + std::to_string(err);
  }
  // Reached only when all four grabs hold. The grabs name the root window, so their key events are
  // reported there and the filter sits on it.
  gdk_window_add_filter(gdk_get_default_root_window(), filter, nullptr);
  return std::nullopt;
}

}  // namespace tw
