// Runs the real quorvin binary (or any program) as a child process and
// collects its standard output and exit code. The child is killed when it
// runs past the time limit.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorvin::testing {

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  long max_rss_kb = 0;  // the child's peak resident set size (wait4), in KiB
  double seconds = 0;   // from start to end
};

// `env` entries are added to (or, with an empty value, removed from) the
// current environment for the child. With measure_rss, max_rss_kb is the
// program's own peak: a child made by fork starts with the test's resident
// pages, and the kernel keeps that size as the child's peak across exec, so
// the program is then started by a launcher (this test program re-executed,
// still small) that reads its child's peak with wait4. The figure includes
// the launcher's few pages.
RunResult RunProgram(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                     const std::map<std::string, std::string>& env = {}, int timeout_seconds = 60,
                     bool measure_rss = false);

// A program started without waiting for it (to kill it at a moment the test
// picks, or to run a second one beside it). Its output goes to files, so it
// never blocks on a full pipe. The destructor kills and reaps it when it is
// still running.
class RunningProgram {
 public:
  RunningProgram(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                 const std::map<std::string, std::string>& env = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  int pid() const { return pid_; }
  // Sends SIGKILL (when still running).
  void Kill();
  // Waits for the end, killing the program after timeout_seconds; output
  // and exit code as RunProgram gives them.
  RunResult Wait(int timeout_seconds = 60);

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_, err_;  // files holding the output
};

// The quorvin binary built beside the tests (the test executables are
// compiled with its path).
inline std::string QuorvinBinary() {
#ifdef QUORVIN_BINARY
  return QUORVIN_BINARY;
#else
  return "quorvin";
#endif
}

// The queue viewer built beside the tests.
inline std::string ShowQueueBinary() {
#ifdef QUORVIN_SHOWQUEUE
  return QUORVIN_SHOWQUEUE;
#else
  return "quorvin_showqueue";
#endif
}

// The demo BBS builder (tools/mkdemo.cc) built beside the tests.
inline std::string MkdemoBinary() {
#ifdef QUORVIN_MKDEMO
  return QUORVIN_MKDEMO;
#else
  return "quorvin_mkdemo";
#endif
}

// The environment that loads the library which kills the binary at a
// chosen write (LD_PRELOAD, see tests/preload/tear_writes.cc) with
// QUORVIN_TEAR=spec. Empty when the tests were built without it.
std::map<std::string, std::string> TearWritesEnv(const std::string& library, const std::string& spec);
inline std::map<std::string, std::string> TearWritesEnv(const std::string& spec) {
#ifdef QUORVIN_TEAR_WRITES
  return TearWritesEnv(QUORVIN_TEAR_WRITES, spec);
#else
  return TearWritesEnv("", spec);
#endif
}

}  // namespace quorvin::testing
