// Speech input: a real webm/opus recording through the real ffmpeg to the
// fake whisper-cli, the refusals, the error paths, the time limits, the
// private folders, and the availability check.
#include "voice/speech_input.hpp"

#include <sys/stat.h>

#include <future>
#include <set>

#include "common/ids.hpp"
#include "voice_test.hpp"

using namespace twtest;
using tw::json;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

namespace {

// Returns the arguments as text, the form hostcall takes on its command line; the in-process tests
// below pass JSON values instead.
std::string transcribe_args(const std::string& audio, const std::string& format) {
  return json{{"audioBase64", tw::base64_encode(audio)}, {"format", format}}.dump();
}

// The folder whisper saw its audio in, from the audio path it was given.
fs::path audio_folder(const Argv& argv) { return argv.empty() ? fs::path() : fs::path(argv.back()).parent_path(); }

}  // namespace

// Runs the whole path once with the real converter, then shows that a refused format leaves no
// trace: no new whisper run and nothing in the temp folder.
TEST(SpeechInput, RealRecordingThroughFfmpegToWhisper) {
  VoiceWorld w;
  auto model = w.model("ggml-base.bin").string();
  auto webm = make_webm(w.root.path);
  // Stops here if no real recording was made, as later failures would then point at the wrong
  // program.
  ASSERT_GT(webm.size(), 1000u);
  // The fake's output has padding and a blank line on purpose: each line is trimmed, empty ones
  // are dropped and the rest joined by one space, so "  Hallo \n\n Welt " becomes "Hallo Welt".
  auto r = voice_hostcall(w, {"transcribe_audio", transcribe_args(webm, "webm")},
                          {{"WHISPER_MODEL", model}, {"FAKE_WHISPER_STDOUT", "  Hallo \n\n Welt "}});
  EXPECT_EQ(r.out, "OK \"Hallo Welt\"\n") << r.err;
  EXPECT_EQ(lines_starting(r.err, "🎤 Transkription (lokal): \"Hallo Welt\"").size(), 1u) << r.err;

  auto runs = w.runs("whisper-cli");
  ASSERT_EQ(runs.size(), 1u);
  // The folder's name differs from call to call, so it is taken from the audio path whisper was
  // given, its last argument.
  auto dir = audio_folder(runs[0]);
  EXPECT_EQ(dir.parent_path(), w.tmp);
  EXPECT_EQ(runs[0], (Argv{"--model", model, "--language", "de", "--no-timestamps", "--no-prints", "--threads", "4",
                           (dir / "claude-voice-input.wav").string()}));
  // Converted to 16 kHz mono, in a folder only the user can enter, beside the
  // recording as sent (only the user can read it).
  auto format = wav_format(w.logged("whisper.audio"));
  ASSERT_TRUE(format);
  EXPECT_EQ(format->rate, 16000u);
  EXPECT_EQ(format->channels, 1u);
  // The listing was logged while whisper ran, since the folder is gone by now. The wav file's
  // wider mode does not open it to others, because the folder itself is 700.
  EXPECT_EQ(w.logged("whisper.folder"), "700 .\n644 claude-voice-input.wav\n600 claude-voice-input.webm\n");
  EXPECT_TRUE(names_in(w.tmp).empty());

  // A format that is no bare extension: nothing decoded, written or started.
  for (std::string bad : {"../x", "", "we bm", "webm/", "abcdefghijklmnopq", "wäv", ".webm"}) {
    // Covers a path, an empty text, a space, a slash, 17 letters, a letter outside ASCII and a
    // leading dot. The format becomes a file extension, so it must not be able to change the path.
    r = voice_hostcall(w, {"transcribe_audio", transcribe_args(webm, bad)}, {{"WHISPER_MODEL", model}});
    EXPECT_EQ(r.out, "ERR Ungültiges Audioformat: " + bad + "\n");
  }
  // Still the one run from the successful call above.
  EXPECT_EQ(w.runs("whisper-cli").size(), 1u);
  EXPECT_TRUE(names_in(w.tmp).empty());
}

