/*
 * Starts desktop programs by action id and reaches D-Bus through dbus-send. `run_action` turns an
 * id into an argument list and passes it to `spawn_desktop_program`, which either waits for the
 * outcome or detaches the program. `dbus_call` checks its names before it runs anything. A program
 * that cannot be started throws CommandError, whereas a non-zero exit is reported in the result;
 * `dbus_list_services` throws for both.
 */
#include "programs/actions.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "common/errors.hpp"
#include "common/process.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace tw::programs {

json to_json(const DesktopAction& a) {
  return json{{"id", a.id}, {"name", a.name}, {"icon", a.icon}, {"category", a.category},
              {"description", a.description}};
}

json to_json(const CommandResult& r) {
  return json{{"success", r.success}, {"stdout", r.stdout_text}, {"stderr", r.stderr_text},
              {"exit_code", r.exit_code}};
}

// A child ended by a signal has no exit code of its own, so it reports -1 and counts as failed.
// Signal 9 gives -1 and false; a plain exit with 2 gives 2 and false.
CommandResult command_result(const process::Result& r) {
  CommandResult c;
  c.exit_code = r.signal != 0 ? -1 : r.exit_code;
  c.success = r.signal == 0 && r.exit_code == 0;
  // Program output can be any bytes, so it is made valid UTF-8 before it goes into JSON.
  c.stdout_text = utf8_lossy(r.out);
  c.stderr_text = utf8_lossy(r.err);
  return c;
}

// The first string of each row is the id that `run_action` compares. A new row needs a branch
// there, or it ends in "Unbekannte Aktion", and an entry in `action_takes_path` if it opens a file
// or folder.
std::vector<DesktopAction> desktop_actions() {
  return {
      {"dolphin", "Dolphin öffnen", "\U0001F4C1", "Dateimanager", "Dolphin Dateimanager im aktuellen Verzeichnis öffnen"},
      {"dolphin_path", "Dolphin (Pfad)", "\U0001F4C2", "Dateimanager", "Dolphin in einem bestimmten Verzeichnis öffnen"},
      {"kate", "Kate öffnen", "\U0001F4DD", "Editor", "Kate Texteditor starten"},
      {"kate_file", "Kate (Datei)", "\U0001F4C4", "Editor", "Datei in Kate öffnen"},
      {"notify", "Benachrichtigung", "\U0001F514", "System", "KDE-Desktop-Notification senden"},
      {"konsole", "Konsole öffnen", "\U0001F5A5\uFE0F", "Terminal", "Konsole Terminal-Emulator starten"},
      {"konsole_cmd", "Konsole (Befehl)", "\u26A1", "Terminal", "Befehl in Konsole ausführen"},
      {"firefox", "Firefox öffnen", "\U0001F310", "Browser", "Firefox-Browser starten"},
      {"firefox_url", "Firefox (URL)", "\U0001F517", "Browser", "URL in Firefox öffnen"},
      {"lock_screen", "Bildschirm sperren", "\U0001F512", "System", "KDE Bildschirmsperre aktivieren"},
  };
}

CommandResult spawn_desktop_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The caller gets the exit code and output of these three, at the price of waiting for them to
  // end.
  if (program == "loginctl" || program == "dbus-send" || program == "notify-send") {
    // dbus-send and notify-send bring their own time limit, loginctl returns at once.
    auto r = process::run_to_end(argv);
    if (!r.started) throw CommandError(fmt::format("{} Fehler: {}", program, r.error));
    return command_result(r);
  }
  // The returned value is the error text, so a filled optional means failure.
  if (auto err = process::start_detached(argv))
    throw CommandError(fmt::format("{} konnte nicht gestartet werden: {}", program, *err));
  // Success here means only that the program was started; how it ends later is not seen.
  return CommandResult{true, program + " gestartet", "", 0};
}

bool action_takes_path(std::string_view id) { return id == "dolphin" || id == "dolphin_path" || id == "kate_file"; }

// An absent argument and an empty one differ: an empty string counts as given. Checks on the
// argument throw before any program is started.
CommandResult run_action(const std::string& id, const std::optional<std::string>& arg) {
  // A caller's text goes after "--", so that it is never read as an option.
  if (id == "dolphin") {
    if (arg) return spawn_desktop_program("dolphin", {"--", *arg});
    return spawn_desktop_program("dolphin", {"."});
  }
  if (id == "dolphin_path") {
    if (!arg) throw CommandError("Pfad-Argument fehlt");
    return spawn_desktop_program("dolphin", {"--", *arg});
  }
  if (id == "kate") return spawn_desktop_program("kate", {});
  if (id == "kate_file") {
    if (!arg) throw CommandError("Datei-Argument fehlt");
    return spawn_desktop_program("kate", {"--", *arg});
  }
  if (id == "notify") {
    // notify-send takes the title first and the body second, so the caller's text becomes the
    // body.
    if (arg) return spawn_desktop_program("notify-send", {"--", "Tallowick", *arg});
    return spawn_desktop_program("notify-send", {"Tallowick", "Tallowick Benachrichtigung"});
  }
  if (id == "konsole") return spawn_desktop_program("konsole", {});
  if (id == "konsole_cmd") {
    if (!arg) throw CommandError("Befehl-Argument fehlt");
    // The whole command travels as one element; "ls -l" is not split into two here.
    return spawn_desktop_program("konsole", {"-e", *arg});
  }
  if (id == "firefox") return spawn_desktop_program("firefox", {});
  if (id == "firefox_url") {
    if (!arg) throw CommandError("URL-Argument fehlt");
    if (arg->rfind("http://", 0) != 0 && arg->rfind("https://", 0) != 0)
      throw CommandError("URL muss mit http:// oder https:// beginnen");
    return spawn_desktop_program("firefox", {*arg});
  }
  if (id == "lock_screen") return spawn_desktop_program("loginctl", {"lock-session"});
  throw CommandError("Unbekannte Aktion: " + id);
}

