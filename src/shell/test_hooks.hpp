#pragma once
// Commands that exist only in test builds, for the end-to-end suite. They are
// never part of the program's command table.
#include <webkit2/webkit2.h>

#include <string>

#include "lib/command.hpp"

namespace tw::shell {

// Takes the invocation when it names a test command; false otherwise.
bool test_hook_handler(Invocation& inv);

// With TALLOWICK_TEST_MEDIA_PROBE=1: once the main page has loaded, asks for
// the microphone and then the camera from the page itself and prints
// "TEST media audio=<outcome> video=<outcome>".
void maybe_probe_media(WebKitWebView* view, const std::string& label);

}  // namespace tw::shell
