#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "actions/attach_in.h"
#include "actions/toss.h"
#include "base/base64.h"
#include "base/text.h"
#include "bbs/fdb.h"
#include "bbs/files.h"
#include "bbs/log.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "mime/bbs_charset.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/jam_fixture.h"
#include "support/jam_read.h"
#include "support/queue_files.h"
#include "support/queue_fixture.h"
#include "support/test_env.h"

namespace quorvin::actions {
namespace {

using testing::BbsFixture;
namespace files = bbs::files;

constexpr std::int64_t kNow = 1796913015;  // Thu, 10 Dec 2026 14:30:15 UTC
const std::string kPNG("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\x01\x02\x03", 19);

// One inbound queue record (article number 1).
std::string Rec(const std::string& group, std::int32_t area, const std::string& body, bool email = true,
                std::int32_t extraAttr = 0) {
  return testing::QueueRecord(group, static_cast<std::int32_t>(body.size() + 1), body + std::string(1, '\0'), 1, area,
                              (email ? queue::ArtEmail : 0) | extraAttr);
}

std::string Mail(const std::string& headers, const std::string& text) { return headers + "\r\n" + text; }

struct Att {
  std::string name, type, data;
};
// A multipart/mixed mail: a plain text part, then each attachment in base64.
std::string MimeMail(const std::string& headers, const std::string& text, const std::vector<Att>& atts) {
  std::string m = headers + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BnD\"\r\n\r\n";
  m += "--BnD\r\nContent-Type: text/plain\r\n\r\n" + text + "\r\n";
  for (const auto& a : atts) {
    m += "--BnD\r\nContent-Type: " + a.type + "\r\nContent-Transfer-Encoding: base64\r\n";
    if (!a.name.empty()) m += "Content-Disposition: attachment; filename=\"" + a.name + "\"\r\n";
    m += "\r\n" + base::EncodeBase64Lines(a.data);
  }
  return m + "--BnD--\r\n";
}

class Toss : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    unsetenv("DSZLOG");
    env.clock = kNow;
    env.Capture();
    bbs.config.LogFileName = "";
    bbs.config.AttachPath = bbs.dir.Sub("attach");
    bbs.config.FileBase = bbs.dir.Sub("fdb");
    bbs.AddArea(1, "email", "inet.mail");
    bbs.AddArea(2, "other");
    bbs.tvk[0].AttachArea = 5;
    bbs.AddUser("Mary Jones");
    bbs.AddUser("Jim Forward").ForwardTo = "Mary Jones";
    bbs.AddUser("Blank Forward").ForwardTo = "   ";
    files::FilesArea fa;
    fa.AreaNum = 5;
    fa.Name = "Mail attachments";
    fa.FilePath = bbs.dir.Sub("files/mail");
    fileAreas = {fa};
    Write();
  }
  void TearDown() override { unsetenv("DSZLOG"); }
  void Write() {
    bbs.WriteAll();
    std::string ra;
    for (const auto& a : fileAreas) ra += files::EncodeFilesArea(a);
    bbs.dir.Write("FILES.RA", ra);
    g = bbs.Load();
  }
  std::string QueuePath() const { return bbs.dir.Sub("email_in.tvk"); }
  void Queue(const std::vector<std::string>& recs) {
    std::string all;
    for (const auto& r : recs) all += r;
    bbs.dir.Write("email_in.tvk", all);
  }
  std::vector<queue::NewsArticle> Left() {
    auto q = testing::readNewsFile(QueuePath());
    EXPECT_TRUE(q) << q.error().text();
    return q ? *q : std::vector<queue::NewsArticle>{};
  }
  Status Run(const mime::MailText& mode = {}) { return ProcessNewArticles(g, QueuePath(), mode); }
  std::vector<jam::Article> Msgs(std::size_t area = 0) { return bbs.Articles(area); }
  // Tosses one mail for John Smith, raw or readable; the area's articles
  // afterwards, none when the toss failed.
  std::vector<jam::Article> TossForJohn(const std::string& mail, bool raw) {
    Queue({Rec("John Smith", 1, mail)});
    Status s = Run(mime::MailText{.raw = raw});
    EXPECT_TRUE(s) << s.error().text();
    return s ? Msgs() : std::vector<jam::Article>{};
  }
  std::string Log() { return bbs.dir.Read("tarvik0.log"); }
  std::string AtDir(const std::string& name = "AT143015") { return bbs.dir.Sub("attach/" + name); }
  std::vector<std::string> List(const std::string& native) {
    auto l = platform::ListDir(native);
    return l ? *l : std::vector<std::string>{};
  }
  std::vector<files::Entry> Fdb() {
    auto e = files::ReadFDB(g, fileAreas[0]);
    EXPECT_TRUE(e) << e.error().text();
    return e ? *e : std::vector<files::Entry>{};
  }
  void FailOn(std::string op, std::string pathPart) {
    env.fault = [op, pathPart](std::string_view o, std::string_view p) {
      return o == op && p.find(pathPart) != std::string_view::npos ? std::make_error_code(std::errc::no_space_on_device)
                                                                   : std::error_code{};
    };
  }

  testing::TestEnv env;
  std::string& out = env.out;
  BbsFixture bbs;
  std::vector<files::FilesArea> fileAreas;
  bbs::GlobalCfg g;
};

