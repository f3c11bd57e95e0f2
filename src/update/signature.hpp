#pragma once
// The manifest's signature: update.json.sig beside update.json holds the
// standard Base64 (blanks around it ignored) of the Ed25519 signature of
// update.json's exact bytes.
#include <optional>
#include <string>
#include <string_view>

namespace tw::update {

// No value when `signature_text` is a valid signature of `message` by the
// 32-byte raw public key; else the reason, in German.
std::optional<std::string> signature_problem(std::string_view message, std::string_view signature_text,
                                             std::string_view raw_public_key);

}  // namespace tw::update
