// JAM base speed.
//
// Appending: 1,000 appends (through one writer, as the toss makes them) to an
// empty base and to a base of 100,000 messages; the cost of an append must
// not grow with the base (at most 1.3 times). The large base is measured
// in both layouts (jhd and standard; a new base is standard) with the
// remembered count cold (the first append of the run walks the base once,
// as in a real toss) and warm. A separate untimed pass checks that the base
// header holds the right active count and modification counter after every
// append.
//
// Reading, in this process, warm cache: a header-only walk (attributes of
// every message) and a scan-like walk (headers, then the 100 unsent messages
// in full) against reading .jhr and .jdx once with read() in 1 MiB blocks in
// this process, the files those walks read (apart from the 100 texts);
// Stats plus every message read in full against reading .jhr, .jdx and .jdt
// the same way. The per-call Stats/ReadMsg walk that opens the files for
// every message is shown too. (bench/scan_bench sets the real binary's scan
// against cat, process against process.)
//
// A small program rather than Google Benchmark fixtures: the figures that
// matter are ratios between runs of the same process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "support/jam_fixture.h"
#include "support/jam_read.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace quorvin;
using namespace quorvin::bench;

constexpr int kBaseMsgs = 100000;
constexpr int kAppends = 1000;
constexpr int kUnsent = 100;
constexpr int kReps = 5;

jam::Article TossArticle(int i) {
  jam::Article a;
  a.From = "Internet Sender " + std::to_string(i);
  a.To = "Sysop";
  a.Subject = "Incoming mail number " + std::to_string(i);
  a.Date = 1700000000 + i;
  a.MsgID = "2:280/1 " + std::to_string(0x20000000 + i);
  a.ReplyID = "2:280/1 1234abcd";
  a.Kludges = {"MSGID: " + a.MsgID, "PID: quorvin", "CHRS: UTF-8 4"};
  a.Attr = 0x00800011;
  for (int k = 0; k < 20; ++k) a.Body += "A line of an incoming Internet message, number " + std::to_string(k) + "\n";
  return a;
}

// The base's files cut back to the sizes they had and the base header
// (.jhd, or the first 1024 bytes of .jhr) restored: appends only add at the
// ends, so this is the base as it was.
struct Snapshot {
  std::string base;
  std::uint64_t jdx = 0, jhr = 0, jdt = 0;
  bool hasJhd = false;
  std::string jhd, jhrHead;
  explicit Snapshot(std::string b) : base(std::move(b)) {
    jdx = SizeOf(base + ".jdx");
    jhr = SizeOf(base + ".jhr");
    jdt = SizeOf(base + ".jdt");
    hasJhd = platform::Exists(base + ".jhd");
    jhd = testing::ReadNative(base + ".jhd");
    jhrHead = testing::ReadNative(base + ".jhr").substr(0, 1024);
  }
  void Restore() const {
    auto hdr = platform::File::Open(base + ".jhr", platform::File::kRead | platform::File::kWrite);
    if (::truncate((base + ".jdx").c_str(), static_cast<off_t>(jdx)) != 0 ||
        ::truncate((base + ".jhr").c_str(), static_cast<off_t>(jhr)) != 0 ||
        ::truncate((base + ".jdt").c_str(), static_cast<off_t>(jdt)) != 0 || !hdr || !hdr->WriteAt(0, jhrHead) ||
        (hasJhd && !platform::WriteFileAtomic(base + ".jhd", jhd))) {
      std::fprintf(stderr, "cannot restore %s\n", base.c_str());
      std::exit(1);
    }
  }
};

void RemoveBase(const std::string& base) {
  for (const char* ext : {".jdx", ".jhr", ".jdt", ".jhd", ".jlr"}) (void)platform::Remove(base + ext);
}

double AppendAll(jam::jamWriter& w, const std::string& base, int from) {
  return Time([&] {
    for (int i = 0; i < kAppends; ++i)
      if (!w.Append(base, TossArticle(from + i))) {
        std::fprintf(stderr, "append failed\n");
        std::exit(1);
      }
  });
}