TEST(SplitRFC822, FieldsAndText) {
  std::string raw =
      "from: First <a@x>\r\n"
      "From:   Ann Lee <ann@example.org>  \r\n"
      "TO: john@example.org\r\n"
      "Subject: =?utf-8?q?caf=C3=A9?=\r\n"
      "Subject: second subject\r\n"
      "\tfolded continuation\r\n"
      "References: <r1@x> <r2@x>\r\n"
      "References: <r3@x>\r\n"
      "Message-ID: <m1@x>\r\n"
      "Date: Thu, 10 Dec 2026 09:05:07 +0000\r\n"
      "X-Other: From: nobody\r\n"
      "\r\n"
      "To: a header-like body line\r\n"
      "\r\n"
      "last\r\n";
  raw += std::string(2, '\0');  // as stored in the queue
  RFC822Parts p = splitRFC822(raw);
  EXPECT_EQ(p.from, "Ann Lee <ann@example.org>");
  EXPECT_EQ(p.to, "john@example.org");
  EXPECT_EQ(p.subj, "second subject");
  EXPECT_EQ(p.reply, "<r2@x>");  // the parent: the last id of the first References
  EXPECT_EQ(p.msgid, "<m1@x>");
  EXPECT_EQ(p.date, "Thu, 10 Dec 2026 09:05:07 +0000");
  EXPECT_EQ(p.text, "To: a header-like body line\r\n\r\nlast\r\n");

  // Reply-To wins over References in either order; References without a
  // blank, folded, or with nothing on its first line; ids without brackets.
  EXPECT_EQ(splitRFC822("References: <a@x>\nReply-To: r@x\n\nb").reply, "r@x");
  EXPECT_EQ(splitRFC822("Reply-To: r@x\nReferences: <a@x>\n\nb").reply, "r@x");
  EXPECT_EQ(splitRFC822("References:<a@x>\n\nb").reply, "<a@x>");
  EXPECT_EQ(splitRFC822("References:\n <a@x>\n\nb").reply, "<a@x>");
  EXPECT_EQ(splitRFC822("References: <a@x>\n <b@x>\n\t<c@x> \n \nX-Y: <d@x>\n\nb").reply, "<c@x>");
  EXPECT_EQ(splitRFC822("References: a@x b@x\n\nb").reply, "b@x");
  // Lone CRs end lines too; without an empty line there is no text.
  RFC822Parts q = splitRFC822("Subject: s\rFrom: f\r\rbody");
  EXPECT_EQ(q.subj, "s");
  EXPECT_EQ(q.from, "f");
  EXPECT_EQ(q.text, "body");
  EXPECT_EQ(splitRFC822("Subject: only a header").text, "");
  // Values are taken as they stand: encoded words stay encoded.
  EXPECT_EQ(splitRFC822("Subject: =?utf-8?q?caf=C3=A9?=\nFrom: \"A B\" <a@b>\n\nx").subj, "=?utf-8?q?caf=C3=A9?=");
}

// Mail for an area MESSAGES.RA does not have waits in the queue, and the
// log says so once for that area, not once for every record.
TEST_F(Toss, RecordsForAnUnknownAreaAreKeptAndNamed) {
  Queue({Rec("John Smith", 9, Mail("Subject: one\r\n", "x")), Rec("John Smith", 1, Mail("Subject: two\r\n", "y")),
         Rec("Ann Lee", 9, Mail("Subject: three\r\n", "z"))});
  ASSERT_TRUE(Run());
  std::string log = Log();
  const std::string kept = "  !  Toss: mail for John Smith is kept in " + QueuePath() + ": message area 9 is not in " +
                           bbs.dir.Sub("MESSAGES.RA") + "\r\n";
  EXPECT_NE(log.find(kept), std::string::npos) << log;
  EXPECT_EQ(log.find("message area 9", log.find(kept) + kept.size()), std::string::npos) << log;
  EXPECT_NE(log.find("  >  Toss: tossed 1, kept 2\r\n"), std::string::npos) << log;
  auto left = testing::readNewsFile(QueuePath());
  ASSERT_TRUE(left) << left.error().text();
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].AreaNum, 9);
  EXPECT_EQ((*left)[1].AreaNum, 9);
}

TEST_F(Toss, GroupsFieldsAndConsoleLines) {
  Queue({Rec("John Smith", 1,
             Mail("From: Ann Lee <ann@example.org>\r\nTo: someone.else@example.org\r\nSubject: Hello\r\n"
                  "Message-ID: <abc@example.org>\r\nReferences: <r1@x> <r2@x>\r\n"
                  "Date: Thu, 10 Dec 2026 09:05:07 +0000\r\n",
                  "Line one\r\nLine two\r\n")),
         Rec("John Smith", 1, Mail("Subject: no sender\r\n", "x")),
         Rec("John Smith", 1, Mail("From: a@b\r\n", "no subject")),
         Rec("Ann Lee", 2, Mail("From: news@x\r\nSubject: to all\r\n", "public"), false),
         Rec("Ann Lee", 1, Mail("From: x@y\r\nTo: j@x\r\nReply-To: <reply@x>\r\nReferences: <r@x>\r\n", "r"))});
  ASSERT_TRUE(Run());
  EXPECT_EQ(out,
            " * Tossing articles into message base\n"
            " * Processing mail from John Smith (#3)\n"
            " * Processing mail from Ann Lee (#2)\n"
            "   (5 messages processed)\n");
  EXPECT_FALSE(platform::Exists(QueuePath()));
  std::string log = Log();
  EXPECT_NE(log.find("  >  Tossing articles into message base\r\n"), std::string::npos);
  EXPECT_NE(log.find("  >  Tossing completed (5 articles processed)\r\n"), std::string::npos);
  EXPECT_NE(log.find("  >  Toss: tossed 5, kept 0\r\n"), std::string::npos);

  auto m = Msgs(0);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].From, "Ann Lee <ann@example.org>");
  EXPECT_EQ(m[0].To, "John Smith");  // the name collect chose wins over To:
  EXPECT_EQ(m[0].Subject, "Hello");
  EXPECT_EQ(m[0].Date, 1796893507);
  EXPECT_EQ(m[0].MsgID, "abc@example.org");
  EXPECT_EQ(m[0].ReplyID, "r2@x");  // the parent: the last id of References
  EXPECT_EQ(m[0].Kludges,
            (std::vector<std::string>{"MSGID: 0:0/0 abc@example.org", "REPLY: 0:0/0 r2@x", "CHRS: CP437 2"}));
  EXPECT_EQ(m[0].Body, "Line one\nLine two\n");
  EXPECT_EQ(m[0].Attr, TossAttr | jam::jamPrivate);
  EXPECT_TRUE(m[0].Private && m[0].Sent && !m[0].FAttach);

  EXPECT_EQ(m[1].From, "Tarvik (unknown sender)");
  EXPECT_EQ(m[1].Date, kNow);  // no Date field: now
  EXPECT_EQ(m[1].Kludges, std::vector<std::string>{"CHRS: CP437 2"});  // no ids: only the charset
  EXPECT_EQ(m[2].Subject, "John Smith");  // no subject: the group name
  EXPECT_EQ(m[3].ReplyID, "reply@x");
  EXPECT_EQ(m[3].Kludges, (std::vector<std::string>{"REPLY: 0:0/0 reply@x", "CHRS: CP437 2"}));

  auto pub = Msgs(1);
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].To, "All");  // not mail and no To field
  EXPECT_FALSE(pub[0].Private);
  EXPECT_EQ(pub[0].Attr, TossAttr);
}

