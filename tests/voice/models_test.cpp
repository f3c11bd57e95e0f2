// Model search (folders, order, overrides, the voice table) and the sample
// rate read from a voice's config.
#include "voice/models.hpp"

#include "voice/speech_output.hpp"
#include "voice_test.hpp"

using namespace twtest;
namespace voice = tw::voice;

// With both a program folder and a home there are five candidates; with the home alone three, and
// with neither just the relative "models".
TEST(VoiceModels, FolderOrderAndFirstHit) {
  VoiceWorld w;
  auto exe_dir = w.root.path / "app/bin";
  auto home = w.home.string();
  auto folders = voice::model_folders(exe_dir, home);
  ASSERT_EQ(folders.size(), 5u);
  // Joined, not normalised: the first keeps its "..".
  EXPECT_EQ(folders[0], exe_dir / ".." / "models");
  EXPECT_EQ(folders[1], exe_dir / "models");
  EXPECT_EQ(folders[2], w.home / ".local/share/tallowick/models");
  EXPECT_EQ(folders[3], w.home / ".tallowick/models");
  EXPECT_EQ(folders[4], fs::path("models"));
  EXPECT_EQ(voice::model_folders(std::nullopt, std::nullopt), (std::vector<fs::path>{"models"}));
  EXPECT_EQ(voice::model_folders(std::nullopt, home).size(), 3u);

  const std::string file = "de_DE-eva_k-x_low.onnx";
  // Nothing exists yet, and the answer is still a path: the one in the last folder. A miss and a
  // hit in "models" therefore look the same, and callers have to check for the file themselves.
  EXPECT_EQ(voice::find_model(file, folders), "models/" + file);
  // Files are added from a later folder to an earlier one, and the older ones stay. Each new file
  // must take over from the one before, which proves the order and not just the finding.
  write_file(folders[3] / file, "x");
  EXPECT_EQ(voice::find_model(file, folders), (folders[3] / file).string());
  write_file(folders[2] / file, "x");
  EXPECT_EQ(voice::find_model(file, folders), (folders[2] / file).string());
  // Any kind of entry counts: a folder under the model's name too.
  fs::create_directories(folders[0] / file);
  EXPECT_EQ(voice::find_model(file, folders), (folders[0] / file).string());
}

namespace {
// The process's own folders beside the test program and its working folder
// must hold no model, or the search below would find it.
void expect_no_models_beside_the_program() {
  // The link leads to the running test program itself, so the check looks at the same folders the
  // search derives from it.
  auto exe = fs::read_symlink("/proc/self/exe").parent_path();
  for (auto& d : {exe / ".." / "models", exe / "models"})
    ASSERT_FALSE(fs::exists(d)) << d << " exists: the model search would find models there";
}
// `old` is filled before the constructor body changes the folder. The destructor also runs when an
// ASSERT leaves the test early, so later tests start in the folder they expect.
struct InWorkFolder {
  fs::path old = fs::current_path();
  explicit InWorkFolder(const fs::path& p) { fs::current_path(p); }
  ~InWorkFolder() { fs::current_path(old); }
};
}  // namespace

