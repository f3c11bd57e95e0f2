// The program entry: WebKit's environment defaults, then the application.
#include "lib/run.hpp"

int main() {
  tw::prepare_environment();
  tw::run();
}
