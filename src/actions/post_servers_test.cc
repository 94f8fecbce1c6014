// The post action against Postfix: what is delivered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "actions/post_test.h"
#include "support/mail_servers.h"

namespace quorvin::actions {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::MailServers;

// Runs the post action against real mail servers started by a script; the queue, options and
// output capture come from the Post fixture.
class PostToPostfix : public Post {
 protected:
  void SetUp() override {
    Post::SetUp();
    std::string why;
    // Start reports the reason through why when the servers cannot be started, and the fatal
    // assertion in SetUp then keeps the test body from running.
    ms_ = MailServers::Start(QUORVIN_SOURCE_DIR "/scripts/mailservers.sh", &why);
    ASSERT_NE(ms_, nullptr) << why;
  }
  MailerOptions tlsOptions() const {
    MailerOptions o = options(ms_->smtps, "localhost");
    o.SMTP.TLS = net::TLSImplicit;
    o.SMTPUser = MailServers::kUser;
    o.SMTPPass = MailServers::kPass;
    return o;
  }
  // The process id keeps subjects unique, so a wait for a subject finds this process's message and
  // not one delivered by another.
  std::string marker(const std::string& what) const {
    return "post-" + std::to_string(::getpid()) + "-" + what;
  }
  const MailServers* ms_ = nullptr;
};

TEST_F(PostToPostfix, DeliversWithDisclaimerAndReplyTo) {
  std::string m = marker("delivered");
  std::string disclaimer = fx_.dir.Write("disclaim.txt", "Sent from a BBS.\nNo warranty.\n");
  // The lines ".dotted" and a lone "." check dot-stuffing: the delivered text must show them
  // exactly as queued.
  std::string one = "From: \"Sysop Name\" <sysop@quorvin.test>\r\nTo: Bob <bob@quorvin.test>\r\nSubject: " + m +
                    "-1\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nLine one\r\n.dotted\r\n.\r\n\r\nLast\r\n";
  std::string two = message("sysop@quorvin.test", "refused@quorvin.test", m + "-2");
  std::string three = message("sysop@quorvin.test", "carol@quorvin.test", m + "-3", "Third\r\n");
  queueMessages({one, two, three});
  MailerOptions o = tlsOptions();
  o.ReplyTo = true;
  o.Disclaimer = disclaimer;
  // The refused second message only counts as a failed attempt, so the run as a whole still
  // succeeds.
  Status s = sendSMTP(g_, o, fast());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_THAT(out_, HasSubstr(", success!\n   Failed to send article #2 (554 5.7.1 <refused@quorvin.test>: "
                              "Recipient address rejected: Recipient refused for the test)\n   (2 messages processed)\n"));
  EXPECT_THAT(out_, HasSubstr("   (1 messages left in outbound)\n * Closing connection to localhost\n"));
  // The password must appear neither on the console nor in the log.
  EXPECT_THAT(out_ + log(), Not(HasSubstr(MailServers::kPass)));

  // Subjects are matched with LF because the delivered copy has LF line ends.
  auto got = ms_->WaitForMessage("Subject: " + m + "-1\n");
  ASSERT_TRUE(got);
  // As queued, with LF line ends in the maildir: Reply-To in front, the
  // disclaimer after an empty line, one empty line before the final dot.
  std::string sent = "Reply-To: <sysop@quorvin.test>\n" + one + "\r\nSent from a BBS.\r\nNo warranty.\r\n\r\n\r\n";
  std::string want;
  for (char ch : sent)
    if (ch != '\r') want += ch;
  // After StripServerHeaders, the delivery must equal the queued text with Reply-To in front and
  // the disclaimer behind.
  EXPECT_EQ(testing::StripServerHeaders(*got, "Reply-To: "), want);
  EXPECT_TRUE(ms_->WaitForMessage("Subject: " + m + "-3\n"));
  EXPECT_EQ(ms_->CountMessages(m + "-2"), 0);

  auto left = records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].TimesSent, 1);
  // The stored body ends in a NUL byte, and the disclaimer added at send time never reaches the
  // queue.
  EXPECT_EQ(left[0].Body, two + std::string(1, '\0'));  // the record keeps its body, without disclaimer
}

