// The lock file runmail.lck through the real binary: a live run keeps a
// second one away, a run killed while holding it does not block the next
// one (nor does a run killed while it makes the file), another program's
// lock file is left alone, and a lock file that cannot be created says why.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bbs/log.h"
#include "platform/fs.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/queue_files.h"
#include "support/run_binary.h"
#include "support/scripted_peer.h"

namespace quorvin::cli {
namespace {

using namespace std::chrono_literals;
using testing::BbsFixture;
using testing::PeerSession;

const std::map<std::string, std::string> kEnv = {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}};

class Lock : public ::testing::Test {
 protected:
  void SetUp() override {
    bbs.config.LogFileName = "";
    bbs.WriteAll();
  }
  std::string lockFile() { return bbs.dir.Read("runmail.lck"); }
  BbsFixture bbs;
};

TEST_F(Lock, KilledHolderIsTakenOverLiveHolderRefuses) {
  bbs::GlobalCfg g = bbs.Load();
  ASSERT_TRUE(testing::AddMsgToBase(bbs::EmailOutPath(g), "", 1, -1,
                                  "From: a@quorvin.test\r\nTo: b@quorvin.test\r\nSubject: s\r\n\r\nhi\r\n", false));
  // The first session is held before its greeting until the test lets go;
  // later ones are served at once.
  std::atomic<bool> release{false};
  testing::ScriptedPeer server([&](PeerSession& s) {
    for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(5ms);
    testing::ServeSmtp(s);
  });
  const std::vector<std::string> args = {"-P", "-I127.0.0.1:" + std::to_string(server.port())};

  testing::RunningProgram first(testing::QuorvinBinary(), args, bbs.dir.path(), kEnv);
  const std::string held = "quorvin\n" + std::to_string(first.pid()) + "\n";
  for (int i = 0; i < 1000 && lockFile() != held; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lockFile(), held);

  auto second = testing::RunProgram(testing::QuorvinBinary(), args, bbs.dir.path(), kEnv);
  EXPECT_EQ(second.exit_code, 255);
  EXPECT_NE(second.err.find(" * Quorvin is already running (runmail.lck exists), aborting\n"), std::string::npos)
      << second.out;
  EXPECT_EQ(lockFile(), held);

  first.Kill();
  EXPECT_EQ(first.Wait().exit_code, -1);
  EXPECT_EQ(lockFile(), held);  // left behind, locked by nobody
  release = true;

  auto third = testing::RunProgram(testing::QuorvinBinary(), args, bbs.dir.path(), kEnv);
  EXPECT_EQ(third.exit_code, 0) << third.out;
  EXPECT_NE(third.out.find(" * Done\n"), std::string::npos) << third.out;
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("runmail.lck")));
  std::string log = bbs.dir.Read("tarvik0.log");
  EXPECT_NE(log.find("  !  Taking over runmail.lck of process " + std::to_string(first.pid()) +
                     ", which is no longer running\r\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(platform::Exists(bbs::EmailOutPath(g)));  // the message went out
}

// A run killed while it makes its lock file, before or after it writes its
// process id, leaves nothing that keeps the next run away.
TEST_F(Lock, RunKilledWhileMakingItsLockFileDoesNotBlockTheNext) {
  if (testing::TearWritesEnv("x:1:before").empty()) GTEST_SKIP() << "built without the write-killing library";
  for (const char* how : {"before", "after"}) {
    std::map<std::string, std::string> env = kEnv;
    for (const auto& [k, v] : testing::TearWritesEnv(std::string("runmail.lck:1:") + how)) env[k] = v;
    auto killed = testing::RunProgram(testing::QuorvinBinary(), {"-T"}, bbs.dir.path(), env);
    EXPECT_EQ(killed.exit_code, -1) << how << "\n" << killed.out;

    auto next = testing::RunProgram(testing::QuorvinBinary(), {"-T"}, bbs.dir.path(), kEnv);
    EXPECT_EQ(next.exit_code, 0) << how << "\n" << next.out;
    EXPECT_NE(next.out.find(" * Done\n"), std::string::npos) << how << "\n" << next.out;
    EXPECT_FALSE(platform::Exists(bbs.dir.Sub("runmail.lck"))) << how;
  }
}

// A lock file that this program did not write, or that names no process,
// keeps every run away and is never changed.
TEST_F(Lock, ForeignLockFileIsLeftAlone) {
  for (std::string content : {"quorvin\n", "", "Packing message bases, keep out\n", "quorvin\n12x\n",
                              "quorvin\n123\nmore\n"}) {
    bbs.dir.Write("runmail.lck", content);
    auto r = testing::RunProgram(testing::QuorvinBinary(), {"-T"}, bbs.dir.path(), kEnv);
    EXPECT_EQ(r.exit_code, 255) << content;
    EXPECT_NE(r.err.find(" * Quorvin is already running (runmail.lck exists), aborting\n"), std::string::npos)
        << content << "\n" << r.out;
    EXPECT_EQ(lockFile(), content);
  }
}

TEST_F(Lock, LockFileThatCannotBeCreatedNamesThePath) {
  bbs.config.SysPath = bbs.dir.Sub("no-such-dir");
  bbs.WriteAll();
  auto r = testing::RunProgram(testing::QuorvinBinary(), {"-T"}, bbs.dir.path(), kEnv);
  EXPECT_EQ(r.exit_code, 255);
  // Named as the system knows it, not in the BBS's DOS form.
  const std::string path = bbs.dir.Sub("no-such-dir/runmail.lck");
  EXPECT_NE(r.err.find(" * Cannot create the lock file (open " + path + ": No such file or directory), aborting\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("already running"), std::string::npos);
}

}  // namespace
}  // namespace quorvin::cli
