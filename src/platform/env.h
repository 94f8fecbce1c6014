// The environment a run works in: the file system's fault point, the clock,
// the console and how long a writer waits for another program's lock. The
// program runs in the operating system's environment; a run may be handed
// another one (a test's, which fails chosen file operations, fixes the
// clock, captures the console or waits less), which is current while the
// run lasts. Everything below the run reaches it through CurrentEnv(), so
// that no module keeps a switch of its own.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

namespace quorvin::platform {

// How long a writer waits for another program's lock on a shared file
// (the JAM lock of a message base) before it gives up.
inline constexpr std::int64_t DefaultLockWaitMs = 30000;

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // Asked before every changing file call (open for writing, write, sync,
  // rename, remove, mkdir) with the operation's name ("open", "write",
  // "sync", "rename", "remove", "mkdir") and the path as given (for a rename
  // the new name; for a directory's calls the directory's path joined with
  // the name); a non-empty error code makes the call fail with it. The
  // operating system's environment never fails a call here.
  virtual std::error_code FileFault(std::string_view op, std::string_view path);
  // Seconds since 1970-01-01 00:00 UTC.
  virtual std::int64_t Now();
  // Nanoseconds since 1970-01-01 00:00 UTC (unique names, boundaries).
  virtual std::int64_t NowNanos();
  // The console: progress on standard output, flushed at once.
  virtual void Out(std::string_view text);
  // Errors, warnings and the protocol trace on standard error, flushed at
  // once, so that they reach cron's mail when standard output is discarded.
  virtual void Err(std::string_view text);
  // True when standard output is a terminal: only then is a counter drawn
  // in place with backspaces; a log file or the journal gets plain lines.
  virtual bool OutIsTerminal();
  // How long a writer waits for another program's lock.
  virtual std::int64_t LockWaitMs();
};

// The operating system's environment.
Env& OsEnv();
// The environment of the run under way: the operating system's unless a
// UseEnv has made another one current.
Env& CurrentEnv();

// Makes env the current environment while it lives; the one current before
// comes back when it ends, on every way out of the scope. Scopes nest.
class UseEnv {
 public:
  explicit UseEnv(Env& env);
  UseEnv(const UseEnv&) = delete;
  UseEnv& operator=(const UseEnv&) = delete;
  ~UseEnv();

 private:
  Env* before_;
};

}  // namespace quorvin::platform
