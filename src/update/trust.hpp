#pragma once
// What this process has verified: the (URL, digest) pairs that signed
// manifests named, and the files download_update fetched and checked. Only
// those may be downloaded and installed.
#include <optional>
#include <string>

#include "update/config.hpp"

namespace tw::update {

// Remembers that a verified manifest named `url` with `sha256`.
void remember_signed(const std::string& url, const std::string& sha256);
bool signed_pair_known(const std::string& url, const std::string& sha256);

// Remembers a downloaded and checked file and its digest (lower case).
void remember_download(const std::string& path, const std::string& sha256);
std::optional<std::string> downloaded_digest(const std::string& path);
void forget_download(const std::string& path);

// The file name when `url` is the package base URL followed by one segment
// (no "/" or "\", not "." or "..", no control character); else no value.
std::optional<std::string> accepted_file_name(const UpdateServerConfig& config, const std::string& url);

// Refuses (CommandError) what download_update and apply_bundle_update must
// not fetch: no key, a foreign URL, a missing digest, an unsigned pair.
// Answers the file name.
std::string admit_download(const UpdateServerConfig& config, const std::string& url,
                           const std::optional<std::string>& sha256);

std::string lower_ascii(std::string s);

}  // namespace tw::update
