/*
 * Reads the update settings from the environment and derives the URLs, the authorization header
 * and the signing key from them. Nothing is kept between calls, and a missing value does not
 * throw: it becomes empty text or, for the key, a filled error.
 */
#include "update/config.hpp"

#include <cstdlib>

#include "common/ids.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace tw::update {

UpdateServerConfig UpdateServerConfig::from_env() {
  UpdateServerConfig c;
  c.host = env_text("TALLOWICK_UPDATE_HOST").value_or("");
  c.owner = env_text("TALLOWICK_UPDATE_OWNER").value_or("");
  c.token = env_text("TALLOWICK_UPDATE_TOKEN").value_or("");
  return c;
}

// Ends in a slash because callers append the bare file name, as manifest_url does.
std::string UpdateServerConfig::package_base_url() const {
  return "https://" + host + "/api/packages/" + owner + "/generic/tallowick/latest/";
}

std::string UpdateServerConfig::manifest_url() const { return package_base_url() + "update.json"; }

std::string UpdateServerConfig::authorization() const { return "Basic " + base64_encode(owner + ":" + token); }

// An unset variable compares unequal, and so does "true".
bool is_nix_wrapper_mode() { return env_text("TALLOWICK_NIX_WRAPPER") == std::optional<std::string>("1"); }

PublicKey public_key_from_env() {
  PublicKey k;
  auto text = env_text("TALLOWICK_UPDATE_PUBLIC_KEY");
  std::string t = text ? trim(*text) : std::string();
  if (t.empty()) {
    k.error = "kein öffentlicher Schlüssel konfiguriert (TALLOWICK_UPDATE_PUBLIC_KEY)";
    return k;
  }
  if (!base64_decode(t, k.raw) || k.raw.size() != 32) {
    // A decoded text of the wrong length would otherwise stay in raw beside the error.
    k.raw.clear();
    k.error = "TALLOWICK_UPDATE_PUBLIC_KEY ist kein Base64-Text eines 32-Byte-Ed25519-Schlüssels";
  }
  return k;
}

}  // namespace tw::update
