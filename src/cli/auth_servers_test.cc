// Logins whose secret is not on the command line, through the real binary
// against the private Dovecot and Postfix: passwords from a file and from a
// command, and OAuth2 access tokens (XOAUTH2, OAUTHBEARER). The secret must
// never show in standard output, standard error (the -v trace included)
// or the activity log.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bbs/config.h"
#include "bbs/log.h"
#include "platform/fs.h"
#include "support/bbs_fixture.h"
#include "support/mail_servers.h"
#include "support/mail_servers_test_base.h"
#include "support/queue_files.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quorvin::cli {
namespace {

using testing::MailServers;

class Logins : public testing::MailServersTest {
 protected:
  void SetUp() override {
    MailServersTest::SetUp();
    if (HasFatalFailure()) return;
    bbs.AddArea(1, "email", "inet.mail");
    bbs.AddUser("Sysop Name");
    bbs.config.LogFileName = "";
    bbs.WriteAll();
  }
  testing::RunResult Run(std::vector<std::string> args) {
    args.push_back("-v");
    return testing::RunProgram(testing::QuorvinBinary(), args, bbs.dir.path(),
                               {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}, {"SSL_CERT_FILE", ms_->caFile}});
  }
  std::string Log() { return platform::Exists(bbs.dir.Sub("tarvik0.log")) ? bbs.dir.Read("tarvik0.log") : ""; }
  // One message for alice in the outbound queue.
  void QueueOne(const std::string& marker) {
    const std::string text = "From: Sysop Name <sysop@quorvin.test>\nTo: alice@quorvin.test\nSubject: " + marker +
                             "\n\nHello.\n";
    ASSERT_TRUE(testing::AddMsgToBase(bbs::EmailOutPath(bbs.Load()), "inet.mail", 1, -1, text, false));
  }
  // The secret is nowhere the sysop (or cron's mail) could see it.
  void ExpectHidden(const testing::RunResult& r, const std::string& secret, const std::string& what) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << what << "\n" << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(Log().find(secret), std::string::npos) << what << "\n" << Log();
  }
  std::string pop3() const { return "-H127.0.0.1:" + std::to_string(ms_->pop3); }
  std::string smtp() const { return "-I127.0.0.1:" + std::to_string(ms_->smtps) + "s"; }
  testing::BbsFixture bbs;
  testing::TempDir dir;
};

