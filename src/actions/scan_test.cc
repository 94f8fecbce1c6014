#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "actions/attach_out.h"
#include "actions/scan.h"
#include "bbs/log.h"
#include "jam/jam.h"
#include "mime/attach_build.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/jam_fixture.h"
#include "support/mail_servers.h"
#include "support/run_binary.h"

namespace quorvin::actions {
namespace {

using testing::BbsFixture;

constexpr std::int64_t kDate = 1796893507;  // Thu, 10 Dec 2026 09:05:07 UTC

jam::Article Msg(std::string from, std::string to, std::string subject, std::string body) {
  jam::Article a;
  a.From = std::move(from);
  a.To = std::move(to);
  a.Subject = std::move(subject);
  a.Body = std::move(body);
  a.Date = kDate;
  return a;
}

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    bbs.config.LogFileName = "";
    bbs.AddArea(1, "email", "inet.mail");
    bbs.AddArea(2, "");  // an area without a name is not scanned
    bbs.WriteAll();
    g = bbs.Load();
    base = jam::jamBase(bbs.areas[0].JAMBase);
    jam::jamForgetCounts();
  }
  std::int64_t Add(const jam::Article& a) {
    auto n = jam::AppendMsg(base, a);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : 0;
  }
  std::vector<queue::NewsArticle> Queue() {
    auto q = queue::readNewsFile(bbs::EmailOutPath(g));
    EXPECT_TRUE(q) << q.error().text();
    return q ? *q : std::vector<queue::NewsArticle>{};
  }
  static std::string Body(const queue::NewsArticle& a) {
    std::string b = a.Body;
    EXPECT_FALSE(b.empty());
    if (!b.empty() && b.back() == '\0') b.pop_back();
    return b;
  }
  bool Sent(std::int64_t num) {
    auto a = jam::ReadMsg(base, num);
    return a && a->Sent;
  }

  BbsFixture bbs;
  bbs::GlobalCfg g;
  std::string base;
};

TEST_F(Scan, ComposesHeaderKludgesAndBody) {
  jam::Article a = Msg("John Smith", "jane@example.org", "Hello", "line one\nline two");
  a.Kludges = {"MSGID: 2:280/1 12345678", "INTL 2:280/1 2:280/2", "pid: x", "TZUTC: 0100", "ChRs: LATIN-1 2",
               "Via something"};
  EXPECT_EQ(composeScanMessage(a, "bbs.example.org", bbs::Addr{2, 280, 1, 0}),
            "Date: Thu, 10 Dec 2026 09:05:07 +0000\r\n"
            "From: \"John Smith\" <john.smith@bbs.example.org>\r\n"
            "To: jane@example.org\r\n"
            "X-Mailer: Tarvik/W32 v0.11.b1-kx\r\n"
            "Subject: Hello\r\n"
            "\r\n"
            "(INTL 2:280/1 2:280/2)\r\n"
            "(Via something)\r\n"
            "line one\r\nline two");

  // Without a mail domain the address has the FTN form; an address as the
  // sender name is used as it stands; line breaks in fields become blanks.
  jam::Article b = Msg("Ann@Example.ORG", "x\r\nBcc: victim@example.org", "Hi\nthere", "");
  std::string m = composeScanMessage(b, "", bbs::Addr{2, 280, 1, 0});
  EXPECT_NE(m.find("From: \"Ann@Example.ORG\" <Ann@Example.ORG>\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("To: x  Bcc: victim@example.org\r\nX-Mailer"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: Hi there\r\n\r\n"), std::string::npos) << m;
  EXPECT_EQ(m.substr(m.size() - 4), "\r\n\r\n");
  jam::Article c = Msg("Sysop Name", "x@y", "s", "b\n");
  EXPECT_NE(composeScanMessage(c, "", bbs::Addr{2, 280, 1, 0}).find("<sysop.name@p0.f1.n280.z2.fidonet.org>"),
            std::string::npos);
}

TEST_F(Scan, QueuesUnsentFlagsThemAndSkipsTheRest) {
  auto n1 = Add(Msg("John Smith", "jane@example.org", "first", "body 1\n"));
  auto n2 = Add(Msg("John Smith", "joe@example.org", "already sent", "x"));
  ASSERT_TRUE(jam::SetSent(base, n2));
  auto n3 = Add(Msg("John Smith", "del@example.org", "deleted", "x"));
  ASSERT_TRUE(jam::jamSetAttrBit(base, n3, jam::jamDeleted));
  auto n4 = Add(Msg("Ann Other", "ann@example.org", "second", "body 2"));

  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), "bbs.example.org"));
  auto q = Queue();
  ASSERT_EQ(q.size(), 2u);
  for (const auto& r : q) {
    EXPECT_EQ(r.GroupName, "inet.mail");
    EXPECT_EQ(r.ArticleNr, -1);
    EXPECT_EQ(r.AreaNum, 1);
    EXPECT_EQ(r.Attribute, 0);
    EXPECT_EQ(r.TimesSent, 0);
  }
  EXPECT_NE(Body(q[0]).find("Subject: first\r\n\r\nbody 1\r\n"), std::string::npos);
  EXPECT_NE(Body(q[1]).find("From: \"Ann Other\" <ann.other@bbs.example.org>\r\n"), std::string::npos);
  EXPECT_TRUE(Sent(n1));
  EXPECT_TRUE(Sent(n4));
  EXPECT_FALSE(jam::ReadMsg(base, n3));  // deleted: neither queued nor readable

  // A second scan finds nothing new.
  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), "bbs.example.org"));
  EXPECT_EQ(Queue().size(), 2u);
}

