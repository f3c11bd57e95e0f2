#pragma once
// Commands that exist only in test builds, for the end-to-end suite. They are
// never part of the program's command table.
#include "lib/command.hpp"

namespace tw::shell {

// Takes the invocation when it names a test command; false otherwise.
bool test_hook_handler(Invocation& inv);

}  // namespace tw::shell
