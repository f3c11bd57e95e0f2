#pragma once
// Process entry and application assembly on the GTK/WebKit shell.

namespace tw {

// Sets WEBKIT_DISABLE_DMABUF_RENDERER and then WEBKIT_DISABLE_COMPOSITING_MODE
// to "1" where they are unset; a set value, even an empty one, stays.
void prepare_environment();

// Assembles the application on the shell and runs it; the process ends in
// here with the event loop's exit code, or with status 101 when the start
// fails before the loop.
[[noreturn]] void run();

}  // namespace tw
