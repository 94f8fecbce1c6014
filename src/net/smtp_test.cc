// The SMTP dialogue against scripted peers: the edge cases that a real
// server does not produce.
#include "net/smtp.h"

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scripted_peer.h"
#include "support/test_env.h"

namespace quorvin::net {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PeerSession;
using testing::ScriptedPeer;

// Short deadlines, so that the time-out cases take a fraction of a second.
SmtpTimeouts fast() { return {.dial = 5s, .first = 5s, .cmd = 2s, .grace = 300ms}; }

ServerSpec at(const ScriptedPeer& p, TLSMode mode = TLSOff) { return ServerSpec{"127.0.0.1", p.port(), mode}; }

// A session with a scripted peer, which speaks no TLS: AUTH goes in clear
// unless `plain` is false.
Result<smtpClient> openSession(const ScriptedPeer& p, std::string_view user = "", std::string_view pass = "",
                               TLSMode mode = TLSOff, SmtpTimeouts t = fast(), bool plain = true) {
  // The domain "bbs.example" is why every expected command list starts with "EHLO bbs.example";
  // `plain` defaults to true so that AUTH cases reach AUTH over this plain connection instead of
  // failing on the missing STARTTLS.
  return newSMTP(at(p, mode), false, "bbs.example", user, pass, t, plain);
}

// Greeting and a plain EHLO answer.
void greet(PeerSession& s) {
  // The 220 goes out unprompted; each Reply then answers one command line that the client sent.
  s.Send("220 peer ready\r\n");
  // This EHLO answer offers neither STARTTLS nor PIPELINING, so sessions built on greet stay plain
  // and send every command one at a time.
  s.Reply("250-peer\r\n250 SIZE 1000");
}

// "25" counts as complete because it is shorter than four characters, yet its code is 0 because it
// lacks three digits; "2x0" and "abc ok" are 0 for the same reason.
TEST(SmtpReply, CompleteAndCode) {
  EXPECT_TRUE(smtpComplete("250 ok"));
  EXPECT_TRUE(smtpComplete("250"));
  EXPECT_TRUE(smtpComplete("25"));
  EXPECT_FALSE(smtpComplete("250-more"));
  EXPECT_EQ(smtpCode("250 ok"), 250);
  EXPECT_EQ(smtpCode("554-x"), 554);
  EXPECT_EQ(smtpCode("abc ok"), 0);
  EXPECT_EQ(smtpCode("2x0"), 0);
  EXPECT_EQ(smtpCode("25"), 0);
}

// Worked cases: a lone CR or LF becomes CR LF ("x\r\r\ny" gives "x", CR LF, CR LF, "y"), a leading
// dot is doubled (".." becomes "..."), an empty body is one empty line before the dot, and a NUL
// inside the body stays while trailing NULs go.
TEST(SmtpPayload, LineEndsDotsAndReplyTo) {
  struct Case {
    std::string body, replyTo, want;
  } cases[] = {
      {"a\r\nb\r\n", "", "a\r\nb\r\n\r\n.\r\n"},  // a final line end leaves one empty line
      {"a\r\nb", "", "a\r\nb\r\n.\r\n"},          // no final line end: one is added
      {"a\nb\rc\r\n", "", "a\r\nb\r\nc\r\n\r\n.\r\n"},
      {"x\r\r\ny", "", "x\r\n\r\ny\r\n.\r\n"},
      {".a\r\n.\r\nb.\r\n..", "", "..a\r\n..\r\nb.\r\n...\r\n.\r\n"},
      {"", "", "\r\n.\r\n"},
      {std::string("m\r\n\0\0", 5), "", "m\r\n\r\n.\r\n"},  // trailing NULs dropped
      {std::string("a\0b", 3), "", std::string("a\0b\r\n.\r\n", 8)},
      {"Subject: x\r\n\r\nhi", "me@bbs.example", "Reply-To: <me@bbs.example>\r\nSubject: x\r\n\r\nhi\r\n.\r\n"},
  };
  // PrintToString makes the CRs and NULs of a failing body readable in the message.
  for (const Case& c : cases) EXPECT_EQ(smtpPayload(c.body, c.replyTo), c.want) << ::testing::PrintToString(c.body);
}

// "220-first" marks a continuation, so both lines form one greeting and the client sends EHLO only
// after "220 second".
TEST(SmtpGreeting, ContinuationIsOneReply) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Send("220-first\r\n220 second\r\n");
    s.Reply("250 ok");
    s.Reply("221 bye");
  });
  auto c = openSession(peer);
  ASSERT_TRUE(c) << c.error().text();
  c->Close();
  EXPECT_THAT(peer.Received(), ElementsAre("EHLO bbs.example", "QUIT"));
}

