// The real program on a BBS whose files are there but cannot be read (a
// directory in the file's place): the action says so, on the console and in
// the activity log, naming the file, and does not carry on as if the file
// were empty.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bbs/log.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/jam_read.h"
#include "support/queue_fixture.h"
#include "support/run_binary.h"

namespace quorvin::actions {
namespace {

using testing::BbsFixture;

class UnreadableFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    bbs.config.LogFileName = "";
    bbs.AddArea(1, "email", "inet.mail");
    bbs.AddUser("John Smith").ForwardTo = "Jane Doe";
    bbs.WriteAll();
    g = bbs.Load();
  }
  testing::RunResult Run(const std::vector<std::string>& args) {
    return testing::RunProgram(testing::QuorvinBinary(), args, bbs.dir.path(),
                               {{"TARVIK", ""}, {"RA", ""}, {"DSZLOG", ""}, {"TZ", "UTC"}});
  }
  // Puts a directory where the file was.
  void Block(const std::string& name) {
    ASSERT_TRUE(platform::Remove(bbs.dir.Sub(name)));
    bbs.dir.Write(name + "/x", "");
  }
  std::string Log() { return bbs.dir.Read("tarvik0.log"); }

  BbsFixture bbs;
  bbs::GlobalCfg g;
};

TEST_F(UnreadableFiles, ScanReportsAnUnreadableAreaFileAndQueuesNothing) {
  jam::Article a;
  a.From = "John Smith";
  a.To = "jane@example.org";
  a.Subject = "hello";
  a.Body = "text\n";
  ASSERT_TRUE(jam::AppendMsg(jam::jamBase(bbs.areas[0].JAMBase), a));
  // (An unreadable MESSAGES.RA ends the run before the scan starts.)
  Block("MESSAGES.TVK");

  auto r = Run({"-S", "-C1", "-Ebbs.example.org"});
  const std::string why = "cannot read " + bbs.dir.Sub("MESSAGES.TVK") + ": Is a directory";
  EXPECT_EQ(r.exit_code, 255) << r.out;
  EXPECT_NE(r.err.find(" * Fatal error occured!\n * " + why + "\n"), std::string::npos) << r.err;
  EXPECT_NE(Log().find("  !  Scan of area 1 aborted: " + why + "\r\n"), std::string::npos) << Log();
  EXPECT_FALSE(platform::Exists(bbs::EmailOutPath(g)));
  EXPECT_FALSE(testing::ReadMsgOf(jam::jamBase(bbs.areas[0].JAMBase), 1).value().Sent);
}

TEST_F(UnreadableFiles, TossKeepsTheMailWhoseRecipientCannotBeLookedUp) {
  const std::string body = "To: John Smith <john@example.org>\r\nSubject: hi\r\n\r\nhello\r\n";
  const std::string queued =
      testing::QueueRecord("John Smith", static_cast<std::int32_t>(body.size() + 1), body + std::string(1, '\0'), 1,
                           1, queue::ArtEmail);
  bbs.dir.Write("email_in.tvk", queued);
  Block("users.bbs");

  auto r = Run({"-T"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(Log().find("  !  Toss: cannot read " + bbs.dir.Sub("users.bbs") + ": Is a directory\r\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(bbs.dir.Read("email_in.tvk"), queued);  // kept for the run that can read the user base
  EXPECT_TRUE(bbs.Articles().empty());

  // Readable again, the mail goes where the user base forwards it.
  ASSERT_TRUE(platform::Remove(bbs.dir.Sub("users.bbs/x")));
  ASSERT_TRUE(platform::Remove(bbs.dir.Sub("users.bbs")));
  bbs.WriteAll();
  r = Run({"-T"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto msgs = bbs.Articles();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].To, "Jane Doe");
}

}  // namespace
}  // namespace quorvin::actions
