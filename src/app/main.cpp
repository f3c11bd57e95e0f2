// The program entry: its own switches (--bridge-path, --login, see
// app/cli.hpp), WebKit's environment defaults, then the application.
// Built twice: tallowick, and tallowick-test with the test doors installed.
#include <cstdio>

#include "app/cli.hpp"
#include "desktop/run.hpp"
#ifdef TW_TEST_PROGRAM
#include "desktop/test_hooks.hpp"
#endif

int main(int argc, char** argv) {
#ifdef TW_TEST_PROGRAM
  tw::enable_test_hooks();
#endif
  if (auto code = tw::run_command_line(argc, argv)) {
    std::fflush(nullptr);
    return *code;
  }
  tw::prepare_environment();
  tw::run();
}