// Header fields longer than a JAM subfield may be are cut to what every
// reader takes (the block stays far below the 4000 bytes a reader may cap
// it at), so the message keeps its names and subject; the REPLY line and
// subfield name the parent, the last id of References, not the list.
TEST_F(Toss, LongFieldsKeepTheMessageReadable) {
  std::string refs;
  for (int i = 0; i < 300; ++i) refs += " <ref" + std::to_string(i) + ".long.thread@lists.example.org>";
  const std::string subject = std::string(3000, 's') + " end";
  const std::string mail = "From: Ann Lee <ann@example.org>\r\nTo: bob@bbs.example\r\nSubject: " + subject +
                           "\r\nMessage-ID: <" + std::string(150, 'm') + "@example.org>\r\nReferences:" + refs +
                           "\r\n\r\nthe text\r\n";
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "readable");
    auto m = TossForJohn(mail, raw);
    ASSERT_FALSE(m.empty());
    const jam::Article& a = m.back();
    EXPECT_EQ(a.From, "Ann Lee <ann@example.org>");
    EXPECT_EQ(a.To, "John Smith");
    EXPECT_EQ(a.Subject, subject.substr(0, 100));
    EXPECT_EQ(a.MsgID, std::string(100, 'm'));
    EXPECT_EQ(a.ReplyID, "ref299.long.thread@lists.example.org");
    EXPECT_EQ(a.Kludges.at(0), "MSGID: 0:0/0 " + std::string(150, 'm') + "@example.org");
    EXPECT_EQ(a.Kludges.at(1), "REPLY: 0:0/0 ref299.long.thread@lists.example.org");
    EXPECT_EQ(a.Body, "the text\n");
    std::string jhr = bbs.dir.Read("msgs/email.jhr");
    std::uint32_t off = testing::U32At(bbs.dir.Read("msgs/email.jdx"), 8 * (m.size() - 1) + 4);
    EXPECT_LT(testing::U32At(jhr, off + 8), jam::jamSubMax);
  }
}

// A 0 byte in the text is left out in both modes: the stored text holds
// none, so no reader ends the message there.
TEST_F(Toss, ZeroBytesInTheTextCutNothing) {
  const std::string mail = Mail("Subject: nul\r\n", std::string("before\0after\r\nline two\0\r\n", 25));
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "readable");
    auto m = TossForJohn(mail, raw);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().Body, "beforeafter\nline two\n");
    EXPECT_EQ(bbs.dir.Read("msgs/email.jdt").find('\0'), std::string::npos);
  }
}

TEST_F(Toss, ForwardingNameFromTheUserBase) {
  Queue({Rec("Jim Forward", 1, Mail("Subject: a\r\n", "x")), Rec("Blank Forward", 1, Mail("Subject: b\r\n", "x")),
         Rec("jim   forward", 1, Mail("Subject: c\r\n", "x"))});
  ASSERT_TRUE(Run());
  auto m = Msgs();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].To, "Mary Jones");
  EXPECT_EQ(m[1].To, "Blank Forward");  // a blank forwarding name is none
  EXPECT_EQ(m[2].To, "Mary Jones");     // found the way the BBS folds names
}

TEST_F(Toss, EmptyOrMissingQueue) {
  for (bool exists : {false, true}) {
    out.clear();
    if (exists) bbs.dir.Write("email_in.tvk", "");
    ASSERT_TRUE(Run());
    EXPECT_EQ(out, " * Tossing articles into message base\n   (no articles to process)\n");
    EXPECT_EQ(platform::Exists(QueuePath()), exists);  // an empty queue file is left alone
  }
  EXPECT_NE(Log().find("  >  Tossing completed, no articles processed\r\n"), std::string::npos);
  bbs.dir.Write("email_in.tvk", testing::QueueRecord("x", -5, ""));
  EXPECT_FALSE(Run());  // a damaged queue fails the action and stays
  EXPECT_TRUE(platform::Exists(QueuePath()));
}

// Records whose area does not exist or whose toss fails go back into the
// queue, in their order; records marked as tossed are dropped. The queue
// disappears once everything has been tossed.
TEST_F(Toss, WhatCannotBeTossedStaysQueued) {
  bbs.AddArea(3, "blocked").JAMBase = bbs.dir.Sub("blocker/base");
  bbs.dir.Write("blocker", "a file where the base's directory should be");
  Write();
  const std::string noArea = Rec("Nobody Here", 9, Mail("Subject: nowhere\r\n", "kept 1"));
  const std::string failing = Rec("Ann Lee", 3, Mail("Subject: blocked\r\n", "kept 2"));
  Queue({Rec("John Smith", 1, Mail("Subject: one\r\n", "1")), noArea,
         Rec("John Smith", 1, Mail("Subject: done before\r\n", "x"), true, queue::ArtTossed), failing,
         Rec("Ann Lee", 65536 + 1, Mail("Subject: two\r\n", "2"))});
  ASSERT_TRUE(Run());
  EXPECT_EQ(out,
            " * Tossing articles into message base\n"
            " * Processing mail from John Smith (#1)\n"
            " * Processing mail from Ann Lee (#2)\n"
            "   (3 messages processed)\n");
  auto m = Msgs();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].Subject, "two");
  EXPECT_NE(Log().find("  !  Toss: "), std::string::npos) << Log();
  EXPECT_NE(Log().find("blocker"), std::string::npos) << Log();
  EXPECT_EQ(bbs.dir.Read("email_in.tvk"), noArea + failing);

  // Once the base can be written, the second run tosses what it can.
  ASSERT_TRUE(platform::Remove(bbs.dir.Sub("blocker")));
  ASSERT_TRUE(platform::MakeDirs(bbs.dir.Sub("blocker")));
  ASSERT_TRUE(Run());
  EXPECT_EQ(bbs.dir.Read("email_in.tvk"), noArea);
  ASSERT_EQ(Msgs(2).size(), 1u);
  EXPECT_EQ(Msgs(2)[0].Body, "kept 2\n");

  bbs.AddArea(9, "nine");
  Write();
  ASSERT_TRUE(Run());
  EXPECT_FALSE(platform::Exists(QueuePath()));
  EXPECT_EQ(Msgs(3).at(0).Subject, "nowhere");
}

