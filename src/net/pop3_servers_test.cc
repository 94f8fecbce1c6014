// The POP3 client against a real Dovecot on loopback: plain, implicit TLS
// and STLS, refused log-on and STLS, and deletions that take effect only
// with QUIT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "net/pop3.h"
#include "support/mail_servers.h"
#include "support/mail_servers_test_base.h"
#include "support/test_env.h"

namespace quorvin::net {
namespace {

using namespace std::chrono_literals;
using testing::MailServers;

class Pop3Servers : public testing::MailServersTest {
 protected:
  Pop3Timeouts fast() const { return {.dial = 5s, .cmd = 20s}; }
  // A mailbox of its own for each test, with the given messages.
  std::string box(const std::vector<std::string>& messages) {
    auto b = ms_->Pop3Box();
    EXPECT_FALSE(b.user.empty());
    user_ = b.user;
    std::string dir = b.maildir;
    for (std::size_t i = 0; i < messages.size(); i++) testing::PutMaildirMessage(dir, messages[i], static_cast<int>(i));
    return dir;
  }
  std::string user_;
};

TEST_F(Pop3Servers, EachWayOfConnecting) {
  // The maildir holds LF line ends and a line that starts with a dot; the
  // client gets CR LF and the dot back.
  const std::string stored = "From: a@quorvin.test\nTo: jdoe@quorvin.test\nSubject: modes\n\n.leading dot\n..two\nend\n";
  const std::string want =
      "From: a@quorvin.test\r\nTo: jdoe@quorvin.test\r\nSubject: modes\r\n\r\n.leading dot\r\n..two\r\nend\r\n";
  struct Row {
    std::string name, host;
    int MailServers::*port;
    TLSMode mode;
    bool tls;
    bool plain = false;  // the log-on may go in clear
  } rows[] = {
      {"plain port, STLS offered", "localhost", &MailServers::pop3, TLSOff, true},
      {"POP3S", "localhost", &MailServers::pop3s, TLSImplicit, true},
      {"POP3S by address", "127.0.0.1", &MailServers::pop3s, TLSImplicit, true},
      {"STLS", "localhost", &MailServers::pop3, TLSStart, true},
      {"no TLS, plain text allowed", MailServers::kBareHost, &MailServers::pop3Bare, TLSOff, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    box({stored, stored});
    auto c = newPOP3(ServerSpec{r.host, ms_->*r.port, r.mode}, user_, MailServers::kPass, false, fast(), r.plain);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->isTLS(), r.tls);
    Status l = c->Logon();
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_TRUE(c->pipelining());  // Dovecot offers it
    auto st = c->Stat();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->n, 2);
    EXPECT_EQ(st->octets, static_cast<std::int64_t>(2 * want.size()));
    for (int i = 1; i <= 2; i++) {
      auto m = c->Retr(i);
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->text, want);
      EXPECT_FALSE(m->cut);
    }
    c->Close();
  }
}

TEST_F(Pop3Servers, Refusals) {
  box({});
  // A wrong password.
  auto c = newPOP3(ServerSpec{"127.0.0.1", ms_->pop3, TLSOff}, user_, "not the password", false, fast());
  ASSERT_TRUE(c) << c.error().text();
  Status l = c->Logon();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "PASS: -ERR [AUTH] Authentication failed.");
  c->Close();
  // STLS where the server has no TLS: refused before the user name is sent.
  auto s = newPOP3(ServerSpec{MailServers::kBareHost, ms_->pop3Bare, TLSStart}, user_, MailServers::kPass, false,
                   fast());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "STLS: -ERR TLS support isn't enabled.");
  // Without TLS nothing is sent: the credentials are not offered in clear.
  auto bare = newPOP3(ServerSpec{MailServers::kBareHost, ms_->pop3Bare, TLSOff}, user_, MailServers::kPass, false,
                      fast());
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_FALSE(bare->isTLS());
  Status b = bare->Logon();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), std::string("POP3 server ") + MailServers::kBareHost +
                                  " offers no TLS; refusing to send the password in clear (--allow-plaintext-auth "
                                  "allows it)");
  bare->Close();
  // A certificate the client does not trust (with "localhost" it would be
  // trusted through the test CA; here the CA file is not looked at).
  auto untrusted = std::make_unique<testing::EnvVars>();
  untrusted->Set("SSL_CERT_FILE", "/nonexistent");
  auto t = newPOP3(ServerSpec{"localhost", ms_->pop3, TLSStart}, user_, MailServers::kPass, false, fast());
  untrusted.reset();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text().rfind("TLS handshake: ", 0), 0u) << t.error().text();
  EXPECT_THAT(t.error().text(), ::testing::HasSubstr("(certificate of localhost not trusted; point SSL_CERT_FILE at "
                                                     "its CA, or use -O to accept any certificate)"));
}

// The wrong kind of port says what to change: TLS from the start asked of
// the plain port (Dovecot's greeting read as a TLS record), and a plain
// greeting awaited on the POP3S port (it waits silently for the client).
TEST_F(Pop3Servers, WrongKindOfPortSaysWhatToChange) {
  box({});
  struct Row {
    const char* what;
    int port;
    TLSMode mode;
    std::string want;  // the end of the error
  } rows[] = {
      {"s on a plain port", ms_->pop3, TLSImplicit,
       "127.0.0.1:" + std::to_string(ms_->pop3) + " answers in plain text, not TLS: give the port without the \"s\" "
       "suffix)"},
      {"no s on a TLS port", ms_->pop3s, TLSOff,
       "no POP3 greeting from 127.0.0.1:" + std::to_string(ms_->pop3s) +
           " within 1 s (a port that speaks TLS from the start waits silently for the client; if this is one, give "
           "it with the \"s\" suffix: -H127.0.0.1:" + std::to_string(ms_->pop3s) + "s)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Pop3Timeouts t = fast();
    t.greeting = 1s;
    auto c = newPOP3(ServerSpec{"127.0.0.1", r.port, r.mode}, user_, MailServers::kPass, false, t);
    ASSERT_FALSE(c);
    const std::string& text = c.error().text();
    ASSERT_GE(text.size(), r.want.size()) << text;
    EXPECT_EQ(text.substr(text.size() - r.want.size()), r.want) << text;
    EXPECT_EQ(c.error().is_timeout(), r.mode == TLSOff) << text;
  }
}

TEST_F(Pop3Servers, DeletionsNeedQuit) {
  std::string dir = box({"Subject: one\n\n1\n", "Subject: two\n\n2\n", "Subject: three\n\n3\n"});
  auto open = [&] {
    auto c = newPOP3(ServerSpec{"127.0.0.1", ms_->pop3, TLSOff}, user_, MailServers::kPass, false, fast());
    EXPECT_TRUE(c) << c.error().text();
    EXPECT_TRUE(c->Logon());
    return std::move(*c);
  };
  {
    // Deleted, but the session ends without QUIT: nothing goes.
    pop3Client c = open();
    ASSERT_TRUE(c.Retr(1));
    c.Dele(1);
    c.Dele(2);
  }
  EXPECT_EQ(testing::MaildirMessages(dir).size(), 3u);
  {
    pop3Client c = open();
    auto st = c.Stat();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->n, 3);
    c.Dele(1);
    c.Dele(3);
    c.Close();
  }
  auto left = testing::MaildirMessages(dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], "Subject: two\n\n2\n");
}

}  // namespace
}  // namespace quorvin::net
