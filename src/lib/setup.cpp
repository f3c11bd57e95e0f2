/*
 * Prints one start message to the console; the handle stays untouched.
 */
#include "lib/setup.hpp"

#include "common/console.hpp"

namespace tw {

void setup(AppHandle&) { console::out_line("🤖 Tallowick gestartet"); }

}  // namespace tw