TEST_F(Toss, QueueThatCannotBeWrittenBackFailsTheRun) {
  const std::string first = Rec("Nobody Here", 9, Mail("Subject: nowhere\r\n", "kept"));
  Queue({first, Rec("John Smith", 1, "Subject: s\r\n\r\nx")});
  std::string before = bbs.dir.Read("email_in.tvk");
  FailOn("rename", "email_in.tvk");
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("inbound queue not cleared"), std::string::npos) << s.error().text();
  EXPECT_NE(Log().find("  !  Toss: inbound queue not cleared"), std::string::npos);
  // The same records, the tossed one marked: the next run does not toss it again.
  auto left = Left();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_FALSE(left[0].Tossed());
  EXPECT_TRUE(left[1].Tossed());
  before[first.size() + 113] |= queue::ArtTossed;  // record 2's Attribute
  EXPECT_EQ(bbs.dir.Read("email_in.tvk"), before);
  env.fault = nullptr;
  ASSERT_TRUE(Run());
  EXPECT_EQ(Msgs().size(), 1u);
}

// Each record is marked in the queue file as soon as its message is in the
// base, before the next one is tossed. A mark that cannot be written ends
// the run and leaves the queue as it is, the log naming the record; the
// next run tosses that record a second time, and no other.
TEST_F(Toss, RecordsAreMarkedAsTheyAreTossed) {
  Queue({Rec("John Smith", 1, Mail("Subject: one\r\n", "1")), Rec("John Smith", 1, Mail("Subject: two\r\n", "2")),
         Rec("Ann Lee", 1, Mail("Subject: three\r\n", "3"))});
  const std::string before = bbs.dir.Read("email_in.tvk");
  // Whenever a message goes into the base, the queue's marks so far.
  std::vector<std::string> marks;
  env.fault = [&](std::string_view op, std::string_view p) {
    if (op == "open" && p.find(".jdt") != std::string_view::npos) {
      std::string m;
      for (const auto& a : Left()) m += a.Tossed() ? '+' : '-';
      marks.push_back(m);
    }
    return std::error_code{};
  };
  ASSERT_TRUE(Run());
  EXPECT_EQ(marks, (std::vector<std::string>{"---", "+--", "++-"}));
  EXPECT_FALSE(platform::Exists(QueuePath()));

  out.clear();
  Queue({before});
  FailOn("open", "email_in.tvk");
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("inbound queue not marked: ", 0), 0u) << s.error().text();
  EXPECT_NE(Log().find("  !  Toss: could not mark record #1 (at offset 0) of " + QueuePath() + " as tossed ("),
            std::string::npos)
      << Log();
  EXPECT_EQ(out, " * Tossing articles into message base\n * Processing mail from John Smith (#1)\n");
  EXPECT_EQ(bbs.dir.Read("email_in.tvk"), before);
  ASSERT_EQ(Msgs().size(), 4u);

  env.fault = nullptr;
  ASSERT_TRUE(Run());
  std::vector<std::string> subjects;
  for (const auto& m : Msgs()) subjects.push_back(m.Subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"one", "two", "three", "one", "one", "two", "three"}));
  EXPECT_FALSE(platform::Exists(QueuePath()));

  // The queue cut short under the run (by another program) while the first
  // message is appended: the run stops at the record it cannot read, with
  // the first marked, and leaves the queue as it found it.
  out.clear();
  Queue({before});
  const std::size_t first = Rec("John Smith", 1, Mail("Subject: one\r\n", "1")).size();
  const std::string cut = before.substr(0, first + queue::NewsArticleSize + 5);  // in record 2's body
  bool once = false;
  env.fault = [&](std::string_view op, std::string_view p) {
    if (op == "open" && p.find(".jdt") != std::string_view::npos && !once) {
      once = true;
      bbs.dir.Write("email_in.tvk", cut);
    }
    return std::error_code{};
  };
  s = Run();
  env.fault = nullptr;
  ASSERT_FALSE(s);
  EXPECT_NE(Log().find("  !  Toss: could not read record #2 of " + QueuePath() + " (no queue record at offset "),
            std::string::npos)
      << Log();
  auto left = testing::readNewsQueue(QueuePath());
  ASSERT_TRUE(left) << left.error().text();
  ASSERT_EQ(left->arts.size(), 1u);
  EXPECT_TRUE(left->arts[0].Tossed());
  EXPECT_EQ(left->size, cut.size());
  ASSERT_EQ(Msgs().size(), 8u);
  (void)platform::Remove(QueuePath());

  // A toss killed after its last mark leaves the next one nothing to do.
  out.clear();
  Queue({Rec("John Smith", 1, Mail("Subject: one\r\n", "1"), true, queue::ArtTossed)});
  ASSERT_TRUE(Run());
  EXPECT_EQ(out, " * Tossing articles into message base\n   (0 messages processed)\n");
  EXPECT_FALSE(platform::Exists(QueuePath()));
  EXPECT_EQ(Msgs().size(), 8u);
}

TEST_F(Toss, MessageWithAttachmentsStoresThemAndNamesTheDirectory) {
  Queue({Rec("John Smith", 1,
             MimeMail("From: ann@example.org\r\nSubject: Photos\r\n", "See the pictures.",
                      {{"", "image/png", kPNG}, {"notes.txt", "text/plain", "some notes\n"}}))});
  ASSERT_TRUE(Run());
  auto m = Msgs();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Subject, base::ForceBack(AtDir()));
  EXPECT_TRUE(m[0].FAttach);
  EXPECT_EQ(m[0].Attr, TossAttrFAttach | jam::jamPrivate);
  EXPECT_EQ(m[0].Body, "See the pictures.\n");
  EXPECT_EQ(m[0].From, "ann@example.org");

  EXPECT_EQ(List(AtDir()), (std::vector<std::string>{"attach.png", "notes.txt"}));
  EXPECT_EQ(bbs.dir.Read("attach/AT143015/attach.png"), kPNG);
  EXPECT_EQ(bbs.dir.Read("attach/AT143015/notes.txt"), "some notes\n");
  std::string log = Log();
  EXPECT_NE(log.find("  >  Converting attachment (mime: image/png), file=attach.png\r\n"), std::string::npos);
  EXPECT_NE(log.find("  >  Converting attachment (mime: text/plain), file=notes.txt\r\n"), std::string::npos);

  // The file area holds copies and one entry each.
  EXPECT_EQ(bbs.dir.Read("files/mail/attach.png"), kPNG);
  auto ents = Fdb();
  ASSERT_EQ(ents.size(), 2u);
  EXPECT_EQ(ents[0].Hdr.Name, "attach.png");
  EXPECT_EQ(ents[0].Hdr.Size, kPNG.size());
  EXPECT_EQ(ents[0].Hdr.CRC32, 0xFFFFFFFFu);
  EXPECT_EQ(ents[0].Hdr.Uploader, "Quorvin");
  EXPECT_EQ(ents[0].Hdr.UploadDate, files::PackDOSTime(kNow));
  EXPECT_EQ(ents[0].Hdr.FileDate, files::PackDOSTime(kNow));
  EXPECT_EQ(ents[0].Hdr.LastDL, files::PackDOSTime(kNow));
  EXPECT_EQ(ents[0].Hdr.LfnPtr, -1);
  EXPECT_EQ(ents[1].Hdr.Name, "notes.txt");

  // The next message gets the next directory; an area without a file area
  // stores in the attachment directory only.
  Queue({Rec("Ann Lee", 2, MimeMail("Subject: x\r\n", "t", {{"b.bin", "application/octet-stream", "bb"}}), false)});
  ASSERT_TRUE(Run());
  EXPECT_EQ(Msgs(1).at(0).Subject, base::ForceBack(AtDir("AT143016")));
  EXPECT_EQ(List(AtDir("AT143016")), std::vector<std::string>{"b.bin"});
  EXPECT_EQ(Fdb().size(), 2u);
}

