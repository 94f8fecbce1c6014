// The whole road through the real binary, between two BBSes on this
// machine: messages written on BBS 1 are scanned and posted to the private
// Postfix, which delivers them into a Dovecot mailbox; BBS 2 collects that
// mailbox and tosses it into its mail area, attachments into an attachment
// directory and a file area.
#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bbs/config.h"
#include "bbs/fdb.h"
#include "bbs/files.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "mime/bbs_charset.h"
#include "platform/fs.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/lines.h"
#include "support/mail_servers.h"
#include "support/mail_servers_test_base.h"
#include "support/queue_files.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quorvin::actions {
namespace {

using testing::Lines;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::MailServers;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// One message a user of BBS 1 writes.
struct Written {
  std::string marker;  // a line of its text that tells it apart
  std::string from, to, subject, text;
  std::map<std::string, std::string> files;  // a file attach: name -> bytes
};

class RoundTripServers : public testing::MailServersTest {
 protected:
  void SetUp() override {
    MailServersTest::SetUp();
    if (HasFatalFailure()) return;
    box_ = ms_->Pop3Box();
    ASSERT_FALSE(box_.user.empty());

    one_.AddArea(1, "email", "inet.mail");
    one_.WriteAll();

    // BBS 2: its user Bob Remote has the mailbox's name as his handle; the
    // area's attachments also go to file area 5.
    two_.config.AttachPath = two_.dir.Sub("attach");
    two_.config.FileBase = two_.dir.Sub("fdb");
    two_.AddArea(1, "email", "inet.mail");
    two_.tvk[0].AttachArea = 5;
    two_.AddUser("Bob Remote", box_.user);
    two_.WriteAll();
    files_.AreaNum = 5;
    files_.Name = "Mail attachments";
    files_.FilePath = two_.dir.Sub("files");
    ASSERT_LE(files_.FilePath.size(), 40u) << "FILES.RA holds 40 characters of path";
    two_.dir.Write("FILES.RA", bbs::files::EncodeFilesArea(files_));
  }

  void write(const Written& w, int n) {
    jam::Article a;
    a.From = w.from;
    a.To = w.to;
    a.Subject = w.subject;
    a.Body = w.text;
    if (!w.files.empty()) {
      std::string dir = one_.dir.Sub("attach/upload" + std::to_string(n));
      for (const auto& [name, data] : w.files) one_.dir.Write("attach/upload" + std::to_string(n) + "/" + name, data);
      a.Subject = dir;
      a.FAttach = true;
    }
    ASSERT_TRUE(platform::MakeDirs(one_.dir.Sub("msgs")));
    auto num = jam::AppendMsg(jam::jamBase(one_.areas[0].JAMBase), a);
    ASSERT_TRUE(num) << num.error().text();
  }

  testing::RunResult run(const testing::BbsFixture& bbs, const std::vector<std::string>& args) {
    return testing::RunProgram(testing::QuorvinBinary(), args, bbs.dir.path(),
                               {{"TARVIK", ""}, {"RA", ""}, {"DSZLOG", ""}, {"SSL_CERT_FILE", ms_->caFile}}, 120);
  }

  std::vector<jam::Article> tossed() { return two_.Articles(); }

