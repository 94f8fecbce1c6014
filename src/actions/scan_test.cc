/*
 * Checks the scan action on a fixture BBS: how one article becomes an Internet message (header,
 * kludges in parentheses, body), the readable UTF-8 mode with MIME labels, Message-ID and thread
 * lines, queueing and flagging, areas that queue nothing, a failed append, file attaches and the
 * real binary. Tests on the Scan fixture build articles with Msg, store them in area 1's base with
 * Add, run ScanMsgArea into the queue file, and read the results back with Queue, Body and Sent.
 * Exact byte comparisons pass kRaw as the mode, so no MIME labels appear; kOrigin supplies area 1
 * and the creation time used by local Message-IDs.
 */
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
#include "actions/scan_test.h"
#include "bbs/log.h"
#include "jam/jam.h"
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
#include "support/queue_files.h"
#include "support/run_binary.h"
#include "support/scan_area_test_base.h"

namespace quorvin::actions {
namespace {

// Kludge names match regardless of case: "pid" and "ChRs" are dropped like MSGID and TZUTC. INTL
// and Via stay in the body in their order, each inside parentheses.
TEST_F(Scan, ComposesHeaderKludgesAndBody) {
  jam::Article a = Msg("John Smith", "jane@example.org", "Hello", "line one\nline two");
  a.Kludges = {"MSGID: 2:280/1 12345678", "INTL 2:280/1 2:280/2", "pid: x", "TZUTC: 0100", "ChRs: LATIN-1 2",
               "Via something"};
  // MSGID "2:280/1 12345678" gives <12345678.2-280-1-0@host>: the serial, then zone, net, node and
  // point joined by dashes. A body whose last line has no LF gets no CR LF added.
  EXPECT_EQ(composeScanMessage(a, "bbs.example.org", base::Addr{2, 280, 1, 0}, kOrigin, kRaw),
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
  // With an empty host, a sender name that is already an address serves as both the display name
  // and the address.
  std::string m = composeScanMessage(b, "", base::Addr{2, 280, 1, 0}, kOrigin, kRaw);
  EXPECT_NE(m.find("From: \"Ann@Example.ORG\" <Ann@Example.ORG>\r\n"), std::string::npos) << m;
  // CR and LF each become one blank, so "x\r\nBcc:" turns into "x  Bcc:" with two blanks and
  // cannot start a header line.
  EXPECT_NE(m.find("To: x  Bcc: victim@example.org\r\nX-Mailer"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: Hi there\r\n\r\n"), std::string::npos) << m;
  // An empty body leaves the message ending in the header's closing empty line.
  EXPECT_EQ(m.substr(m.size() - 4), "\r\n\r\n");
  jam::Article c = Msg("Sysop Name", "x@y", "s", "b\n");
  // The FTN form lowercases the name and turns blanks into dots. Aka 2:280/1.0 gives the domain
  // p0.f1.n280.z2.fidonet.org.
  EXPECT_NE(composeScanMessage(c, "", base::Addr{2, 280, 1, 0}, kOrigin, kRaw).find("<sysop.name@p0.f1.n280.z2.fidonet.org>"),
            std::string::npos);
}

// By default the texts go out as UTF-8 read from the BBS's set (or the one
// the message's CHRS line names), with MIME labels and encoded words.
TEST_F(Scan, ReadableMessageIsUtf8WithLabelsAndEncodedWords) {
  // Code page 437: \x81 is ü, \xe1 ß, \x94 ö, \x89 ë.
  jam::Article a = Msg("J\x81rgen M\x81ller", "Zo\x89 <zoe@example.net>", "Gr\x81\xe1" "e aus K\x94ln",
                       "Gr\x81\xe1" "e\nZeile 2\n");
  // The CHRS line selects CP437 for reading and is not copied into the body; INTL is.
  a.Kludges = {"INTL 2:280/1 2:280/2", "CHRS: CP437 2"};
  std::string m = composeScanMessage(a, "bbs.example.org", base::Addr{2, 280, 1, 0}, kOrigin);
  std::string head = m.substr(0, m.find("\r\n\r\n") + 2);
  // ü is C3 BC in UTF-8 and a blank is written as an underscore in Q encoding. The local part is
  // asciiLocalName's "Jurgen Muller", lowercased with the blank turned into a dot.
  EXPECT_THAT(head, ::testing::HasSubstr(
                        "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <jurgen.muller@bbs.example.org>\r\n"));
  EXPECT_THAT(head, ::testing::HasSubstr("To: =?UTF-8?Q?Zo=C3=AB?= <zoe@example.net>\r\n"));
  // Compared after decoding, since the encoded Subject may be folded over several lines.
  EXPECT_EQ(mime::DecodedHeaderValue("Subject", m), "Gr\u00fc\u00df" "e aus K\u00f6ln");
  EXPECT_THAT(head, ::testing::HasSubstr("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                                         "Content-Transfer-Encoding: 8bit\r\n"));
  // Every non-ASCII text in the header went into encoded words.
  EXPECT_TRUE(mime::IsAscii(head)) << head;
  EXPECT_EQ(m.substr(m.find("\r\n\r\n") + 4), "(INTL 2:280/1 2:280/2)\r\nGr\u00fc\u00df" "e\r\nZeile 2\r\n");

  // A message another program wrote in Latin-1 says so in its CHRS line;
  // a line longer than 998 octets goes out quoted-printable.
  jam::Article b = Msg("Ann", "x@y", "s", "\xfc" + std::string(1000, 'x') + "\n");
  // \xfc is ü in Latin-1 and becomes two octets in UTF-8, so the line is 1002 octets. That is past
  // 998, which selects quoted-printable.
  b.Kludges = {"CHRS: LATIN-1 2"};
  std::string mb = composeScanMessage(b, "bbs.example.org", base::Addr{2, 280, 1, 0}, kOrigin);
  EXPECT_THAT(mb, ::testing::HasSubstr("Content-Transfer-Encoding: quoted-printable\r\n\r\n=C3=BCxxx"));

  // A UTF-8 BBS: a name with nothing to transliterate still gets an
  // address of its own; its display name is the real name.
  jam::Article c = Msg("\u5c71\u7530 \u592a\u90ce", "x@y", "\u4ef6\u540d", "\u672c\u6587\n");
  // On a UTF-8 BBS the texts are read as UTF-8, so they pass unchanged.
  std::string mc = composeScanMessage(c, "bbs.example.org", base::Addr{2, 280, 1, 0}, kOrigin,
                                      mime::MailText{.set = mime::BbsCharset::UTF8});
  EXPECT_EQ(mime::DecodedHeaderValue("From", mc),
            "\u5c71\u7530 \u592a\u90ce <" + asciiLocalName("\u5c71\u7530 \u592a\u90ce") + "@bbs.example.org>");
  // Nothing transliterates to a letter here, so the name falls back to "user" plus its CRC-32. Two
  // different names give different CRCs and so different addresses.
  EXPECT_TRUE(asciiLocalName("\u5c71\u7530 \u592a\u90ce").starts_with("user"));
  EXPECT_NE(asciiLocalName("\u5c71\u7530"), asciiLocalName("\u592a\u90ce"));
  // ë becomes e, Å becomes A, and the right single quote becomes an apostrophe; the hyphen is
  // kept.
  EXPECT_EQ(asciiLocalName("Zo\u00eb O\u2019Brien-\u00c5se"), "Zoe O'Brien-Ase");
  EXPECT_EQ(asciiLocalName("Plain Name"), "Plain Name");

  // A file attach: the text part keeps the labels of the text, a file name
  // that is not ASCII goes in RFC 2231 form.
  bbs.dir.Write("attach/up9/r\u00e9sum\u00e9.txt", "cv");
  // The file name holds é, so it goes in RFC 2231 percent form. The text part keeps the labels
  // composeScanMessage chose.
  std::string packed = attachFiles(m, {bbs.dir.Sub("attach/up9/r\u00e9sum\u00e9.txt")}, true);
  EXPECT_THAT(packed, ::testing::HasSubstr("Content-Type: text/plain; charset=UTF-8\r\n"
                                           "Content-Transfer-Encoding: 8bit\r\n\r\n(INTL"));
  EXPECT_THAT(packed, ::testing::HasSubstr("filename*=UTF-8''r%C3%A9sum%C3%A9.txt\r\n"));
  EXPECT_EQ(mime::DecodedHeaderValue("Subject", packed), "Gr\u00fc\u00df" "e aus K\u00f6ln");
  // Every LF in the packed message is paired with a CR.
  EXPECT_EQ(std::count(packed.begin(), packed.end(), '\n'), std::count(packed.begin(), packed.end(), '\r'));
}

TEST_F(Scan, MessageIdAndThreadLines) {
  // An answer to a tossed Internet message: its REPLY names the message id
  // the toss stored ("MSGID: 0:0/0 <id>" becomes "REPLY: 0:0/0 <id>").
  jam::Article a = Msg("John Smith", "jane@example.org", "Re: Hello", "answer\n");
  a.Num = 17;
  // A point address keeps its point (2-280-1-5) in the Message-ID. The REPLY's id goes into both
  // In-Reply-To and References.
  a.Kludges = {"MSGID: 2:280/1.5 00abcdef", "REPLY: 0:0/0 <CAF+x1.y@mail.example.org>"};
  EXPECT_EQ(composeScanMessage(a, "bbs.example.org", base::Addr{2, 280, 1, 0}, kOrigin, kRaw),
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
  // A MsgID subfield is used just as a MSGID kludge would be.
  parent.MsgID = "2:280/1 1234abcd";
  std::string parentMsg = composeScanMessage(parent, "", base::Addr{2, 280, 1, 0}, kOrigin);
  jam::Article b = Msg("John Smith", "x@example.org", "Re: Hello", "");
  b.Num = 3;
  // The ReplyID subfield wins over the REPLY kludge. Its serial in upper case still matches the
  // parent, whose Message-ID carries the serial in lower case.
  b.ReplyID = "2:280/1 1234ABCD";
  b.Kludges = {"REPLY: 0:0/0 <other@example.org>"};
  std::string m = composeScanMessage(b, "", base::Addr{2, 280, 1, 0}, kOrigin, kRaw);
  EXPECT_EQ(mime::headerValue("Message-ID:", parentMsg), "<1234abcd.2-280-1-0@p0.f1.n280.z2.fidonet.org>");
  EXPECT_EQ(mime::headerValue("In-Reply-To:", m), mime::headerValue("Message-ID:", parentMsg));
  // Without a MSGID the id is <number.area.created@domain>: Num 3, area 1 and kOrigin's creation
  // time 1796000000.
  EXPECT_EQ(mime::headerValue("Message-ID:", m), "<3.1.1796000000@p0.f1.n280.z2.fidonet.org>");

  // A REPLY that names nothing adds no line, and none of its bytes reach
  // the header.
  for (const char* reply : {"0:0/0 a@b\rBcc: victim@example.org", "0:0/0 a@b\nX: y", "John <j@example.org>",
                            "2:280/1 not-hex", "0:0/0"}) {
    jam::Article c = Msg("John Smith", "x@example.org", "s", "");
    c.ReplyID = reply;
    std::string h = composeScanMessage(c, "bbs.example.org", base::Addr{2, 280, 1, 0}, kOrigin);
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
    // Both areas get identical bodies, so ids have to differ by area and number, not by content.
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
  // The queue is rewritten without message 1, as if it had been posted and purged, and message 1
  // is then unflagged.
  ASSERT_TRUE(testing::rewriteNewsFile(bbs::EmailOutPath(g), {posted[0], posted[2]}));
  ASSERT_TRUE(jam::jamChangeAttr(base, nums[1], [](std::uint32_t a) { return a & ~jam::jamSent; }));
  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), "bbs.example.org"));
  ASSERT_TRUE(ScanMsgArea(g, 3, bbs::EmailOutPath(g), "bbs.example.org"));
  auto q = Queue();
  // The queue holds the two kept records, message 1 queued again, and area 3's three messages.
  ASSERT_EQ(q.size(), 6u);
  q.insert(q.begin() + 1, posted[1]);  // the order of the first scan again: 0 1 2 1 o o o
  std::vector<std::string> ids;
  for (const auto& r : q) ids.push_back(mime::headerValue("Message-ID:", Body(r)));
  // The copy queued again matches the first one byte for byte, Message-ID included.
  EXPECT_EQ(ids[3], ids[1]);
  EXPECT_EQ(Body(q[3]), Body(q[1]));
  // Once the repeat is removed, the six ids are all distinct across both areas, and each is a bare
  // msg-id inside angle brackets.
  ids.erase(ids.begin() + 3);
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size()) << ::testing::PrintToString(ids);
  for (const auto& id : ids) EXPECT_TRUE(mime::isBareMsgId(id.substr(1, id.size() - 2))) << id;
}

TEST_F(Scan, QueuesUnsentFlagsThemAndSkipsTheRest) {
  auto n1 = Add(Msg("John Smith", "jane@example.org", "first", "body 1\n"));
  auto n2 = Add(Msg("John Smith", "joe@example.org", "already sent", "x"));
  // A message already flagged as sent is skipped, and so is a deleted one.
  ASSERT_TRUE(jam::SetSent(base, n2));
  auto n3 = Add(Msg("John Smith", "del@example.org", "deleted", "x"));
  ASSERT_TRUE(jam::jamSetAttrBit(base, n3, jam::jamDeleted));
  auto n4 = Add(Msg("Ann Other", "ann@example.org", "second", "body 2"));

  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), "bbs.example.org"));
  auto q = Queue();
  ASSERT_EQ(q.size(), 2u);
  for (const auto& r : q) {
    // Each scanned record has the same fields: group inet.mail, article -1, the area's number,
    // attribute 0 and no tries.
    EXPECT_EQ(r.GroupName, "inet.mail");
    EXPECT_EQ(r.ArticleNr, -1);
    EXPECT_EQ(r.AreaNum, 1);
    EXPECT_EQ(r.Attribute, 0);
    EXPECT_EQ(r.TimesSent, 0);
  }
  EXPECT_NE(Body(q[0]).find("Subject: first\r\n"), std::string::npos);
  // The body's LF becomes CR LF after the header's empty line.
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
  // None of these numbers names a configured area with a name; 65536 + 9 is a number past 16 bits.
  for (int area : {0, 2, 9, 65536 + 9}) {
    ASSERT_TRUE(ScanMsgArea(g, area, bbs::EmailOutPath(g), ""));
    EXPECT_FALSE(platform::Exists(bbs::EmailOutPath(g))) << area;
  }
  // Area 1 is configured, but no message has been added yet, so its base files do not exist.
  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), ""));  // the base does not exist yet
  EXPECT_FALSE(platform::Exists(bbs::EmailOutPath(g)));
}

