/*
 * Replaces the installed bridge bundle in stages: the archive is streamed into a temporary file
 * and hashed, its digest and member list are checked, it is unpacked and its packages are
 * installed in a staging folder, and the finished entries are swapped in by rename. A stage that
 * fails throws, so later ones never see its output. Entries already installed are touched in the
 * last stage alone, and RemoveOnExit guards clear up the temporary archive and folders on return
 * and on exception.
 */
#include "update/bundle.hpp"

#include <fmt/core.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "update/config.hpp"
#include "update/http.hpp"
#include "update/stream_file.hpp"
#include "update/tar_check.hpp"
#include "update/trust.hpp"

namespace tw::update {

namespace fs = std::filesystem;

namespace {

// Given to tar and to npm separately, so the two together may take up to 60 minutes.
constexpr std::chrono::minutes kChildLimit{30};

// Removes a path when the guard ends, unless released.
struct RemoveOnExit {
  // Empty means released: clearing it is how the owner of the guard lets go.
  fs::path path;
  bool tree = false;
  ~RemoveOnExit() {
    if (path.empty()) return;
    // The error_code overloads report a failure here instead of throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    if (tree) fs::remove_all(path, ec);
    else fs::remove(path, ec);
  }
};

// Joins at most n lines without a newline after the last: "a\nb\nc" with n = 2 gives "a\nb". start
// may equal the size after a final newline; substr then yields an empty last line.
std::string first_lines(const std::string& text, size_t n) {
  std::string s = utf8_lossy(text);
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < n && start <= s.size(); ++i) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    if (i) out += '\n';
    out += s.substr(start, end - start);
    if (end == s.size()) break;
    start = end + 1;
  }
  return out;
}

std::string ended_text(const process::Result& r) { return exit_status_text(r.exit_code, r.signal); }

// Moves every top-level entry of `staging` over its namesake in `folder`.
// Replaced entries wait in `old` until all are moved; on a failure every
// step is undone. Entries the staging folder lacks stay as they are.
void move_into_place(const fs::path& staging, const fs::path& folder, const fs::path& old) {
  struct Moved {
    std::string name;
    bool had_old;
  };
  // Holds only entries whose renames all succeeded, in the order they were done.
  std::vector<Moved> moved;
  // Works backwards through the finished moves. The new entry has to leave the folder before the
  // old one returns, because rename does not replace a directory that has content.
  auto undo = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::rename((folder / it->name).c_str(), (staging / it->name).c_str());
      if (it->had_old) std::rename((old / it->name).c_str(), (folder / it->name).c_str());
    }
  };
  std::error_code ec;
  // Names are collected before the first rename, since the moves take entries out of the very
  // directory being listed.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(staging, ec)) names.push_back(e.path().filename().string());
  if (ec) throw CommandError("Bundle konnte nicht eingesetzt werden: " + ec.message());
  for (auto& name : names) {
    const fs::path dest = folder / name;
    bool had_old = exists_no_follow(dest);
    if (had_old && std::rename(dest.c_str(), (old / name).c_str()) != 0) {
      // Saved before undo, whose own renames may overwrite errno.
      std::string err = errno_text();
      undo();
      throw CommandError("Bundle konnte nicht eingesetzt werden: " + name + ": " + err);
    }
    if (std::rename((staging / name).c_str(), dest.c_str()) != 0) {
      std::string err = errno_text();
      // This entry is not in moved yet, so undo would miss it; its old version goes back here
      // first.
      if (had_old) std::rename((old / name).c_str(), dest.c_str());
      undo();
      throw CommandError("Bundle konnte nicht eingesetzt werden: " + name + ": " + err);
    }
    moved.push_back({name, had_old});
  }
}

fs::path make_temp_dir(const fs::path& beside, const std::string& stem) {
  // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real path
  // afterwards. The folder is open to its owner only.
  std::string tmpl = (beside / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw CommandError("Ziel-Verzeichnis konnte nicht angelegt werden: " + errno_text());
  return tmpl;
}

}  // namespace

// A non-zero signal wins over the exit code: (0, 9) gives "signal: 9", (2, 0) gives "exit status:
// 2".
std::string exit_status_text(int exit_code, int signal) {
  if (signal) return fmt::format("signal: {}", signal);
  return fmt::format("exit status: {}", exit_code);
}

// Progress is for display only, so an exception from emit is dropped rather than ending the
// update.
void emit_bundle_progress(AppHandle& app, const char* step) {
  try {
    app.emit("bundle-progress", json(step));
  } catch (...) {
  }
}