TEST_F(PostToPostfix, MissingDisclaimerAndNoReplyTo) {
  std::string m = marker("plain");
  queueMessages({message("sysop@quorvin.test", "bob@quorvin.test", m)});
  MailerOptions o = tlsOptions();
  // A disclaimer path that does not exist is ignored: the body goes out unchanged, and with
  // ReplyTo off no Reply-To line is added.
  o.Disclaimer = fx_.dir.Sub("no-such-file.txt");
  ASSERT_TRUE(sendSMTP(g_, o, fast()));
  auto got = ms_->WaitForMessage("Subject: " + m + "\n");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, Not(HasSubstr("Reply-To:")));
  EXPECT_EQ(testing::StripServerHeaders(*got, "From: "),
            "From: sysop@quorvin.test\nTo: bob@quorvin.test\nSubject: " + m + "\n\nHello there.\n\n");
}

TEST_F(PostToPostfix, RefusedLoginLeavesTheQueueAndSaysAuth) {
  queueMessages({message("sysop@quorvin.test", "bob@quorvin.test", marker("login"))});
  std::string before = readAll(queuePath());
  ASSERT_GT(before.size(), queue::NewsArticleSize);
  // The same wrong password is tried over implicit TLS and over STARTTLS on ms_->sub.
  for (net::TLSMode mode : {net::TLSImplicit, net::TLSStart}) {
    out_.clear();
    MailerOptions o = tlsOptions();
    if (mode == net::TLSStart) o.SMTP = net::ServerSpec{"localhost", ms_->sub, net::TLSStart};
    o.SMTPPass = "wrong-password";
    Status s = sendSMTP(g_, o, fast());
    ASSERT_FALSE(s);
    // rfind at position 0 tests for a prefix: the error names the host and starts with the AUTH
    // step.
    EXPECT_EQ(s.error().text().rfind("login refused by localhost: AUTH", 0), 0u) << s.error().text();
    EXPECT_TRUE(s.error().is_login_refused());
    // sendSMTP prints success for a refused login because the connection itself worked; the queue
    // file must stay byte for byte as it was.
    EXPECT_THAT(out_, HasSubstr(", success!\n"));  // the connection worked
    EXPECT_THAT(out_ + log() + s.error().text(), Not(HasSubstr("wrong-password")));
    EXPECT_EQ(readAll(queuePath()), before);
  }
}

TEST_F(PostToPostfix, UntrustedCertificateFailsTheConnection) {
  queueMessages({message("sysop@quorvin.test", "bob@quorvin.test", marker("cert"))});
  std::string before = readAll(queuePath());
  ASSERT_GT(before.size(), queue::NewsArticleSize);
  MailerOptions o = tlsOptions();
  // smtpsSelf shows a certificate that no trusted CA signed, so the handshake fails before the
  // session starts.
  o.SMTP.Port = ms_->smtpsSelf;
  Status s = sendSMTP(g_, o, fast());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("TLS handshake: ", 0), 0u) << s.error().text();
  EXPECT_EQ(readAll(queuePath()), before);
  o.InsecureTLS = true;  // -O
  out_.clear();
  // With InsecureTLS the one message is sent, and the emptied queue file is removed.
  ASSERT_TRUE(sendSMTP(g_, o, fast()));
  EXPECT_FALSE(platform::Exists(queuePath()));
}