// Calls the command in this process, so single variables can be changed between calls. The temp
// folder must be empty after each call, whether it worked or failed.
TEST(SpeechInput, PathsAndErrors) {
  VoiceWorld w;
  w.fake_ffmpeg();
  auto model = w.model("ggml-base.bin").string();
  ScopedEnvs env(w.env({{"WHISPER_MODEL", model}}));
  Commands c;
  auto args = [](const std::string& audio, const std::string& format) {
    return json{{"audioBase64", tw::base64_encode(audio)}, {"format", format}};
  };
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  auto tmp_empty = [&] { EXPECT_TRUE(names_in(w.tmp).empty()) << names_in(w.tmp).front(); };

  // "wav" goes to whisper as it is, without ffmpeg.
  EXPECT_EQ(c.ok("transcribe_audio", args("RIFFdata", "wav")), "");
  EXPECT_TRUE(w.runs("ffmpeg").empty());
  EXPECT_EQ(fs::path(w.runs("whisper-cli").back().back()).filename(), "claude-voice-input.wav");
  // The bytes are no valid WAV file and arrive unchanged: with this format the content is not
  // looked at before whisper gets it.
  EXPECT_EQ(w.logged("whisper.audio"), "RIFFdata");
  tmp_empty();

  // ffmpeg gets its arguments in order; when it fails whisper gets the recording.
  {
    ScopedEnv fail("FAKE_FFMPEG_EXIT", "1");
    // Output made of blank lines only is a valid answer, the empty text, and not an error.
    ScopedEnv said("FAKE_WHISPER_STDOUT", " \n  \n");
    EXPECT_EQ(c.ok("transcribe_audio", args("OggS…", "ogg")), "");
    auto ff = w.runs("ffmpeg").back();
    // The input path is the third argument; its folder is needed to build the expected command
    // line, as the name is new for each call.
    auto dir = fs::path(ff.at(2)).parent_path();
    EXPECT_EQ(ff, (Argv{"-y", "-i", (dir / "claude-voice-input.ogg").string(), "-ar", "16000", "-ac", "1", "-f", "wav",
                        (dir / "claude-voice-input.wav").string()}));
    // The failed conversion is no error for the caller: whisper is given the .ogg file instead of
    // the .wav.
    EXPECT_EQ(w.runs("whisper-cli").back().back(), (dir / "claude-voice-input.ogg").string());
    EXPECT_EQ(w.logged("whisper.audio"), "OggS…");
    tmp_empty();
  }

  struct Case {
    std::map<std::string, std::string> env;
    json args;
    std::string error;
  };
  auto missing = (w.root.path / "none").string();
  // Positions in the Base64 error count from 0: in "QUJD*" the star, byte 42, is at 4. Five
  // characters cannot be valid, as one left over after a group of four holds too few bits for a
  // byte. A converter that cannot be started is an error, unlike one that runs and fails.
  std::vector<Case> cases = {
      {{}, json{{"audioBase64", "QUJD*"}, {"format", "webm"}},
       "Base64-Dekodierung fehlgeschlagen: ungültiges Zeichen (Byte 42) an Stelle 4"},
      {{}, json{{"audioBase64", "QUJDR"}, {"format", "webm"}}, "Base64-Dekodierung fehlgeschlagen: ungültige Länge (5 Zeichen)"},
      {{{"FAKE_WHISPER_EXIT", "3"}, {"FAKE_WHISPER_STDERR", "kein Modell\n"}}, args("x", "webm"),
       "whisper-cli Fehler: kein Modell\n"},
      {{{"WHISPER_CPP_PATH", missing}}, args("x", "webm"),
       "whisper-cli nicht ausführbar: No such file or directory — Binary fehlt? Auf NixOS whisper-cpp im Nix-Wrapper "
       "prüfen"},
      {{{"PATH", "/nowhere"}}, args("x", "webm"),
       "ffmpeg nicht ausführbar: No such file or directory — auf NixOS ffmpeg im Nix-Wrapper prüfen"},
      {{{"TMPDIR", missing}}, args("x", "webm"), "Temp-Datei schreiben fehlgeschlagen: No such file or directory"},
  };
  auto whisper_runs = w.runs("whisper-cli").size();
  for (auto& k : cases) {
    // Lies on top of the outer environment and is undone at the end of each round, so no case sees
    // the variables of another.
    ScopedEnvs e(k.env);
    EXPECT_EQ(c.err("transcribe_audio", k.args), k.error);
    tmp_empty();
  }
  // Only the failing whisper and the missing one's absence: one more run.
  EXPECT_EQ(w.runs("whisper-cli").size(), whisper_runs + 1);
  // rfind with position 0 tests for a prefix: the result is 0 only if the message starts with this
  // text.
  EXPECT_EQ(c.err("transcribe_audio", {{"format", "webm"}}).rfind("invalid args `audioBase64` for command `transcribe_audio`", 0),
            0u);
}

