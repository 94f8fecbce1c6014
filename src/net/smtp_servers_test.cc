// The connection and SMTP client against a real Postfix (with Dovecot SASL)
// on loopback: TLS checking row by row, STARTTLS, AUTH, and delivery.
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/conn.h"
#include "net/smtp.h"
#include "support/mail_servers.h"
#include "support/mail_servers_test_base.h"
#include "support/test_env.h"

namespace quorvin::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::MailServers;

class SmtpServers : public testing::MailServersTest {
 protected:
  SmtpTimeouts fast() const { return {.cmd = 20s, .grace = 1s}; }
};

TEST_F(SmtpServers, TLSCheckingTable) {
  struct Row {
    std::string host;
    int MailServers::*port;
    bool insecure;
    bool ok;
    std::string why;  // part of the error when refused
  } rows[] = {
      {"localhost", &MailServers::smtps, false, true, ""},
      {"localhost", &MailServers::smtps, true, true, ""},
      {"localhost", &MailServers::smtpsWrong, false, false,
       "hostname mismatch (the certificate is not made out to localhost; give the server by a name its certificate "
       "holds, or use -O to accept any certificate)"},
      {"localhost", &MailServers::smtpsWrong, true, true, ""},
      {"localhost", &MailServers::smtpsSelf, false, false,
       "self-signed certificate (certificate of localhost not trusted; point SSL_CERT_FILE at its CA, or use -O to "
       "accept any certificate)"},
      {"localhost", &MailServers::smtpsSelf, true, true, ""},
      // An IP literal: chain and usage are checked, the name is not.
      {"127.0.0.1", &MailServers::smtps, false, true, ""},
      {"127.0.0.1", &MailServers::smtpsWrong, false, true, ""},
      {"127.0.0.1", &MailServers::smtpsSelf, false, false,
       "x509: self-signed certificate (certificate of 127.0.0.1 not trusted; point SSL_CERT_FILE at its CA"},
      {"127.0.0.1", &MailServers::smtpsSelf, true, true, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host + ":" + std::to_string(ms_->*r.port) + (r.insecure ? " -O" : ""));
    ServerSpec spec{r.host, ms_->*r.port, TLSImplicit};
    auto c = dialMail(spec, r.insecure, 10s);
    if (r.ok) {
      ASSERT_TRUE(c) << c.error().text();
      EXPECT_TRUE((*c)->IsTLS());
      (*c)->Close();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().text().rfind("TLS handshake: ", 0), 0u) << c.error().text();
      EXPECT_THAT(c.error().text(), HasSubstr(r.why));
    }
  }
}

TEST_F(SmtpServers, VerifyChainNoHostnameOnPresentedChains) {
  // The handshake hands the chain as the server sent it; a CA-signed leaf
  // passes, the same leaf without trust in the CA does not.
  ServerSpec spec{"127.0.0.1", ms_->smtps, TLSImplicit};
  auto c = dialMail(spec, false, 10s);
  ASSERT_TRUE(c) << c.error().text();
  (*c)->Close();
  auto untrusted = std::make_unique<testing::EnvVars>();
  untrusted->Set("SSL_CERT_FILE", "/nonexistent/ca.pem");
  untrusted->Set("SSL_CERT_DIR", "/nonexistent");
  auto d = dialMail(spec, false, 10s);
  untrusted.reset();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(),
            "TLS handshake: x509: unable to get local issuer certificate (certificate of 127.0.0.1 not trusted; point "
            "SSL_CERT_FILE at its CA, or use -O to accept any certificate)");
}

// The wrong kind of port says what to change: TLS from the start asked of
// a plain listener (Postfix's greeting read as a TLS record), and a plain
// greeting awaited on an SMTPS port (it waits silently for the client).
TEST_F(SmtpServers, WrongKindOfPortSaysWhatToChange) {
  struct Row {
    const char* what;
    int port;
    TLSMode mode;
    std::string want;  // the end of the error
  } rows[] = {
      {"s on a plain port", ms_->bare, TLSImplicit,
       "127.0.0.1:" + std::to_string(ms_->bare) +
           " answers in plain text, not TLS: give the port without the \"s\" suffix)"},
      {"no s on a TLS port", ms_->smtps, TLSOff,
       "no greeting within 1 s (a port that speaks TLS from the start waits silently for the client; if this is "
       "one, give it with the \"s\" suffix: -I127.0.0.1:" + std::to_string(ms_->smtps) + "s)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SmtpTimeouts t = fast();
    t.greeting = 1s;
    auto c = newSMTP(ServerSpec{"127.0.0.1", r.port, r.mode}, false, "bbs.quorvin.test", "", "", t);
    ASSERT_FALSE(c);
    const std::string& text = c.error().text();
    ASSERT_GE(text.size(), r.want.size()) << text;
    EXPECT_EQ(text.substr(text.size() - r.want.size()), r.want) << text;
    EXPECT_EQ(c.error().is_timeout(), r.mode == TLSOff) << text;
  }
}

TEST_F(SmtpServers, PlainListenerUpgradesAndLogsIn) {
  ServerSpec spec{"localhost", ms_->plain, TLSOff};
  auto c = newSMTP(spec, false, "bbs.quorvin.test", MailServers::kUser, MailServers::kPass, fast());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->isTLS());
  // caps hold only what came after STARTTLS: AUTH offered, STARTTLS not.
  EXPECT_TRUE(c->hasCap("AUTH PLAIN"));
  EXPECT_FALSE(c->hasCap("STARTTLS"));
  c->Close();
}

