/*
 * Reads a slide argument into a Slide and writes a Slide out again as the event payload. Both
 * functions go through the same fields under the same keys, so a new field has to be added to
 * both.
 */
#include "teaching/slide.hpp"

#include "common/args.hpp"

namespace tw::teaching {

void from_arg(const json& v, Slide& out) {
  need_record(v, "Slide");
  out.type = required_field<std::string>(v, "type");
  out.content = optional_field<std::string>(v, "content").value_or("");
  out.language = optional_field<std::string>(v, "language");
  out.title = optional_field<std::string>(v, "title");
  out.file_path = optional_field<std::string>(v, "file_path");
  out.before = optional_field<std::string>(v, "before");
  out.after = optional_field<std::string>(v, "after");
}

json slide_payload(const Slide& s) {
  // Objects keep their insertion order: the order of the fields.
  json out = json::object();
  out["type"] = s.type;
  // An absent `content` was read as "", so an empty one is left out. The optional fields differ: a
  // title given as "" still goes out as "".
  if (!s.content.empty()) out["content"] = s.content;
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) out[key] = *v;
  };
  put("language", s.language);
  put("title", s.title);
  put("file_path", s.file_path);
  put("before", s.before);
  put("after", s.after);
  return out;
}

}  // namespace tw::teaching
