#pragma once
// One call of a host command as the shell hands it on: the invocation, its
// settled reply and the responder that settles the page's promise. The
// texts of a refused call are in common/errors.hpp.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "common/args.hpp"
#include "common/json.hpp"

namespace tw {

// A command's answer already written as JSON text, exactly as
// json::dump(-1, ' ', false, replace) writes the value it stands for: it is
// handed on as it is, with no value built from it on the way.
struct JsonText {
  std::string text;
};

// What a command's work answers: a value, or the text of one.
struct Answer {
  Answer(json v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor): works answer values
  Answer(JsonText t) : text(std::move(t.text)) {}  // NOLINT(google-explicit-constructor)
  json value;
  std::optional<std::string> text;
};

// The settled answer of one invocation: a value, or an error value (a JSON text).
struct Reply {
  bool ok = true;
  json value;
  // An answer given as its JSON text; `value` is null then.
  std::optional<std::string> text;
  static Reply resolve(json v) { return Reply{true, std::move(v), std::nullopt}; }
  static Reply resolve(Answer a) { return Reply{true, std::move(a.value), std::move(a.text)}; }
  static Reply reject(std::string text) { return Reply{false, json(std::move(text)), std::nullopt}; }
  // The answer as the page and hostcall get it: its JSON text.
  std::string answer_text() const {
    return text ? *text : value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // The answer as a value (a text answer read back).
  json answer_value() const { return text ? json::parse(*text) : value; }
};

// Settles the page's promise; called exactly once per invocation.
using Responder = std::function<void(Reply)>;

struct Invocation {
  std::string command;
  Payload payload;
  std::shared_ptr<AppHandle> app;  // reached through the calling window
  std::string window_label = "main";
  Responder respond;
};

}  // namespace tw
