#pragma once
// Where the speech programs' model files are found, and the five piper voices.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::voice {

struct VoiceInfo {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view model_file;
  bool is_default;
};

// The fixed voice table, default voice first.
const std::array<VoiceInfo, 5>& voice_table();
// The entry of `id`; the default voice for none or an id not in the table
// (compared exactly).
const VoiceInfo& voice_for(const std::optional<std::string>& id);

inline constexpr std::string_view kWhisperModelFile = "ggml-base.bin";

// The model folders in search order: `../models` and `models` in the
// executable's folder, `.local/share/tallowick/models` and `.tallowick/models`
// below the home folder, `models` in the working directory. Joined, not
// normalised; folders whose base is unknown are left out.
std::vector<std::filesystem::path> model_folders(const std::optional<std::filesystem::path>& exe_dir,
                                                 const std::optional<std::string>& home);
// The folders for this process (its executable, HOME).
std::vector<std::filesystem::path> model_folders();

// The first folder/file that exists (any kind of entry), else "models/<file>".
std::string find_model(std::string_view file, const std::vector<std::filesystem::path>& folders);

// PIPER_MODEL when set, else the voice's model file found in the folders.
std::string resolve_piper_model(const std::optional<std::string>& voice);
// WHISPER_MODEL when set, else ggml-base.bin found in the folders.
std::string resolve_whisper_model();

// The path exists on disk (following links).
bool path_exists(const std::string& path);

}  // namespace tw::voice