TEST_F(SmtpServers, SubmissionRequiresStartTLS) {
  ServerSpec spec{"localhost", ms_->sub, TLSStart};
  auto c = newSMTP(spec, false, "bbs.quorvin.test", MailServers::kUser, MailServers::kPass, fast());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->isTLS());
  c->Close();
}

TEST_F(SmtpServers, RefusedLoginSaysAuth) {
  for (int port : {ms_->smtps, ms_->plain}) {
    ServerSpec spec{"localhost", port, port == ms_->smtps ? TLSImplicit : TLSOff};
    auto c = newSMTP(spec, false, "bbs.quorvin.test", MailServers::kUser, "not-the-password", fast());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text().rfind("AUTH pass: 535 ", 0), 0u) << c.error().text();
    EXPECT_THAT(c.error().text(), Not(HasSubstr("not-the-password")));
  }
}

TEST_F(SmtpServers, MessageArrivesAsSent) {
  ServerSpec spec{"127.0.0.1", ms_->smtps, TLSImplicit};
  auto c = newSMTP(spec, false, "bbs.quorvin.test", MailServers::kUser, MailServers::kPass, fast());
  ASSERT_TRUE(c) << c.error().text();
  std::string marker = "marker-" + std::to_string(::getpid()) + "-as-sent";
  std::string body =
      "From: Sysop <sysop@quorvin.test>\r\nTo: bob@quorvin.test\r\nSubject: " + marker +
      "\r\nMessage-ID: <" + marker + "@quorvin.test>\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n"
      "first line\r\n.starts with a dot\r\n.\r\n..\r\n\r\n8-bit: \xc3\xa4\xc3\xb6\r\nlast line\r\n";
  ASSERT_TRUE(c->MailFrom("sysop@quorvin.test"));
  ASSERT_TRUE(c->RcptTo("bob@quorvin.test"));
  Status d = c->Data(body, "sysop@quorvin.test");
  ASSERT_TRUE(d) << d.error().text();
  // A second message on the same connection (RSET came in between).
  ASSERT_TRUE(c->MailFrom("sysop@quorvin.test"));
  ASSERT_TRUE(c->RcptTo("carol@quorvin.test"));
  ASSERT_TRUE(c->Data("Subject: " + marker + "-2\r\n\r\nsecond\r\n", ""));
  c->Close();

  auto got = ms_->WaitForMessage("Subject: " + marker + "\n");
  ASSERT_TRUE(got) << "not delivered";
  // The maildir holds LF line ends; the sent message ended in a line end,
  // which goes out as one more (empty) line before the final dot.
  std::string want = "Reply-To: <sysop@quorvin.test>\r\n" + body + "\r\n";
  std::string wantLF;
  for (std::size_t i = 0; i < want.size(); i++)
    if (!(want[i] == '\r' && i + 1 < want.size() && want[i + 1] == '\n')) wantLF += want[i];
  EXPECT_EQ(testing::StripServerHeaders(*got, "Reply-To: "), wantLF);
  EXPECT_TRUE(ms_->WaitForMessage("Subject: " + marker + "-2\n"));
}

TEST_F(SmtpServers, RefusedRecipientIsTheServersReply) {
  ServerSpec spec{"localhost", ms_->smtps, TLSImplicit};
  auto c = newSMTP(spec, false, "bbs.quorvin.test", "", "", fast());
  ASSERT_TRUE(c) << c.error().text();
  // Postfix offers PIPELINING: the refusal comes back with the group that
  // Data sends.
  EXPECT_TRUE(c->hasCap("PIPELINING"));
  Status r = c->MailFrom("sysop@quorvin.test");
  if (r) r = c->RcptTo("refused@quorvin.test");
  if (r) r = c->Data("Subject: never sent\r\n\r\nx\r\n", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "554 5.7.1 <refused@quorvin.test>: Recipient address rejected: Recipient refused for the test");
  // Postfix keeps the sender of the refused transaction; without a reset
  // the next MAIL would be refused as nested. The next message goes through.
  std::string marker = "marker-" + std::to_string(::getpid()) + "-after-refusal";
  ASSERT_TRUE(c->MailFrom("sysop@quorvin.test"));
  ASSERT_TRUE(c->RcptTo("bob@quorvin.test"));
  ASSERT_TRUE(c->Data("Subject: " + marker + "\r\n\r\nx\r\n", ""));
  c->Close();
  EXPECT_TRUE(ms_->WaitForMessage(marker));
}

}  // namespace
}  // namespace quorvin::net
