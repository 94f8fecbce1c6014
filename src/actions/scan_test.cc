#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "actions/attach_out.h"
#include "actions/scan.h"
#include "bbs/log.h"
#include "jam/jam.h"
#include "mime/attach_build.h"
#include "mime/bbs_charset.h"
#include "mime/readable.h"
#include "mime/message_id.h"
#include "mime/rfc822.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/jam_fixture.h"
#include "support/jam_read.h"
#include "support/mail_servers.h"
#include "support/queue_files.h"
#include "support/run_binary.h"
#include "support/scan_area_test_base.h"

namespace quorvin::actions {
namespace {

using testing::BbsFixture;

constexpr std::int64_t kDate = 1796893507;  // Thu, 10 Dec 2026 09:05:07 UTC
constexpr msgOrigin kOrigin{1, 1796000000};
// The bytes of the base as they are, without MIME labels.
const mime::MailText kRaw{true};

jam::Article Msg(std::string from, std::string to, std::string subject, std::string body) {
  jam::Article a;
  a.From = std::move(from);
  a.To = std::move(to);
  a.Subject = std::move(subject);
  a.Body = std::move(body);
  a.Date = kDate;
  return a;
}

class Scan : public testing::ScanAreaTest {
 protected:
  void SetUp() override {
    bbs.AddArea(2, "");  // an area without a name is not scanned
    ScanAreaTest::SetUp();
  }
  static std::string Body(const queue::NewsArticle& a) {
    std::string b = a.Body;
    EXPECT_FALSE(b.empty());
    if (!b.empty() && b.back() == '\0') b.pop_back();
    return b;
  }
};

TEST_F(Scan, ComposesHeaderKludgesAndBody) {
  jam::Article a = Msg("John Smith", "jane@example.org", "Hello", "line one\nline two");
  a.Kludges = {"MSGID: 2:280/1 12345678", "INTL 2:280/1 2:280/2", "pid: x", "TZUTC: 0100", "ChRs: LATIN-1 2",
               "Via something"};
  EXPECT_EQ(composeScanMessage(a, "bbs.example.org", bbs::Addr{2, 280, 1, 0}, kOrigin, kRaw),
            "Date: Thu, 10 Dec 2026 09:05:07 +0000\r\n"
            "Message-ID: <12345678.2-280-1-0@bbs.example.org>\r\n"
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
  std::string m = composeScanMessage(b, "", bbs::Addr{2, 280, 1, 0}, kOrigin, kRaw);
  EXPECT_NE(m.find("From: \"Ann@Example.ORG\" <Ann@Example.ORG>\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("To: x  Bcc: victim@example.org\r\nX-Mailer"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: Hi there\r\n\r\n"), std::string::npos) << m;
  EXPECT_EQ(m.substr(m.size() - 4), "\r\n\r\n");
  jam::Article c = Msg("Sysop Name", "x@y", "s", "b\n");
  EXPECT_NE(composeScanMessage(c, "", bbs::Addr{2, 280, 1, 0}, kOrigin, kRaw).find("<sysop.name@p0.f1.n280.z2.fidonet.org>"),
            std::string::npos);
}

// By default the texts go out as UTF-8 read from the BBS's set (or the one
// the message's CHRS line names), with MIME labels and encoded words.
TEST_F(Scan, ReadableMessageIsUtf8WithLabelsAndEncodedWords) {
  // Code page 437: \x81 is ü, \xe1 ß, \x94 ö, \x89 ë.
  jam::Article a = Msg("J\x81rgen M\x81ller", "Zo\x89 <zoe@example.net>", "Gr\x81\xe1" "e aus K\x94ln",
                       "Gr\x81\xe1" "e\nZeile 2\n");
  a.Kludges = {"INTL 2:280/1 2:280/2", "CHRS: CP437 2"};
  std::string m = composeScanMessage(a, "bbs.example.org", bbs::Addr{2, 280, 1, 0}, kOrigin);
  std::string head = m.substr(0, m.find("\r\n\r\n") + 2);
  EXPECT_THAT(head, ::testing::HasSubstr(
                        "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <jurgen.muller@bbs.example.org>\r\n"));
  EXPECT_THAT(head, ::testing::HasSubstr("To: =?UTF-8?Q?Zo=C3=AB?= <zoe@example.net>\r\n"));
  EXPECT_EQ(mime::DecodedHeaderValue("Subject", m), "Gr\u00fc\u00df" "e aus K\u00f6ln");
  EXPECT_THAT(head, ::testing::HasSubstr("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                                         "Content-Transfer-Encoding: 8bit\r\n"));
  EXPECT_TRUE(mime::IsAscii(head)) << head;
  EXPECT_EQ(m.substr(m.find("\r\n\r\n") + 4), "(INTL 2:280/1 2:280/2)\r\nGr\u00fc\u00df" "e\r\nZeile 2\r\n");

  // A message another program wrote in Latin-1 says so in its CHRS line;
  // a line longer than 998 octets goes out quoted-printable.
  jam::Article b = Msg("Ann", "x@y", "s", "\xfc" + std::string(1000, 'x') + "\n");
  b.Kludges = {"CHRS: LATIN-1 2"};
  std::string mb = composeScanMessage(b, "bbs.example.org", bbs::Addr{2, 280, 1, 0}, kOrigin);
  EXPECT_THAT(mb, ::testing::HasSubstr("Content-Transfer-Encoding: quoted-printable\r\n\r\n=C3=BCxxx"));

  // A UTF-8 BBS: a name with nothing to transliterate still gets an
  // address of its own; its display name is the real name.
  jam::Article c = Msg("\u5c71\u7530 \u592a\u90ce", "x@y", "\u4ef6\u540d", "\u672c\u6587\n");
  std::string mc = composeScanMessage(c, "bbs.example.org", bbs::Addr{2, 280, 1, 0}, kOrigin,
                                      mime::MailText{.set = mime::BbsCharset::UTF8});
  EXPECT_EQ(mime::DecodedHeaderValue("From", mc),
            "\u5c71\u7530 \u592a\u90ce <" + asciiLocalName("\u5c71\u7530 \u592a\u90ce") + "@bbs.example.org>");
  EXPECT_TRUE(asciiLocalName("\u5c71\u7530 \u592a\u90ce").starts_with("user"));
  EXPECT_NE(asciiLocalName("\u5c71\u7530"), asciiLocalName("\u592a\u90ce"));
  EXPECT_EQ(asciiLocalName("Zo\u00eb O\u2019Brien-\u00c5se"), "Zoe O'Brien-Ase");
  EXPECT_EQ(asciiLocalName("Plain Name"), "Plain Name");

  // A file attach: the text part keeps the labels of the text, a file name
  // that is not ASCII goes in RFC 2231 form.
  bbs.dir.Write("attach/up9/r\u00e9sum\u00e9.txt", "cv");
  std::string packed = mime::mimeAttachFiles(m, {bbs.dir.Sub("attach/up9/r\u00e9sum\u00e9.txt")}, true);
  EXPECT_THAT(packed, ::testing::HasSubstr("Content-Type: text/plain; charset=UTF-8\r\n"
                                           "Content-Transfer-Encoding: 8bit\r\n\r\n(INTL"));
  EXPECT_THAT(packed, ::testing::HasSubstr("filename*=UTF-8''r%C3%A9sum%C3%A9.txt\r\n"));
  EXPECT_EQ(mime::DecodedHeaderValue("Subject", packed), "Gr\u00fc\u00df" "e aus K\u00f6ln");
  EXPECT_EQ(std::count(packed.begin(), packed.end(), '\n'), std::count(packed.begin(), packed.end(), '\r'));
}

TEST_F(Scan, MessageIdAndThreadLines) {
  // An answer to a tossed Internet message: its REPLY names the message id
  // the toss stored ("MSGID: 0:0/0 <id>" becomes "REPLY: 0:0/0 <id>").
  jam::Article a = Msg("John Smith", "jane@example.org", "Re: Hello", "answer\n");
  a.Num = 17;
  a.Kludges = {"MSGID: 2:280/1.5 00abcdef", "REPLY: 0:0/0 <CAF+x1.y@mail.example.org>"};
  EXPECT_EQ(composeScanMessage(a, "bbs.example.org", bbs::Addr{2, 280, 1, 0}, kOrigin, kRaw),
            "Date: Thu, 10 Dec 2026 09:05:07 +0000\r\n"
            "Message-ID: <00abcdef.2-280-1-5@bbs.example.org>\r\n"
            "In-Reply-To: <CAF+x1.y@mail.example.org>\r\n"
            "References: <CAF+x1.y@mail.example.org>\r\n"
            "From: \"John Smith\" <john.smith@bbs.example.org>\r\n"
            "To: jane@example.org\r\n"
            "X-Mailer: Tarvik/W32 v0.11.b1-kx\r\n"
            "Subject: Re: Hello\r\n"
            "\r\n"
            "answer\r\n");

  // The subfields win over kludge lines; a REPLY naming an FTN message gives
  // the id that message went out with; no MSGID gives the local form.
  jam::Article parent = Msg("Ann Other", "x@example.org", "Hello", "");
  parent.MsgID = "2:280/1 1234abcd";
  std::string parentMsg = composeScanMessage(parent, "", bbs::Addr{2, 280, 1, 0}, kOrigin);
  jam::Article b = Msg("John Smith", "x@example.org", "Re: Hello", "");
  b.Num = 3;
  b.ReplyID = "2:280/1 1234ABCD";
  b.Kludges = {"REPLY: 0:0/0 <other@example.org>"};
  std::string m = composeScanMessage(b, "", bbs::Addr{2, 280, 1, 0}, kOrigin, kRaw);
  EXPECT_EQ(mime::headerValue("Message-ID:", parentMsg), "<1234abcd.2-280-1-0@p0.f1.n280.z2.fidonet.org>");
  EXPECT_EQ(mime::headerValue("In-Reply-To:", m), mime::headerValue("Message-ID:", parentMsg));
  EXPECT_EQ(mime::headerValue("Message-ID:", m), "<3.1.1796000000@p0.f1.n280.z2.fidonet.org>");

  // A REPLY that names nothing adds no line, and none of its bytes reach
  // the header.
  for (const char* reply : {"0:0/0 a@b\rBcc: victim@example.org", "0:0/0 a@b\nX: y", "John <j@example.org>",
                            "2:280/1 not-hex", "0:0/0"}) {
    jam::Article c = Msg("John Smith", "x@example.org", "s", "");
    c.ReplyID = reply;
    std::string h = composeScanMessage(c, "bbs.example.org", bbs::Addr{2, 280, 1, 0}, kOrigin);
    EXPECT_EQ(h.find("In-Reply-To:"), std::string::npos) << reply;
    EXPECT_EQ(h.find("References:"), std::string::npos) << reply;
    EXPECT_EQ(h.find("victim"), std::string::npos) << reply;
  }
}

TEST_F(Scan, QueuedAgainKeepsItsIdOtherMessagesGetTheirOwn) {
  bbs.AddArea(3, "other", "other.group");
  bbs.WriteAll();
  g = bbs.Load();
  std::string otherBase = jam::jamBase(bbs.areas.back().JAMBase);
  std::vector<std::int64_t> nums;
  for (int i = 0; i < 3; ++i) {
    nums.push_back(Add(Msg("John Smith", "jane@example.org", "m" + std::to_string(i), "same body\n")));
    ASSERT_TRUE(jam::AppendMsg(otherBase, Msg("John Smith", "jane@example.org", "o", "same body\n")));
  }
  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), "bbs.example.org"));
  // As after a kill between queueing and flagging: the message is in the
  // queue but not flagged. The next scan flags it and does not queue it
  // again.
  ASSERT_TRUE(jam::jamChangeAttr(base, nums[0], [](std::uint32_t a) { return a & ~jam::jamSent; }));
  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), "bbs.example.org"));
  EXPECT_EQ(Queue().size(), 3u);
  EXPECT_TRUE(Sent(nums[0]));
  // As after a power cut that lost a flag once the message was posted (and
  // the queue purged): it is queued again, under the same Message-ID.
  auto posted = Queue();
  ASSERT_EQ(posted.size(), 3u);
  ASSERT_TRUE(testing::rewriteNewsFile(bbs::EmailOutPath(g), {posted[0], posted[2]}));
  ASSERT_TRUE(jam::jamChangeAttr(base, nums[1], [](std::uint32_t a) { return a & ~jam::jamSent; }));
  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), "bbs.example.org"));
  ASSERT_TRUE(ScanMsgArea(g, 3, bbs::EmailOutPath(g), "bbs.example.org"));
  auto q = Queue();
  ASSERT_EQ(q.size(), 6u);
  q.insert(q.begin() + 1, posted[1]);  // the order of the first scan again: 0 1 2 1 o o o
  std::vector<std::string> ids;
  for (const auto& r : q) ids.push_back(mime::headerValue("Message-ID:", Body(r)));
  EXPECT_EQ(ids[3], ids[1]);
  EXPECT_EQ(Body(q[3]), Body(q[1]));
  ids.erase(ids.begin() + 3);
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size()) << ::testing::PrintToString(ids);
  for (const auto& id : ids) EXPECT_TRUE(mime::isBareMsgId(id.substr(1, id.size() - 2))) << id;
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
  EXPECT_NE(Body(q[0]).find("Subject: first\r\n"), std::string::npos);
  EXPECT_TRUE(Body(q[0]).ends_with("\r\n\r\nbody 1\r\n")) << Body(q[0]);
  EXPECT_NE(Body(q[1]).find("From: \"Ann Other\" <ann.other@bbs.example.org>\r\n"), std::string::npos);
  EXPECT_TRUE(Sent(n1));
  EXPECT_TRUE(Sent(n4));
  EXPECT_FALSE(testing::ReadMsgOf(base, n3));  // deleted: neither queued nor readable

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
  env.fault = [](std::string_view op, std::string_view path) {
    return op == "open" && path.find("emailout.tvk") != std::string_view::npos
               ? std::make_error_code(std::errc::no_space_on_device)
               : std::error_code{};
  };
  auto s = ScanMsgArea(g, 1, bbs::EmailOutPath(g), "");
  env.fault = nullptr;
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
  EXPECT_EQ(mime.find("\r\nMessage-ID: <"), mime.find("\r\n"));  // still the line after Date
  EXPECT_LT(mime.find("filename=\"B.TXT\""), mime.find("filename=\"a.txt\""));
  EXPECT_EQ(mime.find("DSZLOG"), std::string::npos);
  EXPECT_EQ(mime.find("filename=\"x\""), std::string::npos);
  EXPECT_NE(mime.find("\r\n\r\nsee files\r\n--Tarvik-"), std::string::npos);

  std::string plain = Body(q[1]);
  EXPECT_EQ(plain.find("multipart"), std::string::npos);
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
  auto num = Add(Msg("John Smith", "jane@example.org", "via the binary", "hello\n"));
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
            "Message-ID: <" + std::to_string(num) + ".1." + std::to_string(jam::jamCreated(base).value()) +
                "@bbs.example.org>\r\n"
            "From: \"John Smith\" <john.smith@bbs.example.org>\r\n"
            "To: jane@example.org\r\n"
            "X-Mailer: Tarvik/W32 v0.11.b1-kx\r\n"
            "Subject: via the binary\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=US-ASCII\r\n"
            "Content-Transfer-Encoding: 7bit\r\n\r\n"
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
  auto num = Add(Msg("John Smith", "bob@quorvin.test", marker, "first line\nsecond line\n"));
  auto r = Run(testing::MailServers::kPass);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(" * Connecting to localhost:" + std::to_string(ms->sub) + ", success!\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(platform::Exists(bbs::EmailOutPath(g)));  // all sent: the queue is gone
  auto got = ms->WaitForMessage("Subject: " + marker + "\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::StripServerHeaders(*got, "Date: "),
            "Date: Thu, 10 Dec 2026 09:05:07 +0000\n"
            "Message-ID: <" + std::to_string(num) + ".1." + std::to_string(jam::jamCreated(base).value()) +
                "@quorvin.test>\n"
            "From: \"John Smith\" <john.smith@quorvin.test>\n"
            "To: bob@quorvin.test\n"
            "X-Mailer: Tarvik/W32 v0.11.b1-kx\n"
            "Subject: " + marker + "\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=US-ASCII\n"
            "Content-Transfer-Encoding: 7bit\n\nfirst line\nsecond line\n\n");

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

namespace quorvin::actions {
namespace {

// Checks delivered messages with Python's own parser (email package, strict
// policy): each must have exactly one Message-ID, and it, In-Reply-To and
// References must parse as msg-ids without defects. Prints one line per
// file: Subject, Message-ID, In-Reply-To, References, tab-separated.
constexpr const char* kCheckIds = R"PY(
import email, email.policy, sys
from email.headerregistry import HeaderRegistry
reg = HeaderRegistry()
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        m = email.message_from_binary_file(f, policy=email.policy.strict)
    ids = m.get_all('Message-ID') or []
    if len(ids) != 1:
        sys.exit(f'{path}: {len(ids)} Message-ID fields')
    row = [str(m['Subject'])]
    for name in ('Message-ID', 'In-Reply-To', 'References'):
        v = m.get(name)
        if v is None:
            row.append('')
            continue
        h = reg('Message-ID', str(v))
        if h.defects or str(h) != str(v).strip():
            sys.exit(f'{path}: {name} {str(v)!r}: {h.defects}')
        row.append(str(h))
    print('\t'.join(row))
)PY";

struct DeliveredIds {
  std::string subject, id, inReplyTo, references;
};

// The delivered messages that contain marker, as the checker above reads them.
std::vector<DeliveredIds> CheckedIds(const testing::MailServers& ms, const std::string& marker) {
  std::vector<std::string> args = {"-c", kCheckIds};
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(ms.maildir + "/new", ec))
    if (testing::ReadNative(e.path()).find(marker) != std::string::npos) args.push_back(e.path());
  auto r = testing::RunProgram("/usr/bin/python3", args, "/");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<DeliveredIds> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::size_t pos = 0;
    for (std::size_t tab; (tab = line.find('\t', pos)) != std::string::npos; pos = tab + 1)
      f.push_back(line.substr(pos, tab - pos));
    f.push_back(line.substr(pos));
    EXPECT_EQ(f.size(), 4u) << line;
    if (f.size() == 4) out.push_back({f[0], f[1], f[2], f[3]});
  }
  return out;
}

