#pragma once
// Desktop integration on GTK: tray icon, the global shortcut Super+C and the
// web view's permission requests. Bound by `setup`.
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace tw {

// Builds the tray icon with its menu ("Fenster zeigen", "Minimieren",
// "Beenden"). Returns an error text when the tray could not be built; no
// status-notifier host is no error (a warning is printed, nothing shows).
std::optional<std::string> build_tray(AppHandle& app, std::string_view icon_rgba, int width, int height);

// Grabs Super+C on the X display; returns the cause when the grab failed.
std::optional<std::string> register_global_shortcut(AppHandle& app);

// Connects the permission-request handler of a web view and prints its line.
void install_permission_handler(WebKitWebView* view);

}  // namespace tw
