#pragma once
// Voice test parts: the fake speech programs of tests/fixtures/voice with a
// log folder, dummy models, a private TMPDIR and working folder, WAV fields,
// and hostcall with exactly the environment a test gives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../fixtures/desktop.hpp"
#include "common/process.hpp"
#include "voice/limits.hpp"

namespace twtest {

inline fs::path voice_fixture(const std::string& name) {
  return fs::path(TW_SOURCE_DIR) / "tests/fixtures/voice" / name;
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Little-endian numbers of a byte string.
inline uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<size_t>(i)));
  return v;
}
inline uint16_t u16_at(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s.at(at)) | (static_cast<unsigned char>(s.at(at + 1)) << 8));
}

// Channels and sample rate from the "fmt " chunk of a RIFF/WAVE file.
struct WavFormat {
  uint16_t channels = 0;
  uint32_t rate = 0;
};
inline std::optional<WavFormat> wav_format(const std::string& w) {
  if (w.size() < 12 || w.compare(0, 4, "RIFF") != 0 || w.compare(8, 4, "WAVE") != 0) return std::nullopt;
  for (size_t at = 12; at + 8 <= w.size();) {
    uint32_t size = u32_at(w, at + 4);
    if (w.compare(at, 4, "fmt ") == 0 && at + 16 <= w.size()) return WavFormat{u16_at(w, at + 10), u32_at(w, at + 12)};
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// A process has ended (gone, or a zombie waiting for its parent). A killed
// grandchild takes a moment to get there, so this waits up to 3 s.
inline bool process_gone(pid_t pid) {
  auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
  };
  for (int i = 0; i < 150; ++i) {
    if (ended()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// One test's world: fake programs and their log, models, TMPDIR, HOME and a
// working folder, all in one temp folder.
struct VoiceWorld {
  TempDir root{"voice"};
  fs::path log = root.path / "log";
  fs::path bin = root.path / "bin";  // programs on the test PATH
  fs::path tmp = root.path / "tmp";
  fs::path home = root.path / "home";
  fs::path work = root.path / "work";
  fs::path models = root.path / "models";

  VoiceWorld() {
    for (auto& d : {log, bin, tmp, home, work, models}) fs::create_directories(d);
  }

  std::string piper() const { return voice_fixture("piper").string(); }
  std::string whisper() const { return voice_fixture("whisper-cli").string(); }
  // The fake ffmpeg under its real name on the test PATH.
  void fake_ffmpeg() const { fs::create_symlink(voice_fixture("fake-ffmpeg"), bin / "ffmpeg"); }
  std::string path() const { return bin.string() + ":/usr/bin:/bin"; }

  // A dummy model file (its content does not matter to the fakes).
  fs::path model(const std::string& name, const std::optional<std::string>& config = std::nullopt) const {
    auto p = models / name;
    write_file(p, "dummy model");
    if (config) write_file(p.string() + ".json", *config);
    return p;
  }

  std::string logged(const std::string& name) const { return read_text(log / name); }
  // The arguments of every run of a fake ("piper", "whisper-cli", "ffmpeg").
  std::vector<std::vector<std::string>> runs(const std::string& program) const {
    return argv_lines(logged(program + ".argv"));
  }
  // The pids a hanging fake wrote: itself and its child.
  std::vector<pid_t> pids(const std::string& file) const {
    std::vector<pid_t> out;
    std::istringstream in(logged(file));
    for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
    return out;
  }

  // The environment every run gets, plus the test's own entries (which win;
  // kUnset removes one).
  static constexpr const char* kUnset = "\x7f(unset)";
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {{"FAKE_VOICE_LOG", log.string()}, {"TMPDIR", tmp.string()},
                                            {"HOME", home.string()},          {"XDG_DATA_HOME", (home / "data").string()},
                                            {"PATH", path()},                 {"PIPER_TTS_PATH", piper()},
                                            {"WHISPER_CPP_PATH", whisper()}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
};

// Environment variables a test sets only for the time of a scope (in-process
// runs); each entry is set, or removed when its value is none.
struct ScopedEnvs {
  std::vector<std::unique_ptr<ScopedEnv>> set;
  ScopedEnvs(const std::map<std::string, std::string>& env, const std::vector<std::string>& unset = {}) {
    for (auto& [k, v] : env) set.push_back(std::make_unique<ScopedEnv>(k, v));
    for (auto& k : unset) {
      set.push_back(std::make_unique<ScopedEnv>(k, ""));
      ::unsetenv(k.c_str());
    }
  }
};

// The voice variables of the machine running the tests must not leak in.
inline const std::vector<std::string> kVoiceVariables = {"PIPER_MODEL", "WHISPER_MODEL", "OPENAI_API_KEY"};

// build/hostcall run in the world's working folder with the world's
// environment; the voice variables not named in `env` are removed.
inline tw::process::Result voice_hostcall(const VoiceWorld& w, std::vector<std::string> args,
                                          std::map<std::string, std::string> env = {},
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  args.insert(args.begin(), std::string(TW_BUILD_DIR) + "/hostcall");
  tw::process::Options o;
  o.timeout = timeout;
  o.cwd = w.work.string();
  o.env_set = w.env(env);
  for (auto& k : kVoiceVariables)
    if (!o.env_set.count(k)) o.env_unset.push_back(k);
  for (auto it = o.env_set.begin(); it != o.env_set.end();) {
    if (it->second == VoiceWorld::kUnset) {
      o.env_unset.push_back(it->first);
      it = o.env_set.erase(it);
    } else {
      ++it;
    }
  }
  return tw::process::run(args, o);
}

// A real webm/opus recording made by ffmpeg: a one-second tone.
inline std::string make_webm(const fs::path& dir) {
  auto p = dir / "tone.webm";
  tw::process::Options o;
  o.timeout = std::chrono::seconds(30);
  auto r = tw::process::run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                             "-c:a", "libopus", p.string()},
                            o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto data = read_text(p);
  fs::remove(p);
  return data;
}

// Short limits for the in-process time-out runs; the defaults come back after.
struct ShortLimits {
  explicit ShortLimits(tw::voice::Limits l) { tw::voice::set_limits(l); }
  ~ShortLimits() { tw::voice::set_limits(tw::voice::Limits{}); }
};

}  // namespace twtest
