#pragma once
// Commands and probes that exist only in the test program (tallowick-test),
// for the end-to-end suite. They are never part of the program's command
// table, and the release program does not contain them.
namespace tw {

// Marks the process as the test program and installs its test doors; called
// by the test program's entry before the application is built.
void enable_test_hooks();

}  // namespace tw
