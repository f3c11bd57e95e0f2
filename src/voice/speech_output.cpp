/*
 * Speaks a text by feeding it to piper on standard input, wrapping the raw samples from its
 * standard output in a WAV header and returning the whole as Base64. The sample rate for that
 * header comes from the config beside the model, so the same resolved model path serves both the
 * piper call and the rate lookup. The voice list uses the same path resolution, so a voice is
 * shown as available exactly when its resolved path exists.
 */
#include "voice/speech_output.hpp"

#include <fmt/core.h>

#include <fstream>
#include <system_error>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "voice/models.hpp"

namespace tw::voice {

namespace fs = std::filesystem;

json to_json(const TtsVoice& v) {
  json o = json::object();
  o["available"] = v.available;
  o["default"] = v.is_default;
  o["description"] = v.description;
  o["id"] = v.id;
  o["name"] = v.name;
  return o;
}

std::vector<TtsVoice> get_tts_voices() {
  std::vector<TtsVoice> out;
  for (auto& v : voice_table()) {
    TtsVoice t;
    // PIPER_MODEL overrides the lookup for every id, so with it set all voices resolve to one path
    // and are reported alike.
    t.available = path_exists(resolve_piper_model(std::string(v.id)));
    t.is_default = v.is_default;
    t.description = v.description;
    t.id = v.id;
    t.name = v.name;
    out.push_back(std::move(t));
  }
  return out;
}

uint32_t model_sample_rate(const std::string& model_path) {
  // A voice's config is a few kilobytes; anything far larger is not one.
  constexpr std::uintmax_t kMaxConfig = 4 * 1024 * 1024;
  auto config = model_path + ".json";
  std::error_code ec;
  auto size = fs::file_size(config, ec);
  // ec must be tested along with the size, since a failed call yields no usable size; the cap also
  // bounds the string allocated below.
  if (ec || size > kMaxConfig) return kDefaultSampleRate;
  std::ifstream in(config, std::ios::binary);
  if (!in) return kDefaultSampleRate;
  std::string text(static_cast<size_t>(size), '\0');
  // A file that shrank after its size was taken makes the read fail, so half a config is not
  // parsed.
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return kDefaultSampleRate;
  try {
    auto j = parse_json(text);
    if (!j.is_object()) return kDefaultSampleRate;
    auto audio = j.find("audio");
    if (audio == j.end() || !audio->is_object()) return kDefaultSampleRate;
    auto rate = audio->find("sample_rate");
    if (rate == audio->end() || !rate->is_number_integer()) return kDefaultSampleRate;
    // Read as a signed 64-bit value so that a negative rate fails the range test instead of
    // wrapping to a large unsigned one.
    auto r = rate->get<int64_t>();
    if (r < 8000 || r > 192000) return kDefaultSampleRate;
    return static_cast<uint32_t>(r);
  } catch (const std::exception&) {
    return kDefaultSampleRate;
  }
}

namespace {
void put_u32(std::string& s, uint32_t v) {
  // Lowest byte first, as RIFF demands: 22050 is 0x5622 and becomes 22 56 00 00.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
}  // namespace

std::string wav_file(std::string_view pcm, uint32_t sample_rate) {
  auto n = static_cast<uint32_t>(pcm.size());
  std::string w;
  w.reserve(44 + pcm.size());
  w += "RIFF";
  // The RIFF size leaves out its own first eight bytes, hence 44 - 8 = 36 plus the samples: 1000
  // bytes of PCM give 1036.
  put_u32(w, n + 36);
  w += "WAVE";
  w += "fmt ";
  put_u32(w, 16);
  put_u16(w, 1);  // PCM
  put_u16(w, 1);  // mono
  put_u32(w, sample_rate);
  // Bytes per second: one channel of two bytes, so 22050 Hz gives 44100. The next two fields, 2
  // bytes per frame and 16 bits per sample, must change together with it.
  put_u32(w, sample_rate * 2);
  put_u16(w, 2);
  put_u16(w, 16);
  w += "data";
  put_u32(w, n);
  w.append(pcm);
  return w;
}

std::string text_to_speech(const std::string& text, const std::optional<std::string>& voice, const Limits& lim) {
  auto model = resolve_piper_model(voice);
  if (!path_exists(model)) throw CommandError(fmt::format("Piper-Modell nicht gefunden: {}", model));
  auto program = env_text("PIPER_TTS_PATH").value_or("piper");

  process::Options o;
  o.timeout = lim.piper;
  o.stdin_data = text;
  o.stdout_cap = 256 * 1024 * 1024;
  auto r = process::run({program, "--model", model, "--output-raw"}, o);
  if (!r.started)
    throw CommandError(fmt::format(
        "Piper starten fehlgeschlagen: {} — Binary fehlt? Auf NixOS piper-tts im Nix-Wrapper prüfen", r.error));
  if (!r.stdin_error.empty()) throw CommandError(fmt::format("Piper stdin schreiben fehlgeschlagen: {}", r.stdin_error));
  if (r.timed_out)
    throw CommandError(fmt::format("Piper Timeout nach {}s — Prozess hängt. Text zu lang oder Modell defekt?",
                                   seconds(lim.piper)));
  // The exit status is not looked at: audio on standard output is the answer.
  if (r.out.empty()) throw CommandError(fmt::format("Piper hat kein Audio erzeugt: {}", utf8_lossy(r.err)));

  auto wav = wav_file(r.out, model_sample_rate(model));
  console::out("🔊 TTS (Piper lokal): {} Zeichen → {} Bytes WAV", text.size(), wav.size());
  return base64_encode(wav);
}

}  // namespace tw::voice
