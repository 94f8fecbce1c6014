// quorvin_mkdemo through its binary: given a relative directory that does
// not exist yet, it makes it and names it by absolute paths in the BBS's
// files, so that quorvin runs on the demo BBS from any directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bbs/areas.h"
#include "bbs/config.h"
#include "support/jam_read.h"
#include "support/queue_files.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using testing::RunProgram;
using testing::RunResult;

class Mkdemo : public ::testing::Test {
 protected:
  // quorvin_mkdemo run in `work`.
  RunResult Make(const std::vector<std::string>& args) {
    return RunProgram(testing::MkdemoBinary(), args, work.path(), {{"TARVIK", ""}, {"RA", ""}});
  }
  // quorvin run in `elsewhere`, finding the BBS in dir through TARVIK.
  RunResult QuorvinOn(const std::string& dir, const std::vector<std::string>& args) {
    return RunProgram(testing::QuorvinBinary(), args, elsewhere.path(),
                      {{"TARVIK", dir}, {"RA", ""}, {"TZ", "UTC"}});
  }
  // work/rel as the kernel names it (getcwd gives the path without links).
  std::string Absolute(const std::string& rel) const { return (fs::canonical(work.path()) / rel).string(); }

  testing::TempDir work, elsewhere;
};

TEST_F(Mkdemo, RelativeDirectoryIsMadeAndScannedFromAnotherDirectory) {
  RunResult made = Make({"./new/../new/demo/", "--to", "box1@quorvin.test"});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const std::string dir = Absolute("new/demo");

  bbs::Config c = bbs::ParseConfig(testing::ReadNative(dir + "/CONFIG.RA"));
  EXPECT_EQ(c.SysPath, dir);
  EXPECT_EQ(c.MsgBasePath, dir + "/msgbase");
  EXPECT_EQ(bbs::ParseMessageArea(testing::ReadNative(dir + "/MESSAGES.RA")).JAMBase, dir + "/msgbase/email");

  RunResult scan = QuorvinOn(dir, {"-S", "-C1", "-Equorvin.test"});
  EXPECT_EQ(scan.exit_code, 0) << scan.out << scan.err;
  auto q = testing::readNewsFile(dir + "/emailout.tvk");
  ASSERT_TRUE(q) << q.error().text();
  ASSERT_EQ(q->size(), 2u);
  // The file attach names its directory by the absolute path, so the scan
  // finds the files from another directory.
  EXPECT_NE((*q)[1].Body.find("logo.bin"), std::string::npos) << (*q)[1].Body;
  EXPECT_NE((*q)[1].Body.find("report.txt"), std::string::npos);
  // Lock file, log and queue all went to the system directory.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(Mkdemo, InboundBatchIsTossedFromAnotherDirectory) {
  RunResult made = Make({"--inbound", "3", "--tag", "IN", "a/b"});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const std::string dir = Absolute("a/b");

  RunResult toss = QuorvinOn(dir, {"-T"});
  EXPECT_EQ(toss.exit_code, 0) << toss.out << toss.err;
  EXPECT_FALSE(fs::exists(dir + "/email_in.tvk"));
  EXPECT_EQ(testing::StatsOf(dir + "/msgbase/email").Active, 3);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// A path longer than its record field would be written cut short and name
// another directory: refused before anything is made.
TEST_F(Mkdemo, PathTooLongForItsFieldIsRefused) {
  RunResult made = Make({std::string(60, 'd')});
  EXPECT_EQ(made.exit_code, 1);
  EXPECT_NE(made.err.find("SysPath of CONFIG.RA"), std::string::npos) << made.err;
  EXPECT_TRUE(fs::is_empty(work.path()));
}

}  // namespace
}  // namespace quorvin
