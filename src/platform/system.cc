#include "platform/system.h"

#include "platform/env.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvin::platform {
std::int64_t Now() { return CurrentEnv().Now(); }

std::int64_t NowNanos() { return CurrentEnv().NowNanos(); }

LocalTm ToLocal(std::int64_t unix_seconds) {
  LocalTm out;
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  // tzset reads the zone file again at every call (a stat at least); it is
  // needed only when TZ changed since the last call.
  static std::mutex mu;
  static bool known = false;
  static std::optional<std::string> lastTz;
  {
    std::lock_guard<std::mutex> lock(mu);
    const char* tz = std::getenv("TZ");
    std::optional<std::string> now = tz ? std::optional<std::string>(tz) : std::nullopt;
    if (!known || lastTz != now) {
      tzset();
      lastTz = std::move(now);
      known = true;
    }
  }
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

void Out(std::string_view text) { CurrentEnv().Out(text); }
void Err(std::string_view text) { CurrentEnv().Err(text); }

void CatchStopSignals(std::function<void(std::string_view)> report, int code) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  // Blocked before any other thread exists, so in every thread: only the
  // watcher's sigwait receives them.
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return;
  std::thread([stops, report = std::move(report), code] {
    int sig = 0;
    if (sigwait(&stops, &sig) == 0) report(sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    std::_Exit(code);
  }).detach();
}

}  // namespace quorvin::platform
