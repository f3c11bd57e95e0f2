#pragma once
// apply_bundle_update: in the Nix-wrapper mode the bridge bundle (a .tar.gz
// of Node.js files) is downloaded, checked, unpacked beside the bundle
// folder, its packages installed there, and only then moved into place.
#include <optional>
#include <string>

#include "common/app_handle.hpp"

namespace tw::update {

void emit_bundle_progress(AppHandle& app, const char* step);

// Throws CommandError with the German text; the folder is as before then.
void apply_bundle_update(AppHandle& app, const std::string& bundle_url,
                         const std::optional<std::string>& expected_sha256);

// "exit status: 1" / "signal: 9": how a child program ended.
std::string exit_status_text(int exit_code, int signal);

}  // namespace tw::update
