// Speech output through hostcall with the fake piper: the WAV file, the
// voices, the error texts, and the time limit (short in-process, real once).
#include "voice/speech_output.hpp"

#include "common/ids.hpp"
#include "voice_test.hpp"

using namespace twtest;
using tw::json;
using namespace std::chrono_literals;

namespace {

// The WAV file inside an "OK" answer.
std::string wav_of(const std::string& line) {
  // EXPECT is followed by a check of the same condition because ASSERT cannot be used in a
  // function that returns a value. Without the return, an "ERR" line would go into the JSON
  // parser.
  EXPECT_EQ(line.rfind("OK \"", 0), 0u) << line;
  if (line.rfind("OK \"", 0) != 0) return {};
  std::string wav;
  // Dropping the three characters "OK " leaves the quoted JSON string with the Base64 text.
  EXPECT_TRUE(tw::base64_decode(json::parse(line.substr(3)).get<std::string>(), wav));
  return wav;
}

// Each line starts with the empty prefix, so this splits the whole output into lines.
std::vector<std::string> out_lines(const tw::process::Result& r) { return lines_starting(r.out, ""); }

}  // namespace

TEST(SpeechOutput, WavFromPiperOutputWithTheModelsRate) {
  VoiceWorld w;
  auto low = w.model("de_DE-kerstin-low.onnx", R"({"audio":{"sample_rate":16000}})");
  auto plain = w.model("plain.onnx");
  // Audio and exit status 1 still count as audio.
  std::map<std::string, std::string> env = {{"FAKE_PIPER_BYTES", "1000"}, {"FAKE_PIPER_EXIT", "1"}};

  // PIPER_MODEL decides the model for every voice, so "eva" in the call below has no effect.
  env["PIPER_MODEL"] = low.string();
  auto r = voice_hostcall(w, {"text_to_speech", R"({"text":"Grüß dich","voice":"eva"})"}, env);
  auto wav = wav_of(r.out);
  // 1000 bytes from piper plus the 44 of the header. The RIFF size is 1000 + 36, and the data size
  // 1000.
  ASSERT_EQ(wav.size(), 1044u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), 1036u);
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(u32_at(wav, 40), 1000u);
  // After the header come piper's bytes exactly as it wrote them.
  EXPECT_EQ(wav.substr(44), w.logged("piper.out"));
  EXPECT_EQ(w.runs("piper"), (std::vector<std::vector<std::string>>{{"--model", low.string(), "--output-raw"}}));
  EXPECT_EQ(w.logged("piper.stdin"), "Grüß dich");  // the bytes unchanged, no line end; 11 bytes
  // The number logged as characters counts bytes: the text has 9 characters, and ü and ß take two
  // bytes each in UTF-8, which makes 11.
  EXPECT_EQ(lines_starting(r.err, "🔊 TTS (Piper lokal): 11 Zeichen → 1044 Bytes WAV").size(), 1u) << r.err;

  env["PIPER_MODEL"] = plain.string();
  wav = wav_of(voice_hostcall(w, {"text_to_speech", R"({"text":"x"})"}, env).out);
  ASSERT_EQ(wav.size(), 1044u);
  // This model has no config, so the default rate applies, at 2 bytes a sample: 22050 * 2 = 44100.
  EXPECT_EQ(u32_at(wav, 24), 22050u);
  EXPECT_EQ(u32_at(wav, 28), 44100u);
}

