/*
 * Words the refusals of the argument conversions: describe_json names the value received,
 * conversion_failed puts it beside the expected type, and check_path_text throws the same
 * ConvertError for a NUL byte.
 */
#include "common/args.hpp"

namespace tw {

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    // dump() adds the quotes and escapes, so the text a"b appears as "a\"b".
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // Left for the library's binary and discarded values.
    default: return "value";
  }
}

void check_path_text(std::string_view text, std::string_view field) {
  // The view carries its length, so a NUL inside is found; the place counts from 0, giving 1 for
  // "a\0b".
  auto at = text.find('\0');
  if (at == std::string_view::npos) return;
  if (field.empty()) throw ConvertError{fmt::format("ungültiger Pfad oder Dateiname: NUL-Zeichen an Byte {}", at)};
  throw ConvertError{
      fmt::format("ungültiger Pfad oder Dateiname in Feld `{}`: NUL-Zeichen an Byte {}", field, at)};
}

void conversion_failed(const json& v, std::string_view expected) {
  throw ConvertError{fmt::format("invalid type: {}, expected {}", describe_json(v), expected)};
}

}  // namespace tw