// The greeting never completes; the client waits the grace for a next line (300 ms in fast()),
// then goes on with what it has.
TEST(SmtpGreeting, ContinuationThatNeverComesEndsAfterTheGrace) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Send("220-first line only\r\n");
    s.Reply("250 ok");  // the EHLO arrives once the grace has passed
    s.Reply("221 bye");
  });
  auto start = Clock::now();
  auto c = openSession(peer);
  ASSERT_TRUE(c) << c.error().text();
  // At least 250 ms elapsed shows the grace wait actually happened, with a small margin under the
  // 300 ms grace.
  EXPECT_GE(Clock::now() - start, 250ms);
  c->Close();
  EXPECT_THAT(peer.Received(), ElementsAre("EHLO bbs.example", "QUIT"));
}

// Trace of the cases: a multi-line refusal is reported whole, its lines joined with LF; "42" is
// complete (under four characters) but has code 0; an empty greeting followed by the peer's end
// gives EOF.
TEST(SmtpGreeting, Failures) {
  struct Case {
    std::string greeting, want;
  } cases[] = {
      {"554-go away\r\n554 really\r\n", "554-go away\n554 really"},  // the whole greeting
      {"42\r\n", "empty SMTP greeting"},
      {"", "EOF"},
  };
  for (const Case& k : cases) {
    // The lambda holds k by reference; that is fine because the peer is finished with each case
    // before the loop moves on.
    ScriptedPeer peer([&](PeerSession& s) { s.Send(k.greeting); });
    auto c = openSession(peer);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "SMTP banner from 127.0.0.1:" + std::to_string(peer.port()) + ": " + k.want);
    // Every greeting failure wraps an underlying cause, not only a text.
    ASSERT_NE(c.error().cause(), nullptr);
  }
}

// The peer sends nothing and only waits for the client to hang up.
TEST(SmtpGreeting, SilentServerTimesOut) {
  ScriptedPeer peer([](PeerSession& s) { s.WaitClosed(10s); });
  SmtpTimeouts t = fast();
  // The first-byte wait for the greeting is bounded by cmd as well, so a 300 ms cmd ends the wait
  // long before the 10 s greeting default.
  t.cmd = 300ms;
  auto c = openSession(peer, "", "", TLSOff, t);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_timeout()) << c.error().text();
  EXPECT_THAT(c.error().text(), HasSubstr("SMTP banner from"));
}

// A reply without end ends the session at its bound, and one that
// trickles in ends it once a window of the minimum rate passes short of its
// bytes (the greeting's grace for a missing continuation does not let a
// trickled one through).
TEST(SmtpBounds, RepliesWithoutEndEndTheSession) {
  struct Case {
    const char* what;
    bool inGreeting;
    // chunk returns false once a send fails, which is how the peer notices that the client has
    // closed and stops producing.
    std::function<bool(PeerSession&, int)> chunk;  // the i-th piece (false: client gone)
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {"EHLO lines", false, [](PeerSession& s, int i) { return s.Send("250-EXT" + std::to_string(i) + "\r\n"); },
       "SMTP reply longer than 1000 lines", ErrorKind::kData},
      {"one EHLO line", false, [](PeerSession& s, int) { return s.Send(std::string(1000, 'e')); },
       "SMTP reply longer than 65536 bytes", ErrorKind::kData},
      {"EHLO lines trickled", false,
       [](PeerSession& s, int i) {
         // Each "250-EXTn\r\n" line is about 10 bytes every 30 ms, roughly 330 bytes a second,
         // well under minRate 1000, so the 300 ms window ends the session as a time-out.
         std::this_thread::sleep_for(30ms);
         return s.Send("250-EXT" + std::to_string(i) + "\r\n");
       },
       "transfer slower than 1000 bytes a second over 0.3 s", ErrorKind::kTimeout},
      {"greeting lines trickled", true,
       [](PeerSession& s, int i) {
         // Each greeting line arrives within 30 ms, well inside the 300 ms grace, so only the rate
         // check can end this trickle (about 13 bytes per 30 ms, near 430 bytes a second).
         std::this_thread::sleep_for(30ms);
         return s.Send("220-hello " + std::to_string(i) + "\r\n");
       },
       "transfer slower than 1000 bytes a second over 0.3 s", ErrorKind::kTimeout},
  };
  SmtpTimeouts t = fast();
  // A 300 ms window keeps every rate case far below the 2 s limit checked below.
  t.rateWindow = 300ms;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptedPeer peer([&](PeerSession& s) {
      // For the EHLO cases the peer completes the greeting, reads EHLO and starts a multi-line
      // reply; for the greeting case the greeting itself never ends.
      s.Send(k.inGreeting ? "220-first\r\n" : "220 ready\r\n");
      if (!k.inGreeting) {
        s.ReadLine();
        s.Send("250-peer\r\n");
      }
      // The 100000-piece cap stops the peer even if the client never hangs up.
      for (int i = 0; i < 100000 && k.chunk(s, i); i++) {
      }
    });
    auto start = Clock::now();
    auto c = openSession(peer, "", "", TLSOff, t);
    ASSERT_FALSE(c);
    // Under 2 s shows the bound or the rate ended the session, not cmd (2 s).
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(c.error().text(),
              (k.inGreeting ? "SMTP banner from 127.0.0.1:" + std::to_string(peer.port()) + ": " : "EHLO: ") + k.want);
    EXPECT_EQ(c.error().kind(), k.kind);
    // The peer finishing shows the client closed the connection instead of leaving it open.
    EXPECT_TRUE(peer.WaitFinished(1));
  }
}