TEST_F(ScanAndPostBinary, DeliveredIdsAreValidStableAndThread) {
  std::string marker = "ids-" + std::to_string(::getpid());
  // A tossed Internet message in another area, stored as the toss stores it,
  // and a BBS user's answer whose REPLY copies its MSGID, as a reader does.
  bbs.AddArea(4, "inbox");
  bbs.WriteAll();
  g = bbs.Load();
  std::string inbox = jam::jamBase(bbs.areas.back().JAMBase);
  jam::Article tossed = Msg("Jane <jane@quorvin.test>", "John Smith", "Hello", "question\n");
  tossed.MsgID = "CAF." + marker + "@mail.quorvin.test";
  tossed.Kludges = {"MSGID: 0:0/0 " + tossed.MsgID};
  tossed.Sent = true;
  auto tn = jam::AppendMsg(inbox, tossed);
  ASSERT_TRUE(tn);
  auto original = testing::ReadMsgOf(inbox, *tn);
  ASSERT_TRUE(original && !original->Kludges.empty());
  ASSERT_EQ(original->Kludges[0].rfind("MSGID: ", 0), 0u);

  jam::Article plain = Msg("John Smith", "bob@quorvin.test", marker + " plain", "no MSGID\n");
  auto plainNum = Add(plain);
  jam::Article answer = Msg("John Smith", "jane@quorvin.test", marker + " answer", "my answer\n");
  answer.MsgID = "2:280/1 5eed0001";
  answer.ReplyID = original->Kludges[0].substr(7);
  Add(answer);

  // Scan, then post the same queue twice (a retry after a lost reply).
  auto run = [&](std::vector<std::string> args) {
    args.push_back("-Equorvin.test");
    return testing::RunProgram(testing::QuorvinBinary(), args, bbs.dir.path(),
                               {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}, {"SSL_CERT_FILE", ms->caFile}});
  };
  std::string post = "-Ilocalhost:" + std::to_string(ms->bare);
  ASSERT_EQ(run({"-S", "-C1"}).exit_code, 0);
  std::string queued = testing::ReadNative(platform::NativePath(bbs::EmailOutPath(g)));
  ASSERT_FALSE(queued.empty());
  auto r = run({"-P", post});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  bbs.dir.Write("emailout.tvk", queued);
  r = run({"-P", post});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // And scan the plain message again, as after a kill before it was flagged.
  ASSERT_TRUE(jam::jamChangeAttr(base, plainNum, [](std::uint32_t a) { return a & ~jam::jamSent; }));
  r = run({"-S", "-C1", "-P", post});
  ASSERT_EQ(r.exit_code, 0) << r.out;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ms->CountMessages(marker) < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto got = CheckedIds(*ms, marker);
  ASSERT_EQ(got.size(), 5u);
  std::map<std::string, std::set<std::string>> idsBySubject;
  for (const auto& d : got) {
    idsBySubject[d.subject].insert(d.id);
    if (d.subject == marker + " answer") {
      EXPECT_EQ(d.id, "<5eed0001.2-280-1-0@quorvin.test>");
      EXPECT_EQ(d.inReplyTo, "<" + tossed.MsgID + ">");
      EXPECT_EQ(d.references, "<" + tossed.MsgID + ">");
    } else {
      EXPECT_EQ(d.inReplyTo, "") << d.subject;
      EXPECT_EQ(d.references, "") << d.subject;
    }
  }
  ASSERT_EQ(idsBySubject.size(), 2u);
  // Three deliveries of the plain message and two of the answer, each with
  // one id throughout; the two messages' ids differ.
  ASSERT_EQ(idsBySubject[marker + " plain"].size(), 1u);
  ASSERT_EQ(idsBySubject[marker + " answer"].size(), 1u);
  EXPECT_NE(*idsBySubject[marker + " plain"].begin(), *idsBySubject[marker + " answer"].begin());
  EXPECT_EQ(ms->CountMessages(marker + " plain"), 3);
}

}  // namespace
}  // namespace quorvin::actions
