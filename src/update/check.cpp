/*
 * Fetches update.json and its signature, verifies the received text as it came, and only then
 * decodes it and builds the answer for the page. A missing key, a failed request or a bad
 * signature becomes an ordinary answer with available false and the reason in release_notes. A
 * manifest that breaks off or cannot be decoded throws CommandError instead. The URLs and hashes
 * of an accepted manifest go to remember_signed before the answer is returned.
 */
#include "update/check.hpp"

#include <fmt/core.h>

#include <set>
#include <stdexcept>

#include "common/errors.hpp"
#include "update/config.hpp"
#include "update/http.hpp"
#include "update/signature.hpp"
#include "update/trust.hpp"

namespace tw::update {

namespace {

constexpr size_t kManifestLimit = 1024 * 1024;
constexpr size_t kSignatureLimit = 4096;

// The reason travels in release_notes because the result has no error field; available keeps its
// default of false, and current_version is still filled in.
UpdateCheckResult stopped_early(std::string reason) {
  UpdateCheckResult r;
  r.release_notes = std::move(reason);
  return r;
}

}  // namespace

UpdateManifest decode_manifest(std::string_view text) {
  std::set<std::string> seen;
  json doc;
  try {
    doc = parse_json(text, [&](std::size_t depth, const std::string& key) {
      // insert reports false for a key already seen. Without this a repeated key could quietly
      // replace the first value. Only keys at depth 1 are compared, so nested objects are not
      // covered.
      if (depth == 1 && !seen.insert(key).second) throw std::runtime_error("Schlüssel `" + key + "` doppelt");
    });
  } catch (const JsonError& e) {
    throw std::runtime_error(e.what());
  }
  if (!doc.is_object()) throw std::runtime_error("Manifest ist kein JSON-Objekt");
  // A key that is present but null fails as well, with the "ist kein Text" message.
  auto required = [&](const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) throw std::runtime_error(std::string("Pflichtfeld `") + key + "` fehlt");
    if (!it->is_string()) throw std::runtime_error(std::string("Feld `") + key + "` ist kein Text");
    return it->get<std::string>();
  };
  // Absent and null both mean no value, but a number or object throws rather than being ignored.
  auto optional = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::runtime_error(std::string("Feld `") + key + "` ist kein Text");
    return it->get<std::string>();
  };
  UpdateManifest m;
  m.version = required("version");
  m.filename = required("filename");
  m.sha256 = required("sha256");
  m.notes = optional("notes");
  m.released_at = optional("released_at");
  m.binary_filename = optional("binary_filename");
  m.binary_sha256 = optional("binary_sha256");
  m.bundle_filename = optional("bundle_filename");
  m.bundle_sha256 = optional("bundle_sha256");
  return m;
}

json to_json(const UpdateCheckResult& r) {
  // An empty optional is written as null instead of being left out, so the page finds the same
  // keys in every answer.
  auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  json j = json::object();
  j["available"] = r.available;
  j["current_version"] = r.current_version;
  j["latest_version"] = opt(r.latest_version);
  j["release_notes"] = opt(r.release_notes);
  j["download_url"] = opt(r.download_url);
  j["download_size"] = opt(r.download_size);
  j["sha256"] = opt(r.sha256);
  j["bundle_url"] = opt(r.bundle_url);
  j["bundle_sha256"] = opt(r.bundle_sha256);
  return j;
}

// "20260502-2251" is newer than "20260502-2250", while "20260502" is older because it is only the
// beginning of it. The order matches time only while versions keep the same width: "9" would beat
// both. A text with any other character, such as "v2", is never newer.
bool version_is_newer(std::string_view v, std::string_view build) {
  if (v.empty()) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  // Byte order, the shorter text first when one begins the other.
  return v.compare(build) > 0;
}

UpdateCheckResult run_update_check() {
  const auto config = UpdateServerConfig::from_env();
  const std::string url = config.manifest_url();
  const auto key = public_key_from_env();
  // Without a usable key no request is sent, as no reply could be verified.
  if (!key.usable()) return stopped_early("Update-Check fehlgeschlagen (Signatur): " + key.error);

  const std::vector<std::string> headers{"Accept: application/json", "Authorization: " + config.authorization()};
  auto manifest = http_get_text(url, headers, kManifestLimit);
  switch (manifest.outcome.kind) {
    case HttpOutcome::Kind::NoResponse:
      return stopped_early("Update-Check fehlgeschlagen (Netzwerk): " + manifest.outcome.error);
    case HttpOutcome::Kind::Status:
      if (!manifest.outcome.success())
        return stopped_early(fmt::format("Update-Check fehlgeschlagen (HTTP {}). Token konfiguriert: {}",
                                         status_text(manifest.outcome.status),
                                         config.token.empty() ? "false" : "true"));
      break;
    // The reply had begun but its text is incomplete, so this counts as an unreadable manifest and
    // not as a network problem.
    case HttpOutcome::Kind::BodyFailed:
    case HttpOutcome::Kind::Stopped:
      throw CommandError("Manifest-JSON-Fehler: " + manifest.outcome.error);
  }

  auto sig = http_get_text(url + ".sig", {"Authorization: " + config.authorization()}, kSignatureLimit);
  if (!sig.outcome.success()) {
    std::string why = sig.outcome.kind == HttpOutcome::Kind::Status
                          ? "HTTP " + status_text(sig.outcome.status)
                          : sig.outcome.error;
    return stopped_early("Update-Check fehlgeschlagen (Signatur): update.json.sig nicht abrufbar (" + why + ")");
  }
  // Checked on the undecoded body, so that no field of an unverified manifest is ever read.
  if (auto problem = signature_problem(manifest.body, sig.body, key.raw))
    return stopped_early("Update-Check fehlgeschlagen (Signatur): " + *problem);

  UpdateManifest m;
  try {
    m = decode_manifest(manifest.body);
  } catch (const std::exception& e) {
    throw CommandError(std::string("Manifest-JSON-Fehler: ") + e.what());
  }

  UpdateCheckResult r;
  // The fields below are filled in even when this is false, so available alone tells whether there
  // is something to install.
  r.available = version_is_newer(m.version);
  r.latest_version = m.version;
  const std::string base = config.package_base_url();
  const bool nix = is_nix_wrapper_mode();
  std::string file = m.filename, digest = m.sha256;
  if (nix) {
    if (!m.binary_filename || !m.binary_sha256) {
      // A fresh result, because r.available may already be true and nothing here can be installed.
      UpdateCheckResult none;
      none.latest_version = m.version;
      none.release_notes =
          "Update vorhanden, aber das Manifest enthält kein Binary für den Nix-Wrapper-Modus. Bitte manuell neu bauen.";
      return none;
    }
    file = *m.binary_filename;
    digest = *m.binary_sha256;
  }
  r.download_url = base + file;
  r.sha256 = digest;
  // A bundle name without its hash, or the reverse, is treated as no bundle; outside the wrapper
  // mode both are ignored.
  if (nix && m.bundle_filename && m.bundle_sha256) {
    r.bundle_url = base + *m.bundle_filename;
    r.bundle_sha256 = *m.bundle_sha256;
  }
  r.release_notes = m.notes;
  // Each URL is recorded together with the hash that was signed for it, and only after the
  // signature held.
  remember_signed(*r.download_url, *r.sha256);
  if (r.bundle_url) remember_signed(*r.bundle_url, *r.bundle_sha256);
  return r;
}

}  // namespace tw::update
