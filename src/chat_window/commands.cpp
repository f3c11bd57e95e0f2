// The detached chat window: the chat moves into a window of its own and back.
// Whether the chat is detached is known to the pages only through the events
// "chat-detached" and "chat-reattached".
#include "chat_window/commands.hpp"

#include <mutex>

#include "common/console.hpp"

namespace tw::chat_window {

namespace {

// The pages treat both events as a state; a failed emit changes nothing here.
void emit_quietly(AppHandle& app, const char* event) {
  try {
    app.emit(event, nullptr);
  } catch (const std::exception& e) {
    console::err("⚠️ Ereignis {} nicht gesendet: {}", event, e.what());
  }
}

// One look-up-and-build at a time, so that a window carries exactly one
// destroyed handler.
std::mutex& build_mutex() {
  static std::mutex m;
  return m;
}

json open(CommandContext& c) {
  {
    std::lock_guard g(build_mutex());
    if (!c.app.window_exists(kChatWindowLabel)) {
      if (!c.app.window_open(chat_window_spec())) {
        if (!c.app.window_exists(kChatWindowLabel))
          throw CommandError("Fenster chat-detached konnte nicht erstellt werden");
        // Built meanwhile by someone else, who attached the handler.
      } else {
        emit_quietly(c.app, "chat-detached");
        AppHandle* app = &c.app;  // lives as long as the program
        c.app.on_window_destroyed(kChatWindowLabel, [app] { on_chat_window_event(*app); });
        return nullptr;
      }
    }
  }
  c.app.window_show(kChatWindowLabel);
  c.app.window_focus(kChatWindowLabel);
  emit_quietly(c.app, "chat-detached");
  return nullptr;
}

json close(CommandContext& c) {
  if (c.app.window_exists(kChatWindowLabel)) c.app.window_close(kChatWindowLabel);
  emit_quietly(c.app, "chat-reattached");
  return nullptr;
}

}  // namespace

WindowSpec chat_window_spec() {
  WindowSpec s;
  s.label = kChatWindowLabel;
  s.route = "/chat-window";
  s.title = "Tallowick — Chat";
  s.width = 800;
  s.height = 900;
  s.min_width = 500;
  s.min_height = 400;
  s.center = true;
  return s;
}

void on_chat_window_event(AppHandle& app) { emit_quietly(app, "chat-reattached"); }

void register_commands(CommandTable& t) {
  t.add("chat_window_open", Launch::Task, open);
  t.add("chat_window_close", Launch::Task, close);
}

}  // namespace tw::chat_window
