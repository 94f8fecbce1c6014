// Runs one program and prints what it cost, for the benchmarks that time
// whole processes:
//
//   quorvin_child_usage [-C DIR] [-i FILE] [-o FILE] [-e FILE] [-t SECONDS] -- PROGRAM ARG...
//
// prints one line on standard output,
//
//   wall=<s> user=<s> sys=<s> maxrss_kib=<n> status=<exit status, or 128 + signal>
//
// from fork to the end of wait4, with the program's user and system CPU time
// and its peak resident set size as wait4 gives them. The program's standard
// input, output and error are /dev/null unless -i, -o or -e name files; -C
// runs it in DIR; -t kills it (SIGKILL) after SECONDS, status 137.
//
// The peak resident set size Linux reports for a program includes the pages
// of the process it was forked from (the high-water mark survives exec), so
// a benchmark that holds a large base or queue in memory must not fork the
// program itself: this small process forks it instead, and what it lends
// the program is its own few hundred kilobytes (the first line of the
// benchmarks' logs shows it, measured on /bin/true).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile pid_t g_child = 0;

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Secs(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

int Usage(const char* me) {
  std::fprintf(stderr, "usage: %s [-C DIR] [-i FILE] [-o FILE] [-e FILE] [-t SECONDS] -- PROGRAM ARG...\n", me);
  return 2;
}

// Puts FILE (or /dev/null) on descriptor fd, in the child.
void Redirect(int fd, const char* file, bool write) {
  int f = open(file ? file : "/dev/null", write ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY, 0644);
  if (f < 0 || dup2(f, fd) < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", file ? file : "/dev/null", std::strerror(errno));
    _exit(127);
  }
  close(f);
}

}  // namespace

int main(int argc, char** argv) {
  const char *dir = nullptr, *in = nullptr, *out = nullptr, *err = nullptr;
  double limit = 0;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (i + 1 >= argc) return Usage(argv[0]);
    const char* v = argv[++i];
    switch (argv[i - 1][1] == '\0' ? '?' : argv[i - 1][1]) {
      case 'C': dir = v; break;
      case 'i': in = v; break;
      case 'o': out = v; break;
      case 'e': err = v; break;
      case 't': limit = std::atof(v); break;
      default: return Usage(argv[0]);
    }
  }
  if (i >= argc) return Usage(argv[0]);

  double t0 = Now();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    Redirect(0, in, false);
    Redirect(1, out, true);
    Redirect(2, err, true);
    if (dir && chdir(dir) != 0) _exit(127);
    execvp(argv[i], argv + i);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  pid_t got;
  if (limit > 0) {
    // A program that never ends is killed on time; wait4 blocks, so the
    // wall time is not rounded to a polling interval.
    g_child = pid;
    struct sigaction sa{};
    sa.sa_handler = [](int) { kill(g_child, SIGKILL); };
    sigaction(SIGALRM, &sa, nullptr);
    itimerval it{};
    it.it_value.tv_sec = static_cast<time_t>(limit);
    it.it_value.tv_usec = static_cast<suseconds_t>((limit - static_cast<double>(it.it_value.tv_sec)) * 1e6);
    setitimer(ITIMER_REAL, &it, nullptr);
  }
  while ((got = wait4(pid, &status, 0, &ru)) < 0 && errno == EINTR) {
  }
  double wall = Now() - t0;
  if (got != pid) {
    std::perror("wait4");
    return 1;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("wall=%.6f user=%.6f sys=%.6f maxrss_kib=%ld status=%d\n", wall, Secs(ru.ru_utime), Secs(ru.ru_stime),
              ru.ru_maxrss, code);
  return 0;
}