// EHLO refused with 502 makes the client try HELO; the caps then hold only HELO's reply, and the
// refusal is dropped.
TEST(SmtpHello, EhloRefusedFallsBackToHelo) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Send("220 ready\r\n");
    s.Reply("502 5.5.2 what");
    s.Reply("250 helo fine");
    s.Reply("221 bye");
  });
  auto c = openSession(peer);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->caps(), "\n250 helo fine");  // only the HELO reply
  c->Close();
  EXPECT_THAT(peer.Received(), ElementsAre("EHLO bbs.example", "HELO bbs.example", "QUIT"));
}

// The peer answers EHLO and then ends; no Close is called, since only the introduction is checked.
TEST(SmtpHello, EmptyDomainIsLocalhost) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Send("220 ready\r\n");
    s.Reply("250 ok");
  });
  auto c = newSMTP(at(peer), false, "", "", "", fast());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(peer.Received().at(0), "EHLO localhost");
}

// Traces: "500 no" refuses EHLO so HELO is tried; "42" has code 0 and gives "empty SMTP response";
// a 220 to both EHLO and HELO is no success; "abc" and "xyz" have no digits, so code 0 for both.
TEST(SmtpHello, HeloFailures) {
  struct Case {
    std::string ehlo, helo, want;
  } cases[] = {
      {"500 no", "550 5.7.1 not you", "HELO: 550 5.7.1 not you"},
      {"500 no", "42", "HELO: empty SMTP response"},
      {"220 odd", "220 odder", "HELO: 220 odder"},
      {"abc", "xyz", "HELO: xyz"},  // no digits: code 0
  };
  for (const Case& k : cases) {
    ScriptedPeer peer([&](PeerSession& s) {
      s.Send("220 ready\r\n");
      s.ReadLine();
      // CR LF is added only when missing; none of these replies carries it.
      s.Send(k.ehlo + (k.ehlo.ends_with("\r\n") ? "" : "\r\n"));
      s.Reply(k.helo);
    });
    auto c = openSession(peer);
    ASSERT_FALSE(c) << k.ehlo;
    EXPECT_EQ(c.error().text(), k.want);
  }
}

// STARTTLS is detected although the word appears only inside the text of a HELP line, not as a
// capability of its own.
TEST(SmtpStartTLS, OfferedAnywhereInTheReplyUpgrades) {
  // "starttls" appears only inside another line's text; the client still
  // upgrades, and a failed handshake ends the session.
  ScriptedPeer peer([](PeerSession& s) {
    s.Send("220 ready\r\n");
    s.Reply("250-peer\r\n250 HELP see starttls docs");
    s.Reply("220 go ahead");
    // Reading five bytes consumes the start of the client's handshake, so the plain-text answer
    // arrives while the handshake is waiting for the server.
    s.ReadRaw(5, 2s);
    s.Send("this is not TLS\r\n");
    s.WaitClosed(5s);
  });
  auto c = openSession(peer);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("TLS handshake: ", 0), 0u) << c.error().text();
  EXPECT_THAT(peer.Received(), ElementsAre("EHLO bbs.example", "STARTTLS"));
  EXPECT_TRUE(peer.WaitFinished(1));  // the connection was closed
}

// TLSStart makes the client send STARTTLS although the EHLO offered none; both a 454 refusal and a
// 250 fail, so the handshake starts only after a 220.
TEST(SmtpStartTLS, ModeTwoSendsStartTLSEvenWhenNotOffered) {
  struct Case {
    std::string reply, want;
  } cases[] = {
      {"454 4.7.0 TLS not available", "STARTTLS: 454 4.7.0 TLS not available"},
      {"250 sure", "STARTTLS: 250 sure"},
  };
  for (const Case& k : cases) {
    ScriptedPeer peer([&](PeerSession& s) {
      greet(s);
      s.Reply(k.reply);
    });
    auto c = openSession(peer, "", "", TLSStart);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), k.want);
    EXPECT_THAT(peer.Received(), ElementsAre("EHLO bbs.example", "STARTTLS"));
  }
}

