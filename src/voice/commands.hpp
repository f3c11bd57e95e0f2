#pragma once
#include "ipc/command.hpp"

namespace tw::voice {

// Speech output (get_tts_voices, text_to_speech) and speech input
// (check_voice_availability, transcribe_audio).
void register_commands(CommandTable& table);

}  // namespace tw::voice