// A self-signed server is reached by its certificate's fingerprint instead
// of -O; any other certificate is refused before a word is sent. A CA file
// makes a server trusted without SSL_CERT_FILE. -v shows the fingerprint.
TEST_F(PostToPostfix, PinnedFingerprintAndCAFile) {
  // TlsTrust(true) accepts any certificate, so this connection only reads the server's
  // fingerprint.
  auto probe = net::dialMail(net::ServerSpec{"localhost", ms_->smtpsSelf, net::TLSImplicit}, net::TlsTrust(true), 10s);
  ASSERT_TRUE(probe) << probe.error().text();
  const std::string seen = (*probe)->PeerFingerprint();
  (*probe)->Close();
  // The shown form is the 7 characters of "SHA256:" followed by 64 hex digits.
  ASSERT_EQ(seen.size(), 7u + 64u) << seen;

  MailerOptions o = options(ms_->smtpsSelf, "localhost");
  o.SMTP.TLS = net::TLSImplicit;
  o.SMTPUser = MailServers::kUser;
  o.SMTPPass = MailServers::kPass;
  o.Verbose = true;

  std::string wrong = seen.substr(7);
  // Flipping only the last digit gives a pin that is well-formed but names another certificate.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  // The bare hex digits are accepted; the error shows them with the SHA256: prefix.
  o.SMTPFingerprint = wrong;
  queueMessages({message("sysop@quorvin.test", "bob@quorvin.test", marker("pinned"))});
  const std::string before = readAll(queuePath());
  Status refused = sendSMTP(g_, o, fast());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("has the fingerprint " + seen + ", not the SHA256:" + wrong +
                                                " that --smtp-fingerprint names"));
  EXPECT_THAT(out_, HasSubstr(", failed.\n"));
  // With Verbose, every command sent is traced as "smtp > "; none means the pin was checked before
  // EHLO.
  EXPECT_THAT(env.err, Not(HasSubstr("smtp > ")));  // nothing went out, EHLO or AUTH
  EXPECT_EQ(readAll(queuePath()), before);

  // ParseFingerprint turns the shown form into the value assigned to the option.
  o.SMTPFingerprint = net::ParseFingerprint(seen);
  Status pinned = sendSMTP(g_, o, fast());
  ASSERT_TRUE(pinned) << pinned.error().text();
  EXPECT_TRUE(ms_->WaitForMessage("Subject: " + marker("pinned") + "\n"));
  EXPECT_THAT(env.err, HasSubstr("smtp * certificate " + seen + "\n"));

  // The CA-signed listener, with the test CA only in a CA file.
  testing::EnvVars vars;
  // Without SSL_CERT_FILE, the test CA is known only through CAFile, so the first attempt must
  // fail.
  vars.Unset("SSL_CERT_FILE");
  MailerOptions ca = tlsOptions();
  queueMessages({message("sysop@quorvin.test", "bob@quorvin.test", marker("ca-file"))});
  // The message queued for this attempt stays in the queue and goes out with the next run.
  Status untrusted = sendSMTP(g_, ca, fast());
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().text(), HasSubstr("not trusted"));
  ca.CAFile = ms_->caFile;
  Status trusted = sendSMTP(g_, ca, fast());
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_TRUE(ms_->WaitForMessage("Subject: " + marker("ca-file") + "\n"));
}

// Postfix on the IPv6 loopback, named as -I takes it: [::1]:port with the
// STARTTLS suffix (the certificate is checked without the host name).
TEST_F(PostToPostfix, PostsOverIPv6) {
  // The test is skipped when the loopback interface has no ::1 address.
  if (std::system("ip -6 addr show lo 2>/dev/null | grep -q 'inet6 ::1/'") != 0)
    GTEST_SKIP() << "no IPv6 loopback address (::1) on this machine";
  MailerOptions o = options(ms_->plain, "localhost");
  // The brackets and the t suffix give host ::1 with STARTTLS on the plain port. Host is stored
  // without brackets, and Addr puts them back for the console line.
  o.SMTP = net::ParseServer("[::1]:" + std::to_string(ms_->plain) + "t", net::DefaultSMTP);
  ASSERT_EQ(o.SMTP.Host, "::1");
  o.SMTPUser = MailServers::kUser;
  o.SMTPPass = MailServers::kPass;
  queueMessages({message("sysop@quorvin.test", "bob@quorvin.test", marker("six"))});
  Status s = sendSMTP(g_, o, fast());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_THAT(out_, HasSubstr(" * Connecting to [::1]:" + std::to_string(ms_->plain) + ", success!\n"));
  EXPECT_TRUE(ms_->WaitForMessage("Subject: " + marker("six") + "\n"));
}

}  // namespace
}  // namespace quorvin::actions