// A POP3 password from a file, an SMTP password from a command: the
// message is collected (and deleted from the server), the posted one
// delivered.
TEST_F(Logins, PasswordFileAndPasswordCommand) {
  const MailServers::Pop3Mailbox box = ms_->Pop3Box();
  ASSERT_FALSE(box.user.empty());
  testing::PutMaildirMessage(box.maildir, "From: a@quorvin.test\nSubject: via file\n\nHi.\n", 1);
  const std::string file = dir.Write("pop3.pw", std::string(MailServers::kPass) + "\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto got = Run({"-R", "-A1", pop3(), "-U" + box.user, "--pop3-password-file=" + file});
  EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
  EXPECT_TRUE(testing::MaildirMessages(box.maildir).empty());
  EXPECT_NE(got.out.find("Collecting mail for '" + box.user + "' (1 messages)"), std::string::npos) << got.out;
  EXPECT_NE(got.err.find("pop3 > PASS ********"), std::string::npos) << got.err;
  ExpectHidden(got, MailServers::kPass, "collect");

  // Group-readable: refused before anything connects, the file named.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  auto open = Run({"-R", "-A1", pop3(), "-U" + box.user, "--pop3-password-file=" + file});
  EXPECT_EQ(open.exit_code, 255);
  EXPECT_NE(open.err.find(file + " may be read or written by others (mode 0640)"), std::string::npos) << open.err;
  EXPECT_EQ(open.err.find("pop3 *"), std::string::npos) << open.err;

  const std::string marker = "pw-command-" + std::to_string(::getpid());
  QueueOne(marker);
  const std::string pwFile = dir.Write("smtp.pw", MailServers::kPass);
  auto sent = Run({"-P", smtp(), "-Walice", "--smtp-password-command=cat " + pwFile});
  EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  EXPECT_TRUE(ms_->WaitForMessage(marker));
  ExpectHidden(sent, MailServers::kPass, "post");

  // A failing command is named; what it printed is not shown.
  QueueOne(marker + "-again");
  auto failed = Run({"-P", smtp(), "-Walice", "--smtp-password-command=echo wonderland; exit 2"});
  EXPECT_EQ(failed.exit_code, 255);
  EXPECT_NE(failed.err.find("password command \"echo wonderland; exit 2\" exited with status 2"), std::string::npos)
      << failed.err;
  EXPECT_EQ(failed.err.find("smtp *"), std::string::npos) << failed.err;
}

// Collect and post with each OAuth2 mechanism and each token (the long one
// goes after POP3's "+ "), the token from the environment; a token the
// server refuses is a refused login (exit 250) with the server's words.
TEST_F(Logins, OAuth2TokensCollectAndPost) {
  int n = 0;
  for (std::string mech : {"xoauth2", "oauthbearer"})
    for (const std::string& token : {std::string(MailServers::kToken), MailServers::LongToken()}) {
      const std::string what = mech + (token.size() > 100 ? " long" : " short");
      SCOPED_TRACE(what);
      const std::string marker = "oauth2-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
      testing::PutMaildirMessage(ms_->maildir, "From: a@quorvin.test\nSubject: " + marker + "\n\nHi.\n", n);
      auto collect = testing::RunProgram(
          testing::QuorvinBinary(), {"-R", "-A1", pop3(), "-Ualice", "--pop3-auth=" + mech, "-v"}, bbs.dir.path(),
          {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}, {"SSL_CERT_FILE", ms_->caFile}, {"QUORVIN_POP3_PASSWORD", token}});
      EXPECT_EQ(collect.exit_code, 0) << collect.out << collect.err;
      EXPECT_EQ(ms_->CountMessages(marker), 0) << "still on the server";
      EXPECT_NE(collect.err.find("pop3 > AUTH " + std::string(mech == "xoauth2" ? "XOAUTH2" : "OAUTHBEARER")),
                std::string::npos)
          << collect.err;
      ExpectHidden(collect, token, what + " collect");

      QueueOne(marker + "-sent");
      auto post = testing::RunProgram(
          testing::QuorvinBinary(), {"-P", smtp(), "-Walice", "--smtp-auth=" + mech, "-v"}, bbs.dir.path(),
          {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}, {"SSL_CERT_FILE", ms_->caFile}, {"QUORVIN_SMTP_PASSWORD", token}});
      EXPECT_EQ(post.exit_code, 0) << post.out << post.err;
      EXPECT_TRUE(ms_->WaitForMessage(marker + "-sent"));
      ExpectHidden(post, token, what + " post");
    }

  const std::string wrong = "qv-token-mallory-not-known";
  for (std::string mech : {"xoauth2", "oauthbearer"}) {
    SCOPED_TRACE(mech);
    auto collect = testing::RunProgram(
        testing::QuorvinBinary(), {"-R", "-A1", pop3(), "-Ualice", "--pop3-auth=" + mech, "-v"}, bbs.dir.path(),
        {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}, {"SSL_CERT_FILE", ms_->caFile}, {"QUORVIN_POP3_PASSWORD", wrong}});
    EXPECT_EQ(collect.exit_code, 250) << collect.out << collect.err;
    EXPECT_NE(collect.err.find("-ERR [AUTH] Authentication failed."), std::string::npos) << collect.err;
    ExpectHidden(collect, wrong, "wrong token, collect");

    QueueOne("oauth2-refused");
    auto post = testing::RunProgram(
        testing::QuorvinBinary(), {"-P", smtp(), "-Walice", "--smtp-auth=" + mech, "-v"}, bbs.dir.path(),
        {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}, {"SSL_CERT_FILE", ms_->caFile}, {"QUORVIN_SMTP_PASSWORD", wrong}});
    EXPECT_EQ(post.exit_code, 250) << post.out << post.err;
    EXPECT_NE(post.err.find("535 5.7.8"), std::string::npos) << post.err;
    ExpectHidden(post, wrong, "wrong token, post");
  }
}

}  // namespace
}  // namespace quorvin::cli