// A part whose header holds a raw control character does not cost the
// parts after it: in both modes the later attachment is stored, the broken
// part's body is kept as attach.bin, and the log says so.
TEST_F(Toss, PartWithAnUnreadableHeaderCostsNothingAfterIt) {
  std::string mail = MimeMail("From: ann@example.org\r\nSubject: parts\r\n", "The text.",
                              {{"first.pdf", "application/pdf\x1B", "%PDF one"},
                               {"later.pdf", "application/pdf", "%PDF two"}});
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "readable");
    std::error_code ec;
    std::filesystem::remove_all(bbs.dir.Sub("attach"), ec);
    auto m = TossForJohn(mail, raw);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().Body, "The text.\n");
    EXPECT_EQ(List(AtDir()), (std::vector<std::string>{"attach.bin", "later.pdf"}));
    EXPECT_EQ(bbs.dir.Read("attach/AT143015/later.pdf"), "%PDF two");
    EXPECT_EQ(bbs.dir.Read("attach/AT143015/attach.bin"), "JVBERiBvbmU=");  // as it stands, undecoded
    EXPECT_NE(Log().find("  !  Toss: 1 part of the message for John Smith with a header that cannot be read, kept "
                         "as a file where there is a body\r\n"),
              std::string::npos)
        << Log();
  }
}

// What a mail program sends (alternative parts, quoted-printable, encoded
// words) is stored as a reader shows it, in the BBS's set, with the CHRS
// line that names the set.
TEST_F(Toss, ReadableTextInTheBbsSet) {
  const std::string gmail =
      "From: =?utf-8?q?Zo=C3=AB_M=C3=BCller?= <zoe@example.net>\r\nTo: bob@bbs.example\r\n"
      "Subject: =?utf-8?b?R3LDvMOfZSBhdXMgWsO8cmljaCDigJM=?= Treffen\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"===b==\"\r\n\r\n--===b==\r\n"
      "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "wie geht=E2=80=99s? Im Caf=C3=A9 =E2=82=AC5.\r\n--===b==\r\nContent-Type: text/html; charset=\"utf-8\"\r\n\r\n"
      "<p>wie geht&rsquo;s?</p>\r\n--===b==--\r\n";
  struct Case {
    mime::MailText mode;
    std::string from, subject, body, chrs;
  } cases[] = {
      {{}, "Zo\x89 M\x81ller <zoe@example.net>", "Gr\x81\xe1" "e aus Z\x81rich - Treffen",
       "wie geht's? Im Caf\x82 EUR5.\n", "CHRS: CP437 2"},
      {{.set = mime::BbsCharset::Latin1}, "Zo\xeb M\xfcller <zoe@example.net>",
       "Gr\xfc\xdf" "e aus Z\xfcrich - Treffen", "wie geht's? Im Caf\xe9 EUR5.\n", "CHRS: LATIN-1 2"},
      {{.set = mime::BbsCharset::UTF8}, "Zo\u00eb M\u00fcller <zoe@example.net>",
       "Gr\u00fc\u00df" "e aus Z\u00fcrich \u2013 Treffen", "wie geht\u2019s? Im Caf\u00e9 \u20ac5.\n",
       "CHRS: UTF-8 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chrs);
    Queue({Rec("Bob M\x81ller", 1, gmail)});  // the queue holds names in code page 437
    ASSERT_TRUE(Run(c.mode));
    auto m = Msgs(0);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().From, c.from);
    EXPECT_EQ(m.back().Subject, c.subject);
    EXPECT_EQ(m.back().Body, c.body);
    EXPECT_EQ(m.back().To, mime::ToBbsText(c.mode.set, "Bob M\u00fcller"));
    EXPECT_EQ(m.back().Kludges.back(), c.chrs);
  }
}

TEST_F(Toss, RawModeTossesMessagesWithoutFilesAsReceived) {
  const std::string alt =
      "Subject: alt\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\n";
  Queue({Rec("John Smith", 1, Mail("Subject: plain\r\n", "just text\r\n")), Rec("John Smith", 1, alt)});
  ASSERT_TRUE(Run(mime::MailText{.raw = true}));
  auto m = Msgs();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Body, "just text\n");
  EXPECT_NE(m[1].Body.find("--b\nContent-Type: text/html\n\n<p>html</p>\n--b--\n"), std::string::npos) << m[1].Body;
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("attach")));
  EXPECT_EQ(Log().find("Converting"), std::string::npos);
}

