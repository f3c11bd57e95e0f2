/*
 * Holds one process-wide flag, false until marked; atomic, so threads may share it.
 */
#include "common/program.hpp"

#include <atomic>

namespace tw {

namespace {
std::atomic<bool> test_program{false};
}

void mark_test_program() { test_program.store(true); }
bool is_test_program() { return test_program.load(); }

}  // namespace tw
