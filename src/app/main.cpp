// The program entry: WebKit's environment defaults, then the application.
// Built twice: tallowick, and tallowick-test with the test doors installed.
#include "desktop/run.hpp"
#ifdef TW_TEST_PROGRAM
#include "desktop/test_hooks.hpp"
#endif

int main() {
  tw::prepare_environment();
#ifdef TW_TEST_PROGRAM
  tw::enable_test_hooks();
#endif
  tw::run();
}
