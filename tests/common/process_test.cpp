/*
 * Starts real children and checks what comes back from them. run() waits for the end and returns
 * output, exit code and errors in one result, while Child::start() hands out a running child that
 * is watched and ended step by step. The machine has to offer sh, printf, head and sleep, and the
 * time bounds leave room for a slow one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include "common/paths.hpp"
#include "common/process.hpp"

using namespace std::chrono;
namespace p = tw::process;

TEST(Process, RunsArgvWithoutShell) {
  // printf repeats its format for further arguments, so two fields appear. A shell would have
  // replaced $HOME and run rm.
  auto r = p::run({"printf", "%s|", "a b", "$HOME;rm"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|$HOME;rm|");
}

TEST(Process, ExitCodeStdinAndStderr) {
  p::Options o;
  o.stdin_data = "hallo";
  // cat ends when its input does, so the run finishes only if the pipe is closed after the last
  // byte.
  auto r = p::run({"sh", "-c", "cat; echo fehler >&2; exit 3"}, o);
  EXPECT_EQ(r.out, "hallo");
  EXPECT_EQ(r.err, "fehler\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.stdin_error, "");
}

TEST(Process, InputTheChildLeavesUnreadIsReportedNotFatal) {
  p::Options o;
  o.stdin_data = std::string(1 << 20, 'x');  // far more than a pipe holds
  // The child closes its input at once, so the write fails with EPIPE. The SIGPIPE that comes with
  // it must not end the test.
  auto r = p::run({"sh", "-c", "exec 0<&-; echo gelesen nichts"}, o);
  EXPECT_EQ(r.out, "gelesen nichts\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdin_error, std::strerror(EPIPE));  // the system's text, in the locale's language
}

TEST(Process, MissingProgramIsNotStarted) {
  auto r = p::run({"tallowick-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.error.empty());
}

TEST(Process, TimeLimitKillsAndReapsEvenWithGrandchildren) {
  p::Options o;
  o.timeout = milliseconds(300);
  auto t0 = steady_clock::now();
  // The child keeps its output open through a background grandchild.
  auto r = p::run({"sh", "-c", "sleep 30 & sleep 30"}, o);
  auto took = steady_clock::now() - t0;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(took, seconds(5));
}

TEST(Process, OutputIsCapped) {
  p::Options o;
  o.stdout_cap = 1000;
  // Exit code 0 shows that the other 99000 bytes are read and dropped: head would fail on a closed
  // pipe.
  auto r = p::run({"head", "-c", "100000", "/dev/zero"}, o);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, LongLivedChildIsEndedWithGraceThenKilledAndReapedOnce) {
  std::string err;
  // The child ignores SIGTERM, so the grace period runs out. It says when its
  // trap is set: a SIGTERM before that would end it.
  const std::string ready = (tw::temp_dir() / ("tw-process-ready-" + std::to_string(::getpid()))).string();
  // A marker left by an earlier run would end the wait below too soon.
  std::remove(ready.c_str());
  // The argument after the script becomes $0, which carries the marker's path into the shell
  // without quoting it in the script.
  auto child =
      p::Child::start({"sh", "-c", "trap '' TERM; : > \"$0\"; while :; do sleep 0.05; done", ready}, {}, err);
  ASSERT_TRUE(child) << err;
  EXPECT_TRUE(child->alive());
  // Polls until the marker exists and gives up after ten seconds.
  for (auto until = steady_clock::now() + seconds(10); ::access(ready.c_str(), F_OK) != 0;) {
    ASSERT_LT(steady_clock::now(), until) << "the child never set its trap";
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::remove(ready.c_str());
  EXPECT_FALSE(child->wait_for(milliseconds(100)));
  auto t0 = steady_clock::now();
  child->terminate(milliseconds(300));
  // The signal is ignored, so the whole grace period has to pass before the kill.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(300));
  EXPECT_FALSE(child->alive());
  EXPECT_EQ(child->ending().text(), "signal: 9");
  child->terminate(milliseconds(300));  // a reaped child gets no signal
  auto quick = p::Child::start({"sh", "-c", "exit 4"}, {}, err);
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->wait_for(seconds(5)));
  EXPECT_EQ(quick->ending().text(), "exit status: 4");
  // A failed start gives no child, and the reason lands in `err`.
  EXPECT_FALSE(p::Child::start({"tallowick-no-such-program"}, {}, err));
  EXPECT_EQ(err, std::strerror(ENOENT));
  EXPECT_EQ(p::start_detached({"tallowick-no-such-program"}), std::strerror(ENOENT));
}
