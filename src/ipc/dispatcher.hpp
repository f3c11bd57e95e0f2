#pragma once
#include <chrono>

#include "ipc/command.hpp"

namespace tw {

// Finds the command by its exact name and hands the invocation to its launch
// step. False when the name is not in the table: the invocation is untouched.
// The program's table is built by src/app/ (app/commands.hpp).
bool invoke_handler(const CommandTable& table, Invocation& inv);

// Dispatches and rejects unknown names with the not-found text
// (common/errors.hpp).
void dispatch(const CommandTable& table, Invocation inv);

// Runs one command's work to its settled reply (the launch step, minus the
// choice of thread): argument and state failures, command errors and any
// other fault all become a rejected reply.
Reply run_command(const CommandEntry& entry, const Payload& payload, AppHandle& app);

// Posts work onto the task runtime (a thread pool created on first use).
void spawn_task(std::function<void()> work);

// Posts work onto the task runtime once `delay` has passed; the wait holds no
// worker (one timer thread serves every delayed task).
void spawn_task_after(std::chrono::milliseconds delay, std::function<void()> work);

}  // namespace tw
