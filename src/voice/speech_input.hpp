#pragma once
// Speech input: a recording to German text through ffmpeg and whisper-cli,
// and the readiness check of speech input and output.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "voice/limits.hpp"

namespace tw::voice {

struct VoiceAvailability {
  bool whisper_available = false;
  bool piper_available = false;
  std::string whisper_model;  // the path when the file exists, else "Nicht gefunden"
  std::string piper_model;
  bool openai_available = false;
};
json to_json(const VoiceAvailability& a);

inline constexpr const char* kModelNotFound = "Nicht gefunden";

// Probes both programs (`--help`, each within the probe limit) and looks for
// both model files. Never fails.
VoiceAvailability check_voice_availability(const Limits& lim = limits());

// A format name is a bare file-name extension: 1–16 ASCII letters or digits.
bool valid_audio_format(std::string_view format);

// The transcription of one recording (standard Base64 of the file as the page
// recorded it); CommandError with the German text on failure. Its files live
// in a folder of their own, removed on every path.
std::string transcribe_audio(const std::string& audio_base64, const std::string& format,
                             const Limits& lim = limits());

// Whisper's standard output as one line: lines trimmed, empty ones dropped,
// the rest joined by one blank.
std::string join_transcript(std::string_view out);

}  // namespace tw::voice
