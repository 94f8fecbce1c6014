// Scan speed and memory, process against process: the real binary
// (`quorvin -S -C1` on a demo BBS) against `cat base.jhr base.jdx >
// /dev/null`, the files the scan reads apart from the texts of the unsent
// messages, warm cache. Standard-layout bases of 10,000, 100,000 and
// 1,000,000 messages with 1,000 unsent among them, spread evenly; each with
// the base message number 1 and 5,001 (a base that was purged and
// renumbered: its messages are numbered from 5,001). The scan queues the
// 1,000 and flags them as sent, flushing queue and flags to disk; cat writes
// nothing.
//
// Before every run, outside the timed part, the .jhr is put back as it was
// (every byte that differs from the copy taken after the base was written),
// the outbound queue removed, the file system synced and both programs' files
// read once. Each run checks that the scan queued the 1,000 and left the base
// with none unsent. Median of 5 runs (3 for the base of a million), the two
// programs taking turns; the scan's peak resident set size is the largest
// of its runs.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/jam_read.h"
#include "support/queue_files.h"
#include "support/temp_dir.h"

using namespace quorvin;
using namespace quorvin::bench;

namespace {

constexpr int kUnsent = 1000;

// Writes back every 1 MiB block of path that differs from orig, and flushes
// the file.
void Restore(const std::string& path, const std::string& orig) {
  auto now = platform::ReadFile(path);
  auto f = platform::File::Open(path, platform::File::kRead | platform::File::kWrite);
  if (!now || !f || now->size() != orig.size()) {
    std::fprintf(stderr, "cannot restore %s (size %zu, was %zu)\n", path.c_str(), now ? now->size() : 0, orig.size());
    std::exit(1);
  }
  constexpr std::size_t kBlock = 1 << 20;
  for (std::size_t at = 0; at < orig.size(); at += kBlock) {
    std::size_t n = std::min(kBlock, orig.size() - at);
    if (now->compare(at, n, orig, at, n) != 0 && !f->WriteAt(at, std::string_view(orig).substr(at, n))) std::exit(1);
  }
  if (!f->Sync()) std::exit(1);
}

std::size_t QueuedIn(const std::string& path) {
  auto q = testing::readNewsHeaders(path);
  return q ? q->arts.size() : 0;
}

}  // namespace

int main() {
  setenv("TARVIK", "", 1);
  setenv("RA", "", 1);
  const std::string quorvin = Beside("quorvin");
  std::printf("quorvin_child_usage lends each program %.1f MB (peak of /bin/true)\n\n", HarnessFloorMB());
  std::printf("Scan of %d unsent messages, quorvin -S -C1 against cat base.jhr base.jdx > /dev/null, standard layout,\n"
              "warm cache, the median of the runs:\n",
              kUnsent);
  std::printf("  %-9s %-8s %5s %10s %10s %12s %12s %8s %11s %10s\n", "messages", "basenum", "runs", ".jhr+.jdx", ".jdt",
              "cat ms", "quorvin ms", "ratio", "cpu ms", "peak RSS");

  testing::TempDir work;
  for (int n : {10000, 100000, 1000000}) {
    const int reps = n >= 1000000 ? 3 : 5;
    for (std::int32_t baseNum : {1, 5001}) {
      const std::string bbs = work.Sub("bbs");
      MeasureOk({Beside("quorvin_mkdemo"), bbs, "--messages", "0", "--tag", "S"});
      const std::string base = bbs + "/msgbase/email", queue = bbs + "/emailout.tvk";
      const std::uint64_t jdtBytes = WriteStandardBase(base, n, kUnsent, baseNum);
      const std::string jhr = *platform::ReadFile(base + ".jhr");
      const std::uint64_t readBytes = jhr.size() + SizeOf(base + ".jdx");
      auto st = testing::StatsOf(base);
      if (st.Active != n || st.First != baseNum || st.High != baseNum + n - 1) {
        std::fprintf(stderr, "the base of %d reads as %lld messages, %lld to %lld\n", n,
                     static_cast<long long>(st.Active), static_cast<long long>(st.First),
                     static_cast<long long>(st.High));
        return 1;
      }
      const std::vector<std::string> cat = {"cat", base + ".jhr", base + ".jdx"};
      const std::vector<std::string> scan = {quorvin, "-S", "-C1", "-Equorvin.test"};
      RunOpts in{.dir = bbs, .err = work.Sub("scan.err")};
      std::vector<double> tc, ts, cpu;
      long rss = 0;
      for (int r = 0; r < reps; ++r) {
        if (r > 0) Restore(base + ".jhr", jhr);
        (void)platform::Remove(queue);
        ::sync();
        MeasureOk(cat);  // both programs' files in the page cache
        (void)MeasureOk({"cat", quorvin});
        tc.push_back(MeasureOk(cat).wall);
        Usage u = MeasureOk(scan, in);
        ts.push_back(u.wall);
        cpu.push_back(u.Cpu());
        rss = std::max(rss, u.rssKib);
        std::size_t queued = QueuedIn(queue);
        auto after = testing::StatsOf(base);
        std::int64_t unsentLeft = 0;
        {
          jam::Reader rd = testing::OpenReader(base);
          for (const auto& h : rd.Headers()) unsentLeft += !(h.Attr & jam::jamSent);
        }
        if (queued != kUnsent || unsentLeft != 0 || after.Active != n) {
          std::fprintf(stderr, "run %d on %d messages (base %d): queued %zu of %d, %lld left unsent\n", r + 1, n,
                       baseNum, queued, kUnsent, static_cast<long long>(unsentLeft));
          return 1;
        }
      }
      double c = Median(tc), s = Median(ts);
      std::printf("  %-9d %-8d %5d %8.1f MB %7.1f MB %12.2f %12.2f %8.2f %11.2f %7.1f MB\n", n, baseNum, reps,
                  readBytes / 1e6, jdtBytes / 1e6, c * 1e3, s * 1e3, s / c, Median(cpu) * 1e3, rss / 1024.0);
      std::fflush(stdout);
      std::error_code ec;
      std::filesystem::remove_all(bbs, ec);
    }
  }
  return 0;
}
