// The scan against what JAM bases can hold: texts that run past the end of
// .jdt, a base that another program keeps locked, and a scan killed while it
// flags messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "actions/scan.h"
#include "bbs/log.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/held_lock.h"
#include "support/jam_fixture.h"
#include "support/jam_read.h"
#include "support/queue_files.h"
#include "support/run_binary.h"
#include "support/scan_area_test_base.h"

namespace quorvin::actions {
namespace {

using testing::BbsFixture;

jam::Article Msg(std::string subject, std::string body) {
  jam::Article a;
  a.From = "John Smith";
  a.To = "jane@example.org";
  a.Subject = std::move(subject);
  a.Body = std::move(body);
  a.Date = 1796893507;
  return a;
}

class ScanJam : public testing::ScanAreaTest {
 protected:
  std::string Log() { return bbs.dir.Read("tarvik0.log"); }
  testing::RunResult RunScan() {
    return testing::RunProgram(testing::QuorvinBinary(), {"-S", "-C1", "-Ebbs.example.org"}, bbs.dir.path(),
                               {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}});
  }
};

std::size_t Count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A stored text length that reaches past the end of .jdt would mail out the
// texts of the messages stored after it (or stands for a text a crash cut
// short): such a message is not sent, and says so on every run.
TEST_F(ScanJam, TextPastTheEndOfTheBaseIsNotSent) {
  testing::JamFixtureBase f;
  auto m = [](std::string subject, std::string text) {
    testing::JamFixtureMsg x;
    x.Subs = {{jam::jamSubFrom, "John Smith"}, {jam::jamSubTo, "jane@example.org"}, {jam::jamSubSubject, subject}};
    x.Text = std::move(text);
    return x;
  };
  testing::JamFixtureMsg huge = m("huge", "mine\r");
  huge.TextLenOverride = 0x7fffffff;
  // Lengths are unsigned: these are past the end too, not texts of none.
  testing::JamFixtureMsg all = m("all", "all\r");
  all.TextLenOverride = 0xffffffff;
  testing::JamFixtureMsg half = m("half", "half\r");
  half.TextLenOverride = 0x80000000;
  testing::JamFixtureMsg last = m("cut", "the end of th");
  last.TextLenOverride = 40;
  f.JhrHeader = true;
  f.Msgs = {m("first", "one\r"), huge, m("private", "PRIVATE TEXT\r"), all, half, last};
  testing::WriteJamBase(base, f);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), ""));
    auto q = Queue();
    ASSERT_EQ(q.size(), 2u);  // "first" and "private", once
    EXPECT_NE(q[0].Body.find("Subject: first\r\n"), std::string::npos);
    EXPECT_EQ(q[0].Body.find("PRIVATE"), std::string::npos);
    EXPECT_NE(q[1].Body.find("Subject: private\r\n"), std::string::npos);
    EXPECT_TRUE(Sent(1));
    EXPECT_FALSE(Sent(2));
    EXPECT_TRUE(Sent(3));
    std::string log = Log();
    for (int n : {2, 4, 5, 6}) {
      EXPECT_FALSE(Sent(n)) << n;
      EXPECT_EQ(Count(log, "  !  Message " + std::to_string(n) + " in area 1 not sent: its text runs past the end of " +
                               base + ".jdt\r\n"),
                static_cast<std::size_t>(run))
          << log;
    }
  }
}

// Another program holds the JAM lock past the wait: the scan ends with the
// lock's error before it queues the message it cannot flag, so the next scan
// queues every message once.
TEST_F(ScanJam, LockedBaseStopsTheScanBeforeQueueing) {
  auto n1 = Add(Msg("first", "one\n"));
  auto n2 = Add(Msg("second", "two\n"));
  env.lockWaitMs = 100;
  {
    testing::HeldLock other(base + ".jhr");
    ASSERT_TRUE(other.ok());
    auto s = ScanMsgArea(g, 1, bbs::EmailOutPath(g), "");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "JAM base " + base + " is locked by another program");
    EXPECT_FALSE(Sent(n1));
    EXPECT_FALSE(Sent(n2));
    EXPECT_FALSE(platform::Exists(bbs::EmailOutPath(g)));
  }
  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), ""));
  EXPECT_TRUE(Sent(n1));
  EXPECT_TRUE(Sent(n2));
  auto q = Queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_NE(q[0].Body.find("Subject: first\r\n"), std::string::npos);
  EXPECT_NE(q[1].Body.find("Subject: second\r\n"), std::string::npos);
}