TEST_F(Scan, UnknownUnnamedOrEmptyAreasQueueNothing) {
  for (int area : {0, 2, 9, 65536 + 9}) {
    ASSERT_TRUE(ScanMsgArea(g, area, bbs::EmailOutPath(g), ""));
    EXPECT_FALSE(platform::Exists(bbs::EmailOutPath(g))) << area;
  }
  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), ""));  // the base does not exist yet
  EXPECT_FALSE(platform::Exists(bbs::EmailOutPath(g)));
}

TEST_F(Scan, FailedAppendLeavesTheMessageUnflagged) {
  auto n1 = Add(Msg("John Smith", "jane@example.org", "first", "body"));
  platform::SetFaultHook([](std::string_view op, std::string_view path) {
    return op == "open" && path.find("emailout.tvk") != std::string_view::npos
               ? std::make_error_code(std::errc::no_space_on_device)
               : std::error_code{};
  });
  auto s = ScanMsgArea(g, 1, bbs::EmailOutPath(g), "");
  platform::SetFaultHook(nullptr);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("No space left on device"), std::string::npos) << s.error().text();
  EXPECT_FALSE(Sent(n1));
  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), ""));
  EXPECT_EQ(Queue().size(), 1u);
  EXPECT_TRUE(Sent(n1));
}

TEST_F(Scan, FileAttachInsideTheRootIsPackedOutsideIsNot) {
  bbs.dir.Write("attach/up1/B.TXT", std::string(57, 'b'));
  bbs.dir.Write("attach/up1/a.txt", "second");
  bbs.dir.Write("attach/up1/DSZLOG", "protocol log");
  bbs.dir.Write("attach/up1/sub/x", "in a subdirectory");
  bbs.dir.Write("private/secret.txt", "host file");

  jam::Article in = Msg("John Smith", "jane@example.org", bbs.dir.Sub("attach/up1") + "/", "see files\n");
  in.FAttach = true;
  Add(in);
  jam::Article out = Msg("John Smith", "jane@example.org", bbs.dir.Sub("attach/../private"), "steal\n");
  out.FAttach = true;
  auto nOut = Add(out);

  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), ""));
  auto q = Queue();
  ASSERT_EQ(q.size(), 2u);
  std::string mime = Body(q[0]);
  EXPECT_NE(mime.find("Subject: File attach\r\nMIME-Version: 1.0\r\n"), std::string::npos) << mime;
  EXPECT_LT(mime.find("filename=\"B.TXT\""), mime.find("filename=\"a.txt\""));
  EXPECT_EQ(mime.find("DSZLOG"), std::string::npos);
  EXPECT_EQ(mime.find("filename=\"x\""), std::string::npos);
  EXPECT_NE(mime.find("\r\n\r\nsee files\r\n--Tarvik-"), std::string::npos);

  std::string plain = Body(q[1]);
  EXPECT_EQ(plain.find("MIME-Version"), std::string::npos);
  EXPECT_EQ(plain.find("host file"), std::string::npos);
  EXPECT_NE(plain.find("\r\n\r\nsteal\r\n"), std::string::npos);
  EXPECT_TRUE(Sent(nOut));
  std::string log = bbs.dir.Read("tarvik0.log");
  EXPECT_NE(log.find("  !  Attach directory "), std::string::npos) << log;
  EXPECT_NE(log.find("sent without its files\r\n"), std::string::npos) << log;
}

TEST(AttachFiles, ListingAndJunk) {
  for (const char* junk : {"dsz.log", "DSZLOG", "Sexyz.Ctl", " C:\\UP\\zmodem.tmp ", "/x/DSZ.AUD"})
    EXPECT_TRUE(ProtocolJunk(junk)) << junk;
  for (const char* ok : {"DSZLOG.TXT", "report.txt", "DSZ"}) EXPECT_FALSE(ProtocolJunk(ok)) << ok;
  testing::TempDir d;
  d.Write("up/b", "1");
  EXPECT_TRUE(mime::isAttachDirSubject(" " + d.Sub("up") + "\\ "));
  EXPECT_FALSE(mime::isAttachDirSubject(d.Sub("up/b")));
  EXPECT_FALSE(mime::isAttachDirSubject("  "));
  EXPECT_TRUE(listAttachFiles("  ").empty());
  EXPECT_TRUE(listAttachFiles(d.Sub("missing")).empty());
  EXPECT_EQ(listAttachFiles(d.Sub("up") + "/"), std::vector<std::string>{d.Sub("up") + "/b"});
}

