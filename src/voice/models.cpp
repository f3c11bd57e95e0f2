/*
 * Turns a voice id or the whisper model name into a path on disk. An environment variable wins
 * outright and is returned without a look at the disk. Otherwise the file name is tried in a list
 * of folders built from the executable's place, the home folder and the working directory, and the
 * first hit is taken. A miss still yields a path, so a caller that needs certainty tests the
 * result with path_exists.
 */
#include "voice/models.hpp"

#include <cstdlib>
#include <system_error>

#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace tw::voice {

namespace fs = std::filesystem;

const std::array<VoiceInfo, 5>& voice_table() {
  static const std::array<VoiceInfo, 5> table = {{
      {"kerstin", "Kerstin (Deutsch)", "Weiblich, lokal, Standard", "de_DE-kerstin-low.onnx", true},
      {"thorsten-high", "Thorsten HQ (Deutsch)", "Männlich, hohe Qualität, lokal", "de_DE-thorsten-high.onnx", false},
      {"thorsten", "Thorsten (Deutsch)", "Männlich, mittlere Qualität, lokal", "de_DE-thorsten-medium.onnx", false},
      {"eva", "Eva (Deutsch)", "Weiblich, lokal", "de_DE-eva_k-x_low.onnx", false},
      {"ramona", "Ramona (Deutsch)", "Weiblich, lokal", "de_DE-ramona-low.onnx", false},
  }};
  return table;
}

const VoiceInfo& voice_for(const std::optional<std::string>& id) {
  if (id)
    for (auto& v : voice_table())
      if (v.id == *id) return v;
  // Relies on the default voice standing first; is_default is not consulted, so moving the default
  // means changing both the order and the flags.
  return voice_table().front();
}

std::vector<fs::path> model_folders(const std::optional<fs::path>& exe_dir, const std::optional<std::string>& home) {
  std::vector<fs::path> out;
  if (exe_dir) {
    out.push_back(*exe_dir / ".." / "models");
    out.push_back(*exe_dir / "models");
  }
  if (home) {
    out.push_back(fs::path(*home) / ".local/share/tallowick/models");
    out.push_back(fs::path(*home) / ".tallowick/models");
  }
  out.push_back("models");
  return out;
}

std::vector<fs::path> model_folders() {
  std::optional<fs::path> exe_dir;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, exe_dir stays empty and the search list shrinks from five
  // folders to three, or to one without HOME.
  if (!ec && exe.has_parent_path()) exe_dir = exe.parent_path();
  return model_folders(exe_dir, env_text("HOME"));
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

std::string find_model(std::string_view file, const std::vector<fs::path>& folders) {
  for (auto& dir : folders) {
    auto p = dir / file;
    std::error_code ec;
    // With the error_code overload a folder that cannot be examined counts as a miss and the
    // search goes on instead of throwing.
    if (fs::exists(p, ec)) return utf8_lossy(p.string());
  }
  return "models/" + std::string(file);
}

std::string resolve_piper_model(const std::optional<std::string>& voice) {
  if (auto m = env_text("PIPER_MODEL")) return *m;
  return find_model(voice_for(voice).model_file, model_folders());
}

std::string resolve_whisper_model() {
  if (auto m = env_text("WHISPER_MODEL")) return *m;
  return find_model(kWhisperModelFile, model_folders());
}

}  // namespace tw::voice