// A 3 s cmd with under 2 s elapsed and no time-out proves the handshake failed on the bytes that
// were already buffered.
TEST(SmtpStartTLS, BytesAfterThe220GoToTheHandshake) {
  // The bytes that came in the same packet as the 220 line are what the
  // handshake reads first: it fails on them at once instead of waiting for
  // the socket until the deadline.
  ScriptedPeer peer([](PeerSession& s) {
    greet(s);
    s.ReadLine();
    // The explicit length 15 (8 bytes of "220 go\r\n" plus 7 bytes of record) is needed because
    // the record holds a NUL that would end a C string.
    s.Send(std::string("220 go\r\n\x15\x03\x01\x00\x02\x02\x28", 15));  // and a TLS alert record
    s.WaitClosed(5s);
  });
  SmtpTimeouts t = fast();
  t.cmd = 3s;
  auto start = Clock::now();
  auto c = openSession(peer, "", "", TLSStart, t);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("TLS handshake: ", 0), 0u) << c.error().text();
  EXPECT_FALSE(c.error().is_timeout()) << c.error().text();
  EXPECT_LT(Clock::now() - start, 2s);
}

// PLAIN refused with 535 makes the client fall back to LOGIN, where the user and the password each
// answer one 334 challenge; the expected lines are encoded as sent on the wire.
TEST(SmtpAuth, PlainRefusedThenLogin) {
  ScriptedPeer peer([](PeerSession& s) {
    greet(s);
    s.Reply("535 5.7.8 no plain for you");
    s.Reply("334 VXNlcm5hbWU6");
    s.Reply("334 UGFzc3dvcmQ6");
    s.Reply("235 2.7.0 ok");
    s.Reply("221 bye");
  });
  auto c = openSession(peer, "sysop", "s3cret");
  ASSERT_TRUE(c) << c.error().text();
  c->Close();
  EXPECT_THAT(peer.Received(), ElementsAre("EHLO bbs.example", "AUTH PLAIN AHW4a37cKTMxL9DjvH==", "AUTH LOGIN",
                                           "c3lzb3A=", "czNjcmV0", "QUIT"));
}

// The peer takes the user name and hangs up, so the error is a lost connection (kConnection) and
// not a refused login.
TEST(SmtpAuth, ConnectionLostIsNoRefusal) {
  ScriptedPeer peer([](PeerSession& s) {
    greet(s);
    s.Reply("535 no");
    s.Reply("334 VXNlcm5hbWU6");
    s.ReadLine();  // the user name, never answered
  });
  auto c = openSession(peer, "sysop", "s3cret");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "AUTH user: EOF");
  EXPECT_EQ(c.error().kind(), ErrorKind::kConnection);
}

// Without STARTTLS (not offered, or stripped from the reply) no AUTH goes
// out unless plain text is allowed: the session fails before it.
TEST(SmtpAuth, NeverInClearUnlessAllowed) {
  // The same peer is played twice: once with plaintext AUTH forbidden and once with it allowed.
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "allowed" : "not allowed");
    ScriptedPeer peer([](PeerSession& s) {
      s.Send("220 ready\r\n");
      s.Reply("250-peer\r\n250 AUTH PLAIN LOGIN");
      s.Reply("235 ok");
      s.Reply("221 bye");
    });
    auto c = openSession(peer, "sysop", "s3cret", TLSOff, fast(), plain);
    if (plain) {
      ASSERT_TRUE(c) << c.error().text();
      c->Close();
      ASSERT_TRUE(peer.WaitFinished(1));
      EXPECT_THAT(peer.Received(), ElementsAre("EHLO bbs.example", "AUTH PLAIN AHW4a37cKTMxL9DjvH==", "QUIT"));
      continue;
    }
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(),
              "SMTP server 127.0.0.1 offers no TLS; refusing to send the password in clear (--allow-plaintext-auth "
              "allows it)");
    // Refusing to send the password in clear is not a refused login, so it does not count as
    // kLoginRefused.
    EXPECT_FALSE(c.error().is_login_refused());
    ASSERT_TRUE(peer.WaitFinished(1));
    // Only EHLO reached the peer: no AUTH and no QUIT, since a failed session is closed without
    // further commands.
    EXPECT_THAT(peer.Received(), ElementsAre("EHLO bbs.example"));
  }
}

