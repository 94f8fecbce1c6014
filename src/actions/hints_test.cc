// What a sysop reads when a collect or a post cannot get going: the wrong
// kind of port or server, and a refused login, against scripted peers.
// Each error keeps its kind and says what to change; the connection line
// says whether the connection itself worked.
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/collect.h"
#include "actions/post_test.h"
#include "support/scripted_peer.h"

namespace quorvin::actions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::PeerSession;
using testing::ScriptedPeer;

class Hints : public Post {};

// The server's side of a log-on: greeting, no capabilities, USER taken;
// PASS gets `pass` (or the connection ends there when it is empty).
void pop3Logon(PeerSession& s, const std::string& pass) {
  s.Send("+OK ready\r\n");
  s.Reply("-ERR no capabilities");
  s.Reply("+OK");
  if (pass.empty()) {
    s.ReadLine();
    s.Close();
    return;
  }
  s.Reply(pass);
  if (s.ReadLine()) s.Send("+OK bye\r\n");  // QUIT
}

TEST_F(Hints, WrongPortsWrongServersAndRefusedLogins) {
  const std::string failed = ", failed.\n", success = ", success!\n";
  struct Row {
    const char* what;
    bool pop3;  // a collect, else a post
    std::function<void(PeerSession&)> script;
    std::string connecting;  // how the console's connection line ends
    std::string error;       // "{addr}" stands for the peer's host:port
    ErrorKind kind;
    std::string logLine;  // "" when not checked
  } rows[] = {
      {"silent port, POP3", true, [](PeerSession& s) { s.WaitClosed(5s); }, failed,
       "no POP3 greeting from {addr} within 0.2 s (a port that speaks TLS from the start waits silently for the "
       "client; if this is one, give it with the \"s\" suffix: -H{addr}s)",
       ErrorKind::kTimeout, ""},
      {"silent port, SMTP", false, [](PeerSession& s) { s.WaitClosed(5s); }, failed,
       "SMTP banner from {addr}: no greeting within 0.2 s (a port that speaks TLS from the start waits silently "
       "for the client; if this is one, give it with the \"s\" suffix: -I{addr}s)",
       ErrorKind::kTimeout, ""},
      {"SMTP server given to -H", true,
       [](PeerSession& s) {
         s.Send("220 mail.example ESMTP\r\n");
         s.WaitClosed(5s);
       },
       failed, "220 mail.example ESMTP (this looks like an SMTP server; -H wants the POP3 server)", ErrorKind::kNone,
       ""},
      {"POP3 server given to -I", false,
       [](PeerSession& s) {
         s.Send("+OK Dovecot ready.\r\n");
         s.WaitClosed(5s);
       },
       failed, "SMTP banner from {addr}: +OK Dovecot ready. (this looks like a POP3 server; -I wants the SMTP server)",
       ErrorKind::kConnection, ""},
      {"POP3 login refused", true, [](PeerSession& s) { pop3Logon(s, "-ERR [AUTH] Authentication failed."); },
       success, "login refused by 127.0.0.1: PASS: -ERR [AUTH] Authentication failed.", ErrorKind::kLoginRefused,
       "  !  POP3 server (127.0.0.1), refused authentication, aborting.\r\n"},
      {"POP3 connection lost at PASS", true, [](PeerSession& s) { pop3Logon(s, ""); }, failed, "PASS: EOF",
       ErrorKind::kConnection, "  !  POP3 server (127.0.0.1), log-on failed (PASS: EOF), aborting.\r\n"},
      {"SMTP login refused", false,
       [](PeerSession& s) {
         s.Send("220 ready\r\n");
         s.Reply("250-peer\r\n250 AUTH PLAIN LOGIN");
         s.Reply("535 5.7.8 no");
         s.Reply("535 5.7.8 Authentication failed");
         if (s.ReadLine()) s.Send("221 bye\r\n");  // QUIT
       },
       success, "login refused by 127.0.0.1: AUTH: 535 5.7.8 Authentication failed", ErrorKind::kLoginRefused,
       "  !  SMTP server (127.0.0.1), refused authentication, aborting.\r\n"},
  };
  queueMessages({message("sysop@quorvin.test", "bob@quorvin.test", "one")});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    out_.clear();
    env.err.clear();
    bbs::Write(g_, 0, '>', "---");  // the log from here on is this row's
    ScriptedPeer peer(r.script);
    const net::ServerSpec spec{"127.0.0.1", peer.port(), net::TLSOff};
    MailerOptions o = options(peer.port());
    o.Verbose = true;
    o.AllowPlaintextAuth = true;  // the scripted peers speak no TLS
    Status s;
    std::string console;
    if (r.pop3) {
      o.POP3 = spec;
      o.POP3User = "jdoe";
      o.POP3Pass = "s3cret";
      o.MsgArea = 1;
      s = collectPOP3(g_, o, {.dial = 5s, .cmd = 5s, .greeting = 200ms});
      console = " * Connecting to " + spec.Addr() + r.connecting;
    } else {
      o.SMTPUser = "sysop";
      o.SMTPPass = "s3cret";
      net::SmtpTimeouts t = fast();
      t.greeting = 200ms;
      s = sendSMTP(g_, o, t);
      console = " * Posting articles to your mailserver\n * Connecting to " + spec.Addr() + r.connecting;
    }
    ASSERT_FALSE(s);
    std::string want = r.error;
    for (std::size_t p; (p = want.find("{addr}")) != std::string::npos;) want.replace(p, 6, spec.Addr());
    EXPECT_EQ(s.error().text(), want);
    EXPECT_EQ(s.error().kind(), r.kind);
    EXPECT_EQ(out_, console);
    if (!r.logLine.empty()) {
      EXPECT_THAT(log().substr(log().rfind("---")), HasSubstr(r.logLine));
    }
    // -v reaches the client; the password never shows.
    EXPECT_THAT(env.err, HasSubstr(std::string(r.pop3 ? "pop3" : "smtp") + " * connected to " + spec.Addr()));
    EXPECT_THAT(env.err + out_ + log(), Not(HasSubstr("s3cret")));
    EXPECT_TRUE(peer.WaitFinished(1));
  }
}

}  // namespace
}  // namespace quorvin::actions
