#pragma once
// MCP server entries in the agent's own ~/.claude.json: read, listed, added,
// removed, and handed to the bridge as one "set-mcp-servers" command.
#include <filesystem>

#include "common/json.hpp"

namespace tw {
class AppHandle;
class CommandTable;
}  // namespace tw

namespace tw::claude {

// ~/.claude.json; throws CommandError "HOME nicht gesetzt" when HOME is unset or empty.
std::filesystem::path claude_json_path();

// The `mcpServers` value of ~/.claude.json ({} when the file or key is
// missing); throws CommandError with the read or parse error text.
json read_mcp_servers();

// Sends the whole server set to the bridge when there is at least one entry;
// never starts the bridge. Throws CommandError with the error text.
void send_mcp_servers(AppHandle& app);

// list_mcp_servers, add_mcp_server, remove_mcp_server
void register_mcp_commands(CommandTable& table);

}  // namespace tw::claude