TEST(SpeechInput, ChildrenPastTheirLimitAreKilledAndTheFolderGoes) {
  VoiceWorld w;
  w.fake_ffmpeg();
  ScopedEnvs env(w.env({{"WHISPER_MODEL", w.model("ggml-base.bin").string()}}));
  Commands c;
  json args{{"audioBase64", tw::base64_encode("x")}, {"format", "webm"}};
  // Two sets with one short limit each; the other program keeps its normal limit, so the error has
  // to come from the program under test.
  tw::voice::Limits ffmpeg_short, whisper_short;
  // Long enough for a fake program on a busy machine to write its pid first.
  ffmpeg_short.ffmpeg = 3s;
  whisper_short.whisper = 3s;
  struct Case {
    tw::voice::Limits limits;
    std::string var, pids, error;
  };
  std::vector<Case> cases = {
      {ffmpeg_short, "FAKE_FFMPEG_SLEEP", "ffmpeg.pids", "ffmpeg Timeout nach 3s"},
      {whisper_short, "FAKE_WHISPER_SLEEP", "whisper.pids",
       "whisper-cli Timeout nach 3s — Prozess hängt, Audio zu lang oder Binary defekt"},
  };
  for (auto& k : cases) {
    ShortLimits shorter(k.limits);
    // The fake would sleep for ten minutes. A return within the 10 seconds checked below can
    // therefore only come from the limit of 3.
    ScopedEnv sleep(k.var, "600");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.err("transcribe_audio", args), k.error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    auto pids = w.pids(k.pids);
    // Each fake logs two processes, and both must be gone: ending just one of them would fail
    // here.
    ASSERT_EQ(pids.size(), 2u) << k.var;
    for (auto p : pids) EXPECT_TRUE(process_gone(p)) << k.var << " " << p;
    EXPECT_TRUE(names_in(w.tmp).empty()) << k.var;
  }
}

// The sleep of one second makes the three calls overlap. The environment is set before the first
// thread starts, because changing it while other threads read it is not allowed.
TEST(SpeechInput, ConcurrentTranscriptionsHaveFoldersOfTheirOwn) {
  VoiceWorld w;
  w.fake_ffmpeg();
  ScopedEnvs env(w.env({{"WHISPER_MODEL", w.model("ggml-base.bin").string()}, {"FAKE_WHISPER_SLEEP", "1"},
                        {"FAKE_WHISPER_STDOUT", "ok"}}));
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [i] {
      // `i` is captured by value, as the loop goes on counting while the threads run.
      return tw::voice::transcribe_audio(tw::base64_encode("audio " + std::to_string(i)), "webm");
    }));
  // get() waits for the call and passes on its exception, so all runs are logged before the
  // folders are compared.
  for (auto& f : calls) EXPECT_EQ(f.get(), "ok");
  std::set<fs::path> folders;
  for (auto& run : w.runs("whisper-cli")) folders.insert(audio_folder(run));
  // A set drops duplicates: two calls sharing a folder would leave fewer than 3.
  EXPECT_EQ(folders.size(), 3u);
  EXPECT_TRUE(names_in(w.tmp).empty());
}

