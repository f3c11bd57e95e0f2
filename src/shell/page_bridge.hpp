#pragma once
// The pure half of the page <-> host bridge: which pages are ours, event
// names, the text that delivers an event to a page, the listener book of a
// window, and the scripts placed in every page. No GTK here, so it can be
// tested on its own.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/app_handle.hpp"

namespace tw::shell {

inline constexpr std::string_view kScheme = "tallowick";
inline constexpr std::string_view kOrigin = "tallowick://localhost";
// The name of the script message handler the page posts its calls to.
inline constexpr const char* kMessageHandler = "tallowick";

// True for an address on our own page origin: "tallowick://localhost"
// followed by nothing, "/", "?" or "#" (so "tallowick://localhost.evil/" is
// not ours).
bool is_own_page(std::string_view uri);

// The address of a page path on our origin ("index.html" is the root).
std::string page_url(std::string_view path);

// Event names hold only letters, digits, "-", "/", ":" and "_" and are not empty.

// The script that hands one event to a page (events_script in
// event_batch.hpp hands on several in one).
std::string event_script(std::string_view event, const json& payload);

// The listeners one window's page has registered, by event name. Lives on
// the main thread; cleared when the window loads a new document.
class ListenerBook {
 public:
  void add(const std::string& event, std::uint32_t id);
  void remove(const std::string& event, std::uint32_t id);
  bool listens(const std::string& event) const;
  void clear() { by_event_.clear(); }

 private:
  std::map<std::string, std::set<std::uint32_t>, std::less<>> by_event_;
};

// A call's message as the page posts it: { cmd: string, args: object }.
struct PageCall {
  std::string cmd;
  json args;
  // The page asked for the answer as JSON text ("text": true), which it
  // parses itself: far cheaper for a large answer than a built value.
  bool answer_as_text = false;
  // The page can fetch a large text answer ("fetch": true): then it may get
  // instead "@" and the address to fetch it from (no JSON text starts so).
  // Handed over as a string, 6 MB cost the program and the web process some
  // 250 ms of conversions and copies on both main threads; fetched, the bytes
  // go through once.
  bool answer_by_fetch = false;
};

// The path under the page's origin where a large answer is fetched, followed
// by its token.
inline constexpr std::string_view kAnswerPath = "/.answer/";
// Text answers from this size on go by fetch when the page allows it.
inline constexpr size_t kFetchedAnswerBytes = 1024 * 1024;
// Reads a posted message; the error text when it is not a call.
std::optional<PageCall> parse_page_call(const json& message, std::string* error);
// The same from the message's JSON text; a message nested too deep is refused
// before it is built.
std::optional<PageCall> parse_page_call_text(std::string_view text, std::string* error);

// Scripts placed at document start in every page of a window.
std::string label_script(std::string_view window_label);
// Link clicks with target "_blank" to the link opener.
std::string link_click_script();
// The page's alert() to a native message dialog.
std::string alert_script();

// The refusal for a call from a page that is not ours.
inline constexpr const char* kForeignPageRefusal =
    "Aufruf abgelehnt: Diese Seite gehört nicht zum Programm (nur tallowick://localhost/ darf Host-Befehle aufrufen)";

}  // namespace tw::shell