// After every append: the base header's active count and modification
// counter.
bool VerifyCounts(const std::string& base, std::int64_t active0, std::uint32_t mod0) {
  const bool hasJhd = platform::Exists(base + ".jhd");
  jam::jamWriter w;
  for (int i = 1; i <= kAppends; ++i) {
    if (!w.Append(base, TossArticle(i))) return false;
    std::string jhd = testing::ReadNative(base + (hasJhd ? ".jhd" : ".jhr")).substr(0, 1024);
    if (testing::U32At(jhd, 12) != static_cast<std::uint32_t>(active0 + i) || testing::U32At(jhd, 8) != mod0 + i) {
      std::fprintf(stderr, "append %d: active %u (want %lld), counter %u (want %u)\n", i, testing::U32At(jhd, 12),
                   static_cast<long long>(active0 + i), testing::U32At(jhd, 8), mod0 + i);
      return false;
    }
  }
  return testing::StatsOf(base).Active == active0 + kAppends;
}

void Row(const char* what, double sec, double ref, const char* refName) {
  std::printf("  %-46s %9.2f ms   %6.2f x %s\n", what, sec * 1e3, sec / ref, refName);
}

// Reads the files once with read() in 1 MiB blocks; the bytes read.
std::uint64_t ReadFiles(const std::vector<std::string>& paths) {
  static std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  for (const auto& p : paths) {
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) std::exit(1);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::uint64_t>(n);
    close(fd);
  }
  return total;
}

}  // namespace

