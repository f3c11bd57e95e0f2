#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tw {

inline constexpr const char* kAppIdentifier = "io.tallowick.desktop.agent-frontend";

// $HOME when set and not empty.
std::optional<std::filesystem::path> home_dir();
// XDG_DATA_HOME when absolute, else ~/.local/share; then the identifier.
std::filesystem::path app_data_dir();
// As app_data_dir, but no value when neither an absolute XDG_DATA_HOME nor a
// home directory can be found.
std::optional<std::filesystem::path> find_app_data_dir();
// XDG_CACHE_HOME when absolute, else ~/.cache; then the identifier.
std::filesystem::path app_cache_dir();
// TMPDIR when set, else /tmp.
std::filesystem::path temp_dir();

// True when something is at `path`; a link there is not followed (a dangling
// one counts).
bool exists_no_follow(const std::filesystem::path& path);

}  // namespace tw
