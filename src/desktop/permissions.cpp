// Permission requests of a web view: only microphone capture from our own
// page is granted; every other kind is refused.
#include <webkit2/webkit2.h>

#include "common/console.hpp"
#include "desktop/desktop.hpp"
#include "app/handlers.hpp"

namespace tw {

namespace {

// Sorts a request by the devices WebKit reports for it. A request that is not for user media, such
// as geolocation or notifications, falls through to Other.
PermissionKind kind_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    // Tested before the audio and video flags, so a display request that also reports either of
    // them is still DisplayCapture and cannot pass as Microphone.
    if (webkit_user_media_permission_is_for_display_device(media)) return PermissionKind::DisplayCapture;
    if (audio && video) return PermissionKind::MicrophoneAndCamera;
    if (audio) return PermissionKind::Microphone;
    if (video) return PermissionKind::Camera;
  }
  return PermissionKind::Other;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  // WebKit gives a null URI for a view that has loaded nothing; it is judged as an empty address.
  if (permission_allowed(kind_of(request), uri ? uri : "")) {
    console::out_line("🎤 WebKit Permission-Request → erlaubt");
    webkit_permission_request_allow(request);
  } else {
    console::out_line("🚫 WebKit Permission-Request → abgelehnt");
    webkit_permission_request_deny(request);
  }
  // TRUE marks the request as handled, so WebKit's default handler does not run after the answer
  // given above.
  return TRUE;
}

}  // namespace

void install_permission_handler(WebKitWebView* view) {
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  console::out_line("🎤 WebKit Permission-Handler registriert");
}

}  // namespace tw
