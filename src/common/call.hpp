#pragma once
// One call of a host command as the shell hands it on: the invocation, its
// settled reply and the responder that settles the page's promise. The
// texts of a refused call are in common/errors.hpp.
#include <functional>
#include <memory>
#include <string>

#include "common/app_handle.hpp"
#include "common/args.hpp"
#include "common/json.hpp"

namespace tw {

// The settled answer of one invocation: a value, or an error value (a JSON text).
struct Reply {
  bool ok = true;
  json value;
  static Reply resolve(json v) { return Reply{true, std::move(v)}; }
  static Reply reject(std::string text) { return Reply{false, json(std::move(text))}; }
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
