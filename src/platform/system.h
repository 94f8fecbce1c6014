// Clock, environment, process and console services.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin::platform {

// Seconds since 1970-01-01 00:00 UTC, from the current environment's clock.
std::int64_t Now();
// Nanosecond-resolution time for unique names (boundaries), from the same
// clock.
std::int64_t NowNanos();

// Broken-down local time of a Unix time (the process's TZ), with its offset
// from UTC in seconds and the zone's abbreviation.
struct LocalTm {
  std::tm tm{};
  long gmtoff = 0;
  std::string zone;
};
LocalTm ToLocal(std::int64_t unix_seconds);
std::tm ToUtc(std::int64_t unix_seconds);

std::optional<std::string> GetEnv(std::string_view name);
// This process's id.
long ProcessId();
// Whether a process of that id is running (for a process of another user
// too); false for 0 and below.
bool ProcessRunning(long pid);

// The current directory, or "" when it cannot be determined.
std::string Cwd();
// The path of the running program's file, or "" when it cannot be found.
std::string ExePath();

// Process settings for a program that holds passwords: no core dump, and no
// other process of the same user may attach to it or read its memory
// (PR_SET_DUMPABLE 0). Called first thing in main.
void ProtectProcessMemory();
// Overwrites every byte a string's buffer holds, beyond its size up to its
// capacity too (a string once longer, or one moved from, keeps old bytes
// there), with writes the compiler cannot drop, and leaves it empty.
void WipeSecret(std::string& s);

// Console sinks of the current environment, flushed at once: progress to
// standard output, errors and the protocol trace to standard error.
void Out(std::string_view text);
void Err(std::string_view text);

// For the program itself, before any other thread exists: SIGINT, SIGTERM
// and SIGHUP are blocked in every thread and taken by a thread of their
// own, which calls report with the signal's name ("SIGINT") and then ends
// the process at once with exit code `code`.
void CatchStopSignals(std::function<void(std::string_view)> report, int code);

}  // namespace quorvin::platform
