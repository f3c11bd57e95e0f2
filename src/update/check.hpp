#pragma once
// The update check: the signed manifest update.json, the version rule and
// the answer the page gets.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tw::update {

inline constexpr const char* kBuildVersion = "20260502-2250";

struct UpdateManifest {
  std::string version;
  std::string filename;
  std::string sha256;
  std::optional<std::string> notes;
  std::optional<std::string> released_at;
  std::optional<std::string> binary_filename;
  std::optional<std::string> binary_sha256;
  std::optional<std::string> bundle_filename;
  std::optional<std::string> bundle_sha256;
};

// Decodes update.json; throws std::runtime_error with the reason when a
// required key is missing, a key comes twice or a value is no text.
UpdateManifest decode_manifest(std::string_view text);

struct UpdateCheckResult {
  bool available = false;
  std::string current_version = kBuildVersion;
  std::optional<std::string> latest_version;
  std::optional<std::string> release_notes;
  std::optional<std::string> download_url;
  std::optional<uint64_t> download_size;
  std::optional<std::string> sha256;
  std::optional<std::string> bundle_url;
  std::optional<std::string> bundle_sha256;
};

json to_json(const UpdateCheckResult& r);

// Plain byte order of the texts; v must be non-empty digits and hyphens.
bool version_is_newer(std::string_view v, std::string_view build = kBuildVersion);

// Fetches and verifies the manifest and answers; throws CommandError
// ("Manifest-JSON-Fehler: …") only for an unreadable manifest.
UpdateCheckResult run_update_check();

}  // namespace tw::update
