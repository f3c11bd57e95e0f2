#pragma once
// download_update: the chosen file of a verified manifest into the cache
// folder, hashed while it streams, with "update-progress" per piece.
#include <cstdint>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "common/json.hpp"

namespace tw::update {

struct UpdateProgress {
  uint64_t downloaded = 0;
  uint64_t total = 0;
  float percent = 0;
};

json to_json(const UpdateProgress& p);
void emit_update_progress(AppHandle& app, const UpdateProgress& p);

// Answers the downloaded file's path; throws CommandError with the German text.
std::string download_update(AppHandle& app, const std::string& download_url,
                            const std::optional<std::string>& expected_sha256);

}  // namespace tw::update
