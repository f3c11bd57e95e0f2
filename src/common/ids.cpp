/*
 * Makes random identifiers, SHA-256 digests and base64 text with libuuid and the library behind
 * crypto(); the base64 decoder is written out here and needs neither.
 */
#include "common/ids.hpp"

#include <uuid/uuid.h>

#include <memory>
#include <stdexcept>

#include "common/crypto_library.hpp"

namespace tw {

std::string uuid_v4() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const CryptoLibrary& c = crypto();
  if (c.digest(data.data(), data.size(), md, &len, c.sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 fehlgeschlagen");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  // Four characters per started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = crypto().encode_block(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool base64_decode(std::string_view text, std::string& out) {
  static const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.clear();
  unsigned int acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    auto p = alphabet.find(text[i]);
    if (p == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<unsigned>(p);
    bits += 6;
    // A byte is due once 8 bits wait. For "TWE=", T and W (19, 22) make 12 bits: "M" goes out and
    // 4 stay; E brings 10: "a" goes out and 2 are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  size_t pad = 0;
  for (; i < text.size(); ++i) {
    if (text[i] != '=') return false;
    ++pad;
  }
  size_t data_chars = text.size() - pad;
  // A single character beyond full groups of four holds 6 bits, too few for a byte.
  if (data_chars % 4 == 1 || pad > 2) return false;
  // Padding may be missing, but when present it must fill the group: "TWE" and "TWE=" pass,
  // "TWE==" does not.
  if (pad && (data_chars + pad) % 4 != 0) return false;
  return true;
}

}  // namespace tw
