#pragma once
// Tool calls of the agent waiting for a decision. The bridge asks before every
// tool call ("permission-check"); the guard rails answer at once, or the call
// waits for the user ("permission-request" to the windows, answered with
// `answer_permission`). Every waiting call ends: answered, or refused when its
// turn ends, the turn is stopped, the bridge connection is lost or its session
// is deleted ("permission-closed").
#include <functional>
#include <string>

#include "claude/state.hpp"
#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "ipc/command.hpp"

namespace tw::claude {

// Texts of a call that no longer waits.
inline constexpr const char* kCancelStopped = "Abgebrochen: der Turn wurde gestoppt, bevor du entschieden hast.";
inline constexpr const char* kCancelLost = "Abgebrochen: die Verbindung zur Bridge ist verloren gegangen.";
inline constexpr const char* kCancelTurnEnded = "Abgebrochen: der Turn ist zu Ende.";
inline constexpr const char* kCancelSessionDeleted = "Abgebrochen: die Session wurde gelöscht.";

// The bridge's question before a tool call runs (payload {requestId, toolId,
// tool, input, cwd, agentId}).
void on_permission_check(AppHandle& app, const json& payload);

// The bridge stopped waiting for a call on its own (payload {toolId, reason}).
void on_permission_cancel(AppHandle& app, const json& payload);

// Ends every waiting call `which` names with `reason`: the windows are told,
// and with `tell_bridge` the bridge gets a refusal for each.
void cancel_permissions(AppHandle& app, const std::function<bool(const PendingPermission&)>& which,
                        const std::string& reason, bool tell_bridge);

// The same for the calls of one session, of one turn, or all of them.
void cancel_permissions_of_session(AppHandle& app, const std::string& session_id, const std::string& reason);
void cancel_permissions_of_turn(AppHandle& app, const std::string& request_id, const std::string& reason);
void cancel_all_permissions(AppHandle& app, const std::string& reason, bool tell_bridge);

// Sends the stored permission mode to the bridge (after a new daemon is
// ready), unless it is the default every daemon starts in.
void restore_permission_mode(AppHandle& app);

// answer_permission, get_pending_permissions.
void register_permission_commands(CommandTable& table);

}  // namespace tw::claude
