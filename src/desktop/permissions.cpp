// Permission requests of a web view: only microphone capture from our own
// page is granted; every other kind is refused.
#include <webkit2/webkit2.h>

#include "common/console.hpp"
#include "desktop/desktop.hpp"
#include "app/handlers.hpp"

namespace tw {

namespace {

PermissionKind kind_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    if (webkit_user_media_permission_is_for_display_device(media)) return PermissionKind::DisplayCapture;
    if (audio && video) return PermissionKind::MicrophoneAndCamera;
    if (audio) return PermissionKind::Microphone;
    if (video) return PermissionKind::Camera;
  }
  return PermissionKind::Other;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  if (permission_allowed(kind_of(request), uri ? uri : "")) {
    console::out_line("🎤 WebKit Permission-Request → erlaubt");
    webkit_permission_request_allow(request);
  } else {
    console::out_line("🚫 WebKit Permission-Request → abgelehnt");
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

constexpr const char* kHeld = "tw-held-permission-requests";

gboolean on_early_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  auto* held = static_cast<GPtrArray*>(g_object_get_data(G_OBJECT(view), kHeld));
  if (!held) return FALSE;
  g_ptr_array_add(held, g_object_ref(request));
  return TRUE;
}

}  // namespace

void hold_permission_requests(WebKitWebView* view) {
  if (g_object_get_data(G_OBJECT(view), kHeld)) return;
  g_object_set_data_full(G_OBJECT(view), kHeld, g_ptr_array_new_with_free_func(g_object_unref),
                         reinterpret_cast<GDestroyNotify>(g_ptr_array_unref));
  g_signal_connect(view, "permission-request", G_CALLBACK(on_early_permission_request), nullptr);
}

void install_permission_handler(WebKitWebView* view) {
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_early_permission_request), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  console::out_line("🎤 WebKit Permission-Handler registriert");
  if (auto* held = static_cast<GPtrArray*>(g_object_steal_data(G_OBJECT(view), kHeld))) {
    for (guint i = 0; i < held->len; i++)
      on_permission_request(view, WEBKIT_PERMISSION_REQUEST(g_ptr_array_index(held, i)), nullptr);
    g_ptr_array_unref(held);
  }
}

}  // namespace tw