TEST_F(Scan, RealBinaryScansThenFindsNothingNew) {
  Add(Msg("John Smith", "jane@example.org", "via the binary", "hello\n"));
  auto run = [&] {
    return testing::RunProgram(testing::QuorvinBinary(), {"-S", "-C1", "-Ebbs.example.org"}, bbs.dir.path(),
                               {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}});
  };
  auto r = run();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("   - Scanning messagebase for new mail\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n * Scanning message area for new articles (1)\n * Done\n"), std::string::npos) << r.out;
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(Body(q[0]),
            "Date: Thu, 10 Dec 2026 09:05:07 +0000\r\n"
            "From: \"John Smith\" <john.smith@bbs.example.org>\r\n"
            "To: jane@example.org\r\n"
            "X-Mailer: Tarvik/W32 v0.11.b1-kx\r\n"
            "Subject: via the binary\r\n\r\n"
            "hello\r\n");
  std::string before = testing::ReadNative(platform::NativePath(bbs::EmailOutPath(g)));
  // The record's bytes at their offsets: group name, article -1, area 1,
  // body length with its closing 0, attribute 0, no failed tries.
  ASSERT_EQ(before.size(), queue::NewsArticleSize + Body(q[0]).size() + 1);
  EXPECT_EQ(before.substr(0, 10), "\x09inet.mail");
  EXPECT_EQ(testing::U32At(before, 101), 0xFFFFFFFFu);
  EXPECT_EQ(testing::U32At(before, 105), 1u);
  EXPECT_EQ(testing::U32At(before, 109), Body(q[0]).size() + 1);
  EXPECT_EQ(testing::U32At(before, 113), 0u);
  EXPECT_EQ(testing::U32At(before, 117), 0u);
  EXPECT_EQ(before.back(), '\0');
  r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(testing::ReadNative(platform::NativePath(bbs::EmailOutPath(g))), before);
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("runmail.lck")));
}

}  // namespace
}  // namespace quorvin::actions

namespace quorvin::actions {
namespace {

// The whole road through the real binary: scan an area and post it to the
// private Postfix in one run; a refused login ends with exit code 250.
class ScanAndPostBinary : public Scan {
 protected:
  void SetUp() override {
    Scan::SetUp();
    std::string why;
    ms = testing::MailServers::Start(QUORVIN_SOURCE_DIR "/scripts/mailservers.sh", &why);
    ASSERT_NE(ms, nullptr) << why;
  }
  testing::RunResult Run(const std::string& pass) {
    return testing::RunProgram(
        testing::QuorvinBinary(),
        {"-S", "-C1", "-Equorvin.test", "-P", "-Ilocalhost:" + std::to_string(ms->sub) + "t",
         "-W" + std::string(testing::MailServers::kUser) + "@" + pass},
        bbs.dir.path(), {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}, {"SSL_CERT_FILE", ms->caFile}});
  }
  const testing::MailServers* ms = nullptr;
};

TEST_F(ScanAndPostBinary, DeliversThenRefusedLoginExits250) {
  std::string marker = "binary-" + std::to_string(::getpid());
  Add(Msg("John Smith", "bob@quorvin.test", marker, "first line\nsecond line\n"));
  auto r = Run(testing::MailServers::kPass);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(" * Connecting to localhost:" + std::to_string(ms->sub) + ", success!\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(platform::Exists(bbs::EmailOutPath(g)));  // all sent: the queue is gone
  auto got = ms->WaitForMessage("Subject: " + marker + "\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::StripServerHeaders(*got, "Date: "),
            "Date: Thu, 10 Dec 2026 09:05:07 +0000\n"
            "From: \"John Smith\" <john.smith@quorvin.test>\n"
            "To: bob@quorvin.test\n"
            "X-Mailer: Tarvik/W32 v0.11.b1-kx\n"
            "Subject: " + marker + "\n\nfirst line\nsecond line\n\n");

  Add(Msg("John Smith", "bob@quorvin.test", marker + "-2", "x\n"));
  r = Run("not-the-password");
  EXPECT_EQ(r.exit_code, 250) << r.out;
  EXPECT_NE(r.out.find(" * Fatal error occured!\n *  AUTH"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not-the-password"), std::string::npos);
  EXPECT_EQ(bbs.dir.Read("tarvik0.log").find("not-the-password"), std::string::npos);
  EXPECT_EQ(Queue().size(), 1u);  // scanned, kept for the next run
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("runmail.lck")));
}

}  // namespace
}  // namespace quorvin::actions
