// The outbound queue under the real binary when things go wrong: a queue
// damaged before its end, a scan killed at any of its writes, a queue on a
// full disk. Nothing may be lost: every message ends up queued whole, a
// message is flagged as sent only once it is queued, and the queue always
// reads cleanly.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>

#include "bbs/log.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/jam_read.h"
#include "support/queue_files.h"
#include "support/queue_fixture.h"
#include "support/run_binary.h"
#include "support/scan_area_test_base.h"
#include "support/scripted_peer.h"
#include "support/small_disk.h"

namespace quorvin::actions {
namespace {

using testing::RunProgram;

constexpr std::int64_t kDate = 1796893507;

// The token of a queued message ("msg-07"), from its Subject line; "" when
// it has none.
std::string tokenOf(std::string_view body) {
  std::size_t at = body.find("Subject: msg-");
  if (at == std::string_view::npos) return "";
  std::size_t end = body.find("\r\n", at);
  return std::string(body.substr(at + 9, end == std::string_view::npos ? std::string_view::npos : end - at - 9));
}

class QueueSafety : public testing::ScanAreaTest {
 protected:
  // Adds message "msg-NN" with a text of about `size` bytes that ends in
  // a line naming it, so that a message cut or merged shows.
  std::int64_t addMessage(int n, std::size_t size) {
    char tok[16];
    std::snprintf(tok, sizeof tok, "msg-%02d", n);
    jam::Article a;
    a.From = "John Smith";
    a.To = "bob@quorvin.test";
    a.Subject = tok;
    a.Date = kDate;
    std::string line = std::string("text of ") + tok + " ..........................................\n";
    while (a.Body.size() < size) a.Body += line;
    a.Body += std::string("end of ") + tok + "\n";
    return Add(a);
  }
  testing::RunResult run(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> vars = {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}};
    for (const auto& [k, v] : extra) vars[k] = v;
    return RunProgram(testing::QuorvinBinary(), args, bbs.dir.path(), vars);
  }
  std::string queuePath() const { return bbs::EmailOutPath(g); }
};

// One length field gone wrong on the second of four records: the scan, the
// post and the viewer all stop with the file and the offset, and neither
// the queue nor the message base changes.
TEST_F(QueueSafety, DamagedQueueEndsTheRunAndStaysAsItWas) {
  auto rec = [](const std::string& name, std::int32_t lenDelta = 0, std::int32_t lenSet = -1) {
    std::string body = "From: a@quorvin.test\r\nTo: b@quorvin.test\r\nSubject: " + name + "\r\n\r\n" +
                       std::string(800, 'q') + '\0';
    std::int32_t len = lenSet >= 0 ? lenSet : static_cast<std::int32_t>(body.size()) + lenDelta;
    return testing::QueueRecord("inet.mail", len, body, -1, 1);
  };
  const std::size_t second = rec("one").size();
  struct {
    const char* what;
    std::string raw;
    std::string why;
  } cases[] = {
      {"length 0", rec("one") + rec("two", 0, 0) + rec("three") + rec("four"), "invalid article body length 0"},
      {"length +600", rec("one") + rec("two", 600) + rec("three") + rec("four"),
       "the body does not end in its 0 byte"},
      {"length 0x7fffffff", rec("one") + rec("two", 0, 0x7fffffff) + rec("three") + rec("four"),
       "body length 2147483647 runs past the end of the file, over the records after it"},
  };
  auto num = addMessage(1, 100);
  const int port = testing::FreeLoopbackPort();  // nothing may connect there
  for (const auto& c : cases) {
    bbs.dir.Write("emailout.tvk", c.raw);
    const std::string error =
        "damaged queue file " + queuePath() + " at offset " + std::to_string(second) + ": " + c.why;

    auto scan = run({"-S", "-C1", "-P", "-I127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(scan.exit_code, 255) << c.what << "\n" << scan.err;
    EXPECT_NE(scan.err.find("\n * Fatal error occured!\n * " + error + "\n"), std::string::npos)
        << c.what << "\n" << scan.err;
    EXPECT_FALSE(Sent(num)) << c.what;

    auto post = run({"-P", "-I127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(post.exit_code, 255) << c.what;
    EXPECT_NE(post.err.find(" * " + error + "\n"), std::string::npos) << c.what << "\n" << post.err;
    EXPECT_EQ(post.out.find("Connecting"), std::string::npos) << c.what;

    auto show = RunProgram(testing::ShowQueueBinary(), {platform::NativePath(queuePath())}, "");
    EXPECT_EQ(show.exit_code, 1) << c.what;
    EXPECT_NE(show.err.find("at offset " + std::to_string(second) + ": " + c.why), std::string::npos)
        << c.what << "\n" << show.err;

    EXPECT_EQ(QueueRaw(), c.raw) << c.what;
    EXPECT_FALSE(platform::Exists(bbs.dir.Sub("runmail.lck")));
  }
}

// The scan killed again and again at chosen writes: in the middle of a
// record's header or body (cut at a page boundary, as a kill cuts a write),
// before or after a queue write, before or after the write that flags a
// message as sent. After each kill the queue reads cleanly and every
// message flagged as sent is queued whole; after the last run of a round
// every message is queued whole, and at most one message per kill twice.
TEST_F(QueueSafety, ScanKilledAtItsWritesLosesNothing) {
  if (testing::TearWritesEnv("x:1:before").empty()) GTEST_SKIP() << "built without the write-killing library";
  constexpr int kMessages = 16;
  std::vector<std::int64_t> nums;
  for (int i = 1; i <= kMessages; ++i) {
    // Records of a few KB cross page boundaries, where a kill can tear a write.
    std::size_t size = 5000;
    if (i % 5 == 0) size = 60000 + 40000 * static_cast<std::size_t>(i);  // 260 KB to 700 KB
    nums.push_back(addMessage(i, size));
  }
  const std::string jhr = testing::ReadNative(base + ".jhr");

  // A run without kills gives the record each message must be queued as.
  auto clean = run({"-S", "-C1", "-Equorvin.test"});
  ASSERT_EQ(clean.exit_code, 0) << clean.out;
  std::map<std::string, std::string> want;
  {
    auto q = testing::readNewsFile(queuePath());
    ASSERT_TRUE(q) << q.error().text();
    ASSERT_EQ(q->size(), static_cast<std::size_t>(kMessages));
    for (const auto& a : *q) want[tokenOf(a.Body)] = a.Body;
    ASSERT_EQ(want.size(), static_cast<std::size_t>(kMessages));
  }
  std::map<std::int64_t, std::string> tokenOfNum;
  for (int i = 0; i < kMessages; ++i) {
    char tok[16];
    std::snprintf(tok, sizeof tok, "msg-%02d", i + 1);
    tokenOfNum[nums[static_cast<std::size_t>(i)]] = tok;
  }

  // Every record whole and known; returns how often each token is queued.
  auto check = [&](const std::string& when) {
    std::map<std::string, int> count;
    auto q = testing::readNewsQueue(queuePath());
    EXPECT_TRUE(q) << when << ": " << q.error().text();
    if (!q) return count;
    for (const auto& a : q->arts) {
      std::string tok = tokenOf(a.Body);
      EXPECT_TRUE(want.count(tok) && want[tok] == a.Body) << when << ": a record that is no whole message ("
                                                          << tok << ", " << a.Body.size() << " bytes)";
      count[tok]++;
    }
    for (const auto& [num, tok] : tokenOfNum)
      EXPECT_TRUE(!Sent(num) || count[tok] >= 1) << when << ": " << tok << " flagged as sent but not queued";
    return count;
  };

  std::mt19937 rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const char* how[] = {"tear", "tear", "before", "after"};
  int rounds = 0, kills = 0, tornSeen = 0, duplicates = 0, lost = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (; rounds < 30 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    // Every message unsent again, the queue empty, no lock file.
    ASSERT_TRUE(platform::WriteFileAtomic(base + ".jhr", jhr));
    (void)platform::Remove(queuePath());
    int roundKills = 0;
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      std::string spec;
      if (rng() % 4 != 0) {
        // A queue write: one per record.
        spec = "emailout.tvk:" + std::to_string(1 + rng() % kMessages) + ":" + how[rng() % 4];
      } else {
        spec = base + ".jhr:" + std::to_string(1 + rng() % kMessages) + ":" + (rng() % 2 ? "before" : "after");
      }
      spec += ":" + std::to_string(rng());
      auto r = run({"-S", "-C1", "-Equorvin.test"}, testing::TearWritesEnv(spec));
      ASSERT_TRUE(r.exit_code == -1 || r.exit_code == 0) << spec << "\n" << r.out << r.err;
      if (r.exit_code == -1) {
        ++kills;
        ++roundKills;
      }
      auto q = testing::readNewsQueue(queuePath());
      if (q && q->torn()) ++tornSeen;
      check("round " + std::to_string(rounds) + " after " + spec);
      if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
    auto last = run({"-S", "-C1", "-Equorvin.test"});
    ASSERT_EQ(last.exit_code, 0) << last.out;
    auto count = check("round " + std::to_string(rounds) + ", last run");
    for (const auto& [tok, body] : want) {
      if (count[tok] == 0) ++lost;
      if (count[tok] > 1) duplicates += count[tok] - 1;
    }
    int roundDups = 0;
    for (const auto& [tok, n] : count) roundDups += n > 1 ? n - 1 : 0;
    EXPECT_LE(roundDups, roundKills) << "round " << rounds;
    EXPECT_EQ(QueueRaw().size(), testing::readNewsQueue(queuePath())->end) << "round " << rounds;
    if (HasFailure()) return;
  }
  std::printf("scan kill campaign: %d rounds, %d kills, %d torn tails left by kills, %d messages lost, %d duplicates\n",
              rounds, kills, tornSeen, lost, duplicates);
  EXPECT_EQ(lost, 0);
  EXPECT_GE(rounds, 5);
  EXPECT_GT(tornSeen, 0);  // the kills did cut records
}

// Append, then flag: a scan killed right after a message was queued (its
// flag, and those of the messages queued before it in the batch, not yet
// written) leaves them queued and unflagged; the next scan finds them at
// the end of the queue and flags them without queueing them again. Killed
// right before a message's record is written, it queues none twice.
// Flagging first would lose the message in the second case.
TEST_F(QueueSafety, KilledScanRepeatsNoMessage) {
  if (testing::TearWritesEnv("x:1:before").empty()) GTEST_SKIP() << "built without the write-killing library";
  constexpr int kMessages = 6;
  std::vector<std::int64_t> nums;
  for (int i = 1; i <= kMessages; ++i) nums.push_back(addMessage(i, 500));
  const std::string jhr = testing::ReadNative(base + ".jhr");
  for (int k : {1, 3, 6}) {
    // One write per record: the k-th is message k's.
    for (auto [spec, repeats] : {std::pair{"emailout.tvk:" + std::to_string(k) + ":after", 0},
                                 std::pair{"emailout.tvk:" + std::to_string(k) + ":before", 0}}) {
      SCOPED_TRACE(spec);
      ASSERT_TRUE(platform::WriteFileAtomic(base + ".jhr", jhr));
      (void)platform::Remove(queuePath());
      auto killed = run({"-S", "-C1", "-Equorvin.test"}, testing::TearWritesEnv(spec + ":0"));
      ASSERT_EQ(killed.exit_code, -1) << killed.out;
      auto again = run({"-S", "-C1", "-Equorvin.test"});
      ASSERT_EQ(again.exit_code, 0) << again.out;
      auto q = testing::readNewsFile(queuePath());
      ASSERT_TRUE(q) << q.error().text();
      std::map<std::string, int> count;
      for (const auto& a : *q) count[tokenOf(a.Body)]++;
      ASSERT_EQ(count.size(), static_cast<std::size_t>(kMessages));  // none lost
      EXPECT_EQ(q->size(), static_cast<std::size_t>(kMessages + repeats));
      char tok[16];
      std::snprintf(tok, sizeof tok, "msg-%02d", k);
      EXPECT_EQ(count[tok], 1 + repeats);
      for (auto n : nums) EXPECT_TRUE(Sent(n));
    }
  }
}

// A post killed at moments the server picks, right before or right after
// it answers 250 to the k-th message, then run again: the server is sent
// every message, and none twice but possibly the k-th, whose answer the
// killed run may not have seen.
TEST_F(QueueSafety, KilledPostSendsNoAcceptedMessageTwice) {
  constexpr int kMessages = 10;
  std::mutex mu;
  std::map<std::string, int> accepted;
  int total = 0;
  std::atomic<int> killAt{0}, victim{0};
  std::atomic<bool> killBeforeAnswer{false};
  testing::ScriptedPeer server([&](testing::PeerSession& s) {
    testing::ServeSmtp(s, {.onData = [&](testing::PeerSession& sess, const std::string& data) {
                             bool kill;
                             {
                               std::lock_guard<std::mutex> lock(mu);
                               accepted[tokenOf(data)]++;
                               // never kill(0): that is the whole process group
                               kill = ++total == killAt && victim > 0;
                             }
                             if (kill && killBeforeAnswer) ::kill(victim, SIGKILL);
                             sess.Send("250 taken\r\n");
                             if (kill && !killBeforeAnswer) ::kill(victim, SIGKILL);
                           }});
  });
  const std::vector<std::string> args = {"-P", "-I127.0.0.1:" + std::to_string(server.port())};
  for (int k : {1, 4, 10}) {
    for (bool before : {true, false}) {
      SCOPED_TRACE("killed " + std::string(before ? "before" : "after") + " the answer to message " +
                   std::to_string(k));
      (void)platform::Remove(queuePath());
      for (int i = 1; i <= kMessages; ++i) {
        std::string body = "From: a@quorvin.test\r\nTo: b@quorvin.test\r\nSubject: msg-" +
                           std::string(i < 10 ? "0" : "") + std::to_string(i) + "\r\n\r\nhello\r\n";
        ASSERT_TRUE(testing::AddMsgToBase(queuePath(), "inet.mail", 1, -1, body, false));
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        accepted.clear();
        total = 0;
      }
      killAt = k;
      killBeforeAnswer = before;
      testing::RunningProgram first(testing::QuorvinBinary(), args, bbs.dir.path(),
                                    {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}});
      victim = first.pid();
      EXPECT_EQ(first.Wait(30).exit_code, -1);
      killAt = 0;
      auto again = run(args);
      ASSERT_EQ(again.exit_code, 0) << again.out;
      EXPECT_FALSE(platform::Exists(queuePath()));
      std::lock_guard<std::mutex> lock(mu);
      char tok[16];
      std::snprintf(tok, sizeof tok, "msg-%02d", k);
      EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kMessages));
      for (const auto& [t, n] : accepted) {
        if (t != tok) {
          EXPECT_EQ(n, 1) << t;
        }
      }
      EXPECT_LE(accepted[tok], 2);
      if (before) {
        EXPECT_EQ(accepted[tok], 2);  // taken, but the killed run never saw the answer
      }
    }
  }
}

// The queue fills the disk in the middle of a record: the append is cut
// back, the message stays unflagged and the scan ends with the error. With
// room again, the next scan queues the rest: every message once, whole.
TEST_F(QueueSafety, FullDiskLeavesWholeRecordsAndLosesNothing) {
  testing::SmallDisk disk(bbs.dir.Sub("sys"), "160k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  bbs.config.SysPath = bbs.dir.Sub("sys");
  bbs.WriteAll();
  // The system directory holds the area definitions too.
  for (const char* f : {"CONFIG.RA", "CONFIG.TVK", "MESSAGES.RA", "MESSAGES.TVK", "AKAS.BBS"})
    ASSERT_TRUE(platform::WriteFileAtomic(bbs.dir.Sub("sys/") + f, bbs.dir.Read(f)));
  g = bbs.Load();
  std::vector<std::int64_t> nums;
  for (int i = 1; i <= 10; ++i) nums.push_back(addMessage(i, 30000));

  auto full = run({"-S", "-C1", "-Equorvin.test"});
  EXPECT_EQ(full.exit_code, 255) << full.out;
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  auto q = testing::readNewsQueue(queuePath());
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_FALSE(q->torn());
  EXPECT_GT(q->arts.size(), 0u);
  EXPECT_LT(q->arts.size(), nums.size());
  std::size_t flagged = 0;
  for (auto n : nums) flagged += Sent(n) ? 1 : 0;
  EXPECT_EQ(flagged, q->arts.size());  // queued and flagged, the same messages

  ASSERT_TRUE(disk.Grow("8m"));
  auto rest = run({"-S", "-C1", "-Equorvin.test"});
  EXPECT_EQ(rest.exit_code, 0) << rest.out;
  q = testing::readNewsQueue(queuePath());
  ASSERT_TRUE(q) << q.error().text();
  std::map<std::string, int> count;
  for (const auto& a : q->arts) {
    count[tokenOf(a.Body)]++;
    EXPECT_NE(a.Body.find("end of " + tokenOf(a.Body) + "\r\n"), std::string::npos);
    EXPECT_EQ(a.Body.find("Subject:", a.Body.find("Subject:") + 1), std::string::npos);  // one message each
  }
  EXPECT_EQ(count.size(), nums.size());
  for (const auto& [tok, n] : count) EXPECT_EQ(n, 1) << tok;
  for (auto n : nums) EXPECT_TRUE(Sent(n));
}

}  // namespace
}  // namespace quorvin::actions