int main() {
  testing::TempDir dir;
  const std::string big = dir.Sub("big"), bigStd = dir.Sub("bigstd"), empty = dir.Sub("empty"),
                    check = dir.Sub("check");

  auto t0 = Clock::now();
  MakeBase(big, kBaseMsgs, kUnsent);
  std::printf("JAM base of %d messages built in %.1f s: .jhr %.1f MB, .jdt %.1f MB, .jdx %.1f MB\n", kBaseMsgs,
              Seconds(t0, Clock::now()), SizeOf(big + ".jhr") / 1e6, SizeOf(big + ".jdt") / 1e6,
              SizeOf(big + ".jdx") / 1e6);
  testing::StatsOf(big);  // the page cache holds the base from here on

  // ---- reading ----
  std::vector<double> rdHdr, rdAll, walk, scan, full;
  std::int64_t sent = 0, unsentRead = 0, fullRead = 0;
  for (int r = 0; r < kReps; ++r) {
    rdHdr.push_back(Time([&] { (void)ReadFiles({big + ".jhr", big + ".jdx"}); }));
    rdAll.push_back(Time([&] { (void)ReadFiles({big + ".jhr", big + ".jdx", big + ".jdt"}); }));
    walk.push_back(Time([&] {
      jam::Reader rd = testing::OpenReader(big);
      sent = 0;
      for (const auto& h : rd.Headers()) sent += (h.Attr & jam::jamSent) != 0;
    }));
    scan.push_back(Time([&] {
      jam::Reader rd = testing::OpenReader(big);
      unsentRead = 0;
      for (const auto& h : rd.Headers())
        if (!(h.Attr & jam::jamSent)) unsentRead += rd.Read(h).has_value();
    }));
    full.push_back(Time([&] {
      jam::Reader rd = testing::OpenReader(big);
      jam::AreaStats st = rd.Stats();
      fullRead = 0;
      for (std::int64_t n = st.First; n <= st.High; ++n) fullRead += rd.ReadMsg(n).has_value();
    }));
  }
  std::int64_t perCallRead = 0;
  double perCall = Time([&] {
    jam::AreaStats st = testing::StatsOf(big);
    for (std::int64_t n = st.First; n <= st.High; ++n) perCallRead += testing::ReadMsgOf(big, n).has_value();
  });
  const double hdr = Median(rdHdr), all = Median(rdAll);
  std::printf("\nReading the %d-message base in this process (median of %d runs, warm cache):\n", kBaseMsgs, kReps);
  Row("read() of .jhr + .jdx", hdr, hdr, "read");
  Row("read() of .jhr + .jdx + .jdt", all, all, "read");
  Row("header-only walk (Reader, attributes)", Median(walk), hdr, "read .jhr+.jdx");
  Row("scan walk: headers + the unsent read in full", Median(scan), hdr, "read .jhr+.jdx");
  Row("Stats + every message in full (Reader)", Median(full), all, "read all three");
  Row("Stats + ReadMsg per message (files per call)", perCall, all, "read all three");
  std::printf("  (%lld sent seen, %lld unsent read, %lld + %lld messages read in full)\n",
              static_cast<long long>(sent), static_cast<long long>(unsentRead), static_cast<long long>(fullRead),
              static_cast<long long>(perCallRead));
  if (sent != kBaseMsgs - kUnsent || unsentRead != kUnsent || fullRead != kBaseMsgs || perCallRead != kBaseMsgs) {
    std::fprintf(stderr, "wrong counts\n");
    return 1;
  }

  // ---- appending: counts checked after every append ----
  bool okBig[2] = {false, false};
  for (bool standard : {false, true}) {
    MakeBase(check, kBaseMsgs, kUnsent, standard);
    okBig[standard] = VerifyCounts(check, kBaseMsgs, 0);
    RemoveBase(check);
  }
  bool okEmpty = VerifyCounts(check, 0, 0);
  bool newIsStandard = jam::jamDetectLayout(check) == jam::jamLayout::Standard;
  RemoveBase(check);
  std::printf("\nBase header's active count and counter right after each of %d appends: large jhd base %s, "
              "large standard base %s, new base %s (%s)\n",
              kAppends, okBig[0] ? "yes" : "NO", okBig[1] ? "yes" : "NO", okEmpty ? "yes" : "NO",
              newIsStandard ? "standard" : "NOT STANDARD");
  if (!okBig[0] || !okBig[1] || !okEmpty || !newIsStandard) return 1;

  // ---- appending: time ----
  MakeBase(bigStd, kBaseMsgs, kUnsent, true);
  Snapshot snap(big), snapStd(bigStd);
  std::vector<double> tEmpty, tCold[2], tWarm[2];
  for (int r = 0; r < kReps; ++r) {
    RemoveBase(empty);
    jam::jamWriter fresh;
    tEmpty.push_back(AppendAll(fresh, empty, 0));

    // An untimed append after each restore takes the file system's first
    // touch of the cut files out of the figures; a new writer after it
    // makes the first timed append walk the base.
    for (int k = 0; k < 2; ++k) {
      const std::string& b = k ? bigStd : big;
      const Snapshot& s = k ? snapStd : snap;
      s.Restore();
      (void)jam::AppendMsg(b, TossArticle(-1));
      jam::jamWriter cold;
      tCold[k].push_back(AppendAll(cold, b, 0));

      s.Restore();
      jam::jamWriter warm;
      (void)warm.Append(b, TossArticle(-1));  // also primes the remembered count
      tWarm[k].push_back(AppendAll(warm, b, 0));
    }
  }
  double e = Median(tEmpty);
  std::printf("\n%d appends (median of %d runs):\n", kAppends, kReps);
  std::printf("  %-46s %9.2f ms   %6.1f us/append\n", "empty base (becomes standard)", e * 1e3, e * 1e6 / kAppends);
  for (int k = 0; k < 2; ++k) {
    double c = Median(tCold[k]), w = Median(tWarm[k]);
    std::string what = std::string("100,000-message base, ") + (k ? "standard" : "jhd");
    std::printf("  %-46s %9.2f ms   %6.1f us/append   %.2f x empty\n", (what + ", count cold").c_str(), c * 1e3,
                c * 1e6 / kAppends, c / e);
    std::printf("  %-46s %9.2f ms   %6.1f us/append   %.2f x empty\n", (what + ", count warm").c_str(), w * 1e3,
                w * 1e6 / kAppends, w / e);
  }
  return 0;
}