void apply_bundle_update(AppHandle& app, const std::string& bundle_url,
                         const std::optional<std::string>& expected_sha256) {
  if (!is_nix_wrapper_mode()) return;
  const auto config = UpdateServerConfig::from_env();
  // Runs before any request or file. The digest comparison below dereferences expected_sha256
  // without a test and so relies on this call not returning when the hash is absent.
  admit_download(config, bundle_url, expected_sha256);

  const char* home_env = std::getenv("HOME");
  if (!home_env) throw CommandError("$HOME nicht gesetzt: Umgebungsvariable nicht vorhanden");
  if (!valid_utf8(home_env)) throw CommandError("$HOME nicht gesetzt: Umgebungsvariable ist kein gültiges UTF-8");
  const fs::path folder = fs::path(home_env) / ".local/share/tallowick";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw CommandError("Ziel-Verzeichnis konnte nicht angelegt werden: " + ec.message());

  emit_bundle_progress(app, "download");
  // The archive: a private temporary file, gone on every path.
  std::string tmpl = (temp_dir() / "tallowick-bundle-XXXXXX.tar.gz").string();
  // 7 is the length of ".tar.gz", the ending mkstemps has to leave alone while it fills in the X
  // characters.
  int fd = ::mkstemps(tmpl.data(), 7);
  if (fd < 0) throw CommandError("Bundle-Zwischendatei: " + errno_text());
  RemoveOnExit archive_guard{tmpl};
  const fs::path archive = tmpl;
  HashedFile file;
  file.adopt(fd);
  std::string write_error;
  HttpGet req;
  req.url = bundle_url;
  req.headers = {"Authorization: " + config.authorization()};
  // A false return ends the transfer as Kind::Stopped, and write_error then holds the reason for
  // the message.
  req.on_piece = [&](std::string_view piece) { return file.write(piece, write_error); };
  HttpOutcome out = http_get(req);
  switch (out.kind) {
    case HttpOutcome::Kind::NoResponse:
      throw CommandError("Bundle-Download-Fehler: " + out.error);
    case HttpOutcome::Kind::Status:
      if (!out.success()) throw CommandError("Bundle-HTTP-Fehler: " + status_text(out.status));
      break;
    case HttpOutcome::Kind::BodyFailed:
      throw CommandError("Bundle-Body-Fehler: " + out.error);
    case HttpOutcome::Kind::Stopped:
      throw CommandError("Bundle-Zwischendatei: " + write_error);
  }
  const std::string digest = file.hex_digest();
  // Both sides are lowered, so a hash given in capital letters matches too.
  if (lower_ascii(digest) != lower_ascii(*expected_sha256))
    throw CommandError(fmt::format("Bundle-SHA256-Mismatch: erwartet {}, bekommen {}", *expected_sha256, digest));
  // A write error can surface as late as close, and tar is about to read this file by name.
  if (!file.close(write_error)) throw CommandError("Bundle-Zwischendatei: " + write_error);

  emit_bundle_progress(app, "extract");
  // Has to come before tar, which would already be writing the members to disk.
  if (auto problem = unsafe_bundle_member(archive)) throw CommandError(*problem);
  const fs::path parent = folder.parent_path();
  // Made beside the bundle folder rather than in the temporary directory, because the final
  // renames cannot cross from one filesystem to another.
  RemoveOnExit staging_guard{make_temp_dir(parent, ".tallowick-bundle-neu"), true};
  const fs::path staging = staging_guard.path;

  process::Options tar_opt;
  tar_opt.timeout = kChildLimit;
  // The two --no-same options make the files belong to the current user with the umask applied,
  // whatever owner and mode the archive records.
  auto tar = process::run({"tar", "-xzf", archive.string(), "-C", staging.string(), "--no-same-owner",
                           "--no-same-permissions"},
                          tar_opt);
  if (!tar.out.empty()) console::out_line(tar.out);
  if (!tar.err.empty()) console::err_line(tar.err);
  if (!tar.started) throw CommandError("tar konnte nicht gestartet werden: " + tar.error);
  if (!tar.success()) throw CommandError(fmt::format("tar-Extract schlug fehl (exit {})", ended_text(tar)));
  // Deleted early so that its space is free while npm fills the staging folder; the cleared path
  // makes the guard skip it.
  archive_guard.path.clear();
  fs::remove(archive, ec);

  emit_bundle_progress(app, "npm-install");
  process::Options npm_opt;
  npm_opt.timeout = kChildLimit;
  npm_opt.cwd = staging.string();
  // npm ci installs exactly what the lock file lists, and --ignore-scripts keeps the packages'
  // install scripts from running. It works in staging, so a failure leaves the installed bundle
  // alone.
  auto npm = process::run({"npm", "ci", "--omit=dev", "--ignore-scripts"}, npm_opt);
  if (!npm.started) throw CommandError("npm konnte nicht gestartet werden: " + npm.error);
  if (!npm.success())
    throw CommandError(
        fmt::format("npm ci --omit=dev schlug fehl (exit {}): {}", ended_text(npm), first_lines(npm.err, 10)));

  // After a successful swap this guard deletes the replaced entries. After a failed one,
  // move_into_place has run its undo before the exception gets here.
  RemoveOnExit old_guard{make_temp_dir(parent, ".tallowick-bundle-alt"), true};
  move_into_place(staging, folder, old_guard.path);

  emit_bundle_progress(app, "done");
  console::out("✅ Bundle aktualisiert in {}", folder.string());
}

}  // namespace tw::update