// 250 is accepted as success for AUTH PLAIN, not only 235.
TEST(SmtpAuth, PlainAcceptedWith250) {
  ScriptedPeer peer([](PeerSession& s) {
    greet(s);
    s.Reply("250 fine");
  });
  auto c = openSession(peer, "u", "p");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_THAT(peer.Received(), ElementsAre("EHLO bbs.example", "AUTH PLAIN AHUAcA=="));
}

// Each of these ends with the server refusing, or answering out of turn, at some step; every case
// is of kind kLoginRefused, and the error names the step where it stopped ("AUTH", "AUTH LOGIN",
// "AUTH user", "AUTH pass").
TEST(SmtpAuth, Failures) {
  struct Case {
    std::vector<std::string> replies;  // to AUTH PLAIN, AUTH LOGIN, user, password
    std::string want;
  } cases[] = {
      {{"535 no", "504 5.5.4 unrecognized"}, "AUTH: 504 5.5.4 unrecognized"},  // a refusal is an error
      {{"334 ", "250 odd"}, "AUTH LOGIN: 250 odd"},
      {{"535 no", "535 5.7.8 still no"}, "AUTH: 535 5.7.8 still no"},
      {{"535 no", "334 VXNlcm5hbWU6", "535 bad user"}, "AUTH user: 535 bad user"},
      {{"535 no", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 5.7.8 Authentication failed"},
       "AUTH pass: 535 5.7.8 Authentication failed"},
      {{"535 no", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "334 again?"}, "AUTH: 334 again?"},
  };
  for (const Case& k : cases) {
    ScriptedPeer peer([&](PeerSession& s) {
      greet(s);
      for (const std::string& r : k.replies) s.Reply(r);
    });
    auto c = openSession(peer, "sysop", "s3cret");
    ASSERT_FALSE(c) << k.want;
    EXPECT_EQ(c.error().text(), k.want);
    EXPECT_TRUE(c.error().is_login_refused()) << k.want;
    // Neither the password nor its encoded form may appear in any error text.
    EXPECT_THAT(c.error().text(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(c.error().text(), Not(HasSubstr("czNjcmV0")));
  }
}

// A ready session against a peer that then plays `rest`.
struct Ready {
  // The peer greets with greet's plain EHLO answer (no PIPELINING), so every transaction command
  // waits for its own reply.
  explicit Ready(std::function<void(PeerSession&)> rest)
      : peer([rest](PeerSession& s) {
          greet(s);
          rest(s);
        }) {}
  ScriptedPeer peer;
};

// 251 is accepted for RCPT, and the tab and spaces around the recipient are trimmed before it is
// sent.
TEST(SmtpTransaction, OneMessage) {
  std::string data;
  Ready r([&](PeerSession& s) {
    s.Reply("250 2.1.0 ok");
    s.Reply("251 2.1.5 will forward");
    s.Reply("354 go on");
    // ReadData takes the payload up to the final dot; Received records it as "<data:N bytes>",
    // which is why N is computed from data below.
    data = s.ReadData();
    s.Send("250 2.0.0 queued\r\n");
    s.Reply("250 2.0.0 reset");
    s.Reply("221 bye");
  });
  auto c = openSession(r.peer);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->MailFrom("me@bbs.example"));
  ASSERT_TRUE(c->RcptTo("  you@else.example \t"));
  Status d = c->Data("Subject: t\r\n\r\n.dot\r\nend", "me@bbs.example");
  ASSERT_TRUE(d) << d.error().text();
  c->Close();
  c->Close();  // a second close sends nothing
  ASSERT_TRUE(r.peer.WaitFinished(1));
  EXPECT_THAT(r.peer.Received(),
              ElementsAre("EHLO bbs.example", "MAIL FROM:<me@bbs.example>", "RCPT TO:<you@else.example>", "DATA",
                          "<data:" + std::to_string(data.size()) + " bytes>", "RSET", "QUIT"));
  // Worked payload: Reply-To goes in front, ".dot" is stuffed to "..dot", and "end" gains the CR
  // LF it lacked before the terminating dot.
  EXPECT_EQ(data, "Reply-To: <me@bbs.example>\r\nSubject: t\r\n\r\n..dot\r\nend\r\n.\r\n");
}

// Each case fails one step: a refusal (4xx or 5xx) gives the last line of the server's reply
// alone, while an unexpected success code or one without digits is prefixed with its step ("MAIL
// FROM: ", "DATA end: ").
TEST(SmtpTransaction, RefusalsAndOddCodes) {
  enum Step { Mail, Rcpt, DataCmd, DataEnd };
  struct Case {
    Step step;
    std::string reply, want;
  } cases[] = {
      {Mail, "550 5.1.0 sender refused", "550 5.1.0 sender refused"},
      {Mail, "550-first\r\n550 last line", "550 last line"},
      {Mail, "251 odd", "MAIL FROM: 251 odd"},
      {Mail, "abc no digits", "MAIL FROM: abc no digits"},
      {Mail, "2", "empty SMTP response"},
      {Rcpt, "554 5.7.1 relay denied", "554 5.7.1 relay denied"},
      {Rcpt, "252 maybe", "RCPT TO: 252 maybe"},
      {DataCmd, "250 no data today", "DATA: 250 no data today"},
      {DataCmd, "451 later", "451 later"},
      {DataEnd, "552 too big", "552 too big"},
      {DataEnd, "251 hm", "DATA end: 251 hm"},
  };
  for (const Case& k : cases) {
    Ready r([&](PeerSession& s) {
      // The (void) casts let each early exit return from a lambda that returns void.
      if (k.step == Mail) return (void)s.Reply(k.reply);
      s.Reply("250 ok");
      if (k.step == Rcpt) return (void)s.Reply(k.reply);
      s.Reply("250 ok");
      if (k.step == DataCmd) return (void)s.Reply(k.reply);
      s.Reply("354 go");
      s.ReadData();
      s.Send(k.reply + "\r\n");
      // The peer stays connected after its last reply, so the client reads that reply rather than
      // an EOF.
      s.WaitClosed(3s);
    });
    auto c = openSession(r.peer);
    ASSERT_TRUE(c) << c.error().text();
    Status st = c->MailFrom("a@b.example");
    if (st) st = c->RcptTo("c@d.example");
    if (st) st = c->Data("hello\r\n", "");
    ASSERT_FALSE(st) << k.reply;
    EXPECT_EQ(st.error().text(), k.want);
    auto got = r.peer.Received();
    // The RSET owed after a refused step is sent only with the next MailFrom, which none of these
    // cases calls.
    EXPECT_EQ(std::count(got.begin(), got.end(), "RSET"), 0);  // no reset after a failed step
  }
}

// The refused RCPT leaves the server holding the sender, so the next MailFrom first sends RSET and
// reads its reply, then sends MAIL.
TEST(SmtpTransaction, NextMessageAfterARefusalStartsWithRset) {
  Ready r([](PeerSession& s) {
    s.Reply("250 ok");                 // MAIL
    s.Reply("550 5.1.1 no such user"); // RCPT
    s.Reply("250 reset");              // RSET
    s.Reply("250 ok");                 // MAIL
    s.Reply("221 bye");
  });
  auto c = openSession(r.peer);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->MailFrom("a@b.example"));
  ASSERT_FALSE(c->RcptTo("x@d.example"));
  ASSERT_TRUE(c->MailFrom("a@b.example"));
  c->Close();
  ASSERT_TRUE(r.peer.WaitFinished(1));
  EXPECT_THAT(r.peer.Received(), ElementsAre("EHLO bbs.example", "MAIL FROM:<a@b.example>", "RCPT TO:<x@d.example>",
                                             "RSET", "MAIL FROM:<a@b.example>", "QUIT"));
}

// With PIPELINING offered, a transaction's commands come as one group: the
// peer reads the whole group before it answers anything, which would stall a
// client that waits for each reply.
TEST(SmtpTransaction, PipeliningSendsEachTransactionAsOneGroup) {
  std::string data;
  ScriptedPeer peer([&](PeerSession& s) {
    s.Send("220 peer ready\r\n");
    s.Reply("250-peer\r\n250 PIPELINING");
    // Each group is read whole, with a 2 s limit per line, before any reply goes out; a client
    // that waited for each reply would make ReadLine fail here and end the peer.
    auto group = [&](int lines, const std::string& replies) {
      for (int i = 0; i < lines; ++i)
        if (!s.ReadLine(2s)) return false;
      s.Send(replies);
      return true;
    };
    // The first group has three commands because no RSET is owed yet.
    if (!group(3, "250 ok\r\n250 ok\r\n354 go\r\n")) return;  // MAIL RCPT DATA
    data = s.ReadData();
    s.Send("250 queued\r\n");
    // RSET MAIL RCPT DATA, the recipient refused and DATA with it.
    if (!group(4, "250 reset\r\n250 ok\r\n550 5.1.1 no such user\r\n554 5.5.1 no valid recipients\r\n")) return;
    // RSET MAIL RCPT DATA; a server that takes DATA after all gets "." alone.
    if (!group(4, "250 reset\r\n250 ok\r\n550 5.1.1 no such user\r\n354 go\r\n")) return;
    // The server took DATA despite the refused recipient, so the client sends "." alone to end the
    // empty message; the reported error is still the RCPT refusal.
    if (!group(1, "250 empty\r\n")) return;
    // The RSET at the head of this group comes from the previous transaction, refused part-way.
    if (!group(4, "250 reset\r\n250 ok\r\n250 ok\r\n354 go\r\n")) return;
    s.ReadData();
    s.Send("250 queued\r\n");
    // The RSET owed after the accepted message goes out together with QUIT.
    group(2, "250 reset\r\n221 bye\r\n");  // RSET QUIT
  });
  auto c = openSession(peer);
  ASSERT_TRUE(c) << c.error().text();
  auto post = [&](const std::string& to) {
    Status st = c->MailFrom("a@b.example");
    if (st) st = c->RcptTo(to);
    if (st) st = c->Data("hello\r\n", "");
    return st;
  };
  Status first = post("c@d.example");
  ASSERT_TRUE(first) << first.error().text();
  Status refused = post("x@d.example");
  ASSERT_FALSE(refused);
  // The error is RCPT's own refusal, not DATA's 554 that followed it in the same group.
  EXPECT_EQ(refused.error().text(), "550 5.1.1 no such user");  // the step's own reply, as one by one
  Status odd = post("x@d.example");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "550 5.1.1 no such user");
  Status last = post("e@d.example");
  ASSERT_TRUE(last) << last.error().text();
  c->Close();
  ASSERT_TRUE(peer.WaitFinished(1));
  // "hello\r\n", one empty line and ".\r\n" make 7 + 2 + 3 = 12 bytes, the size recorded as
  // "<data:12 bytes>".
  EXPECT_EQ(data, "hello\r\n\r\n.\r\n");
  const std::vector<std::string> txn = {"MAIL FROM:<a@b.example>", "RCPT TO:<x@d.example>", "DATA"};
  std::vector<std::string> want = {"EHLO bbs.example", "MAIL FROM:<a@b.example>", "RCPT TO:<c@d.example>", "DATA",
                                   "<data:12 bytes>", "RSET"};
  want.insert(want.end(), txn.begin(), txn.end());
  want.push_back("RSET");
  want.insert(want.end(), txn.begin(), txn.end());
  // The lone "." that closes the DATA the server accepted after all.
  want.push_back(".");
  want.insert(want.end(), {"RSET", "MAIL FROM:<a@b.example>", "RCPT TO:<e@d.example>", "DATA", "<data:12 bytes>",
                           "RSET", "QUIT"});
  EXPECT_EQ(peer.Received(), want);
}