// Works line by line on the printed reply. An indented line holding string "org.kde.KWin" yields
// org.kde.KWin, string ":1.42" is dropped as a unique name, and a line such as "array [" does not
// match.
std::vector<std::string> parse_dbus_names(std::string_view reply) {
  std::vector<std::string> names;
  size_t at = 0;
  // With `<=`, a reply ending in a newline gets one last pass over an empty line; the break at the
  // end of the text is what stops the loop.
  while (at <= reply.size()) {
    size_t end = reply.find('\n', at);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = unicode::trim(line);
    constexpr std::string_view head = "string \"";
    // The head is 8 characters and the closing quote makes 9. Without the length test, a line of
    // just the head would use its one quote as both opening and closing, and the length 8 - 8 - 1
    // below would wrap around.
    if (line.size() >= 9 && line.substr(0, head.size()) == head && line.back() == '"') {
      std::string_view name = line.substr(head.size(), line.size() - head.size() - 1);
      if (name.empty() || name.front() != ':') names.emplace_back(name);
    }
    if (end == reply.size()) break;
    at = end + 1;
  }
  std::sort(names.begin(), names.end());
  // `unique` removes only neighbouring duplicates, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> dbus_list_services(bool session) {
  auto r = process::run_to_end({"dbus-send", "--print-reply", session ? "--session" : "--system",
                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.ListNames"});
  if (!r.started) throw CommandError("dbus-send ListNames: " + r.error);
  // Without a successful reply there is no list to return, so the error output becomes the
  // exception's text.
  if (r.signal != 0 || r.exit_code != 0) throw CommandError(utf8_lossy(r.err));
  return parse_dbus_names(r.out);
}

namespace {

// Every character alphanumeric or one of `extra`.
bool name_chars(std::string_view s, std::string_view extra) {
  // Steps by whole code points, with `len` set by the decoder, so that a letter like ü is judged
  // as one character.
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t c = utf8_decode(s, i, len);
    // `extra` is consulted only for ASCII. The cast to char would cut U+202D down to 0x2D and let
    // it pass as "-".
    bool ok = (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) ||
              unicode::is_alphanumeric(static_cast<char32_t>(c));
    if (!ok) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<std::string> check_dbus_call(std::string_view service, std::string_view path,
                                           std::string_view method) {
  // A leading "-" would reach dbus-send as an option; a bus path is absolute.
  if (!name_chars(service, ".-_") || (!service.empty() && service.front() == '-'))
    return "Ungültiger Service-Name";
  // The test for an empty path must precede `front()`, which is undefined on an empty view. The
  // leading "/" also rules out a leading "-".
  if (!name_chars(path, "-./_") || path.empty() || path.front() != '/') return "Ungültiger D-Bus Pfad";
  if (!name_chars(method, ".-_") || (!method.empty() && method.front() == '-')) return "Ungültiger Methodenname";
  return std::nullopt;
}

CommandResult dbus_call(const std::string& service, const std::string& path, const std::string& method,
                        const std::vector<std::string>& args, bool session) {
  // Only the three names are checked. `args` are appended as they come, so each must already have
  // the form dbus-send expects, such as string:hello or int32:5.
  if (auto bad = check_dbus_call(service, path, method)) throw CommandError(*bad);
  std::vector<std::string> argv{"dbus-send", "--print-reply", session ? "--session" : "--system",
                                "--dest=" + service, path, method};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run_to_end(argv);
  if (!r.started) throw CommandError("dbus-send Fehler: " + r.error);
  // An error reply from the bus comes back as a result with `success` false, not as an exception.
  return command_result(r);
}

// Returns fixed data; nothing is started or queried.
json playwright_info() {
  return json{{"available", true},
              {"hint",
               "Playwright-Steuerung laeuft ueber den MCP-Server. Nutze die Tools "
               "mcp__plugin_playwright_playwright__browser_navigate, _click, _snapshot etc. im Chat. "
               "Für Dolibarr-Automation empfohlen: Session-Login via MCP-Playwright speichern."}};
}

}  // namespace tw::programs
