/*
 * Streams the new program into a ".part" file in the cache folder, hashes it on the way and gives
 * it its final name only once the digest matches and the data is on disk. The callbacks given to
 * http_get create the file, write the pieces and report progress; to stop the transfer they put
 * their reason into failure and return false. Errors from the file's creation up to the rename
 * delete the part file.
 */
#include "update/download.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "update/config.hpp"
#include "update/http.hpp"
#include "update/stream_file.hpp"
#include "update/trust.hpp"

namespace tw::update {

namespace {

double shortest_double(float v) {
  // The 32-bit value's shortest text read back as a double, so 33.333332
  // does not become 33.33333206176758 on the way to the page. to_chars and
  // from_chars use the "C" form whatever LC_NUMERIC says.
  char buf[32];
  auto w = std::to_chars(buf, buf + sizeof buf, v);
  // Plain widening is the fallback should to_chars fail.
  double d = v;
  if (w.ec == std::errc()) std::from_chars(buf, w.ptr, d);
  return d;
}

}  // namespace

json to_json(const UpdateProgress& p) {
  json j = json::object();
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["percent"] = shortest_double(p.percent);
  return j;
}

void emit_update_progress(AppHandle& app, const UpdateProgress& p) {
  try {
    app.emit("update-progress", to_json(p));
  } catch (...) {
    // A lost progress event does not stop the download.
  }
}

std::string download_update(AppHandle& app, const std::string& download_url,
                            const std::optional<std::string>& expected_sha256) {
  namespace fs = std::filesystem;
  const auto config = UpdateServerConfig::from_env();
  // The returned name becomes the file name in the cache. As in the bundle update, the later use
  // of *expected_sha256 relies on this call not returning without a hash.
  const std::string name = admit_download(config, download_url, expected_sha256);

  fs::path cache;
  try {
    cache = app.cache_dir();
  } catch (const std::exception& e) {
    throw CommandError(std::string("Cache-Verzeichnis nicht gefunden: ") + e.what());
  }
  if (cache.empty()) throw CommandError("Cache-Verzeichnis nicht gefunden: kein Benutzerverzeichnis bekannt");
  std::error_code ec;
  fs::create_directories(cache, ec);  // a failure shows when the file is created
  const fs::path target = cache / name;
  const fs::path part = cache / (name + ".part");

  HashedFile file;
  UpdateProgress progress;
  std::string failure;  // our own reason for stopping the transfer
  // Keeps drop_part from deleting a file that this call did not create.
  bool created = false;
  // Has to run before each throw once the file exists. The error from close is ignored because
  // another failure is already being reported.
  auto drop_part = [&] {
    std::string ignored;
    file.close(ignored);
    if (created) ::unlink(part.c_str());
  };

  HttpGet req;
  req.url = download_url;
  req.headers = {"Authorization: " + config.authorization()};
  // A reply without a length leaves total at 0, which stands for unknown from here on.
  req.on_start = [&](std::optional<uint64_t> length) {
    progress.total = length.value_or(0);
    std::string err;
    // 0666 has no execute bit: the file becomes executable only after its digest has matched.
    if (!file.create(part, 0666, err)) {
      failure = "Datei erstellen fehlgeschlagen: " + err;
      return false;
    }
    created = true;
    return true;
  };
  req.on_piece = [&](std::string_view piece) {
    std::string err;
    if (!file.write(piece, err)) {
      failure = "Schreibfehler: " + err;
      return false;
    }
    progress.downloaded += piece.size();
    // 1,048,576 of 4,194,304 bytes gives 25. With an unknown total the value stays at 0 instead of
    // dividing by zero.
    progress.percent = progress.total == 0 ? 0.0f
                                           : static_cast<float>(progress.downloaded) /
                                                 static_cast<float>(progress.total) * 100.0f;
    emit_update_progress(app, progress);
    return true;
  };
  HttpOutcome out = http_get(req);
  switch (out.kind) {
    case HttpOutcome::Kind::NoResponse:
      throw CommandError("Download-Fehler: " + out.error);
    case HttpOutcome::Kind::Status:
      if (!out.success()) throw CommandError("Download-HTTP-Fehler: " + status_text(out.status));
      break;
    case HttpOutcome::Kind::BodyFailed:
      drop_part();
      throw CommandError("Download-Chunk-Fehler: " + out.error);
    case HttpOutcome::Kind::Stopped:
      drop_part();
      throw CommandError(failure);
  }

  // One closing event, so the page reaches 100 even when the length was unknown; total then
  // becomes the bytes received. It is sent before the digest check, so 100 means received, not
  // verified.
  UpdateProgress last = progress;
  if (last.total == 0) last.total = last.downloaded;
  last.percent = 100.0f;
  emit_update_progress(app, last);

  const std::string digest = file.hex_digest();
  if (lower_ascii(digest) != lower_ascii(*expected_sha256)) {
    drop_part();
    throw CommandError(fmt::format("SHA256-Mismatch: erwartet {}, berechnet {}", *expected_sha256, digest));
  }
  struct stat st{};
  std::string err;
  if (::fstat(file.fd(), &st) != 0) {
    drop_part();
    throw CommandError(std::string("Metadata-Fehler: ") + std::strerror(errno));
  }
  if (!file.chmod(0755, err)) {
    drop_part();
    throw CommandError("Permissions-Fehler: " + err);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file. If sync fails, close is skipped here and drop_part does it.
  if (!file.sync(err) || !file.close(err)) {
    drop_part();
    throw CommandError("Schreibfehler: " + err);
  }
  // Both names lie in the same folder, so the rename replaces an earlier download in one step,
  // without a moment in which target is half written.
  if (std::rename(part.c_str(), target.c_str()) != 0) {
    // Read before drop_part, whose calls may change errno.
    err = std::strerror(errno);
    drop_part();
    throw CommandError("Datei erstellen fehlgeschlagen: " + err);
  }
  // Comes last, so that only a file complete under its final name is recorded, along with the
  // digest computed from its data.
  remember_download(target.string(), digest);
  console::out("✅ Update heruntergeladen + verifiziert: {}", target.string());
  return target.string();
}

}  // namespace tw::update