TEST(SmtpTransaction, ConnectionDroppedInTheMiddleOfData) {
  Ready r([](PeerSession& s) {
    s.Reply("250 ok");
    s.Reply("250 ok");
    s.Reply("354 go");
    s.ReadRaw(100, 2s);
    s.Close();
  });
  auto c = openSession(r.peer);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->MailFrom("a@b.example"));
  ASSERT_TRUE(c->RcptTo("c@d.example"));
  // 4 MiB (4 << 20 = 4194304 bytes) cannot fit in the socket buffers, so the write is still going
  // on when the peer closes.
  std::string body(4 << 20, 'x');  // larger than the socket buffers
  Status d = c->Data(body, "");
  ASSERT_FALSE(d);
  // The failure is a broken connection, not a passed deadline.
  EXPECT_FALSE(d.error().is_timeout()) << d.error().text();
  // Every later message fails the same way, quickly.
  Status m = c->MailFrom("a@b.example");
  ASSERT_FALSE(m);
  c->Close();
}

TEST(SmtpTransaction, ServerThatStopsAnswering) {
  Ready r([](PeerSession& s) {
    s.ReadLine();  // MAIL FROM, never answered
    s.WaitClosed(10s);
  });
  SmtpTimeouts t = fast();
  // A 400 ms cmd bounds how long MailFrom waits for the reply that never comes.
  t.cmd = 400ms;
  auto c = openSession(r.peer, "", "", TLSOff, t);
  ASSERT_TRUE(c) << c.error().text();
  auto start = Clock::now();
  Status m = c->MailFrom("a@b.example");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is_timeout()) << m.error().text();
  EXPECT_LT(Clock::now() - start, 3s);
  c->Close();  // QUIT is not answered either; bounded by the same deadline
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(SmtpTransaction, ControlCharactersInAddressesAreRefusedBeforeSending) {
  Ready r([](PeerSession& s) {
    s.Reply("250 ok");  // answers whatever comes first
    s.Reply("221 bye");
  });
  auto c = openSession(r.peer);
  ASSERT_TRUE(c);
  // The cases: CR LF smuggling a second command, a bare LF, a NUL (its length set explicitly), DEL
  // and a tab.
  for (std::string bad : std::vector<std::string>{"a@b\r\nRCPT TO:<x@y>", "a@b\nx", std::string("a\0b", 3), "a\x7f@b", "a\tb@c"}) {
    Status m = c->MailFrom(bad);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "MAIL FROM: address contains a control character");
  }
  Status rc = c->RcptTo("x@y\rDATA");
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().text(), "RCPT TO: address contains a control character");
  c->Close();
  ASSERT_TRUE(r.peer.WaitFinished(1));
  // Only EHLO and QUIT arrived, so no refused address was sent at all.
  EXPECT_THAT(r.peer.Received(), ElementsAre("EHLO bbs.example", "QUIT"));
}

