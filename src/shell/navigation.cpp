// Navigation: every web view stays on our page origin; a link the user opens
// in a new window goes to the desktop's handler for its address.
#include "common/console.hpp"
#include "shell/gtk_app.hpp"

namespace tw::shell {

bool open_link(const std::string& uri, std::string* error) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return true;
  if (error) *error = err ? err->message : "unbekannter Fehler";
  if (err) g_error_free(err);
  return false;
}

gboolean GtkApp::decide_policy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Every web view stays on our origin (the test window for foreign pages
    // excepted, which never reaches the host).
    if (is_own_page(target) || w.test_foreign) {
      webkit_policy_decision_use(decision);
    } else {
      console::err("🚫 Navigation abgelehnt (Fenster {}): {}", w.label, target);
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // A new window: a link the user clicked goes to the desktop's handler.
  const char* page = webkit_web_view_get_uri(w.view);
  if (page && is_own_page(page) && webkit_navigation_action_is_user_gesture(action) &&
      app_context_.link_allowed(target)) {
    std::string error;
    if (!open_link(target, &error)) console::err("⚠️ Link konnte nicht geöffnet werden: {}: {}", target, error);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace tw::shell