// The lock that the scan holds from queueing to flagging is the JAM lock:
// another program that asks for it meanwhile is refused, and gets it once
// the message is flagged.
TEST_F(ScanJam, ScanHoldsTheJamLockFromQueueingToFlagging) {
  auto n1 = Add(Msg("first", "one\n"));
  jam::jamWriter writer;
  auto held = writer.Lock(base);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_FALSE(testing::CanLock(base + ".jhr"));
  ASSERT_TRUE(held->SetSent(n1));
  EXPECT_TRUE(Sent(n1));
  EXPECT_FALSE(testing::CanLock(base + ".jhr"));
  { auto gone = std::move(*held); }
  EXPECT_TRUE(testing::CanLock(base + ".jhr"));
}

// Through the real binary: a JAM program that holds the lock for a moment
// is waited for, and the scan flags its messages.
TEST_F(ScanJam, RealBinaryWaitsForAJamWriter) {
  auto n1 = Add(Msg("first", "one\n"));
  auto other = std::make_unique<testing::HeldLock>(base + ".jhr");
  ASSERT_TRUE(other->ok());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    other->Release();
  });
  auto r = RunScan();
  release.join();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Sent(n1));
  EXPECT_EQ(Queue().size(), 1u);
}

// The scan through the real binary, killed at random moments: the base only
// ever changes in sent bits and the base header's modification counter, and
// a message is flagged only when it is in the queue.
TEST_F(ScanJam, KilledScanFlagsOnlyQueuedMessages) {
  const int kMsgs = 120;
  for (int i = 0; i < kMsgs; ++i)
    Add(Msg("kill-" + std::to_string(i) + "-end", std::string(20000 + i, static_cast<char>('a' + i % 26)) + "\n"));
  const std::string jhr0 = testing::ReadNative(base + ".jhr"), jdx0 = testing::ReadNative(base + ".jdx"),
                    jdt0 = testing::ReadNative(base + ".jdt");
  std::vector<std::size_t> attrAt;
  for (std::size_t p = 0; p + 8 <= jdx0.size(); p += 8) attrAt.push_back(testing::U32At(jdx0, p + 4) + 52);

  auto restore = [&] {
    for (auto [ext, data] : {std::pair{".jhr", &jhr0}, {".jdx", &jdx0}, {".jdt", &jdt0}}) {
      auto f = platform::File::Open(base + ext, platform::File::kWrite | platform::File::kTruncate);
      ASSERT_TRUE(f && f->WriteAt(0, *data));
    }
    (void)platform::Remove(bbs::EmailOutPath(g));
    (void)platform::Remove(bbs.dir.Sub("runmail.lck"));
  };
  auto t0 = std::chrono::steady_clock::now();
  auto full = RunScan();
  ASSERT_EQ(full.exit_code, 0) << full.out;
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  std::mt19937 rng(static_cast<unsigned>(t0.time_since_epoch().count()));
  std::uniform_int_distribution<long> delay(0, took);

  int rounds = 0, killed = 0, flaggedTotal = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (; rounds < 30 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    SCOPED_TRACE(::testing::Message() << "round " << rounds);
    restore();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(bbs.dir.path().c_str()) != 0) ::_exit(126);
      setenv("TARVIK", "", 1);
      unsetenv("RA");
      std::string bin = testing::QuorvinBinary();
      ::execl(bin.c_str(), bin.c_str(), "-S", "-C1", "-Ebbs.example.org", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    if (WIFSIGNALED(st)) ++killed;

    std::string jhr = testing::ReadNative(base + ".jhr");
    ASSERT_EQ(testing::ReadNative(base + ".jdx"), jdx0);
    ASSERT_EQ(testing::ReadNative(base + ".jdt"), jdt0);
    ASSERT_EQ(jhr.size(), jhr0.size());
    std::string q = QueueRaw();
    int flagged = 0;
    std::string expect = jhr0;
    for (int i = 0; i < kMsgs; ++i) {
      bool sent = (testing::U32At(jhr, attrAt[i]) & jam::jamSent) != 0;
      if (sent) {
        ++flagged;
        expect[attrAt[i]] = static_cast<char>(expect[attrAt[i]] | jam::jamSent);
        ASSERT_NE(q.find("Subject: kill-" + std::to_string(i) + "-end\r\n"), std::string::npos)
            << "message " << i + 1 << " flagged but not queued";
      }
    }
    // The modification counter went up once per flag (or one less: killed
    // between the flag and the counter).
    std::uint32_t mod0 = testing::U32At(jhr0, 8), mod = testing::U32At(jhr, 8);
    EXPECT_TRUE(mod == mod0 + flagged || mod + 1 == mod0 + flagged) << mod << " vs " << mod0 << " + " << flagged;
    expect.replace(8, 4, jhr.substr(8, 4));
    ASSERT_EQ(jhr, expect) << "bytes other than sent bits and the counter changed";
    flaggedTotal += flagged;
  }
  std::printf("scan kill rounds %d, killed %d, messages flagged before the kill %d (full scan %ld us)\n", rounds,
              killed, flaggedTotal, static_cast<long>(took));
  EXPECT_GE(rounds, 10);
}

}  // namespace
}  // namespace quorvin::actions
