/*
 * Turns the data URLs of a message into checked pictures and writes pictures back as such URLs.
 * The array conversion checks the count, then passes each text to parse_image_url, which tests
 * form, media type, size, Base64 and file header in that order. The first fault ends the work with
 * a ConvertError, so a message yields all its pictures or none.
 */
#include "common/chat_images.hpp"

#include <fmt/core.h>

#include <array>

#include "common/ids.hpp"
#include "common/utf8.hpp"

namespace tw {

namespace {

constexpr std::string_view kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The value of each Base64 character, -1 for any other byte.
constexpr std::array<int8_t, 256> kDecode = [] {
  std::array<int8_t, 256> t{};
  // 0 cannot mark a bad byte, being the value of "A". "=" stays at -1 too, so padding is refused
  // anywhere but at the end.
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

// Decodes padded standard Base64 into `out`; on bad input answers what is
// wrong with it (empty when it is good).
std::string decode_padded(std::string_view text, std::string& out) {
  // Counts two "=" at most; a third falls among the data and is refused there: "A===" is reported
  // at place 1.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const size_t data = text.size() - pad;
  for (size_t i = 0; i < data; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (kDecode[c] < 0) return fmt::format("ungültiges Zeichen (Byte {}) an Stelle {}", c, i);
  }
  // The padding counts here: "QUI=" passes with 4, "QUI" fails with 3.
  if (text.size() % 4 != 0)
    return fmt::format("Länge {} ist kein Vielfaches von 4 (mit = aufgefüllt)", text.size());
  out.clear();
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    // Six bits come in per character, and a byte goes out once eight are waiting. "QUI=" gives 16,
    // 20 and 8: after the second, 1044 >> 4 is 65 ("A"); after the third, 66824 >> 2 ends in 66
    // ("B"). Older bits run off the top of acc, where nothing reads them.
    acc = (acc << 6) | static_cast<uint32_t>(kDecode[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return {};
}

}  // namespace

bool image_matches(std::string_view type, std::string_view b) {
  if (type == "image/png") return b.starts_with("\x89PNG\r\n\x1a\n");
  if (type == "image/jpeg") return b.starts_with("\xFF\xD8\xFF");
  if (type == "image/gif") return b.starts_with("GIF87a") || b.starts_with("GIF89a");
  // Bytes 4 to 7 hold the file's length and are skipped. The size test comes first because
  // substr(8) throws on a shorter text.
  if (type == "image/webp") return b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP";
  return false;
}

ChatImage parse_image_url(std::string_view url, size_t n) {
  constexpr std::string_view kMarker = ";base64,";
  auto form = [&] {
    return ConvertError{fmt::format("Bild {} ist keine Daten-URL der Form data:<Medientyp>;base64,<Daten>", n)};
  };
  // The first comma ends the head, since Base64 has none.
  auto comma = url.find(',');
  if (url.size() < 5 || ascii_lower(url.substr(0, 5)) != "data:" || comma == std::string_view::npos) throw form();
  // For "data:image/png;base64," the comma is at 21 and the marker at 14, leaving 9 characters of
  // type from place 5. With an early comma, as in "data:,", this wraps round; the length test in
  // the next condition throws before the value is used.
  auto marker = comma + 1 - kMarker.size();
  if (comma + 1 < 5 + kMarker.size() || ascii_lower(url.substr(marker, kMarker.size())) != kMarker) throw form();
  ChatImage img;
  // Everything up to the marker counts as the type, so one with a parameter, such as
  // "image/png;x=1", is not in the list and is refused.
  img.media_type = ascii_lower(url.substr(5, marker - 5));
  bool allowed = false;
  for (auto t : kTypes) allowed = allowed || img.media_type == t;
  if (!allowed) {
    // Shown quoted and cut: the text is the page's, of any length.
    std::string_view given = url.substr(5, marker - 5);
    given = given.substr(0, utf8_floor(given, 64));
    std::string shown = json(std::string(given)).dump(-1, ' ', false, json::error_handler_t::replace);
    throw ConvertError{fmt::format(
        "Bild {} hat den Medientyp {}; erlaubt sind image/png, image/jpeg, image/gif und image/webp", n, shown)};
  }
  std::string_view data = url.substr(comma + 1);
  if (data.empty()) throw ConvertError{fmt::format("Bild {} ist leer", n)};
  // Checked before decoding: the Base64 text alone tells the size.
  if (data.size() > kMaxChatImageBase64)
    throw ConvertError{fmt::format("Bild {} ist zu groß: etwa {} Bytes, erlaubt sind höchstens {} Bytes (3,75 MiB)", n,
                                   data.size() / 4 * 3, kMaxChatImageBytes)};
  if (auto fault = decode_padded(data, img.bytes); !fault.empty())
    throw ConvertError{fmt::format("Bild {}: die Daten sind kein gültiges Base64: {}", n, fault)};
  if (!image_matches(img.media_type, img.bytes))
    throw ConvertError{fmt::format("Bild {}: der Inhalt ist kein {}-Bild (der Dateikopf passt nicht)", n, img.media_type)};
  // The checked text is kept as it came, so it need not be encoded again.
  img.base64 = std::string(data);
  return img;
}

std::string image_data_url(std::string_view media_type, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", media_type, base64_encode(bytes));
}

ChatImages ArgConvert<ChatImages>::from(const json& v) {
  if (!v.is_array()) conversion_failed(v, "a sequence");
  // Tested before any picture is decoded, which bounds the work one message can cause.
  if (v.size() > kMaxChatImages)
    throw ConvertError{fmt::format("höchstens {} Bilder pro Nachricht erlaubt, erhalten: {}", kMaxChatImages, v.size())};
  ChatImages out;
  for (size_t i = 0; i < v.size(); ++i) {
    const json& e = v[i];
    if (!e.is_string())
      throw ConvertError{fmt::format("Bild {} ist keine Daten-URL, sondern {}", i + 1, describe_json(e))};
    out.list.push_back(parse_image_url(e.get_ref<const std::string&>(), i + 1));
  }
  return out;
}

}  // namespace tw
