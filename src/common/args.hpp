#pragma once
// Extraction of a command's named arguments from the page's argument object.
// The messages follow the JSON reader's form ("invalid type: {}, expected {}");
// the launch step wraps them into the "invalid args" answer.
#include <fmt/core.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace tw {

// A conversion failure of one value (message in the JSON reader's form).
struct ConvertError {
  std::string message;
};

// How a JSON value is named in a conversion message.
std::string describe_json(const json& v);
[[noreturn]] void conversion_failed(const json& v, std::string_view expected);

template <typename T, typename = void>
struct ArgConvert {
  // Records: a `from_arg(const json&, T&)` found by argument-dependent lookup,
  // throwing ConvertError on a bad value.
  static T from(const json& v) {
    T out{};
    from_arg(v, out);
    return out;
  }
};

template <>
struct ArgConvert<std::string> {
  static std::string from(const json& v) {
    if (!v.is_string()) conversion_failed(v, "a string");
    return v.get<std::string>();
  }
};

// A path or a file name. The system takes such a text only up to its first
// NUL byte, so one inside would make the call act on another, shorter path
// ("/etc/hostname\0.png" reads /etc/hostname): it is refused, naming the byte.
struct PathText {
  std::string value;
};

// Throws ConvertError when `text` holds a NUL byte; `field` names the record
// field the text came from (empty for an argument of its own).
void check_path_text(std::string_view text, std::string_view field = {});

template <>
struct ArgConvert<PathText> {
  static PathText from(const json& v) {
    auto s = ArgConvert<std::string>::from(v);
    check_path_text(s);
    return PathText{std::move(s)};
  }
};

template <>
struct ArgConvert<bool> {
  static bool from(const json& v) {
    if (!v.is_boolean()) conversion_failed(v, "a boolean");
    return v.get<bool>();
  }
};

template <>
struct ArgConvert<double> {
  static double from(const json& v) {
    if (!v.is_number()) conversion_failed(v, "f64");
    return v.get<double>();
  }
};

template <>
struct ArgConvert<json> {
  static json from(const json& v) { return v; }
};

template <typename T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else return "u64";
}

template <typename T>
struct ArgConvert<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T from(const json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        throw ConvertError{fmt::format("invalid value: integer `{}`, expected {}", u, int_name<T>())};
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0)
          throw ConvertError{fmt::format("invalid value: integer `{}`, expected {}", s, int_name<T>())};
        if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          throw ConvertError{fmt::format("invalid value: integer `{}`, expected {}", s, int_name<T>())};
      } else {
        if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<T>::max()))
          throw ConvertError{fmt::format("invalid value: integer `{}`, expected {}", s, int_name<T>())};
      }
      return static_cast<T>(s);
    }
    conversion_failed(v, int_name<T>());
  }
};

template <typename T>
struct ArgConvert<std::vector<T>> {
  static std::vector<T> from(const json& v) {
    if (!v.is_array()) conversion_failed(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (auto& e : v) out.push_back(ArgConvert<T>::from(e));
    return out;
  }
};

template <typename T>
struct ArgConvert<std::map<std::string, T>> {
  static std::map<std::string, T> from(const json& v) {
    if (!v.is_object()) conversion_failed(v, "a map");
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), ArgConvert<T>::from(it.value()));
    return out;
  }
};

template <typename T>
struct ArgConvert<std::optional<T>> {
  static std::optional<T> from(const json& v) {
    if (v.is_null()) return std::nullopt;
    return ArgConvert<T>::from(v);
  }
};

// Fields of a record read from an argument (for `from_arg`): a required
// field must be present, an optional one may be missing or null.
inline const json& record_field(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) throw ConvertError{fmt::format("missing field `{}`", key)};
  return *it;
}
template <typename T>
T required_field(const json& v, const char* key) {
  return ArgConvert<T>::from(record_field(v, key));
}
template <typename T>
std::optional<T> optional_field(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  return ArgConvert<T>::from(*it);
}
// A record field that holds a path or a file name (see PathText).
inline std::string required_path_field(const json& v, const char* key) {
  auto s = required_field<std::string>(v, key);
  check_path_text(s, key);
  return s;
}
inline std::optional<std::string> optional_path_field(const json& v, const char* key) {
  auto s = optional_field<std::string>(v, key);
  if (s) check_path_text(*s, key);
  return s;
}
inline void need_record(const json& v, const char* name) {
  if (!v.is_object()) conversion_failed(v, fmt::format("struct {}", name));
}

// The argument payload as the shell hands it over.
struct Payload {
  bool is_bytes = false;
  json value = json::object();
  std::string bytes;
  static Payload of(json v) { return Payload{false, std::move(v), {}}; }
  static Payload raw(std::string b) { return Payload{true, json(), std::move(b)}; }
};

class Args {
 public:
  Args(std::string command, const Payload& payload) : command_(std::move(command)), payload_(payload) {}

  const std::string& command() const { return command_; }

  template <typename T>
  T required(const char* key) const {
    const json* v = lookup(key);
    if (!v) throw ArgError(key, fmt::format("command {} missing required key {}", command_, key));
    return convert<T>(key, *v);
  }

  template <typename T>
  std::optional<T> optional(const char* key) const {
    const json* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    return convert<T>(key, *v);
  }

  // An argument that is a path or a file name (see PathText).
  std::string required_path(const char* key) const { return required<PathText>(key).value; }
  std::optional<std::string> optional_path(const char* key) const {
    auto p = optional<PathText>(key);
    if (!p) return std::nullopt;
    return std::move(p->value);
  }

 private:
  const json* lookup(const char* key) const {
    if (payload_.is_bytes)
      throw ArgError(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      command_, key));
    if (!payload_.value.is_object()) return nullptr;
    auto it = payload_.value.find(key);
    if (it == payload_.value.end()) return nullptr;
    return &*it;
  }
  template <typename T>
  T convert(const char* key, const json& v) const {
    try {
      return ArgConvert<T>::from(v);
    } catch (const ConvertError& e) {
      throw ArgError(key, e.message);
    }
  }

  std::string command_;
  const Payload& payload_;
};

}  // namespace tw
