// The scan action through the real binary, posting to Postfix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "actions/scan_test.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/jam_read.h"
#include "support/mail_servers.h"
#include "support/run_binary.h"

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
  EXPECT_NE(r.out.find(", success!\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(" * Fatal error occured!\n *  login refused by localhost: AUTH"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("not-the-password"), std::string::npos);
  EXPECT_EQ(r.err.find("not-the-password"), std::string::npos);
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
