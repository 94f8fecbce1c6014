#include "platform/system.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvin::platform {
namespace {
std::atomic<std::int64_t> g_fixed_clock{0};
std::string* g_out_capture = nullptr;
}  // namespace

std::int64_t Now() {
  if (auto fixed = g_fixed_clock.load()) return fixed;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t NowNanos() {
  if (auto fixed = g_fixed_clock.load()) return fixed * 1000000000;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetClockForTest(std::int64_t unix_seconds) { g_fixed_clock = unix_seconds; }

LocalTm ToLocal(std::int64_t unix_seconds) {
  LocalTm out;
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  tzset();
  localtime_r(&t, &out.tm);
  out.gmtoff = out.tm.tm_gmtoff;
  out.zone = out.tm.tm_zone ? out.tm.tm_zone : "";
  return out;
}

std::tm ToUtc(std::int64_t unix_seconds) {
  std::tm tm{};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  gmtime_r(&t, &tm);
  return tm;
}

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

long ProcessId() { return static_cast<long>(::getpid()); }

bool ProcessRunning(long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 only asks; EPERM means it is there but not ours to signal.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string Cwd() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return "";
  return buf;
}

std::string ExePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

void ProtectProcessMemory() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

void WipeSecret(std::string& s) {
  s.resize(s.capacity());
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

void Out(std::string_view text) {
  if (g_out_capture) {
    g_out_capture->append(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void SetOutForTest(std::string* capture) { g_out_capture = capture; }

}  // namespace quorvin::platform
