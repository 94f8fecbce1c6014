/*
 * Fetches a password from an owner-only file, from a shell command's standard output, or from an
 * environment variable, and returns only its first line. SecretFromCommand goes through
 * RunForOutput, which spawns /bin/sh in its own process group and reads a pipe within a byte and
 * time bound. It then reaps the child, killing the whole group when either bound is passed. Full
 * texts are cut to FirstLine and then wiped with WipeSecret, and stack buffers are zeroed before
 * returning.
 */
#include "platform/secret.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/fs.h"
#include "platform/system.h"

extern char** environ;

namespace quorvin::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Adds no escaping: ls becomes "ls", the form the error texts carry.
std::string quoted(std::string_view command) { return fmt::format("\"{}\"", command); }

}  // namespace

std::string FirstLine(std::string_view text) {
  // With no line feed, find gives npos and substr keeps the whole text; "a\r\nb" gives "a\r", then
  // "a".
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

Result<std::string> RunForOutput(std::string_view command, std::size_t maxBytes, std::chrono::milliseconds timeout) {
  const std::string name = "command " + quoted(command);
  int fds[2];
  // O_CLOEXEC keeps both ends out of the shell except the copy dup2 puts on descriptor 1.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(fmt::format("{} cannot be started: {}", name, std::strerror(errno)));
  Fd readEnd{fds[0]}, writeEnd{fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  // The program blocks the stop signals for its own watcher thread; the
  // command gets them back, and a group of its own that a time-out ends
  // whole (the shell and whatever it started).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Process group 0 makes the child lead a group whose id is its pid, so kill(-pid) also reaches
  // the processes it starts.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string cmd(command);
  char sh[] = "/bin/sh", dashc[] = "-c";
  char* argv[] = {sh, dashc, cmd.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(fmt::format("{} cannot be started: {}", name, std::strerror(rc)));
  ::close(writeEnd.fd);
  writeEnd.fd = -1;

  const auto deadline = Clock::now() + timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Caps each poll at 1000 ms so the deadline is checked again; 2500 ms left polls for 1000, a
    // passed deadline polls for 0.
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1000));
  };
  std::string out;
  std::string why;
  char buf[4096];
  for (;;) {
    if (Clock::now() >= deadline) {
      why = fmt::format("did not finish within {} s and was stopped",
                        std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
      break;
    }
    pollfd p{readEnd.fd, POLLIN, 0};
    int n = ::poll(&p, 1, left());
    if (n < 0 && errno == EINTR) continue;
    // A poll that timed out returns 0 and loops back to the deadline check.
    if (n <= 0) continue;
    ssize_t got = ::read(readEnd.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of its output (or a broken pipe)
    // Checked before appending, so out never exceeds maxBytes: with 1000 allowed and 900 held, a
    // 200-byte read stops the command.
    if (out.size() + static_cast<std::size_t>(got) > maxBytes) {
      why = fmt::format("wrote more than {} bytes and was stopped", maxBytes);
      break;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::explicit_bzero(buf, sizeof buf);

  // Its output is complete; the command itself still gets until the
  // deadline to end.
  int status = 0;
  for (;;) {
    // Once a reason is set, the group is killed and waitpid blocks; until then, WNOHANG polls
    // every 5 ms.
    if (!why.empty()) ::kill(-pid, SIGKILL);
    pid_t w = ::waitpid(pid, &status, why.empty() ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    // Covers a command that closed its output but keeps running; continue takes it to the kill.
    if (why.empty() && Clock::now() >= deadline) {
      why = fmt::format("did not finish within {} s and was stopped",
                        std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only when no reason was set, so a command killed here reports the time-out or the size, not
  // signal 9.
  if (why.empty() && WIFSIGNALED(status)) why = fmt::format("was ended by signal {}", WTERMSIG(status));
  if (why.empty() && WIFEXITED(status) && WEXITSTATUS(status) != 0)
    why = fmt::format("exited with status {}", WEXITSTATUS(status));
  if (!why.empty()) {
    WipeSecret(out);
    return Fail(name + " " + why);
  }
  return out;
}

Result<std::string> ReadSecretFile(const std::string& path) {
  const std::string shown = NativePath(path);
  // The checks below run on this descriptor with fstat, so they apply to the file actually read.
  Fd f{::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return Fail(Error(fmt::format("password file {}: {}", shown, std::strerror(errno)),
                                  std::error_code(errno, std::generic_category())));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(fmt::format("password file {}: {}", shown, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("password file {} is not a regular file", shown));
  // Any group or other bit refuses the file: 0640 leaves 040, while 0400 and 0600 pass.
  if ((st.st_mode & 077) != 0)
    return Fail(fmt::format("password file {} may be read or written by others (mode {:04o}); "
                            "it must be private to its owner: chmod 600 {}",
                            shown, st.st_mode & 07777, shown));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(f.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int e = errno;
      ::explicit_bzero(buf, sizeof buf);
      WipeSecret(text);
      return Fail(fmt::format("password file {}: {}", shown, std::strerror(e)));
    }
    if (got == 0) break;
    // A 65537-byte file holds 65536 after sixteen full reads and fails on the seventeenth.
    if (text.size() + static_cast<std::size_t>(got) > kSecretMaxBytes) {
      ::explicit_bzero(buf, sizeof buf);
      WipeSecret(text);
      return Fail(fmt::format("password file {} is longer than {} bytes", shown, kSecretMaxBytes));
    }
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::explicit_bzero(buf, sizeof buf);
  std::string secret = FirstLine(text);
  WipeSecret(text);
  if (secret.empty()) return Fail(fmt::format("password file {} has an empty first line", shown));
  return secret;
}

Result<std::string> SecretFromCommand(std::string_view command) {
  auto out = RunForOutput(command, kSecretMaxBytes, kSecretCommandTime);
  // Prefixes the RunForOutput error, giving texts such as: password command "x" exited with status
  // 3.
  if (!out) return Fail(Error::Wrap("password ", out.error()));
  std::string secret = FirstLine(*out);
  WipeSecret(*out);
  if (secret.empty()) return Fail(fmt::format("password command {} printed an empty first line", quoted(command)));
  return secret;
}

std::optional<std::string> TakeEnvSecret(const char* name) {
  char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied before the bytes below are overwritten.
  std::string value(v);
  // The bytes stay in the process's environment block (which
  // /proc/<pid>/environ shows) unless they are overwritten.
  ::explicit_bzero(v, std::strlen(v));
  ::unsetenv(name);
  return value;
}

}  // namespace quorvin::platform
