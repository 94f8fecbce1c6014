// Scan speed: ScanMsgArea over an area of 100,000 messages of which 100 are
// unsent, against reading the base's files once with cat (warm cache). The
// scan walks the message headers and reads the text only of the unsent
// messages; it queues them and flags them as sent (taking the JAM lock and
// raising the base header's modification counter for each). Before every
// run the base's header file and the queue are put back as they were. Both
// layouts: the jhd layout and the standard one.
#include <cstdio>
#include <string>
#include <vector>

#include "actions/scan.h"
#include "bbs/log.h"
#include "bench_util.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/jam_read.h"
#include "support/queue_files.h"

using namespace quorvin;
using namespace quorvin::bench;

int main() {
  constexpr int kMsgs = 100000, kUnsent = 100, kReps = 5;
  for (bool standard : {false, true}) {
    testing::BbsFixture bbs;
    bbs.AddArea(1, "email", "inet.mail");
    bbs.WriteAll();
    bbs::GlobalCfg g = bbs.Load();
    std::string base = jam::jamBase(bbs.areas[0].JAMBase);
    MakeBase(base, kMsgs, kUnsent, standard);
    std::string jhr = testing::ReadNative(base + ".jhr");
    std::string queuePath = bbs::EmailOutPath(g);
    testing::StatsOf(base);  // the page cache holds the base from here on

    std::vector<double> cat, scan;
    std::size_t queued = 0;
    for (int r = 0; r < kReps; ++r) {
      if (!platform::WriteFileAtomic(base + ".jhr", jhr)) return 1;  // every message unsent again
      (void)platform::Remove(queuePath);
      cat.push_back(Cat(base));
      scan.push_back(Time([&] {
        if (!actions::ScanMsgArea(g, 1, queuePath, "bbs.example.org")) std::exit(1);
      }));
      auto q = testing::readNewsFile(queuePath);
      queued = q ? q->size() : 0;
      if (queued != kUnsent) {
        std::fprintf(stderr, "queued %zu messages, want %d\n", queued, kUnsent);
        return 1;
      }
    }
    double c = Median(cat), s = Median(scan);
    std::printf("Scanning an area of %d messages, %d unsent, %s layout (median of %d runs, warm cache):\n", kMsgs,
                kUnsent, standard ? "standard" : "jhd", kReps);
    std::printf("  %-44s %9.2f ms   %6.2f x cat\n", "cat base.jhr base.jdx base.jdt > /dev/null", c * 1e3, 1.0);
    std::printf("  %-44s %9.2f ms   %6.2f x cat\n", "ScanMsgArea (queue and flag the unsent)", s * 1e3, s / c);
    std::printf("  (%zu messages queued per run)\n", queued);
  }
  return 0;
}
