/*
 * Gives the default environment: each virtual of Env goes straight to the system clock, stdout,
 * stderr or a constant. g_current points at a substitute environment; CurrentEnv falls back to the
 * static OsEnv while it is null. UseEnv swaps its environment in and restores the previous pointer
 * on destruction, so nested scopes unwind in order.
 */
#include "platform/env.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include <unistd.h>

namespace quorvin::platform {
namespace {
// Read by helper threads too (a server a test runs prints through it).
std::atomic<Env*> g_current{nullptr};
}  // namespace

// The default environment never fails a file call.
std::error_code Env::FileFault(std::string_view, std::string_view) { return {}; }

std::int64_t Env::Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t Env::NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Env::Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Env::Err(std::string_view text) {
  // stdout is flushed first, so progress written before an error comes out before it when both
  // streams share one terminal or file.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool Env::OutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::int64_t Env::LockWaitMs() { return DefaultLockWaitMs; }

Env& OsEnv() {
  static Env os;
  return os;
}

Env& CurrentEnv() {
  Env* e = g_current.load(std::memory_order_acquire);
  return e ? *e : OsEnv();
}

// exchange returns the environment that was current, which the destructor puts back.
UseEnv::UseEnv(Env& env) : before_(g_current.exchange(&env, std::memory_order_acq_rel)) {}

UseEnv::~UseEnv() { g_current.store(before_, std::memory_order_release); }

}  // namespace quorvin::platform