TEST(SpeechInput, Availability) {
  VoiceWorld w;
  auto whisper_model = w.model("ggml-base.bin").string();
  auto piper_model = w.model("de_DE-kerstin-low.onnx").string();
  auto with_models = std::map<std::string, std::string>{{"WHISPER_MODEL", whisper_model}, {"PIPER_MODEL", piper_model}};
  // emplace does not replace a key that is already there, so what a case sets itself wins over the
  // two model paths.
  auto plus = [&](std::map<std::string, std::string> m) {
    for (auto& kv : with_models) m.emplace(kv);
    return m;
  };
  struct Case {
    std::map<std::string, std::string> env;
    json answer;
  };
  // The answer is later compared as printed text, so a missing or additional key fails the test
  // just as a wrong value does.
  auto answer = [](bool whisper, bool piper, std::string wm, std::string pm, bool openai) {
    json o = json::object();
    o["whisper_available"] = whisper;
    o["piper_available"] = piper;
    o["whisper_model"] = wm;
    o["piper_model"] = pm;
    o["openai_available"] = openai;
    return o;
  };
  // An empty PIPER_TTS_PATH makes piper unavailable and does not fall back to the default name,
  // and an empty OPENAI_API_KEY counts as no key.
  std::vector<Case> cases = {
      {with_models, answer(true, true, whisper_model, piper_model, false)},
      // whisper must answer --help with 0; piper only has to run.
      {plus({{"FAKE_WHISPER_HELP_EXIT", "1"}, {"FAKE_PIPER_HELP_EXIT", "1"}}),
       answer(false, true, whisper_model, piper_model, false)},
      {plus({{"WHISPER_CPP_PATH", "/nowhere/whisper-cli"}, {"PIPER_TTS_PATH", ""}}),
       answer(false, false, whisper_model, piper_model, false)},
      {plus({{"OPENAI_API_KEY", ""}}), answer(true, true, whisper_model, piper_model, false)},
      {plus({{"OPENAI_API_KEY", "sk-test"}}), answer(true, true, whisper_model, piper_model, true)},
      // No model anywhere: both unavailable, whatever the probes say.
      {{}, answer(false, false, "Nicht gefunden", "Nicht gefunden", false)},
  };
  for (auto& k : cases) {
    auto r = voice_hostcall(w, {"check_voice_availability", "{}"}, k.env);
    EXPECT_EQ(r.out, "OK " + k.answer.dump() + "\n") << r.err;
  }
  auto r = voice_hostcall(w, {"check_voice_availability", "{}"}, plus({{"OPENAI_API_KEY", "sk-test"}}));
  EXPECT_EQ(lines_starting(r.err, "🎤 Voice-Status: Whisper=true, Piper=true, OpenAI=true").size(), 1u) << r.err;
  // The log may say that a key is set, but must not contain the key.
  EXPECT_EQ(r.err.find("sk-test"), std::string::npos);
}

TEST(SpeechInput, ProbeThatNeverAnswersCountsAsFailed) {
  VoiceWorld w;
  ScopedEnvs env(w.env({{"WHISPER_MODEL", w.model("ggml-base.bin").string()},
                        {"PIPER_MODEL", w.model("de_DE-kerstin-low.onnx").string()}, {"FAKE_PIPER_HANG", "1"}}));
  tw::voice::Limits l;
  // Only the probe's limit is shortened. The fake piper hangs, so the check has to give up on it
  // and still return an answer.
  l.probe = 1s;
  ShortLimits shorter(l);
  auto t0 = std::chrono::steady_clock::now();
  auto a = tw::voice::check_voice_availability();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The model is there: only the probe made piper unavailable.
  EXPECT_NE(a.piper_model, "Nicht gefunden");
  EXPECT_FALSE(a.piper_available);
}
