#pragma once
// Which program this process is: the release programs (tallowick, hostcall)
// or their test twins (tallowick-test, hostcall-test). Only a test program's
// entry marks itself; test-only switches ask here and stay shut otherwise.
namespace tw {

void mark_test_program();
bool is_test_program();

}  // namespace tw
