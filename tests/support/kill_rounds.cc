/*
 * Runs the work once in a forked child to time it and to check that it succeeds. It then runs the
 * work again in fresh children, each SIGKILLed after a random delay drawn from zero up to that
 * time multiplied by stretch. prepare runs before each child and check after it. The result counts
 * the rounds and how many children the signal actually ended.
 */
#include "support/kill_rounds.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace quorvin::testing {
namespace {

// The child leaves through _exit, so no atexit handlers or static destructors of the test program
// run in it; its status is 0 for true and 1 for false, and a failed fork gives -1.
pid_t startChild(const std::function<bool()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  return pid;
}

}  // namespace

KillRoundsResult RunKillRounds(const std::function<bool()>& work, const std::function<void()>& prepare,
                               const std::function<void(bool killed)>& check, const KillRoundsOptions& o) {
  KillRoundsResult r;
  // Seeded from the clock, so the kill moments differ between runs.
  std::mt19937 rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  prepare();
  auto t0 = std::chrono::steady_clock::now();
  pid_t first = startChild(work);
  EXPECT_GT(first, 0);
  if (first <= 0) return r;
  int st = 0;
  EXPECT_EQ(::waitpid(first, &st, 0), first);
  r.tookMicros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the unkilled work failed";
  // Without a clean unkilled run there is no baseline to judge the killed runs by, so no rounds
  // follow.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return r;
  check(false);
  if (::testing::Test::HasFatalFailure()) return r;

  // The upper bound is at least 200 microseconds, so very fast work still gets spread-out kills;
  // e.g. tookMicros 1000 with stretch 1.5 gives delays from 0 to 1500.
  std::uniform_int_distribution<long> delay(0, std::max<long>(static_cast<long>(r.tookMicros * o.stretch), 200));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.budgetSeconds);
  while (r.rounds < o.maxRounds && std::chrono::steady_clock::now() < deadline) {
    SCOPED_TRACE(::testing::Message() << "kill round " << r.rounds);
    prepare();
    if (::testing::Test::HasFatalFailure()) break;
    pid_t pid = startChild(work);
    EXPECT_GT(pid, 0);
    if (pid <= 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    ++r.rounds;
    // A child that finished before the signal arrived shows a normal exit and counts as not
    // killed; its exit status must then be 0.
    bool killed = WIFSIGNALED(st);
    if (killed) ++r.killedMidway;
    else EXPECT_EQ(WEXITSTATUS(st), 0) << "the work failed";
    check(killed);
    if (::testing::Test::HasFatalFailure()) break;
  }
  return r;
}

}  // namespace quorvin::testing
