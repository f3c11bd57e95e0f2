#pragma once
// Reads the member list of a .tar.gz archive before anything is unpacked.
#include <filesystem>
#include <optional>
#include <string>

namespace tw::update {

// No value when every member is a file, a folder or a symbolic link whose
// name and target stay inside the folder it is unpacked into; else the
// German reason ("Bundle abgelehnt: …").
std::optional<std::string> unsafe_bundle_member(const std::filesystem::path& archive);

}  // namespace tw::update