// With the trace on, each command and reply line goes to standard error:
// AUTH's initial response and every answer to its challenges masked, the
// DATA payload as its size, a pipelined group line by line; with it off,
// nothing does.
TEST(SmtpTrace, DialogueOnStandardErrorAuthMasked) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "trace on" : "trace off");
    // The captured standard error is checked below as env.err.
    testing::TestEnv env;
    env.Capture();
    ScriptedPeer peer([](PeerSession& s) {
      // The BEL in the greeting appears escaped as "\x07" in the trace.
      s.Send("220 peer ready\a\r\n");
      // AUTH and PIPELINING are offered, so the trace covers both the masked AUTH exchange and a
      // pipelined group.
      s.Reply("250-peer\r\n250-AUTH PLAIN LOGIN\r\n250 PIPELINING");
      s.Reply("535 5.7.8 no plain for you");
      s.Reply("334 VXNlcm5hbWU6");
      s.Reply("334 UGFzc3dvcmQ6");
      s.Reply("235 2.7.0 ok");
      // The pipelined group; its three replies are sent together.
      for (int i = 0; i < 3; i++) s.ReadLine();  // MAIL RCPT DATA
      s.Send("250 ok\r\n250 ok\r\n354 go\r\n");
      s.ReadData();
      s.Send("250 queued\r\n");
      // RSET and QUIT come together because the RSET owed after the accepted message goes with
      // QUIT.
      for (int i = 0; i < 2; i++) s.ReadLine();  // RSET QUIT
      s.Send("250 reset\r\n221 bye\r\n");
    });
    SmtpTimeouts t = fast();
    t.trace = on;
    auto c = openSession(peer, "sysop", "s3cret", TLSOff, t);
    ASSERT_TRUE(c) << c.error().text();
    Status st = c->MailFrom("a@b.example");
    if (st) st = c->RcptTo("c@d.example");
    if (st) st = c->Data("hello\r\n", "");
    ASSERT_TRUE(st) << st.error().text();
    c->Close();
    ASSERT_TRUE(peer.WaitFinished(1));
    if (!on) {
      EXPECT_EQ(env.err, "");
      continue;
    }
    // The payload is traced as a count: "hello\r\n" plus one empty line is 2 lines and 7 + 2 = 9
    // octets, and the dot follows on a line of its own.
    EXPECT_EQ(env.err, "smtp * connected to 127.0.0.1:" + std::to_string(peer.port()) + "\n"
                       "smtp < 220 peer ready\\x07\n"
                       "smtp > EHLO bbs.example\n"
                       "smtp < 250-peer\n"
                       "smtp < 250-AUTH PLAIN LOGIN\n"
                       "smtp < 250 PIPELINING\n"
                       "smtp > AUTH PLAIN ********\n"
                       "smtp < 535 5.7.8 no plain for you\n"
                       "smtp > AUTH LOGIN\n"
                       "smtp < 334 VXNlcm5hbWU6\n"
                       "smtp > ********\n"
                       "smtp < 334 UGFzc3dvcmQ6\n"
                       "smtp > ********\n"
                       "smtp < 235 2.7.0 ok\n"
                       "smtp > MAIL FROM:<a@b.example>\n"
                       "smtp > RCPT TO:<c@d.example>\n"
                       "smtp > DATA\n"
                       "smtp < 250 ok\n"
                       "smtp < 250 ok\n"
                       "smtp < 354 go\n"
                       "smtp > [2 lines, 9 octets]\n"
                       "smtp > .\n"
                       "smtp < 250 queued\n"
                       "smtp > RSET\n"
                       "smtp > QUIT\n"
                       "smtp < 250 reset\n"
                       "smtp < 221 bye\n");
    // Neither the password nor the user name, plain or encoded.
    for (const char* secret : {"s3cret", "czNjcmV0", "c3lzb3A=", "AHW4a37cKTMxL9DjvH=="})
      EXPECT_THAT(env.err, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace quorvin::net
