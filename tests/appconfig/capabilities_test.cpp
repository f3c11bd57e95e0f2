/*
 * Pins down which window label may call which plugin command. acl_check returns an empty optional
 * when a call may pass and the refusal text otherwise. One table mixes granted and refused pairs,
 * a second test fixes the wording and the free pass for commands without the plugin prefix, and
 * the last runs the full product of granted_commands() and granted_windows().
 */
#include <gtest/gtest.h>

#include "appconfig/capabilities.hpp"

using namespace tw::appconfig;

TEST(Acl, Table) {
  struct Case {
    const char* label;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", "plugin:event|listen", true},
      {"presentation", "plugin:event|listen", true},
      {"chat-detached", "plugin:event|listen", true},
      {"main", "plugin:event|unlisten", true},
      {"main", "plugin:event|emit", true},
      {"presentation", "plugin:event|emit_to", true},
      {"main", "plugin:dialog|open", true},
      {"main", "plugin:dialog|message", true},
      {"main", "plugin:shell|open", true},
      {"main", "plugin:shell|execute", true},  // passes the check; the shell runs nothing
      {"main", "plugin:window|set_focus", true},
      {"main", "plugin:webview|create_webview_window", true},
      {"main", "plugin:global-shortcut|is_registered", true},
      {"main", "plugin:dialog|save", false},
      {"chat-detached", "plugin:dialog|save", false},
      {"main", "plugin:window|minimize", false},
      {"presentation", "plugin:window|minimize", false},
      {"chat-detached", "plugin:window|minimize", false},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:window|set_title", false},
      {"main", "plugin:global-shortcut|unregister_all", false},
      {"main", "plugin:nothing|listen", false},
      {"main", "plugin:event|listen ", false},
      {"main", "plugin:event", false},
      {"main", "plugin:", false},
      {"main", "plugin:EVENT|listen", false},
      {"mainx", "plugin:event|listen", false},
      {"main-2", "plugin:event|listen", false},
      {"Main", "plugin:event|listen", false},
      {"", "plugin:event|listen", false},
      {"other", "plugin:event|listen", false},
  };
  for (auto& c : cases) {
    auto r = acl_check(c.label, c.command);
    EXPECT_EQ(!r.has_value(), c.allowed) << c.label << " " << c.command;
    // The text is read just when a refusal was both expected and given, because dereferencing an
    // empty optional would be undefined. A wrong verdict is already reported by the line above.
    if (!c.allowed && r) {
      EXPECT_EQ(*r, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(Acl, ErrorTextAndProgramCommands) {
  EXPECT_EQ(acl_check("main", "plugin:dialog|save").value_or(""), "Command plugin:dialog|save not allowed by ACL");
  // The program's own commands are not subject to the check, from any window.
  EXPECT_FALSE(acl_check("other", "get_active_session").has_value());
  EXPECT_FALSE(acl_check("main", "no_such_cmd").has_value());
}

TEST(Acl, EveryGrantedCommandForEveryGrantedWindow) {
  auto commands = granted_commands();
  // The exact count makes an added or removed grant fail here, so a change to the list must also
  // change this number.
  EXPECT_EQ(commands.size(), 103u);
  // Vectors compare element by element, so the order of the windows counts too.
  EXPECT_EQ(granted_windows(), (std::vector<std::string_view>{"main", "presentation", "chat-detached"}));
  for (auto c : commands) {
    for (auto w : granted_windows()) EXPECT_FALSE(acl_check(w, c).has_value()) << w << " " << c;
    // One trailing blank in the label is enough for refusal, which shows that labels are compared
    // whole and that the passes above depend on the window.
    EXPECT_TRUE(acl_check("main ", c).has_value()) << c;
  }
}