TEST(VoiceModels, VoicesOverridesAndDefaults) {
  expect_no_models_beside_the_program();
  VoiceWorld w;
  InWorkFolder cd(w.work);
  // Neither model variable may be set at this point, because each would decide the answer before a
  // folder is looked at.
  ScopedEnvs env({{"HOME", w.home.string()}}, {"PIPER_MODEL", "WHISPER_MODEL"});

  EXPECT_EQ(voice::resolve_piper_model(std::nullopt), "models/de_DE-kerstin-low.onnx");
  EXPECT_EQ(voice::resolve_whisper_model(), "models/ggml-base.bin");

  // Found in the working folder's models, then in a home folder before it.
  write_file(w.work / "models/ggml-base.bin", "x");
  // The path is relative and exists only because the working folder is w.work for the length of
  // this test.
  EXPECT_TRUE(voice::path_exists(voice::resolve_whisper_model()));
  auto shared = w.home / ".local/share/tallowick/models";
  for (auto& v : voice::voice_table()) write_file(shared / v.model_file, "x");
  write_file(shared / "ggml-base.bin", "x");
  // The copy in the working folder is still there; the home folder wins because it is searched
  // earlier.
  EXPECT_EQ(voice::resolve_whisper_model(), (shared / "ggml-base.bin").string());

  struct Case {
    std::optional<std::string> voice;
    std::string file;
  };
  // No voice, an empty one and an unknown one all give the default. "thorsten" must match as a
  // whole id and not end up at "thorsten-high".
  std::vector<Case> cases = {{std::nullopt, "de_DE-kerstin-low.onnx"}, {"", "de_DE-kerstin-low.onnx"},
                             {"Kerstin", "de_DE-kerstin-low.onnx"},    {"nobody", "de_DE-kerstin-low.onnx"},
                             {"thorsten-high", "de_DE-thorsten-high.onnx"}, {"thorsten", "de_DE-thorsten-medium.onnx"},
                             {"eva", "de_DE-eva_k-x_low.onnx"},        {"ramona", "de_DE-ramona-low.onnx"}};
  for (auto& c : cases) EXPECT_EQ(voice::resolve_piper_model(c.voice), (shared / c.file).string()) << c.file;

  // The variables win for every voice, even when empty.
  ScopedEnv piper("PIPER_MODEL", "/nowhere/x.onnx");
  // An empty value counts as set: the answer below is "", not the default path. The piper path
  // above is likewise handed back although no such file exists.
  ScopedEnv whisper("WHISPER_MODEL", "");
  EXPECT_EQ(voice::resolve_piper_model(std::string("eva")), "/nowhere/x.onnx");
  EXPECT_EQ(voice::resolve_whisper_model(), "");
}

// A rate counts only as a whole number from 8000 to 192000, both ends included, under
// audio.sample_rate. Whatever else the config holds, or no config at all, gives 22050.
TEST(VoiceModels, SampleRateFromTheConfig) {
  VoiceWorld w;
  struct Case {
    std::optional<std::string> config;  // none: no config file
    uint32_t rate;
  };
  std::vector<Case> cases = {
      {R"({"audio":{"sample_rate":16000,"quality":"low"}})", 16000},
      {R"({"audio":{"sample_rate":8000}})", 8000},
      {R"({"audio":{"sample_rate":192000}})", 192000},
      {std::nullopt, 22050},
      {R"({"audio":{"sample_rate":7999}})", 22050},
      {R"({"audio":{"sample_rate":192001}})", 22050},
      {R"({"audio":{"sample_rate":-16000}})", 22050},
      {R"({"audio":{"sample_rate":16000.5}})", 22050},
      {R"({"audio":{"sample_rate":"16000"}})", 22050},
      {R"({"audio":16000})", 22050},
      {R"({"sample_rate":16000})", 22050},
      {R"([1,2])", 22050},
      {R"({"audio":{"sample_rate":16000})", 22050},  // cut short
      {"", 22050},
  };
  int n = 0;
  for (auto& c : cases) {
    // Each case gets a model name of its own (m0.onnx, m1.onnx and so on), so no case can read the
    // config of an earlier one.
    auto m = w.model("m" + std::to_string(n++) + ".onnx", c.config);
    EXPECT_EQ(voice::model_sample_rate(m.string()), c.rate) << c.config.value_or("(keine)");
  }
  // A folder in place of the config cannot be read.
  auto m = w.model("dir.onnx");
  // The config's name is the model's full name plus ".json", here dir.onnx.json.
  fs::create_directories(m.string() + ".json");
  EXPECT_EQ(voice::model_sample_rate(m.string()), 22050u);
}

// Three bytes of audio make 47: a header of 44 and the data. The odd length is deliberate input:
// no padding byte may follow.
TEST(VoiceModels, WavHeader) {
  std::string pcm = "\x01\x02\x03";
  auto wav = voice::wav_file(pcm, 16000);
  ASSERT_EQ(wav.size(), 47u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 47 - 8 = 39.
  EXPECT_EQ(u32_at(wav, 4), 39u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1u);
  EXPECT_EQ(u16_at(wav, 22), 1u);
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  // Bytes per second: 16000 samples of one channel at 2 bytes each.
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(u16_at(wav, 32), 2u);
  EXPECT_EQ(u16_at(wav, 34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), 3u);
  EXPECT_EQ(wav.substr(44), pcm);
  // No audio still gives a full header, and the highest rate fits its field: 192000 * 2 = 384000.
  EXPECT_EQ(u32_at(voice::wav_file("", 192000), 28), 384000u);
}