TEST_F(Scan, FailedAppendLeavesTheMessageUnflagged) {
  auto n1 = Add(Msg("John Smith", "jane@example.org", "first", "body"));
  // Only opening the queue file fails, with ENOSPC; the JAM base is opened normally.
  env.fault = [](std::string_view op, std::string_view path) {
    return op == "open" && path.find("emailout.tvk") != std::string_view::npos
               ? std::make_error_code(std::errc::no_space_on_device)
               : std::error_code{};
  };
  auto s = ScanMsgArea(g, 1, bbs::EmailOutPath(g), "");
  // The fault is cleared before the asserts, so the retry below runs without it.
  env.fault = nullptr;
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("No space left on device"), std::string::npos) << s.error().text();
  EXPECT_FALSE(Sent(n1));
  // The retry queues the message exactly once and then flags it.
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

  // A subject naming a directory under the attach root, with a trailing slash, makes this a
  // directory attach.
  jam::Article in = Msg("John Smith", "jane@example.org", bbs.dir.Sub("attach/up1") + "/", "see files\n");
  in.FAttach = true;
  Add(in);
  // The ".." leads outside the attach root. This message goes out as plain text, is still flagged,
  // and is logged with '!'.
  jam::Article out = Msg("John Smith", "jane@example.org", bbs.dir.Sub("attach/../private"), "steal\n");
  out.FAttach = true;
  auto nOut = Add(out);

  ASSERT_TRUE(ScanMsgArea(g, 1, bbs::EmailOutPath(g), ""));
  auto q = Queue();
  ASSERT_EQ(q.size(), 2u);
  std::string mime = Body(q[0]);
  // The directory path is replaced by "File attach" as the Subject.
  EXPECT_NE(mime.find("Subject: File attach\r\nMIME-Version: 1.0\r\n"), std::string::npos) << mime;
  EXPECT_EQ(mime.find("\r\nMessage-ID: <"), mime.find("\r\n"));  // still the line after Date
  // B.TXT comes before a.txt, as in byte order. The protocol log and files in subdirectories are
  // left out.
  EXPECT_LT(mime.find("filename=\"B.TXT\""), mime.find("filename=\"a.txt\""));
  EXPECT_EQ(mime.find("DSZLOG"), std::string::npos);
  EXPECT_EQ(mime.find("filename=\"x\""), std::string::npos);
  // The text part ends before the first boundary, which starts with "--Tarvik-".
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
  // Junk names match regardless of case, surrounding blanks, or a directory prefix with either
  // separator. Names that only contain a junk name do not match.
  for (const char* junk : {"dsz.log", "DSZLOG", "Sexyz.Ctl", " C:\\UP\\zmodem.tmp ", "/x/DSZ.AUD"})
    EXPECT_TRUE(ProtocolJunk(junk)) << junk;
  for (const char* ok : {"DSZLOG.TXT", "report.txt", "DSZ"}) EXPECT_FALSE(ProtocolJunk(ok)) << ok;
  testing::TempDir d;
  d.Write("up/b", "1");
  // Blanks around the path are trimmed and a trailing backslash is accepted. A file, or a subject
  // of only blanks, is not a directory.
  EXPECT_TRUE(isAttachDirSubject(" " + d.Sub("up") + "\\ "));
  EXPECT_FALSE(isAttachDirSubject(d.Sub("up/b")));
  EXPECT_FALSE(isAttachDirSubject("  "));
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
  // The log counts queued and held-back messages for each area.
  EXPECT_NE(bbs.dir.Read("tarvik0.log").find("  >  Scan of area 1: queued 1, held back 0\r\n"), std::string::npos);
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
  // The group name is stored length-first: 9 is the length of "inet.mail".
  EXPECT_EQ(before.substr(0, 10), "\x09inet.mail");
  // Little-endian 32-bit fields start at offset 101: article -1 (all bits set), area, body length,
  // attribute and failed tries.
  EXPECT_EQ(testing::U32At(before, 101), 0xFFFFFFFFu);
  EXPECT_EQ(testing::U32At(before, 105), 1u);
  // The stored length counts the closing 0 byte after the body.
  EXPECT_EQ(testing::U32At(before, 109), Body(q[0]).size() + 1);
  EXPECT_EQ(testing::U32At(before, 113), 0u);
  EXPECT_EQ(testing::U32At(before, 117), 0u);
  EXPECT_EQ(before.back(), '\0');
  r = run();
  EXPECT_EQ(r.exit_code, 0);
  // A second run queues nothing, so the queue file is byte for byte unchanged.
  EXPECT_EQ(testing::ReadNative(platform::NativePath(bbs::EmailOutPath(g))), before);
  // No runmail.lck is left behind after either run.
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("runmail.lck")));
}

}  // namespace
}  // namespace quorvin::actions
