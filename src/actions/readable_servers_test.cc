// Mail as today's mail programs write it, both ways through the real
// binary and the real servers: what Gmail, Outlook, Apple Mail, Thunderbird
// and others send is collected from Dovecot and tossed, and must read as a
// mail reader shows it; what BBS users write is scanned and posted through
// Postfix, and must parse without a defect in Python's strict mail parser
// and read as written. Each of the BBS's three character sets is covered.
//
// Expected texts come from outside the program: Python's email package
// decodes the corpus (src/actions/testdata/make_readable.py), glibc's iconv
// program converts to the BBS's set, and Python parses what Postfix
// delivered (src/actions/testdata/check_outbound.py). Only HTML goes through
// our own renderer on both sides.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "mime/bbs_charset.h"
#include "mime/html_text.h"
#include "mime/readable.h"
#include "platform/fs.h"
#include "support/bbs_fixture.h"
#include "support/lines.h"
#include "support/mail_servers.h"
#include "support/mail_servers_test_base.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quorvin::actions {
namespace {

using testing::Lines;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using mime::BbsCharset;
using testing::MailServers;

constexpr BbsCharset kSets[] = {BbsCharset::CP437, BbsCharset::Latin1, BbsCharset::UTF8};

std::vector<std::string> ListSorted(const std::string& dir) {
  auto l = platform::ListDir(dir);
  return l ? *l : std::vector<std::string>{};
}

// UTF-8 text in the BBS's set as glibc's iconv program makes it (in the
// C.UTF-8 locale, whose transliterations the program uses too).
std::string InSet(BbsCharset set, const std::string& utf8, const testing::TempDir& tmp) {
  if (set == BbsCharset::UTF8 || utf8.empty()) return utf8;
  std::string file = tmp.Write("iconv-in", utf8);
  auto r = testing::RunProgram("/usr/bin/env", {"iconv", "-f", "UTF-8", "-t", mime::IconvName(set) + "//TRANSLIT", file},
                               tmp.path(), {{"LC_ALL", "C.UTF-8"}});
  EXPECT_FALSE(r.out.empty()) << r.err;
  return r.out;
}

// And back: what a reader of that set sees, as UTF-8.
std::string FromSet(BbsCharset set, const std::string& bytes, const testing::TempDir& tmp) {
  if (set == BbsCharset::UTF8 || bytes.empty()) return bytes;
  std::string file = tmp.Write("iconv-back", bytes);
  auto r = testing::RunProgram("/usr/bin/env", {"iconv", "-f", mime::IconvName(set), "-t", "UTF-8", file},
                               tmp.path(), {{"LC_ALL", "C.UTF-8"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

class ReadableServers : public testing::MailServersTest {
 protected:
  testing::RunResult run(const testing::BbsFixture& bbs, std::vector<std::string> args, BbsCharset set) {
    args.push_back("--charset=" + std::string(mime::BbsCharsetName(set)));
    return testing::RunProgram(testing::QuorvinBinary(), args, bbs.dir.path(),
                               {{"TARVIK", ""}, {"RA", ""}, {"DSZLOG", ""}, {"TZ", "UTC"}, {"SSL_CERT_FILE", ms_->caFile}},
                               120);
  }
  std::vector<jam::Article> articles(const testing::BbsFixture& bbs) { return bbs.Articles(); }

};

// The text a reader shows for one case: its segments in order, HTML
// rendered, separated by an empty line.
std::string ExpectedText(const testing::TempDir& corpus, const std::string& dir) {
  std::string text;
  for (const auto& name : ListSorted(corpus.Sub(dir))) {
    if (!name.starts_with("seg")) continue;
    std::string seg = corpus.Read(dir + "/" + name);
    if (name.ends_with(".html")) seg = mime::TidyText(mime::HtmlToText(seg));
    if (seg.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += seg;
  }
  return text;
}

TEST_F(ReadableServers, IncomingMailReadsAsAReaderShowsIt) {
  for (BbsCharset set : kSets) {
    SCOPED_TRACE(std::string(mime::BbsCharsetName(set)));
    MailServers::Pop3Mailbox box = ms_->Pop3Box();
    ASSERT_FALSE(box.user.empty());
    testing::TempDir corpus;
    auto made = testing::RunProgram(
        "/usr/bin/env",
        {"python3", QUORVIN_SOURCE_DIR "/src/actions/testdata/make_readable.py", corpus.path(),
         box.user + "@" + MailServers::kDomain},
        corpus.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::vector<std::string> cases;
    std::istringstream manifest(corpus.Read("MANIFEST"));
    for (std::string line; std::getline(manifest, line);)
      if (!line.empty()) cases.push_back(line);
    ASSERT_GE(cases.size(), 20u);
    for (std::size_t i = 0; i < cases.size(); ++i)
      testing::PutMaildirMessage(box.maildir, corpus.Read(cases[i] + "/message.eml"), static_cast<int>(i));

    testing::BbsFixture bbs;
    bbs.config.AttachPath = bbs.dir.Sub("attach");
    bbs.AddArea(1, "email", "inet.mail");
    bbs.AddUser("Bob Remote", box.user);
    bbs.WriteAll();
    auto r = run(bbs, {"-R", "-H127.0.0.1:" + std::to_string(ms_->pop3) + "t", "-U" + box.user + "@" + MailServers::kPass,
                       "-A1"},
                 set);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    r = run(bbs, {"-T"}, set);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    auto msgs = articles(bbs);
    ASSERT_EQ(msgs.size(), cases.size());
    testing::TempDir tmp;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i]);
      const jam::Article& m = msgs[i];
      EXPECT_EQ(Lines(m.Body), Lines(InSet(set, ExpectedText(corpus, cases[i]), tmp)));
      // Names and subjects are stored as long as a JAM subfield may be.
      EXPECT_EQ(m.From, jam::jamSubText(InSet(set, corpus.Read(cases[i] + "/from"), tmp)));
      if (!m.FAttach) {
        EXPECT_EQ(m.Subject, jam::jamSubText(InSet(set, corpus.Read(cases[i] + "/subject"), tmp)));
      }
      ASSERT_FALSE(m.Kludges.empty());
      EXPECT_EQ(m.Kludges.back(), mime::ChrsKludge(set));
    }
    EXPECT_EQ(bbs.dir.Read("tarvik0.log").find("  !  "), std::string::npos) << bbs.dir.Read("tarvik0.log");
  }
}

// What the BBS users of each set write, with the features that need care:
// a name that is not ASCII (its address must be ASCII, its display name the
// real one), a subject that is not ASCII, a line longer than 998 octets, and
// a file attach with a name that is not ASCII.
TEST_F(ReadableServers, OutgoingMailParsesStrictlyAndReadsAsWritten) {
  for (BbsCharset set : kSets) {
    SCOPED_TRACE(std::string(mime::BbsCharsetName(set)));
    testing::TempDir tmp;
    // Texts every one of the three sets can hold.
    const std::string from = "J\u00fcrgen M\u00fcller";
    const std::string subject = "Gr\u00fc\u00dfe aus K\u00f6ln \u00bd " + std::to_string(static_cast<int>(set));
    const std::string body = "Erste Zeile mit \u00e4\u00f6\u00fc und \u00df.\n" + std::string(1200, 'x') +
                             " langes Ende \u00e9\nLetzte Zeile\n";
    const std::string attachSubject = "Anhang " + std::to_string(static_cast<int>(set));
    testing::BbsFixture bbs;
    bbs.config.AttachPath = bbs.dir.Sub("attach");
    bbs.AddArea(1, "email", "inet.mail");
    bbs.WriteAll();
    ASSERT_TRUE(platform::MakeDirs(bbs.dir.Sub("msgs")));
    const std::string marker = "marker-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<int>(set));
    jam::Article a;
    a.From = InSet(set, from, tmp);
    a.To = "alice@quorvin.test";
    a.Subject = InSet(set, subject + " " + marker, tmp);
    a.Body = InSet(set, body, tmp);
    ASSERT_TRUE(jam::AppendMsg(jam::jamBase(bbs.areas[0].JAMBase), a));
    const std::string fileName = "Gr\u00fc\u00dfe.txt";
    bbs.dir.Write("attach/up/" + fileName, "file bytes\n");
    jam::Article f = a;
    f.Subject = bbs.dir.Sub("attach/up");
    f.FAttach = true;
    f.Body = InSet(set, "Mit Datei " + marker + "-file \u00fc\n", tmp);
    ASSERT_TRUE(jam::AppendMsg(jam::jamBase(bbs.areas[0].JAMBase), f));

    auto r = run(bbs,
                 {"-S", "-C1", "-Equorvin.test", "-P", "-Ilocalhost:" + std::to_string(ms_->sub) + "t",
                  "-W" + std::string(MailServers::kUser) + "@" + MailServers::kPass},
                 set);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("   (2 messages processed)\n"));
    auto plain = ms_->WaitForMessage(marker + "\n");
    ASSERT_TRUE(plain);
    // The subject is in encoded words: the file attach's marker is found in
    // its text, which is 8bit.
    auto withFile = ms_->WaitForMessage(marker + "-file");
    ASSERT_TRUE(withFile);

    tmp.Write("in/1.eml", *plain);
    tmp.Write("in/2.eml", *withFile);
    auto checked = testing::RunProgram(
        "/usr/bin/env",
        {"python3", QUORVIN_SOURCE_DIR "/src/actions/testdata/check_outbound.py", tmp.Sub("in"), tmp.Sub("out")},
        tmp.path());
    ASSERT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    // Python's strict parser took both, found no defect, and reads:
    EXPECT_EQ(tmp.Read("out/1.subject"), FromSet(set, a.Subject, tmp));
    EXPECT_EQ(tmp.Read("out/1.from_name"), from);
    EXPECT_EQ(tmp.Read("out/1.from_addr"), "jurgen.muller@quorvin.test");
    EXPECT_EQ(Lines(tmp.Read("out/1.text")), Lines(FromSet(set, a.Body, tmp)));
    EXPECT_EQ(tmp.Read("out/1.encoding"), "quoted-printable");  // the long line
    EXPECT_EQ(tmp.Read("out/2.subject"), fileName);
    EXPECT_EQ(tmp.Read("out/2.from_name"), from);
    EXPECT_EQ(Lines(tmp.Read("out/2.text")), Lines(FromSet(set, f.Body, tmp)));
    EXPECT_EQ(tmp.Read("out/2.files"), fileName + "\n");
  }
}

}  // namespace
}  // namespace quorvin::actions
