#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tw {

std::string uuid_v4();                               // lower-case, hyphenated
// Both throw std::runtime_error when the crypto library cannot be opened.
std::string sha256_hex(std::string_view data);       // lower-case hex
std::string base64_encode(std::string_view data);    // standard alphabet, padded
// Strict decoding (standard alphabet, padding optional); false on bad input.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace tw
