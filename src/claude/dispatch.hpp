#pragma once
// Turns each message of the bridge into host events, with the host's own side
// effects (agent list, session counters, checkpoints, the state sent after
// "ready").
#include "claude/protocol.hpp"
#include "common/app_handle.hpp"

namespace tw::claude {

// Runs on the reader thread of the connection, once per parsed line, in
// arrival order. Never throws.
void dispatch_bridge_message(AppHandle& app, const BridgeMessage& message);

}  // namespace tw::claude
