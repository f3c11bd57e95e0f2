#pragma once
// The send pipeline: one chat message to the agent with its context, the
// knowledge hints and the agent session to resume; and the standing context
// sent once per page start.
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/chat_images.hpp"
#include "ipc/command.hpp"

namespace tw::db {
class Database;
struct Session;
}  // namespace tw::db

namespace tw::claude {

inline constexpr const char* kSentText = "Nachricht gesendet. Antwort folgt über Events.";

// The success text or the error text of one send.
struct SendOutcome {
  bool ok = false;
  std::string text;
};

// Connects the bridge when needed, builds context and hints and writes the
// "message" line. The turn belongs to the session named by `session_id` (it
// must exist), else to the chat session; its resume id, folder and keyword
// source come from that session, and the turn is registered in ClaudeState
// under its request id. Pictures (checked already) go with the line as
// `images: [{mediaType, data}]`, data being their Base64 text; without any the
// line has no such key. Never throws; blocks the calling task for the waits.
SendOutcome send_message(AppHandle& app, const std::string& message,
                         const std::optional<std::string>& session_id = std::nullopt,
                         std::vector<ChatImage> images = {});

// The chat session a message belongs to: the one named by setting
// active_session_id, else (empty or naming no row) the most recently updated
// active one. The caller holds the store's lock.
std::optional<db::Session> chat_session(db::Database& db);

// The folder the agent works in for the message: the session's folder, else
// the setting working_dir when it names an absolute folder.
std::optional<std::string> agent_working_dir(db::Database& db, const std::optional<db::Session>& session);

// The keyword source text: the message, then up to two earlier user messages
// (newest first, the newest stored one being the message itself), each after
// one space and cut to 200 bytes.
std::string keyword_source_text(db::Database& db, const std::string& session_id, const std::string& message);

// The session is being deleted: its running or waiting turns are cancelled
// in the bridge, and their results will be booked nowhere.
void end_turns_of_session(AppHandle& app, const std::string& session_id);

void register_send_commands(CommandTable& table);

}  // namespace tw::claude