// Only two of the five voices have a model here, which shows which file each call picks and what
// happens when it is missing.
TEST(SpeechOutput, VoicesAndTheirModels) {
  VoiceWorld w;
  auto shared = w.home / ".local/share/tallowick/models";
  write_file(shared / "de_DE-kerstin-low.onnx", "x");
  write_file(shared / "de_DE-ramona-low.onnx", "x");
  // All nine calls go through one run of the program, one answer line each and in this order, so a
  // failing call must not end the run.
  auto r = voice_hostcall(w,
                          {"get_tts_voices", "{}",                                   //
                           "text_to_speech", R"({"text":"a","voice":"Kerstin"})",    //
                           "text_to_speech", R"({"text":"b","voice":""})",           //
                           "text_to_speech", R"({"text":"c","voice":null})",         //
                           "text_to_speech", R"({"text":"d"})",                      //
                           "text_to_speech", R"({"text":"e","voice":"ramona"})",     //
                           "text_to_speech", R"({"text":"f","voice":"eva"})",        //
                           "text_to_speech", R"({"text":"g","voice":5})",            //
                           "text_to_speech", R"({"voice":"eva"})"},
                          {{"FAKE_PIPER_BYTES", "10"}});
  auto lines = out_lines(r);
  // Has to stop the test on a mismatch, as the lines are read by index from here on.
  ASSERT_EQ(lines.size(), 9u) << r.out << r.err;
  auto voices = json::parse(lines[0].substr(3));
  // Compared as values, so spacing does not matter, but the order of the voices does.
  EXPECT_EQ(voices, json::parse(R"J([
    {"available":true,"default":true,"description":"Weiblich, lokal, Standard","id":"kerstin","name":"Kerstin (Deutsch)"},
    {"available":false,"default":false,"description":"Männlich, hohe Qualität, lokal","id":"thorsten-high","name":"Thorsten HQ (Deutsch)"},
    {"available":false,"default":false,"description":"Männlich, mittlere Qualität, lokal","id":"thorsten","name":"Thorsten (Deutsch)"},
    {"available":false,"default":false,"description":"Weiblich, lokal","id":"eva","name":"Eva (Deutsch)"},
    {"available":true,"default":false,"description":"Weiblich, lokal","id":"ramona","name":"Ramona (Deutsch)"}])J"));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(wav_of(lines[i]).size(), 54u) << lines[i];
  // With no file found, the error names the last path tried, the relative one.
  EXPECT_EQ(lines[6], "ERR Piper-Modell nicht gefunden: models/de_DE-eva_k-x_low.onnx");
  EXPECT_EQ(lines[7], "ERR invalid args `voice` for command `text_to_speech`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(lines[8].rfind("ERR invalid args `text` for command `text_to_speech`: ", 0), 0u) << lines[8];

  auto runs = w.runs("piper");
  // The three failing calls are not among the runs: a missing model and bad arguments are noticed
  // before piper is started.
  ASSERT_EQ(runs.size(), 5u);
  auto kerstin = (shared / "de_DE-kerstin-low.onnx").string();
  // Argument 1 is the path after --model. The first four calls all come down to the default voice.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(runs[static_cast<size_t>(i)].at(1), kerstin);
  EXPECT_EQ(runs[4].at(1), (shared / "de_DE-ramona-low.onnx").string());

  // One model for all voices: all five report that file.
  auto one = w.model("x.onnx");
  r = voice_hostcall(w, {"get_tts_voices", "{}"}, {{"PIPER_MODEL", one.string()}});
  for (auto& v : json::parse(out_lines(r).at(0).substr(3))) EXPECT_EQ(v["available"], true);
  // The variable alone decides here as well: it names a file that does not exist, so no voice is
  // available, not even the two installed above.
  r = voice_hostcall(w, {"get_tts_voices", "{}"}, {{"PIPER_MODEL", (w.models / "none.onnx").string()}});
  for (auto& v : json::parse(out_lines(r).at(0).substr(3))) EXPECT_EQ(v["available"], false);
}

// Each case ends in one answer line with its own cause, and a second command in the same run shows
// that the program is still working.
TEST(SpeechOutput, FailuresNameTheirCause) {
  VoiceWorld w;
  auto model = w.model("m.onnx").string();
  auto missing = (w.root.path / "no-piper").string();
  struct Case {
    std::map<std::string, std::string> env;
    std::string text;
    std::string answer;
  };
  const std::string start_failed =
      "ERR Piper starten fehlgeschlagen: No such file or directory — Binary fehlt? Auf NixOS piper-tts im "
      "Nix-Wrapper prüfen";
  // The line end in piper's message appears as a backslash and an n, because hostcall keeps each
  // answer on one line. The 120000 bytes of the last case exceed the 64 KiB a Linux pipe holds by
  // default, so the write cannot finish without a reader.
  std::vector<Case> cases = {
      {{{"PIPER_MODEL", ""}}, "a", "ERR Piper-Modell nicht gefunden: "},
      {{{"PIPER_MODEL", model}, {"FAKE_PIPER_STDERR", "Modell kaputt\n"}}, "a",
       "ERR Piper hat kein Audio erzeugt: Modell kaputt\\n"},
      {{{"PIPER_MODEL", model}}, "", "ERR Piper hat kein Audio erzeugt: "},
      {{{"PIPER_MODEL", model}, {"PIPER_TTS_PATH", missing}}, "a", start_failed},
      {{{"PIPER_MODEL", model}, {"PIPER_TTS_PATH", ""}}, "a", start_failed},
      // "piper" on PATH, where the test PATH has none.
      {{{"PIPER_MODEL", model}, {"PIPER_TTS_PATH", VoiceWorld::kUnset}}, "a", start_failed},
      // A piper that stops reading: the write fails, the program goes on.
      {{{"PIPER_MODEL", model}, {"FAKE_PIPER_NO_READ", "1"}}, std::string(120000, 'x'),
       "ERR Piper stdin schreiben fehlgeschlagen: Broken pipe"},
  };
  for (auto& c : cases) {
    // get_tts_voices is there to be answered after the failure; a program ended by the broken pipe
    // would give no second line.
    auto r = voice_hostcall(w, {"text_to_speech", json{{"text", c.text}}.dump(), "get_tts_voices", "{}"}, c.env);
    auto lines = out_lines(r);
    ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
    EXPECT_EQ(lines[0], c.answer);
  }
  // The empty text reached piper as an empty input; a missing model started nothing.
  EXPECT_EQ(w.logged("piper.stdin"), "");
  // Three of the seven cases start piper: the one with an error message, the one with empty text
  // and the one that does not read. The others stop at the model or at the start itself.
  EXPECT_EQ(w.runs("piper").size(), 3u);

  // The default program name, found on PATH.
  fs::create_symlink(voice_fixture("piper"), w.bin / "piper");
  // With the link in the test's bin folder, the same unset PIPER_TTS_PATH that failed above now
  // works: 2 + 44 = 46 bytes.
  auto r = voice_hostcall(w, {"text_to_speech", R"({"text":"a"})"},
                          {{"PIPER_MODEL", model}, {"PIPER_TTS_PATH", VoiceWorld::kUnset}, {"FAKE_PIPER_BYTES", "2"}});
  EXPECT_EQ(wav_of(r.out).size(), 46u);
}

// Runs in this process because the shortened limit is set here and would not reach a separate
// hostcall program.
TEST(SpeechOutput, HangingPiperIsKilledAtItsLimit) {
  VoiceWorld w;
  ScopedEnvs env(w.env({{"PIPER_MODEL", w.model("m.onnx").string()}, {"FAKE_PIPER_HANG", "1"}}));
  tw::voice::Limits l;
  l.piper = 1s;
  ShortLimits shorter(l);
  Commands c;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.err("text_to_speech", {{"text", "Hallo"}}),
            "Piper Timeout nach 1s — Prozess hängt. Text zu lang oder Modell defekt?");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  auto pids = w.pids("piper.pids");
  // Piper's fake logs two processes, and neither may outlive the call.
  ASSERT_EQ(pids.size(), 2u);
  for (auto p : pids) EXPECT_TRUE(process_gone(p)) << p;
}

// The real limit, once, through hostcall.
TEST(SpeechOutput, HangingPiperAnswersAfterThirtySeconds) {
  VoiceWorld w;
  auto t0 = std::chrono::steady_clock::now();
  // The 90 seconds are the test's own patience with hostcall. They must be longer than piper's
  // limit, or the test would end the program before it could answer.
  auto r = voice_hostcall(w, {"text_to_speech", R"({"text":"Hallo"})"},
                          {{"PIPER_MODEL", w.model("m.onnx").string()}, {"FAKE_PIPER_HANG", "1"}}, 90s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.out, "ERR Piper Timeout nach 30s — Prozess hängt. Text zu lang oder Modell defekt?\n") << r.err;
  // The lower bound shows that piper gets its full 30 seconds; the upper one leaves room for a
  // slow machine.
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 60s);
  auto pids = w.pids("piper.pids");
  ASSERT_EQ(pids.size(), 2u);
  for (auto p : pids) EXPECT_TRUE(process_gone(p)) << p;
}
