#pragma once
#include "ipc/command.hpp"

namespace tw::chat_window {

inline constexpr const char* kChatWindowLabel = "chat-detached";

WindowSpec chat_window_spec();

// Told when the detached chat window is gone (closed by the user, the window
// manager or chat_window_close): the chat goes back to the main window.
void on_chat_window_event(AppHandle& app);

// Moving the chat into a window of its own and back.
void register_commands(CommandTable& table);

}  // namespace tw::chat_window
