#pragma once
// Slash commands offered in the chat input: the agent's built-ins, the
// user's command files (~/.claude/commands/*.md) and skills
// (~/.claude/skills/<name>/SKILL.md).
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tw::context {

struct SlashCommand {
  std::string name;
  std::string description;
  std::string category;  // "builtin", "custom", "skill"
  std::string source;    // "builtin" or the file's path
};
void to_json(json& j, const SlashCommand& c);

// The first non-blank line of the file without leading "#"s, "Keine
// Beschreibung" when there is none, "Datei nicht lesbar" when the file
// cannot be read as UTF-8 text (only regular files are read, at most the
// first 64 KiB).
std::string read_command_description(const std::string& path);

// The built-ins, then the custom commands and skills found below `home`,
// sorted by category and name. Without a home: the built-ins unsorted.
std::vector<SlashCommand> find_slash_commands(const std::optional<std::string>& home);

}  // namespace tw::context
