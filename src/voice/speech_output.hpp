#pragma once
// Speech output: German text to a WAV file through the piper program.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "voice/limits.hpp"

namespace tw::voice {

struct TtsVoice {
  bool available = false;
  bool is_default = false;
  std::string description;
  std::string id;
  std::string name;
};
json to_json(const TtsVoice& v);

// The five voices in table order, each telling whether its model file exists.
std::vector<TtsVoice> get_tts_voices();

// The sample rate in the model's config `<model>.json` (audio.sample_rate),
// 22050 when that is missing, unreadable or not an integer in 8000–192000.
inline constexpr uint32_t kDefaultSampleRate = 22050;
uint32_t model_sample_rate(const std::string& model_path);

// A complete WAV file: 44-byte header (PCM, mono, 16 bit, the given rate)
// followed by the PCM bytes.
std::string wav_file(std::string_view pcm, uint32_t sample_rate);

// The text spoken with the voice, as the Base64 of a WAV file; CommandError
// with the German text on failure.
std::string text_to_speech(const std::string& text, const std::optional<std::string>& voice,
                           const Limits& lim = limits());

}  // namespace tw::voice
