/*
 * Decides plugin calls from a hashed table: the command leads to an entry, and the entry's bit
 * mask tells which windows may use it. An unknown command and a window without the grant end in
 * the same error text.
 */
#include "appconfig/capabilities.hpp"

#include <fmt/core.h>

#include "appconfig/config_data.hpp"

namespace tw::appconfig {

namespace {

const detail::AclEntry* find(std::string_view command) {
  uint32_t i = phash::candidate(detail::kAclLayout, command);
  if (i == phash::kEmpty || i >= detail::kAclEntryCount) return nullptr;
  const auto& e = detail::kAclEntries[i];
  // The hash can yield an entry for an unknown name too, so this comparison is what proves a hit.
  return e.command == command ? &e : nullptr;
}

}  // namespace

std::optional<std::string> acl_check(std::string_view window_label, std::string_view plugin_command) {
  if (!plugin_command.starts_with("plugin:")) return std::nullopt;
  if (const auto* e = find(plugin_command)) {
    // Bit w stands for kAclWindows[w]: a mask of 5 (binary 101) admits windows 0 and 2.
    for (size_t w = 0; w < detail::kAclWindowCount; ++w)
      if ((e->windows >> w & 1u) && detail::kAclWindows[w] == window_label) return std::nullopt;
  }
  return fmt::format("Command {} not allowed by ACL", plugin_command);
}

const std::vector<std::string_view>& granted_windows() {
  static const std::vector<std::string_view> labels(detail::kAclWindows,
                                                    detail::kAclWindows + detail::kAclWindowCount);
  return labels;
}

std::vector<std::string_view> granted_commands() {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < detail::kAclEntryCount; ++i) out.push_back(detail::kAclEntries[i].command);
  return out;
}

}  // namespace tw::appconfig
