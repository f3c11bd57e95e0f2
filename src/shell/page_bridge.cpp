/*
 * Turns host data into script text for a page and a page's posted messages into PageCall values,
 * and decides which addresses count as ours. A message text is parsed first and its shape checked
 * after, so both ways of failing end in an error text for the page. The scripts built here post
 * their requests as ordinary page calls, which come back through that same parsing. Only
 * ListenerBook keeps state between calls.
 */
#include "shell/page_bridge.hpp"

#include <fmt/core.h>

namespace tw::shell {

bool is_own_page(std::string_view uri) {
  if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
  auto rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string page_url(std::string_view path) {
  if (path.empty() || path == "index.html" || path == "/index.html" || path == "/") return std::string(kOrigin) + "/";
  if (path.front() == '/') return std::string(kOrigin) + std::string(path);
  return std::string(kOrigin) + "/" + std::string(path);
}

std::string event_script(std::string_view event, const json& payload) {
  // JSON text is valid JavaScript expression text, so both parts embed as they are.
  const auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  // The guard makes the script do nothing on a page that has not defined __tw_event.
  return "window.__tw_event && window.__tw_event(" + dump(json(std::string(event))) + ", " + dump(payload) + ")";
}

void ListenerBook::add(const std::string& event, std::uint32_t id) { by_event_[event].insert(id); }

void ListenerBook::remove(const std::string& event, std::uint32_t id) {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return;
  it->second.erase(id);
  // listens() looks only for the name, so an emptied set must go or the event would still count as
  // listened to.
  if (it->second.empty()) by_event_.erase(it);
}

bool ListenerBook::listens(const std::string& event) const { return by_event_.count(event) > 0; }

std::optional<PageCall> parse_page_call(const json& message, std::string* error) {
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    if (error) *error = "Ungültiger Aufruf: erwartet wird { cmd: Text, args: Objekt }";
    return std::nullopt;
  }
  PageCall call;
  call.cmd = message["cmd"].get<std::string>();
  // Missing or null args become an empty object; any other type passes through unchecked.
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) call.args = *it;
  else call.args = json::object();
  if (auto it = message.find("text"); it != message.end() && it->is_boolean()) call.answer_as_text = it->get<bool>();
  if (auto it = message.find("fetch"); it != message.end() && it->is_boolean()) call.answer_by_fetch = it->get<bool>();
  return call;
}

std::optional<PageCall> parse_page_call_text(std::string_view text, std::string* error) {
  json message;
  try {
    // On a syntax error message stays null, which parse_page_call refuses with its general text.
    message = parse_json(text);
  } catch (const JsonError& e) {
    if (e.kind() == JsonError::Kind::TooDeep) {
      if (error) *error = std::string("Ungültiger Aufruf: ") + e.what();
      return std::nullopt;
    }
    // Not JSON at all: answered as any other message that is not a call.
  }
  return parse_page_call(message, error);
}

std::string label_script(std::string_view window_label) {
  return "Object.defineProperty(window, '__TW_WINDOW_LABEL__', { value: " + json(std::string(window_label)).dump() +
         ", writable: false, configurable: false });";
}

// Listens in the capture phase, before the link's own handlers; SVG links keep href and target in
// baseVal.
std::string link_click_script() {
  return R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tallowick;
  if (!handler) return;
  document.addEventListener('click', function (e) {
    var start = e.target && e.target.nodeType === 1 ? e.target : e.target && e.target.parentElement;
    var link = start && start.closest ? start.closest('a') : null;
    if (!link) return;
    var href = typeof link.href === 'string' ? link.href : (link.href && link.href.baseVal) || '';
    var target = link.target && typeof link.target === 'object' ? link.target.baseVal : link.target;
    if (!href || target !== '_blank') return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    handler.postMessage({ cmd: 'plugin:shell|open', args: { path: href } }).catch(function (err) {
      console.error('Link konnte nicht geöffnet werden:', err);
    });
  }, true);
})();)JS";
}

std::string alert_script() {
  // Unlike the built-in alert, this one returns at once without waiting for the dialog.
  return R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tallowick;
  if (!handler) return;
  window.alert = function (message) {
    handler.postMessage({ cmd: 'plugin:dialog|message', args: { message: message === undefined ? '' : String(message) } })
      .catch(function (err) { console.error('Meldung konnte nicht gezeigt werden:', err); });
  };
})();)JS";
}

}  // namespace tw::shell