// A name already taken is never overwritten: the file gets -1, -2, ... and
// the database entry names it as stored. Names are taken without regard to
// case, as the BBS sees them.
TEST_F(Toss, TakenNamesGetANumber) {
  bbs.dir.Write("files/mail/photo.jpg", "older photo");
  bbs.dir.Write("files/mail/REPORT.PDF", "older report");
  Queue({Rec("John Smith", 1,
             MimeMail("Subject: x\r\n", "t",
                      {{"photo.jpg", "image/jpeg", "\xFF\xD8\xFF first"},
                       {"photo.jpg", "image/jpeg", "\xFF\xD8\xFF second"},
                       {"report.pdf", "application/pdf", "%PDF new"}}))});
  ASSERT_TRUE(Run());
  EXPECT_EQ(List(AtDir()), (std::vector<std::string>{"photo-1.jpg", "photo.jpg", "report.pdf"}));
  EXPECT_EQ(bbs.dir.Read("attach/AT143015/photo.jpg"), "\xFF\xD8\xFF first");
  EXPECT_EQ(bbs.dir.Read("attach/AT143015/photo-1.jpg"), "\xFF\xD8\xFF second");

  EXPECT_EQ(bbs.dir.Read("files/mail/photo.jpg"), "older photo");
  EXPECT_EQ(bbs.dir.Read("files/mail/REPORT.PDF"), "older report");
  EXPECT_EQ(bbs.dir.Read("files/mail/photo-1.jpg"), "\xFF\xD8\xFF first");
  EXPECT_EQ(bbs.dir.Read("files/mail/photo-2.jpg"), "\xFF\xD8\xFF second");
  EXPECT_EQ(bbs.dir.Read("files/mail/report-1.pdf"), "%PDF new");
  auto ents = Fdb();
  ASSERT_EQ(ents.size(), 3u);
  EXPECT_EQ(ents[0].Hdr.Name, "photo-1.jpg");
  EXPECT_EQ(ents[1].Hdr.Name, "photo-2.jpg");
  EXPECT_EQ(ents[2].Hdr.Name, "report-1.pdf");
  EXPECT_NE(Log().find("file=photo-1.jpg"), std::string::npos);

  EXPECT_EQ(numberedName("archive.tar.gz", 3), "archive.tar-3.gz");
  EXPECT_EQ(numberedName("README", 1), "README-1");
  EXPECT_EQ(numberedName(".profile", 2), ".profile-2");
}

// An attachment named like a file database's file would be read as the
// file area's database (the header file is looked for in the area's
// directory while the file base holds none): such names are never given
// to an attachment. The file is stored with a '_' before its name, in the
// file area and the attachment directory, and the entry names it so.
TEST_F(Toss, AttachmentsNeverTakeAFileDatabasesName) {
  files::Entry forged;
  forged.Hdr.Name = "..\\CONFIG.RA";
  forged.Hdr.Uploader = "Sysop";
  const std::string hdr = files::EncodeFilesHdr(forged.Hdr);
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "readable");
    std::error_code ec;
    for (const char* d : {"attach", "files", "fdb"}) std::filesystem::remove_all(bbs.dir.Sub(d), ec);
    Queue({Rec("John Smith", 1,
               MimeMail("Subject: x\r\n", "t",
                        {{"fdb5.hdr", "application/octet-stream", hdr},
                         {"FDB5.TXT", "text/plain", "forged description"},
                         {"Fdb5.Idx", "application/octet-stream", "idx"},
                         {"fdb.hdr", "application/octet-stream", "x"},
                         {"fdbook.pdf", "application/pdf", "%PDF"}}))});
    ASSERT_TRUE(Run(mime::MailText{.raw = raw}));
    const std::vector<std::string> want = {"_FDB5.TXT", "_Fdb5.Idx", "_fdb.hdr", "_fdb5.hdr", "fdbook.pdf"};
    EXPECT_EQ(List(bbs.dir.Sub("files/mail")), want);
    EXPECT_EQ(List(AtDir()), want);
    EXPECT_EQ(bbs.dir.Read("files/mail/_fdb5.hdr"), hdr);
    auto ents = Fdb();
    ASSERT_EQ(ents.size(), 5u);
    const char* names[] = {"_fdb5.hdr", "_FDB5.TXT", "_Fdb5.Idx", "_fdb.hdr", "fdbook.pdf"};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(ents[i].Hdr.Name, names[i]);
      EXPECT_EQ(ents[i].Hdr.Uploader, "Quorvin");
    }
    EXPECT_TRUE(platform::Exists(bbs.dir.Sub("fdb/hdr/fdb5.hdr")));
  }
  EXPECT_FALSE(files::IsFDBName("fdb5.zip"));
  EXPECT_FALSE(files::IsFDBName("xfdb5.hdr"));
  EXPECT_TRUE(files::IsFDBName("FdB77.HdR"));
}

// Many attachments in one message: each file's free name is found without
// trying the names before it one by one (one create per file, in either
// directory), and the file area's database is written once for the
// message, with every entry in the order of the files.
TEST_F(Toss, ManyAttachmentsCostEachFileTheSame) {
  constexpr int kFiles = 60;
  bbs.dir.Write("files/mail/same-3.pdf", "older");
  bbs.dir.Write("files/mail/SAME-5.PDF", "older");
  std::vector<Att> atts;
  for (int i = 0; i < kFiles; ++i) atts.push_back({"same.pdf", "application/pdf", "%PDF " + std::to_string(i)});
  Queue({Rec("John Smith", 1, MimeMail("Subject: many\r\n", "t", atts))});
  std::map<std::string, int> calls;
  env.fault = [&](std::string_view op, std::string_view path) {
    for (const char* where : {"attach/AT143015/", "files/mail/", "fdb/hdr/fdb5.hdr", "fdb/idx/fdb5.idx"})
      if (path.find(where) != std::string_view::npos) calls[std::string(op) + " " + where]++;
    return std::error_code{};
  };
  ASSERT_TRUE(Run());
  env.fault = nullptr;
  EXPECT_EQ(calls["open attach/AT143015/"], kFiles);
  EXPECT_EQ(calls["open files/mail/"], kFiles);
  EXPECT_EQ(calls["rename fdb/hdr/fdb5.hdr"], 1);
  EXPECT_EQ(calls["rename fdb/idx/fdb5.idx"], 1);

  auto ents = Fdb();
  ASSERT_EQ(ents.size(), static_cast<std::size_t>(kFiles));
  int n = 0;  // the numbers the file area gives, past the two taken ones
  for (int i = 0; i < kFiles; ++i) {
    std::string at = i == 0 ? "same.pdf" : "same-" + std::to_string(i) + ".pdf";
    EXPECT_EQ(bbs.dir.Read("attach/AT143015/" + at), "%PDF " + std::to_string(i));
    if (i > 0 && (++n == 3 || n == 5)) ++n;
    std::string area = i == 0 ? "same.pdf" : "same-" + std::to_string(n) + ".pdf";
    EXPECT_EQ(bbs.dir.Read("files/mail/" + area), "%PDF " + std::to_string(i));
    EXPECT_EQ(ents[static_cast<std::size_t>(i)].Hdr.Name, area.substr(0, 12));
    EXPECT_EQ(ents[static_cast<std::size_t>(i)].Hdr.Size, ("%PDF " + std::to_string(i)).size());
  }
  EXPECT_EQ(bbs.dir.Read("files/mail/same-3.pdf"), "older");
  EXPECT_EQ(bbs.dir.Read("files/mail/SAME-5.PDF"), "older");
}

