/*
 * Keeps in memory, for the life of the process, which URL and digest pairs were named by signed
 * manifests and which files were downloaded with which digest. admit_download admits a URL only if
 * remember_signed has stored its pair before. Digests are stored and looked up in lower case, so
 * the case of the hex digits does not matter.
 */
#include "update/trust.hpp"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/errors.hpp"

namespace tw::update {

namespace {

// One mutex guards both containers; each function that touches them holds it.
struct Memory {
  std::mutex m;
  std::set<std::pair<std::string, std::string>> signed_pairs;
  std::map<std::string, std::string> downloads;
};

Memory& memory() {
  static Memory mem;
  return mem;
}

}  // namespace

// Changes A to Z only, whatever the locale.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void remember_signed(const std::string& url, const std::string& sha256) {
  auto& mem = memory();
  std::lock_guard g(mem.m);
  mem.signed_pairs.emplace(url, lower_ascii(sha256));
}

bool signed_pair_known(const std::string& url, const std::string& sha256) {
  auto& mem = memory();
  std::lock_guard g(mem.m);
  return mem.signed_pairs.count({url, lower_ascii(sha256)}) > 0;
}

void remember_download(const std::string& path, const std::string& sha256) {
  auto& mem = memory();
  std::lock_guard g(mem.m);
  // A later download to the same path replaces the older digest.
  mem.downloads[path] = lower_ascii(sha256);
}

std::optional<std::string> downloaded_digest(const std::string& path) {
  auto& mem = memory();
  std::lock_guard g(mem.m);
  auto it = mem.downloads.find(path);
  if (it == mem.downloads.end()) return std::nullopt;
  return it->second;
}

void forget_download(const std::string& path) {
  auto& mem = memory();
  std::lock_guard g(mem.m);
  mem.downloads.erase(path);
}

std::optional<std::string> accepted_file_name(const UpdateServerConfig& config, const std::string& url) {
  if (config.host.empty() || config.owner.empty()) return std::nullopt;
  const std::string base = config.package_base_url();
  // The <= also refuses the bare base URL, which would leave an empty name.
  if (url.size() <= base.size() || url.compare(0, base.size(), base) != 0) return std::nullopt;
  std::string name = url.substr(base.size());
  if (name == "." || name == "..") return std::nullopt;
  // unsigned char matters: as negative values, the bytes of UTF-8 letters would fall below 0x20
  // and be refused.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return std::nullopt;
  return name;
}

std::string admit_download(const UpdateServerConfig& config, const std::string& url,
                           const std::optional<std::string>& sha256) {
  if (auto key = public_key_from_env(); !key.usable()) throw CommandError("Update abgelehnt: " + key.error);
  auto name = accepted_file_name(config, url);
  if (!name) throw CommandError("Update-URL abgelehnt: " + url);
  if (!sha256 || sha256->empty()) throw CommandError("Update abgelehnt: SHA256-Prüfsumme fehlt");
  // URL and digest must have been named together; a digest signed for another URL does not count.
  if (!signed_pair_known(url, *sha256))
    throw CommandError("Update abgelehnt: " + url + " stammt aus keinem signierten Manifest");
  return *name;
}

}  // namespace tw::update
