#include "common/json.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

namespace tw {

namespace {

// Builds the value from the reader's events, one container per level on an
// explicit stack, and stops the reader at the first container that would be
// nested deeper than kMaxJsonDepth.
template <typename J>
class BoundedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  BoundedBuilder(J& root, const JsonKeySeen& on_key) : root_(root), on_key_(on_key) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  // The reader clears its buffer before the next token: the text can move.
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t) { return open(J::value_t::object); }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (on_key_) on_key_(stack_.size(), k);
    slot_ = &(*stack_.back())[k];
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& e) {
    position_ = position;
    // 406: a number beyond the range of a double.
    out_of_range_ = e.id == 406;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t position() const { return position_; }
  bool out_of_range() const { return out_of_range_; }

 private:
  template <typename V>
  J* place(V&& v) {
    if (stack_.empty()) {
      root_ = J(std::forward<V>(v));
      return &root_;
    }
    J* back = stack_.back();
    if (back->is_array()) {
      auto& arr = back->template get_ref<typename J::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *slot_ = J(std::forward<V>(v));
    return slot_;
  }
  template <typename V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(typename J::value_t kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(place(kind));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  const JsonKeySeen& on_key_;
  std::vector<J*> stack_;
  J* slot_ = nullptr;
  bool too_deep_ = false;
  bool out_of_range_ = false;
  std::size_t position_ = 0;
};

// Line and column (from 1, in characters) of the byte at `offset`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  return {line, column};
}

template <typename J>
J parse_bounded(std::string_view text, const JsonKeySeen& on_key) {
  J root;
  BoundedBuilder<J> builder(root, on_key);
  if (J::sax_parse(text.begin(), text.end(), &builder)) return root;
  // Whatever was built so far goes with `root` here, before anyone copies it.
  if (builder.too_deep()) throw JsonError(JsonError::Kind::TooDeep, 0, 0, too_deep_text());
  // The reader counts the byte it stopped at, or one past the end.
  std::size_t offset = builder.position() > 0 ? builder.position() - 1 : 0;
  auto [line, column] = line_and_column(text, offset);
  std::string what;
  if (builder.out_of_range()) what = "Zahl außerhalb des Wertebereichs";
  else if (offset >= text.size()) what = "JSON endet unerwartet";
  else what = "Syntaxfehler";
  throw JsonError(JsonError::Kind::Syntax, line, column, fmt::format("{} in Zeile {}, Spalte {}", what, line, column));
}

}  // namespace

std::string debug_optional(const std::optional<json>& value) {
  if (!value) return "None";
  return "Some(" + value->dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

std::string debug_optional(const std::optional<std::string>& value) {
  return debug_optional(value ? std::optional<json>(*value) : std::nullopt);
}

std::string too_deep_text() { return fmt::format("JSON zu tief verschachtelt (mehr als {} Ebenen)", kMaxJsonDepth); }

json parse_json(std::string_view text, const JsonKeySeen& on_key) { return parse_bounded<json>(text, on_key); }

sorted_json parse_json_sorted(std::string_view text) { return parse_bounded<sorted_json>(text, nullptr); }

}  // namespace tw
