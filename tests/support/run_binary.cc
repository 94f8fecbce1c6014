/*
 * Runs other programs for tests in two ways. RunProgram forks, collects stdout and stderr through
 * pipes until both close or the time limit kills the child, and returns output, exit code, time
 * and peak memory. RunningProgram starts a child whose output goes to temporary files, to be
 * waited for or killed later. Both build the child's environment with childEnv and start it
 * through execChild. To measure the binary's own peak memory, RunProgram runs this test executable
 * again as a launcher: rssLauncher, a constructor, forks the target and reports its ru_maxrss
 * through a pipe named in the environment.
 */
#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quorvin::testing {

namespace {

// Names the descriptor on which a re-executed test program, acting as the
// launcher of RunProgram(measure_rss), reports its child's peak memory.
constexpr const char* kLaunchVar = "QUORVIN_RSS_LAUNCH";

// The launcher, run before anything else of the re-executed program: runs
// argv[1] with the arguments after it, writes the child's ru_maxrss (KiB)
// to the descriptor, and ends as the child ended. The child dies with the
// launcher, so killing the launcher at a time limit kills both.
[[gnu::constructor(101)]] void rssLauncher(int argc, char** argv, char**) {
  // Without the variable this is an ordinary run of the test program and nothing happens; the
  // variable is unset so the target does not act as a launcher too.
  const char* fdText = std::getenv(kLaunchVar);
  if (!fdText || argc < 2) return;
  int fd = std::atoi(fdText);
  ::unsetenv(kLaunchVar);
  // Taken before fork so the child, once PR_SET_PDEATHSIG is set, can tell whether the launcher
  // had already died and the death signal would never come.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::close(fd);
    ::execve(argv[1], argv + 1, environ);
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  // Retried on EINTR; the rusage filled in here holds the target's peak resident size in KiB.
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  ::dprintf(fd, "%ld\n", ru.ru_maxrss);
  ::close(fd);
  // Ends the same way the target did: with its exit code, or by raising its signal again with
  // default handling; 128 plus the signal is used only if the raise returns.
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  ::signal(WTERMSIG(status), SIG_DFL);
  ::raise(WTERMSIG(status));
  ::_exit(128 + WTERMSIG(status));
}

// The current environment with env's entries added or (empty) removed.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& env) {
  // Variables named in env are dropped from the inherited ones and only the nonempty values are
  // appended, so e.g. {"HOME", ""} removes HOME.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!env.count(key)) envs.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) envs.push_back(k + "=" + v);
  return envs;
}

// In the child after fork: standard input from /dev/null, then exec.
[[noreturn]] void execChild(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                            std::vector<std::string>& envs) {
  // stdin comes from /dev/null so a child that reads input sees end of file; exit code 127 marks a
  // failed chdir or exec.
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  execve(binary.c_str(), argv.data(), envp.data());
  _exit(127);
}

// Reads the whole file in 64 KiB chunks; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

}  // namespace

std::map<std::string, std::string> TearWritesEnv(const std::string& library, const std::string& spec) {
  // An empty library gives no extra environment at all.
  if (library.empty()) return {};
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  // A sanitized binary wants its runtime first among the loaded libraries.
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  return {{"LD_PRELOAD", library}, {"QUORVIN_TEAR", spec}, {"ASAN_OPTIONS", asan}};
}

RunningProgram::RunningProgram(const std::string& binary, const std::vector<std::string>& args,
                               const std::string& cwd, const std::map<std::string, std::string>& env) {
  char out[] = "/tmp/quorvin-out-XXXXXX", err[] = "/tmp/quorvin-err-XXXXXX";
  int ofd = mkstemp(out), efd = mkstemp(err);
  // When either temporary file cannot be made, no child is started.
  if (ofd < 0 || efd < 0) return;
  out_ = out;
  err_ = err;
  std::vector<std::string> envs = childEnv(env);
  pid_ = fork();
  // The child's stdout and stderr go to the temporary files; the parent closes its copies and
  // reads the files back only in Wait.
  if (pid_ == 0) {
    dup2(ofd, 1);
    dup2(efd, 2);
    execChild(binary, args, cwd, envs);
  }
  close(ofd);
  close(efd);
}

RunningProgram::~RunningProgram() {
  // A child never reaped is killed and reaped so no zombie remains; the output files are removed
  // in either case.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (!out_.empty()) unlink(out_.c_str());
  if (!err_.empty()) unlink(err_.c_str());
}

void RunningProgram::Kill() {
  // Only sends the signal; Wait still has to reap the child.
  if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
}

RunResult RunningProgram::Wait(int timeout_seconds) {
  RunResult r;
  if (pid_ <= 0) return r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool killed = false;
  // Polls every 2 ms without blocking; past the deadline the child is killed once and the loop
  // keeps going until it is reaped.
  while (!reaped_) {
    rusage ru{};
    pid_t got = wait4(pid_, &status_, WNOHANG, &ru);
    if (got == pid_) {
      reaped_ = true;
      r.max_rss_kb = ru.ru_maxrss;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline && !killed) {
      kill(pid_, SIGKILL);
      killed = true;
    }
    usleep(2000);
  }
  r.out = readFile(out_);
  r.err = readFile(err_);
  // exit_code keeps its default when the time limit killed the child or a signal ended it.
  if (!killed && WIFEXITED(status_)) r.exit_code = WEXITSTATUS(status_);
  return r;
}

RunResult RunProgram(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                     const std::map<std::string, std::string>& env, int timeout_seconds, bool measure_rss) {
  RunResult r;
  int out_pipe[2], err_pipe[2], rss_pipe[2] = {-1, -1};
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return r;
  if (measure_rss && pipe2(rss_pipe, 0) != 0) return r;

  std::vector<std::string> envs = childEnv(env);
  std::string launcher;
  std::vector<std::string> launchArgs;
  if (measure_rss) {
    // pipe2 with no flags leaves the write end open across exec, so the launcher inherits it under
    // the number passed here as text.
    envs.push_back(std::string(kLaunchVar) + "=" + std::to_string(rss_pipe[1]));
    // /proc/self/exe starts this test program again, whose constructor then sees the real binary
    // as argv[1].
    launcher = "/proc/self/exe";
    launchArgs.push_back(binary);
    launchArgs.insert(launchArgs.end(), args.begin(), args.end());
  }

  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (measure_rss) {
      close(rss_pipe[0]);
      execChild(launcher, launchArgs, cwd, envs);
    }
    execChild(binary, args, cwd, envs);
  }
  // The parent's write ends are closed so the reads see end of file once the child and its
  // descendants close theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (measure_rss) close(rss_pipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    // The time left is recomputed on each pass; at the deadline the child is killed and reading
    // stops, keeping what has arrived.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A read of 0 or an error closes that stream; the loop ends when both are closed.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  rusage ru{};
  // Blocks until the child ends, also after a kill; with the launcher in between, this ru_maxrss
  // is the launcher's and is replaced below.
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.max_rss_kb = ru.ru_maxrss;
  if (measure_rss) {
    // The launcher's report of its child; none when it was killed.
    char buf[32] = {};
    ssize_t n = read(rss_pipe[0], buf, sizeof buf - 1);
    // E.g. a report of "5120\n" gives 5120; when nothing could be read, 0.
    r.max_rss_kb = n > 0 ? std::atol(buf) : 0;
    close(rss_pipe[0]);
  }
  if (!killed && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace quorvin::testing