// Files are written under temporary names of their own pattern, which the
// run after a killed one removes: an attachment never takes such a name.
TEST_F(Toss, AttachmentsNeverTakeATemporaryName) {
  Queue({Rec("John Smith", 1,
             MimeMail("Subject: x\r\n", "t",
                      {{".quorvin-12-3.tmp", "application/octet-stream", "1"},
                       {".quorvin-12.tmp", "application/octet-stream", "2"}}))});
  ASSERT_TRUE(Run());
  const std::vector<std::string> want = {".quorvin-12.tmp", "_.quorvin-12-3.tmp"};
  EXPECT_EQ(List(AtDir()), want);
  EXPECT_EQ(List(bbs.dir.Sub("files/mail")), want);
  long pid = 0;
  EXPECT_TRUE(isAttachTempName(".quorvin-12-3.tmp", &pid));
  EXPECT_EQ(pid, 12);
  for (const char* other : {".quorvin-12.tmp", ".quorvin--3.tmp", ".quorvin-1x-3.tmp", "quorvin-1-2.tmp",
                            "_.quorvin-1-2.tmp", ".quorvin-1-2.tmp.bin", ".quorvin-1234567890-2.tmp"})
    EXPECT_FALSE(isAttachTempName(other)) << other;
}

// Names from the message can only ever name a file inside the directory
// meant for it.
TEST_F(Toss, HostileNamesStayInsideTheirDirectories) {
  Queue({Rec("John Smith", 1,
             MimeMail("Subject: x\r\n", "t",
                      {{"../../etc/x", "application/octet-stream", "1"},
                       {bbs.dir.Sub("abs.txt"), "application/octet-stream", "2"},
                       {"C:\\\\windows\\\\evil.exe", "application/octet-stream", "3"},
                       {"....", "application/octet-stream", "4"},
                       {"..", "application/octet-stream", "5"},
                       {"..\\\\..\\\\up.txt", "application/octet-stream", "6"}}))});
  ASSERT_TRUE(Run());
  const std::vector<std::string> want = {"....", "abs.txt", "attach.bin", "evil.exe", "up.txt", "x"};
  EXPECT_EQ(List(AtDir()), want);
  EXPECT_EQ(List(bbs.dir.Sub("files/mail")), want);
  for (const char* outside : {"etc", "abs.txt", "up.txt", "x", "attach/x", "files/x", "evil.exe"})
    EXPECT_FALSE(platform::Exists(bbs.dir.Sub(outside))) << outside;
  EXPECT_FALSE(std::filesystem::exists("/etc/x"));
  EXPECT_EQ(Fdb().size(), 6u);
}

// An attachment root or attachment directory that cannot be written fails
// the record: nothing goes into the base, nothing stays behind, and the
// record is kept.
TEST_F(Toss, AttachmentsAreStoredOrTheRecordStays) {
  const std::string rec = Rec("John Smith", 1,
                              MimeMail("Subject: x\r\n", "t",
                                       {{"first.bin", "application/octet-stream", "one"},
                                        {"second.bin", "application/octet-stream", "two"}}));
  Queue({rec});
  for (const std::string op : {"write", "rename"}) {
    SCOPED_TRACE(op);
    // The second file fails: the write of its data (to its temporary name),
    // or the rename that gives it its own name.
    int writes = 0;
    env.fault = [&](std::string_view o, std::string_view p) -> std::error_code {
      if (o != op) return {};
      bool second = op == "write" ? p.find("attach/AT143015/.quorvin-") != std::string_view::npos && ++writes == 2
                                  : p.find("second.bin") != std::string_view::npos;
      return second ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
    };
    ASSERT_TRUE(Run());
    env.fault = nullptr;
    EXPECT_TRUE(Msgs().empty());
    EXPECT_FALSE(platform::Exists(AtDir()));  // first.bin, the second's temporary file and the directory are gone
    EXPECT_FALSE(platform::Exists(bbs.dir.Sub("files/mail/first.bin")));
    EXPECT_EQ(bbs.dir.Read("email_in.tvk"), rec);
    std::string log = Log();
    EXPECT_NE(log.find("  !  Toss: attachment second.bin: " + op + " "), std::string::npos) << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
  }

  // The attachment root cannot be made.
  bbs.config.AttachPath = bbs.dir.Sub("blocker/attach");
  bbs.dir.Write("blocker", "x");
  Write();
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Msgs().empty());
  EXPECT_EQ(bbs.dir.Read("email_in.tvk"), rec);
  EXPECT_NE(Log().find("  !  Toss: attachment directory: mkdir "), std::string::npos) << Log();

  // Once it can, the record goes through.
  bbs.config.AttachPath = bbs.dir.Sub("attach");
  Write();
  ASSERT_TRUE(Run());
  ASSERT_EQ(Msgs().size(), 1u);
  EXPECT_EQ(List(AtDir()), (std::vector<std::string>{"first.bin", "second.bin"}));
  EXPECT_FALSE(platform::Exists(QueuePath()));
}

TEST_F(Toss, MessageBaseFailureTakesTheAttachmentsBack) {
  const std::string rec =
      Rec("John Smith", 1, MimeMail("Subject: x\r\n", "t", {{"a.bin", "application/octet-stream", "one"}}));
  Queue({rec});
  FailOn("write", "msgs/email.");
  ASSERT_TRUE(Run());
  env.fault = nullptr;
  EXPECT_FALSE(platform::Exists(AtDir()));
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("files/mail/a.bin")));
  EXPECT_EQ(bbs.dir.Read("email_in.tvk"), rec);
  ASSERT_TRUE(Run());
  EXPECT_EQ(List(AtDir()), std::vector<std::string>{"a.bin"});  // stored once, by the run that tossed it
  EXPECT_EQ(Fdb().size(), 1u);
}

TEST_F(Toss, FileAreaFailuresAreLoggedAndTheRecordGoesOn) {
  Queue({Rec("John Smith", 1, MimeMail("Subject: x\r\n", "t", {{"a.bin", "application/octet-stream", "one"}}))});
  FailOn("rename", "files/mail/a.bin");
  ASSERT_TRUE(Run());
  env.fault = nullptr;
  EXPECT_EQ(Msgs().size(), 1u);
  EXPECT_EQ(List(AtDir()), std::vector<std::string>{"a.bin"});
  EXPECT_TRUE(List(bbs.dir.Sub("files/mail")).empty());  // no temporary file stays either
  EXPECT_FALSE(platform::Exists(QueuePath()));
  EXPECT_NE(Log().find("  !  Cannot store attachment a.bin in file area 5: rename "), std::string::npos) << Log();
  EXPECT_TRUE(Fdb().empty());

  // A database that cannot be written is logged too; the file stays.
  Queue({Rec("John Smith", 1, MimeMail("Subject: x\r\n", "t", {{"b.bin", "application/octet-stream", "two"}}))});
  FailOn("rename", "fdb5.hdr");
  ASSERT_TRUE(Run());
  env.fault = nullptr;
  EXPECT_EQ(bbs.dir.Read("files/mail/b.bin"), "two");
  EXPECT_NE(Log().find("  !  Cannot write the file database of file area 5: "), std::string::npos) << Log();
  EXPECT_TRUE(Fdb().empty());
}

