// What making results durable costs: the real binary scanning 10,000 new
// messages into the outbound queue and tossing 10,000 mails into a message
// base, each with its flushes to disk and with them taken out (a preloaded
// library that makes fsync and syncfs return at once), median of a few runs
// on fresh copies, in one run of this program.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/temp_dir.h"

using namespace quorvin;
using namespace quorvin::bench;

namespace {

// Runs a program in dir, its output discarded; its seconds.
double RunIn(const std::string& dir, const std::vector<std::string>& argv, const std::string& preload) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("TARVIK", "", 1);
    setenv("RA", "", 1);
    if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double s = Seconds(t0, Clock::now());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed in %s\n", argv[0].c_str(), dir.c_str());
    std::exit(1);
  }
  return s;
}

struct Pair {
  double synced, unsynced;
};

// The action on a BBS made afresh for each run (the configuration names its
// own directory, so a copy would not do), alternating with and without
// flushes.
Pair MeasurePair(const std::vector<std::string>& make, const std::vector<std::string>& argv, int reps) {
  std::vector<double> with, without;
  testing::TempDir work;
  for (int r = 0; r < reps; ++r) {
    for (int synced = 1; synced >= 0; --synced) {
      std::string d = work.Sub("run");
      std::filesystem::remove_all(d);
      std::filesystem::create_directories(d);
      std::vector<std::string> mk = make;
      mk.insert(mk.begin() + 1, d);
      RunIn(d, mk, "");
      ::sync();  // the new BBS's own dirty pages are not the action's cost
      double t = RunIn(d, argv, synced ? "" : Beside("libquorvin_no_sync.so"));
      (synced ? with : without).push_back(t);
    }
  }
  return {Median(with), Median(without)};
}

}  // namespace

int main() {
  constexpr int kMessages = 10000, kReps = 3;
  const std::string quorvin = Beside("quorvin"), mkdemo = Beside("quorvin_mkdemo");
  Pair scan = MeasurePair({mkdemo, "--messages", std::to_string(kMessages), "--tag", "S"},
                      {quorvin, "-S", "-C1", "-Equorvin.test"}, kReps);
  Pair toss = MeasurePair({mkdemo, "--inbound", std::to_string(kMessages), "--tag", "T"}, {quorvin, "-T"}, kReps);

  std::printf("Durable results: the real binary with its flushes to disk and without (median of %d runs):\n", kReps);
  std::printf("  %-40s %9.1f ms with flushes  %9.1f ms without   %.2f x\n", "scan of 10,000 new messages",
              scan.synced * 1e3, scan.unsynced * 1e3, scan.synced / scan.unsynced);
  std::printf("  %-40s %9.1f ms with flushes  %9.1f ms without   %.2f x\n", "toss of 10,000 mails", toss.synced * 1e3,
              toss.unsynced * 1e3, toss.synced / toss.unsynced);
  return 0;
}
