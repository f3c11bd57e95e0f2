#pragma once
// What every step of the self-update shares: the update server's settings,
// read from the environment at each use, and the install mode.
#include <optional>
#include <string>

namespace tw::update {

// Host, package owner and access token of the update server. None has a
// built-in value: an unset variable (or one that is not UTF-8) is empty.
struct UpdateServerConfig {
  std::string host;
  std::string owner;
  std::string token;

  static UpdateServerConfig from_env();

  // "https://" host "/api/packages/" owner "/generic/tallowick/latest/"
  std::string package_base_url() const;
  std::string manifest_url() const;
  // "Basic " + Base64 of owner ":" token. Never logged.
  std::string authorization() const;
};

// True exactly when TALLOWICK_NIX_WRAPPER is "1".
bool is_nix_wrapper_mode();

// The key that signs the manifests: TALLOWICK_UPDATE_PUBLIC_KEY, the
// Base64 of an Ed25519 key's 32 raw bytes, read at each use.
struct PublicKey {
  std::string raw;     // 32 bytes when usable
  std::string error;   // why there is no usable key
  bool usable() const { return error.empty(); }
};
PublicKey public_key_from_env();

}  // namespace tw::update
