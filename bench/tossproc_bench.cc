// The toss of the real binary, process against process.
//
// 1. `quorvin -T` tossing 10,000 plain mails of about 2 KB (text/plain,
//    7bit) from the inbound queue of a demo BBS into its empty area, against
//    quorvin_jam_append storing the very records the toss wrote (header,
//    subfields, text and index record of each, taken from the tossed base)
//    into an empty base the plain way, with one flush of each file at the
//    end. The plain appender's base is checked to be the toss's, byte for
//    byte, apart from the base header's dates and counter.
// 2. The same toss with 4,000 files of other areas in the message base
//    directory (1,000 empty bases: .jhr with its base header, .jdt, .jdx,
//    .jlr), against the toss without them.
//
// Before every run, outside the timed part: the area's base removed, the
// queue written back, the file system synced and the programs' files read
// once. The three take turns; median of 5 runs each (a toss among the
// other files that takes more than 30 s is not repeated), and the toss's
// peak resident set size (the largest of its runs).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "queue/queue.h"
#include "support/jam_read.h"
#include "support/temp_dir.h"

using namespace quorvin;
using namespace quorvin::bench;

namespace {

constexpr int kMails = 10000, kReps = 5, kOtherAreas = 1000;

std::string Mail(int i, std::mt19937& rng) {
  std::string m = "From: Sender " + std::to_string(i) + " <sender" + std::to_string(i) + "@example.org>\r\n" +
                  "To: Demo Sysop <demo.sysop@quorvin.test>\r\nSubject: Mail number " + std::to_string(i) +
                  "\r\nMessage-ID: <" + std::to_string(i) + ".toss@example.org>\r\n" +
                  "Date: Thu, 10 Dec 2026 09:05:07 +0000\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
  while (m.size() < 2048) m += Line(rng) + "\r\n";
  return m;
}

void RemoveBase(const std::string& base) {
  for (const char* ext : {".jdx", ".jhr", ".jdt", ".jhd", ".jlr"}) (void)platform::Remove(base + ext);
}

std::string Read(const std::string& path) {
  auto s = platform::ReadFile(path);
  if (!s) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return *s;
}

}  // namespace

int main() {
  setenv("TARVIK", "", 1);
  setenv("RA", "", 1);
  const std::string quorvin = Beside("quorvin"), append = Beside("quorvin_jam_append");
  std::printf("quorvin_child_usage lends each program %.1f MB (peak of /bin/true)\n\n", HarnessFloorMB());
  testing::TempDir work;
  const std::string bbs = work.Sub("bbs"), crowded = work.Sub("crowded");
  for (const std::string& d : {bbs, crowded})
    MeasureOk({Beside("quorvin_mkdemo"), d, "--inbound", "0", "--tag", "T"});
  for (int a = 1; a <= kOtherAreas; ++a) {
    char name[32];
    std::snprintf(name, sizeof name, "/msgbase/area%04d", a);
    const std::string b = crowded + name;
    if (!platform::WriteFileAtomic(b + ".jhr", testing::JamBaseHeader(1600000000, 0, 0, 1))) return 1;
    for (const char* ext : {".jdt", ".jdx", ".jlr"})
      if (!platform::WriteFileAtomic(b + ext, "")) return 1;
  }

  std::mt19937 rng(11);
  std::string queue;
  {
    const std::string path = work.Sub("queue.tvk");
    auto out = queue::Appender::Open(path);
    for (int i = 1; out && i <= kMails; ++i)
      if (!out->Add("Demo Sysop", 1, i, Mail(i, rng), true)) return 1;
    if (!out) return 1;
    queue = Read(path);
  }

  const std::string base = bbs + "/msgbase/email", crowdedBase = crowded + "/msgbase/email";
  const std::string records = work.Sub("records.bin"), plain = work.Sub("plain");
  std::vector<double> tToss, tCrowded, tPlain, cpuToss;
  long rss = 0;
  auto toss = [&](const std::string& dir, const std::string& b) {
    RemoveBase(b);
    if (!platform::WriteFileAtomic(dir + "/email_in.tvk", queue)) std::exit(1);
    ::sync();
    (void)MeasureOk({"cat", dir + "/email_in.tvk", quorvin});
    Usage u = MeasureOk({quorvin, "-T"}, RunOpts{.dir = dir, .err = work.Sub("toss.err")});
    if (platform::Exists(dir + "/email_in.tvk") || testing::StatsOf(b).Active != kMails) {
      std::fprintf(stderr, "quorvin -T in %s left the queue or stored %lld of %d\n", dir.c_str(),
                   static_cast<long long>(testing::StatsOf(b).Active), kMails);
      std::exit(1);
    }
    rss = std::max(rss, u.rssKib);
    return u;
  };
  for (int r = 0; r < kReps; ++r) {
    Usage u = toss(bbs, base);
    tToss.push_back(u.wall);
    cpuToss.push_back(u.Cpu());
    if (r == 0) MeasureOk({append, "--extract", base, records});

    RemoveBase(plain);
    ::sync();
    (void)MeasureOk({"cat", records, append});
    tPlain.push_back(MeasureOk({append, records, plain}).wall);
    if (r == 0) {
      bool same = Read(plain + ".jdt") == Read(base + ".jdt") && Read(plain + ".jdx") == Read(base + ".jdx") &&
                  Read(plain + ".jhr").substr(1024) == Read(base + ".jhr").substr(1024);
      if (!same) {
        std::fprintf(stderr, "the plain appender's base differs from the toss's\n");
        return 1;
      }
    }
    // A run of more than 30 s is not repeated.
    if (tCrowded.empty() || tCrowded.back() < 30) tCrowded.push_back(toss(crowded, crowdedBase).wall);
  }
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(crowded + "/msgbase"))
    files += e.is_regular_file() && !e.path().filename().string().starts_with("email");

  const double t = Median(tToss), p = Median(tPlain), c = Median(tCrowded);
  std::printf("Toss of %d plain mails (%zu bytes of queue, %.0f bytes a mail), median of %d runs:\n", kMails,
              queue.size(), static_cast<double>(queue.size()) / kMails, kReps);
  std::printf("  %-52s %9.1f ms\n", "plain JAM appender, the same records", p * 1e3);
  std::printf("  %-52s %9.1f ms   %5.2f x plain appender   cpu %.1f ms   peak RSS %.1f MB\n",
              "quorvin -T into an empty area", t * 1e3, t / p, Median(cpuToss) * 1e3, rss / 1024.0);
  std::printf("  %-52s %9.1f ms   %5.2f x without them   (%zu runs)\n",
              ("quorvin -T, " + std::to_string(files) + " other files in the base directory").c_str(), c * 1e3,
              c / t, tCrowded.size());
  std::printf("  (base written: .jhr %llu, .jdt %llu, .jdx %llu bytes)\n",
              static_cast<unsigned long long>(SizeOf(base + ".jhr")),
              static_cast<unsigned long long>(SizeOf(base + ".jdt")),
              static_cast<unsigned long long>(SizeOf(base + ".jdx")));
  return 0;
}
