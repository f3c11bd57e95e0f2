/*
 * Turns a Base64 recording into one line of German text and reports which speech programs are
 * ready to use. A transcription decodes the audio, writes it into a private temporary folder,
 * converts it with ffmpeg unless it is already wav, runs whisper on the result and joins the
 * printed lines. The folder object lives for the whole call, so its destructor clears the files on
 * return and on throw alike. The readiness check shares the choice of whisper program and the
 * model lookup with the transcription, so both look at the same program and path.
 */
#include "voice/speech_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "voice/models.hpp"

namespace tw::voice {

namespace fs = std::filesystem;

json to_json(const VoiceAvailability& a) {
  json o = json::object();
  o["whisper_available"] = a.whisper_available;
  o["piper_available"] = a.piper_available;
  o["whisper_model"] = a.whisper_model;
  o["piper_model"] = a.piper_model;
  o["openai_available"] = a.openai_available;
  return o;
}

namespace {

std::string whisper_program() { return env_text("WHISPER_CPP_PATH").value_or("whisper-cli"); }

// Runs `program --help`; nothing is read from its output.
process::Result probe(const std::string& program, const Limits& lim) {
  process::Options o;
  o.timeout = lim.probe;
  o.stdout_cap = 64 * 1024;
  o.stderr_cap = 64 * 1024;
  return process::run({program, "--help"}, o);
}

}  // namespace

VoiceAvailability check_voice_availability(const Limits& lim) {
  auto w = probe(whisper_program(), lim);
  bool whisper_ran = w.success();
  auto whisper_model = resolve_whisper_model();
  bool whisper_found = path_exists(whisper_model);

  // piper answers `--help` with a non-zero status on some builds: running is enough.
  auto p = probe(env_text("PIPER_TTS_PATH").value_or("piper"), lim);
  bool piper_ran = p.started && !p.timed_out;
  auto piper_model = resolve_piper_model(std::nullopt);
  bool piper_found = path_exists(piper_model);

  auto key = env_text("OPENAI_API_KEY");

  VoiceAvailability a;
  a.whisper_available = whisper_ran && whisper_found;
  a.piper_available = piper_ran && piper_found;
  // The lookup returns a fallback path even on a miss, so the marker text replaces it here and no
  // path to an absent file is reported.
  a.whisper_model = whisper_found ? whisper_model : kModelNotFound;
  a.piper_model = piper_found ? piper_model : kModelNotFound;
  // A variable that is set but empty counts as no key.
  a.openai_available = key && !key->empty();
  console::out("🎤 Voice-Status: Whisper={}, Piper={}, OpenAI={}", a.whisper_available, a.piper_available,
               a.openai_available);
  return a;
}

bool valid_audio_format(std::string_view format) {
  // The name becomes part of a file name in transcribe_audio, so dots and slashes must not get
  // through: "webm" passes, "../x" fails at its first character. The explicit ranges keep the
  // answer independent of the locale.
  if (format.empty() || format.size() > 16) return false;
  for (unsigned char c : format)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string join_transcript(std::string_view out) {
  std::string joined;
  size_t at = 0;
  // The bound includes out.size() so that text after the last line break is handled by the same
  // code; at that position substr gives an empty piece, which is dropped. For " Hallo \n\nWelt\n"
  // the pieces are "Hallo", "", "Welt" and "", joined as "Hallo Welt". The loop ends because the
  // last step sets at to size + 1.
  while (at <= out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    auto line = trim(out.substr(at, end - at));
    if (!line.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += line;
    }
    at = end + 1;
  }
  return trim(joined);
}

namespace {

// What is wrong with a text that is no standard Base64.
std::string base64_fault(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Before the first '=' each character must come from the alphabet, and from there on it must be
  // '='. In "QUJ=RA==" data is 3, so the 'R' at index 4 is reported as byte 82. If no character is
  // at fault, the length is named instead.
  size_t data = text.find('=');
  if (data == std::string_view::npos) data = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = i < data ? alphabet.find(static_cast<char>(c)) != std::string_view::npos : c == '=';
    if (!ok) return fmt::format("ungültiges Zeichen (Byte {}) an Stelle {}", c, i);
  }
  return fmt::format("ungültige Länge ({} Zeichen)", text.size());
}

// A folder of one transcription (0700), removed with all it holds.
class WorkFolder {
 public:
  explicit WorkFolder(const fs::path& base) {
    auto tmpl = (base / "claude-voice-XXXXXX").string();
    // mkdtemp writes the generated name over the six X characters in place, so it needs a writable
    // buffer with a terminating zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
      error_ = std::strerror(errno);
      // path_ stays empty here, which is what ok() tests and what keeps the destructor from
      // removing anything.
      return;
    }
    path_ = buf.data();
  }
  ~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload reports a failed removal through ec; an exception leaving a
    // destructor would end the program.
    fs::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::string error_;
};

// Writes a new file (never through an existing name or link), 0600.
std::optional<std::string> write_new_file(const fs::path& p, std::string_view data) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program executed while the file is
  // open.
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::string(std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than offered, so done advances by what was taken: with 10 bytes and
  // a first write of 4, the next call offers the remaining 6. An interrupted call is repeated with
  // done unchanged.
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write as late as close, so its result counts too. release()
  // gives up ownership first, so that UniqueFd does not close the same number again.
  if (::close(fd.release()) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace

std::string transcribe_audio(const std::string& audio_base64, const std::string& format, const Limits& lim) {
  // Must come before the format is put into the input path below.
  if (!valid_audio_format(format)) throw CommandError(fmt::format("Ungültiges Audioformat: {}", format));
  std::string audio;
  if (!base64_decode(audio_base64, audio))
    throw CommandError(fmt::format("Base64-Dekodierung fehlgeschlagen: {}", base64_fault(audio_base64)));

  WorkFolder folder(temp_dir());
  if (!folder.ok()) throw CommandError(fmt::format("Temp-Datei schreiben fehlgeschlagen: {}", folder.error()));
  auto input = folder.path() / ("claude-voice-input." + format);
  if (auto e = write_new_file(input, audio)) throw CommandError(fmt::format("Temp-Datei schreiben fehlgeschlagen: {}", *e));
  // clear() alone would keep the capacity; the decoded recording is on disk now and need not
  // occupy memory while the programs run.
  audio.clear();
  audio.shrink_to_fit();

  fs::path for_whisper = input;
  // The comparison is exact, so "WAV" goes through ffmpeg as well. The conversion yields 16 kHz
  // mono, the form whisper.cpp works on.
  if (format != "wav") {
    auto wav = folder.path() / "claude-voice-input.wav";
    process::Options o;
    o.timeout = lim.ffmpeg;
    o.stdout_cap = 64 * 1024;
    o.stderr_cap = 64 * 1024;
    auto r = process::run({"ffmpeg", "-y", "-i", input.string(), "-ar", "16000", "-ac", "1", "-f", "wav", wav.string()},
                          o);
    if (!r.started)
      throw CommandError(
          fmt::format("ffmpeg nicht ausführbar: {} — auf NixOS ffmpeg im Nix-Wrapper prüfen", r.error));
    if (r.timed_out) throw CommandError(fmt::format("ffmpeg Timeout nach {}s", seconds(lim.ffmpeg)));
    // A failed conversion is no error yet: for_whisper still names the recording as it came, and
    // whisper gets to try it. A missing ffmpeg or a timeout, by contrast, ends the call above.
    if (r.exit_code == 0) for_whisper = wav;
    else console::out("⚠️ ffmpeg Konvertierung fehlgeschlagen (Exit != 0), versuche direkt...");
  }

  process::Options o;
  o.timeout = lim.whisper;
  auto r = process::run({whisper_program(), "--model", resolve_whisper_model(), "--language", "de", "--no-timestamps",
                         "--no-prints", "--threads", "4", for_whisper.string()},
                        o);
  // Checked in this order because the exit status tells something only about a program that
  // started and ran to its end.
  if (!r.started)
    throw CommandError(fmt::format(
        "whisper-cli nicht ausführbar: {} — Binary fehlt? Auf NixOS whisper-cpp im Nix-Wrapper prüfen", r.error));
  if (r.timed_out)
    throw CommandError(fmt::format("whisper-cli Timeout nach {}s — Prozess hängt, Audio zu lang oder Binary defekt",
                                   seconds(lim.whisper)));
  if (r.exit_code != 0) throw CommandError(fmt::format("whisper-cli Fehler: {}", utf8_lossy(r.err)));
  auto text = join_transcript(utf8_lossy(r.out));
  console::out("🎤 Transkription (lokal): \"{}\"", text);
  return text;
}

}  // namespace tw::voice