// A database that exists but cannot be read is not replaced by one that
// holds only the new entry.
TEST_F(Toss, UnreadableFileDatabaseIsLeftAlone) {
  ASSERT_TRUE(platform::MakeDirs(bbs.dir.Sub("fdb/hdr/fdb5.hdr")));  // cannot be read as a file
  Queue({Rec("John Smith", 1, MimeMail("Subject: x\r\n", "t", {{"a.bin", "application/octet-stream", "one"}}))});
  ASSERT_TRUE(Run());
  EXPECT_EQ(Msgs().size(), 1u);
  EXPECT_EQ(bbs.dir.Read("files/mail/a.bin"), "one");
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("fdb/idx/fdb5.idx")));
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("fdb/txt/fdb5.txt")));
  EXPECT_TRUE(platform::Stat(bbs.dir.Sub("fdb/hdr/fdb5.hdr"))->is_dir);
  std::string log = Log();
  EXPECT_NE(log.find("  !  File database of file area 5 cannot be read, a.bin stored without an entry: "),
            std::string::npos)
      << log;
}

TEST_F(Toss, AttachmentDirectoryNames) {
  const std::string root = bbs.dir.Sub("attach");
  // A directory with files, and a plain file, take their names; an empty
  // directory is used again.
  bbs.dir.Write("attach/AT143015/old.txt", "x");
  bbs.dir.Write("attach/AT143016", "a file");
  ASSERT_TRUE(platform::MakeDirs(bbs.dir.Sub("attach/AT143017")));
  auto d = makeAttachDir(root);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, platform::Join(root, "AT143017"));
  EXPECT_FALSE(d->created);
  bbs.dir.Write("attach/AT143017/new.txt", "x");
  d = makeAttachDir(root + "\\");
  ASSERT_TRUE(d);
  EXPECT_EQ(platform::BaseName(d->path), "AT143018");
  EXPECT_TRUE(d->created);
  EXPECT_TRUE(platform::Stat(d->path)->is_dir);

  // Counted on as a number, not as a time.
  env.clock = kNow - 14 * 3600 - 30 * 60 - 15 + 23 * 3600 + 59 * 60 + 59;  // 23:59:59
  bbs.dir.Write("attach/AT235959/x", "x");
  EXPECT_EQ(platform::BaseName(createTempDir(root, 0)), "AT235960");
  env.clock = kNow + 44;  // 14:30:59
  std::string made = createTempDir(root, 0);
  EXPECT_EQ(platform::BaseName(made), "AT143059");
  bbs.dir.Write("attach/AT143059/x", "x");
  EXPECT_EQ(platform::BaseName(createTempDir(root, 0)), "AT143060");
  EXPECT_EQ(createTempDir("  ", 0), "");
  bbs.dir.Write("plain", "x");
  EXPECT_EQ(createTempDir(bbs.dir.Sub("plain/attach"), 0), "");
}

TEST_F(Toss, ProtocolLogIsRemovedButNeverAnAttachment) {
  const std::string root = bbs.dir.Sub("attach");
  bbs.dir.Write("attach/DSZ.LOG", "protocol log");
  Queue({Rec("John Smith", 1, MimeMail("Subject: x\r\n", "t", {{"a.bin", "application/octet-stream", "1"}}))});
  ASSERT_TRUE(Run());  // DSZLOG unset: nothing is removed
  EXPECT_TRUE(platform::Exists(bbs.dir.Sub("attach/DSZ.LOG")));

  setenv("DSZLOG", " C:\\TEMP\\DSZ.LOG ", 1);
  EXPECT_EQ(dszLogFileName(), "DSZ.LOG");
  Queue({Rec("John Smith", 1, MimeMail("Subject: x\r\n", "t", {{"DSZ.LOG", "text/plain", "an attachment"}}))});
  ASSERT_TRUE(Run());
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("attach/DSZ.LOG")));
  EXPECT_EQ(bbs.dir.Read("attach/AT143016/DSZ.LOG"), "an attachment");

  bbs.dir.Write("attach/DSZ.LOG", "protocol log");
  Queue({Rec("John Smith", 1, Mail("Subject: plain\r\n", "x"))});
  ASSERT_TRUE(Run());  // the end of every toss cleans the root too
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("attach/DSZ.LOG")));

  unsetenv("DSZLOG");
  EXPECT_EQ(dszLogFileName(), ".");
  setenv("DSZLOG", "", 1);
  EXPECT_EQ(dszLogFileName(), ".");
}

// A base made by another JAM program (the base header at the start of .jhr)
// takes tossed messages under the numbers that program gives them, and its
// header copy stays in step.
TEST_F(Toss, BaseMadeByAnotherProgram) {
  bbs.areas[0].JAMBase = bbs.dir.Sub("msgs/other");
  Write();
  testing::JamFixtureBase f;
  f.JhrHeader = true;
  f.JhrBaseNum = 300;
  f.JhrActive = 1;
  testing::JamFixtureMsg msg;
  msg.Num = 300;  // JAM programs store every message's number
  msg.Subs = {{jam::jamSubFrom, "Old"}, {jam::jamSubTo, "All"}, {jam::jamSubSubject, "old"}};
  msg.Text = "old text\r";
  f.Msgs = {msg};
  testing::WriteJamBase(bbs.dir.Sub("msgs/other"), f);
  Queue({Rec("John Smith", 1, Mail("Subject: new\r\n", "new text"))});
  ASSERT_TRUE(Run());
  std::string base = jam::jamBase(bbs.areas[0].JAMBase);
  auto a = testing::ReadMsgOf(base, 301);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Subject, "new");
  auto old = testing::ReadMsgOf(base, 300);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Subject, "old");
  EXPECT_EQ(testing::U32At(bbs.dir.Read("msgs/other.jhr"), 12), 2u);  // active count of the copy
  EXPECT_EQ(testing::StatsOf(base).Active, 2);
}

}  // namespace
}  // namespace quorvin::actions
