// Commands of the voice feature. Answers:
//   get_tts_voices {}                       → [{available, default, description, id, name} × 5]
//   text_to_speech {text, voice?: string|null} → "<Base64 of a WAV file>"
//   check_voice_availability {}             → {whisper_available, piper_available, whisper_model,
//                                              piper_model, openai_available}
//   transcribe_audio {audioBase64, format}  → "<text>" (may be empty)
#include "voice/commands.hpp"

#include "voice/speech_input.hpp"
#include "voice/speech_output.hpp"

namespace tw::voice {

namespace {

json voices(CommandContext&) {
  json out = json::array();
  for (auto& v : get_tts_voices()) out.push_back(to_json(v));
  return out;
}

json speak(CommandContext& c) {
  auto text = c.args.required<std::string>("text");
  auto voice = c.args.optional<std::string>("voice");
  return text_to_speech(text, voice);
}

json transcribe(CommandContext& c) {
  auto audio = c.args.required<std::string>("audioBase64");
  auto format = c.args.required<std::string>("format");
  return transcribe_audio(audio, format);
}

}  // namespace

void register_commands(CommandTable& t) {
  t.add("get_tts_voices", Launch::Task, voices);
  t.add("text_to_speech", Launch::Task, speak);
  t.add("check_voice_availability", Launch::Task, [](CommandContext&) { return to_json(check_voice_availability()); });
  t.add("transcribe_audio", Launch::Task, transcribe);
}

}  // namespace tw::voice