  MailServers::Pop3Mailbox box_;
  testing::BbsFixture one_, two_;
  bbs::files::FilesArea files_;
};

TEST_F(RoundTripServers, EveryAcceptedMessageArrivesOnceWithTextAndAttachments) {
  const std::string to = box_.user + "@" + MailServers::kDomain;
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
  const std::vector<Written> sent = {
      {"marker-plain", "Ann Sender", to, "Plain round trip",
       "Hello Bob,\nmarker-plain\n.\n.a line that starts with a dot\n\nend\n"},
      {"marker-files", "Ann Sender", to, "",
       "Two files attached.\nmarker-files\n",
       {{"archive.tgz", RandomBytes(200000, 1) + everyByte}, {"report 2026.txt", "Line one\r\nLine two\nno end"}}},
      {"marker-naive", "Ann Sender", to, "",
       "A file with an accented name.\nmarker-naive\n",
       {{"r\xC3\xA9sum\xC3\xA9 na\xC3\xAFve.pdf", "%PDF-1.4\n" + RandomBytes(5000, 2)}}},
      {"marker-8bit", "Zo\xC3\xAB \xC3\x9Cnal", to, "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x82\xAC 5",
       "Umlauts in the text too: \xC3\xA4\xC3\xB6\xC3\xBC.\nmarker-8bit\n"},
      // Text that looks like encoded words: read on BBS 2 as it was written.
      {"marker-2047", "Ann Sender", to, "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?ISO-8859-1?B?YXVzIEv2bG4=?=",
       "Encoded words in the subject.\nmarker-2047\n"},
      {"marker-refused", "Ann Sender", std::string("refused@") + MailServers::kDomain, "Never arrives",
       "This one the server refuses.\nmarker-refused\n"},
  };
  for (std::size_t i = 0; i < sent.size(); ++i) write(sent[i], static_cast<int>(i + 1));

  // BBS 1: scan and post. The refused message is reported and stays in the
  // outbound queue with one failed attempt, for the next run.
  // Both BBSes keep their texts in UTF-8, as the test writes them.
  auto r = run(one_, {"-S", "-C1", "-Equorvin.test", "--charset=utf-8"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto out = testing::readNewsFile(one_.dir.Sub("emailout.tvk"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), sent.size());

  r = run(one_, {"-P", "-Ilocalhost:" + std::to_string(ms_->sub) + "t",
                 "-W" + std::string(MailServers::kUser) + "@" + MailServers::kPass});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("   Failed to send article #" + std::to_string(sent.size()) +
                               " (554 5.7.1 <refused@quorvin.test>"));
  EXPECT_THAT(r.out, HasSubstr("   (1 messages left in outbound)\n"));
  out = testing::readNewsFile(one_.dir.Sub("emailout.tvk"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_THAT((*out)[0].Body, HasSubstr("marker-refused"));
  EXPECT_EQ((*out)[0].TimesSent, 1);

  // Postfix delivers the four others to the mailbox.
  const std::size_t accepted = sent.size() - 1;
  for (int i = 0; i < 300 && testing::MaildirMessages(box_.maildir).size() < accepted; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(testing::MaildirMessages(box_.maildir).size(), accepted);

  // BBS 2: collect and toss.
  r = run(two_, {"-R", "-H127.0.0.1:" + std::to_string(ms_->pop3) + "t",
                 "-U" + box_.user + "@" + MailServers::kPass, "-A1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(testing::MaildirMessages(box_.maildir).empty());
  r = run(two_, {"-T", "--charset=utf-8"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(platform::Exists(two_.dir.Sub("email_in.tvk")));

  auto msgs = tossed();
  ASSERT_EQ(msgs.size(), accepted);
  std::map<std::string, std::string> inFileArea;
  for (const Written& w : sent) {
    SCOPED_TRACE(w.marker);
    auto has = [&](const jam::Article& a) { return a.Body.find(w.marker) != std::string::npos; };
    auto n = std::count_if(msgs.begin(), msgs.end(), has);
    if (w.to.starts_with("refused@")) {
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_EQ(n, 1);
    const jam::Article& m = *std::find_if(msgs.begin(), msgs.end(), has);
    EXPECT_EQ(Lines(m.Body), Lines(w.text));
    EXPECT_THAT(m.From, HasSubstr(w.from + (mime::IsAscii(w.from) ? "\" <" : " <")));
    EXPECT_EQ(m.To, box_.user);
    EXPECT_EQ(m.FAttach, !w.files.empty());
    if (w.files.empty()) {
      EXPECT_EQ(m.Subject, w.subject);
      continue;
    }
    // The attachment directory named by the subject holds the files, with
    // the bytes written on BBS 1.
    std::string dir = platform::NativePath(m.Subject);
    ASSERT_TRUE(dir.starts_with(two_.dir.Sub("attach"))) << m.Subject;
    auto names = platform::ListDir(dir);
    ASSERT_TRUE(names) << dir;
    std::vector<std::string> want;
    for (const auto& [name, data] : w.files) {
      want.push_back(name);
      EXPECT_TRUE(testing::ReadNative(platform::Join(dir, name)) == data) << name << " differs";
      inFileArea[name] = data;
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(*names, want);
  }

  // The file area got a copy of each attachment and one entry for each.
  auto inArea = platform::ListDir(files_.FilePath);
  ASSERT_TRUE(inArea);
  EXPECT_EQ(inArea->size(), inFileArea.size());
  for (const auto& [name, data] : inFileArea)
    EXPECT_TRUE(testing::ReadNative(platform::Join(files_.FilePath, name)) == data) << name << " differs";
  auto ents = bbs::files::ReadFDB(two_.Load(), files_);
  ASSERT_TRUE(ents);
  EXPECT_EQ(ents->size(), inFileArea.size());
  EXPECT_EQ(two_.dir.Read("tarvik0.log").find("  !  "), std::string::npos) << two_.dir.Read("tarvik0.log");
}

}  // namespace
}  // namespace quorvin::actions
