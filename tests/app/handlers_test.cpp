/*
 * Checks how tray, shortcut and permission events turn into window operations, emitted events and
 * an exit code. The handlers act on a HeadlessApp, which records what was asked of it, so the
 * tests compare recorded lists instead of real windows. The order inside such a list matters: the
 * window is shown before it is focused.
 */
#include <gtest/gtest.h>

#include "app/handlers.hpp"
#include "ipc/headless_app.hpp"

using namespace tw;
using Ops = std::vector<std::string>;

// The last two rows pin down that ids match exactly: a capital letter or a trailing blank makes
// the entry unknown, and nothing happens. A new app per row keeps the recorded operations from
// adding up.
TEST(Handlers, TrayMenuEntries) {
  struct Case {
    const char* id;
    Ops ops;
    std::optional<int> exit;
  } cases[] = {
      {"show", {"show:main", "focus:main"}, {}},
      {"hide", {"hide:main"}, {}},
      {"quit", {}, 0},
      {"Show", {}, {}},
      {"show ", {}, {}},
  };
  for (auto& c : cases) {
    HeadlessApp app;
    on_tray_menu_event(app, c.id);
    EXPECT_EQ(app.window_ops(), c.ops) << c.id;
    EXPECT_EQ(app.exit_code(), c.exit) << c.id;
  }
}

// Each refused row differs from the accepted first one in a single field, so a failure points at
// the field that was ignored.
TEST(Handlers, TrayIconActsOnLeftReleaseOnly) {
  using K = TrayIconEvent::Kind;
  struct Case {
    TrayIconEvent e;
    bool acts;
  } cases[] = {
      {{K::Click, MouseButton::Left, ButtonState::Up}, true},
      {{K::Click, MouseButton::Left, ButtonState::Down}, false},
      {{K::Click, MouseButton::Right, ButtonState::Up}, false},
      {{K::Click, MouseButton::Middle, ButtonState::Up}, false},
      {{K::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {{K::Enter, MouseButton::Left, ButtonState::Up}, false},
  };
  for (auto& c : cases) {
    HeadlessApp app;
    on_tray_icon_event(app, c.e);
    Ops want = c.acts ? Ops{"show:main", "focus:main"} : Ops{};
    EXPECT_EQ(app.window_ops(), want);
  }
}

// The release comes first to show that it does nothing by itself. Two presses in a row must then
// each run the full show, unminimize and focus sequence.
TEST(Handlers, ShortcutBringsMainForwardThenEmitsOncePerPress) {
  HeadlessApp app;
  on_global_shortcut(app, ShortcutState::Released);
  EXPECT_TRUE(app.window_ops().empty());
  on_global_shortcut(app, ShortcutState::Pressed);
  on_global_shortcut(app, ShortcutState::Pressed);
  EXPECT_EQ(app.window_ops(), (Ops{"show:main", "unminimize:main", "focus:main", "show:main", "unminimize:main",
                                   "focus:main"}));
  // One event per press, so two for the three calls above.
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "focus-chat-input");
  EXPECT_TRUE(ev[0].payload.is_null());
}

TEST(Handlers, WithoutMainWindowNothingButQuitActs) {
  HeadlessApp app;
  app.window_close("main");
  // Taken after the close, so that whatever closing itself recorded does not count against the
  // handlers.
  auto before = app.window_ops();
  on_tray_menu_event(app, "show");
  on_tray_menu_event(app, "hide");
  on_tray_icon_event(app, {});
  on_global_shortcut(app, ShortcutState::Pressed);
  EXPECT_EQ(app.window_ops(), before);
  EXPECT_TRUE(app.events().empty());
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(app.exit_code(), 0);
}

// The combined microphone and camera request is refused as a whole, although the microphone alone
// would be granted. The last row has a host that merely begins with the page's own, so comparing a
// prefix without the following slash would wrongly accept it.
TEST(Handlers, OnlyMicrophoneFromOwnPageIsAllowed) {
  struct Case {
    PermissionKind kind;
    const char* uri;
    bool allowed;
  } cases[] = {
      {PermissionKind::Microphone, "tallowick://localhost/", true},
      {PermissionKind::Microphone, "tallowick://localhost/chat-window", true},
      {PermissionKind::Camera, "tallowick://localhost/", false},
      {PermissionKind::MicrophoneAndCamera, "tallowick://localhost/", false},
      {PermissionKind::DisplayCapture, "tallowick://localhost/", false},
      {PermissionKind::Other, "tallowick://localhost/", false},
      {PermissionKind::Microphone, "https://example.org/", false},
      {PermissionKind::Microphone, "tallowick://localhost.evil/", false},
  };
  for (auto& c : cases) EXPECT_EQ(permission_allowed(c.kind, c.uri), c.allowed) << c.uri;
}
