#pragma once
// Pictures attached to a chat message: read from data URLs
// ("data:<media type>;base64,<data>"), checked, and formed back into one.
//
// The bounds follow what the model takes in one request: it refuses a picture
// whose Base64 text is longer than 5 MiB, and a whole request over 32 MB. So a
// picture may hold at most 3.75 MiB (5 MiB of Base64 text), and a message at
// most five of them (25 MiB of Base64), which leaves room for the context and
// the conversation before it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/args.hpp"

namespace tw {

inline constexpr size_t kMaxChatImages = 5;
inline constexpr size_t kMaxChatImageBase64 = size_t{5} << 20;
inline constexpr size_t kMaxChatImageBytes = kMaxChatImageBase64 / 4 * 3;

struct ChatImage {
  std::string media_type;  // image/png, image/jpeg, image/gif or image/webp
  std::string base64;      // the picture as standard Base64 text, padded
  std::string bytes;       // the picture itself
};

// The pictures of one message, in the order given.
struct ChatImages {
  std::vector<ChatImage> list;
};

// Whether `bytes` begin as a picture of that media type does (its file header).
bool image_matches(std::string_view media_type, std::string_view bytes);

// Reads one data URL; `number` counts from 1 and names the picture in the
// German error text. Throws ConvertError.
ChatImage parse_image_url(std::string_view url, size_t number);

// "data:<media type>;base64,<Base64 of bytes>".
std::string image_data_url(std::string_view media_type, std::string_view bytes);

// An array of data URLs: at most kMaxChatImages, each of an allowed media
// type, valid standard Base64 (alphabet A-Z a-z 0-9 + /, padded with "=" to a
// multiple of four, no white space), not empty, at most kMaxChatImageBytes,
// and with the file header of its type.
template <>
struct ArgConvert<ChatImages> {
  static ChatImages from(const json& v);
};

}  // namespace tw
