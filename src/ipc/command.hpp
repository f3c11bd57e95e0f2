#pragma once
// Host commands: the table entry and what a command's work sees (the
// invocation itself is in common/call.hpp).
#include <fmt/core.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/app_handle.hpp"
#include "common/args.hpp"
#include "common/call.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

namespace tw {

enum class Launch { MainThread, Task };

// What a command's work is handed: its arguments, the application handle and
// its declared states.
class CommandContext {
 public:
  CommandContext(const std::string& name, const Payload& payload, AppHandle& app)
      : args(name, payload), app(app), name_(name) {}

  Args args;
  AppHandle& app;

  const std::string& name() const { return name_; }

  // A state declared as a parameter: looked up in declaration order; missing
  // gives the "state not managed" answer.
  template <typename T>
  SharedPtr<T> declared(const char* key) const {
    auto s = app.state<T>();
    if (!s)
      throw StateNotManaged(fmt::format(
          "state not managed for field `{}` on command `{}`: register the state before calling this command",
          key, name_));
    return s;
  }

  // A state fetched by type inside the work.
  template <typename T>
  SharedPtr<T> state() const {
    auto s = app.state<T>();
    if (!s) throw CommandError(fmt::format("Interner Fehler: Zustand für Befehl {} nicht registriert", name_));
    return s;
  }

 private:
  const std::string& name_;
};

// A work answers a value or, for a large answer held as text, JsonText.
using Handler = std::function<Answer(CommandContext&)>;

struct CommandEntry {
  std::string name;
  Launch launch = Launch::Task;
  Handler handler;
};

class CommandTable {
 public:
  void add(std::string name, Launch launch, Handler handler);
  const CommandEntry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, CommandEntry> entries_;
};

}  // namespace tw
