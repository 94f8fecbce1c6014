// The POP3 dialogue against scripted peers: exact commands, replies a real
// server does not produce, broken and silent connections.
#include "net/pop3.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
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

Pop3Timeouts fast() { return {.dial = 5s, .cmd = 2s}; }

// A session with a scripted peer, which speaks no TLS: the log-on goes in
// clear unless `plain` is false.
Result<pop3Client> session(const ScriptedPeer& p, std::string_view user = "", std::string_view pass = "",
                           TLSMode mode = TLSOff, Pop3Timeouts t = fast(), bool plain = true) {
  return newPOP3(ServerSpec{"127.0.0.1", p.port(), mode}, user, pass, false, t, plain);
}

// Greeting, CAPA before the log-on (no STLS), USER and PASS accepted, CAPA
// answered with `caps` (nothing pipelines unless it says so).
void logon(PeerSession& s, std::string_view caps = "") {
  s.Send("+OK ready\r\n");
  s.Reply("+OK\r\nUSER\r\n.");
  s.Reply("+OK");
  s.Reply("+OK logged in");
  s.Reply(std::string("+OK\r\nUSER\r\n") + std::string(caps) + ".");
}

// A session with the peer logged on as u/p (a script that starts with
// logon()).
Result<pop3Client> loggedOn(const ScriptedPeer& p) {
  auto c = session(p, "u", "p");
  if (!c) return c;
  if (Status s = c->Logon(); !s) return Fail(s.error());
  return c;
}

// The server's side of a RETR: the status line, the lines as given, and
// "." without its line end (PeerSession::Reply adds that).
std::string retrReply(std::string_view raw) { return "+OK message follows\r\n" + std::string(raw) + "."; }

TEST(Pop3Session, GreetingRefusedClosesTheConnection) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Send("-ERR go away\r\n");
    EXPECT_TRUE(s.WaitClosed(5s));
  });
  auto c = session(peer);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "-ERR go away");
  EXPECT_TRUE(peer.WaitFinished(1));
  EXPECT_TRUE(peer.Received().empty());
}

TEST(Pop3Session, LogonSendsWhatIsGiven) {
  struct Case {
    std::string user, pass;
    std::vector<std::string> sent;
  } cases[] = {
      {"jdoe", "s3cret", {"CAPA", "USER jdoe", "PASS s3cret", "CAPA", "QUIT"}},
      {"jdoe", "", {"CAPA", "USER jdoe", "CAPA", "QUIT"}},  // no PASS without a password
      {"", "", {"CAPA", "CAPA", "QUIT"}},
  };
  for (const Case& k : cases) {
    ScriptedPeer peer([](PeerSession& s) {
      s.Send("+OK ready\r\n");
      while (auto line = s.ReadLine()) {
        if (*line == "CAPA") {
          s.Send("-ERR no capabilities here\r\n");
        } else if (*line == "QUIT") {
          s.Send("+OK bye\r\n");
          return;
        } else {
          s.Send("+OK\r\n");
        }
      }
    });
    auto c = session(peer, k.user, k.pass);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->Logon());
    EXPECT_FALSE(c->pipelining());
    c->Close();
    c->Close();  // a second Close does nothing
    EXPECT_TRUE(peer.WaitFinished(1));
    EXPECT_EQ(peer.Received(), k.sent) << k.user << "/" << k.pass;
  }
}

// A negative answer is a refused login; a connection that breaks is not,
// whatever step it breaks in.
TEST(Pop3Session, LogonFailuresNameTheStep) {
  // After the greeting and a refused CAPA the server gives `replies`, then
  // (with `drop`) reads one more command and closes without an answer.
  struct Case {
    std::vector<std::string> replies;
    bool drop;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {{"-ERR [AUTH] no such user"}, false, "USER: -ERR [AUTH] no such user", ErrorKind::kLoginRefused},
      {{"+OK", "-ERR [AUTH] Authentication failed."}, false, "PASS: -ERR [AUTH] Authentication failed.",
       ErrorKind::kLoginRefused},
      {{}, true, "USER: EOF", ErrorKind::kConnection},
      {{"+OK"}, true, "PASS: EOF", ErrorKind::kConnection},
  };
  for (const Case& k : cases) {
    ScriptedPeer peer([&k](PeerSession& s) {
      s.Send("+OK ready\r\n");
      s.Reply("-ERR no CAPA");
      for (const auto& r : k.replies) s.Reply(r);
      if (!k.drop) return;
      s.ReadLine();
      s.Close();
    });
    auto c = session(peer, "jdoe", "pw");
    ASSERT_TRUE(c) << c.error().text();
    Status s = c->Logon();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), k.want);
    EXPECT_EQ(s.error().kind(), k.kind) << k.want;
    c->Close();
  }
}

TEST(Pop3Session, StatFields) {
  struct Case {
    std::string reply;
    std::int64_t n, octets;
  } cases[] = {
      {"+OK 3 1200", 3, 1200},
      {"+OK", 0, 0},  // a status word only: no messages
      {"+OK 2", 2, 0},
      {"+OK x 5", 0, 5},
      {"+OK  7\t99 extra words", 7, 99},
      {"+OK 99999999999999999999 1", 0, 1},  // not a 64-bit number
  };
  for (const Case& k : cases) {
    ScriptedPeer peer([&](PeerSession& s) {
      logon(s);
      s.Reply(k.reply);
      s.Reply("+OK bye");
    });
    auto c = loggedOn(peer);
    ASSERT_TRUE(c) << c.error().text();
    auto st = c->Stat();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->n, k.n) << k.reply;
    EXPECT_EQ(st->octets, k.octets) << k.reply;
    c->Close();
  }
  ScriptedPeer refused([](PeerSession& s) {
    logon(s);
    s.Reply("-ERR mailbox locked");
  });
  auto c = session(refused, "u", "p");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Logon());
  auto st = c->Stat();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "-ERR mailbox locked");
}

TEST(Pop3Retr, DotsAndLineEnds) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"To: a@b\r\n\r\n..\r\n", "To: a@b\r\n\r\n.\r\n"},  // two dots become one
      {"...\r\n", "..\r\n"},
      {".text after a dot\r\n", "text after a dot\r\n"},
      {"bare\nline ends\n", "bare\r\nline ends\r\n"},
      {"extra CR\r\r\n", "extra CR\r\n"},
      {"", ""},  // an empty message
      {"x\r\n. \r\n", "x\r\n \r\n"},  // a dot and a blank is no terminator
  };
  for (const Case& k : cases) {
    ScriptedPeer peer([&](PeerSession& s) {
      logon(s);
      s.Reply(retrReply(k.raw) + "\r\n+OK still in step");  // and the reply to the next command
    });
    auto c = loggedOn(peer);
    ASSERT_TRUE(c) << c.error().text();
    auto m = c->Retr(1);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->text, k.want) << base::Quote(k.raw);
    EXPECT_FALSE(m->cut);
    EXPECT_EQ(m->size, k.want.size());
    EXPECT_EQ(peer.Received().back(), "RETR 1");
  }
}

// Only "." with CR LF (or a bare LF) ends a message: a line ".\r\r\n" is
// a line of it, and what follows is still the message, not replies.
TEST(Pop3Retr, TerminatorIsExactlyDotAndLineEnd) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"A\r\n.\r\r\nB\r\n.\r\n", "A\r\n\r\nB\r\n"},
      {"A\r\n.\r\r\n.\r\n", "A\r\n\r\n"},
      {"A\r\n.\r\r\r\n.\r\n", "A\r\n\r\n"},
      {"A\n.\n", "A\r\n"},  // bare LF line ends, the terminator's too
  };
  for (const Case& k : cases) {
    ScriptedPeer peer([&](PeerSession& s) {
      logon(s);
      s.ReadLine();
      s.Send("+OK\r\n" + k.raw);
      s.Reply("+OK 1 2");  // STAT after the message: in step
    });
    auto c = loggedOn(peer);
    ASSERT_TRUE(c) << c.error().text();
    auto m = c->Retr(1);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->text, k.want) << base::Quote(k.raw);
    auto st = c->Stat();
    ASSERT_TRUE(st) << base::Quote(k.raw) << ": " << st.error().text();
    EXPECT_EQ(st->n, 1);
  }
}

TEST(Pop3Retr, UnknownMessageIsTheServersReply) {
  ScriptedPeer peer([](PeerSession& s) {
    logon(s);
    s.Reply("-ERR There's no message 9.");
    s.Reply(retrReply("To: x@y\r\n\r\nhi\r\n"));
  });
  auto c = loggedOn(peer);
  ASSERT_TRUE(c) << c.error().text();
  auto bad = c->Retr(9);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "-ERR There's no message 9.");
  auto good = c->Retr(1);  // the session goes on
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->text, "To: x@y\r\n\r\nhi\r\n");
}

TEST(Pop3Retr, SizeLimit) {
  // Lines of 1,000 bytes (998 and CR LF), then one line of `last` bytes
  // (CR LF included). A message longer than 5,242,880 bytes is cut; the
  // text ends with the line that reached the limit, and the dialogue goes
  // on in step.
  const std::string line(998, 'a');
  struct Case {
    std::size_t lines, last;
    bool cut;
    std::size_t textSize;
  } cases[] = {
      {5242, 0, false, 5242000},
      {5242, 880, false, 5242880},        // exactly the limit
      {5242, 881, true, 5242881},         // one byte more: cut, though the text is whole
      {5243, 0, true, 5243000},
      {7243, 0, true, 5243000},           // 2,000 lines more are read and dropped
  };
  for (const Case& k : cases) {
    ScriptedPeer peer([&](PeerSession& s) {
      logon(s);
      s.ReadLine();
      s.Send("+OK\r\n");
      std::string raw;
      for (std::size_t i = 0; i < k.lines; i++) raw += line + "\r\n";
      if (k.last) raw += std::string(k.last - 2, 'b') + "\r\n";
      s.Send(raw + ".\r\n");
      s.Reply("+OK 1 2");  // STAT after the message: in step
    });
    auto c = loggedOn(peer);
    ASSERT_TRUE(c) << c.error().text();
    auto m = c->Retr(1);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->cut, k.cut) << k.lines << "+" << k.last;
    EXPECT_EQ(m->size, k.lines * 1000 + k.last);
    EXPECT_EQ(m->text.size(), k.textSize);
    auto st = c->Stat();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->n, 1);
  }
}

TEST(Pop3Retr, OneLongLineIsCutNotHeld) {
  // A line of 8 MiB: the message is cut, and memory stays near the limit.
  ScriptedPeer peer([](PeerSession& s) {
    logon(s);
    s.ReadLine();
    s.Send("+OK\r\n");
    std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 8; i++) s.Send(chunk);
    s.Send("\r\n.\r\n");
    s.Reply("+OK 0 0");
  });
  auto c = loggedOn(peer);
  ASSERT_TRUE(c) << c.error().text();
  auto m = c->Retr(1);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->cut);
  EXPECT_EQ(m->size, (8u << 20) + 2);
  EXPECT_LE(m->text.size(), Pop3MaxMsgBytes + 2);
  EXPECT_TRUE(c->Stat());
}

// What a server sends without end ends the session at its bound, with an
// error that names it: a message past twice the size limit (in many lines
// or in one), a listing or a CAPA reply past its lines or bytes, a status
// line past 64 KiB. The connection is closed there.
TEST(Pop3Bounds, EndlessRepliesEndTheSession) {
  enum Step { Retr, Uidl, Capa, Stat };
  const std::string line998(998, 'x');
  struct Case {
    const char* what;
    Step step;
    std::function<bool(PeerSession&, int)> chunk;  // the i-th piece of the reply (false: client gone)
    std::string want;
  } cases[] = {
      {"message of many lines", Retr, [&](PeerSession& s, int) { return s.Send(line998 + "\r\n"); },
       "RETR 1: message longer than 10485760 bytes"},
      {"message of one line", Retr, [&](PeerSession& s, int) { return s.Send(line998); },
       "RETR 1: message longer than 10485760 bytes"},
      {"listing of many lines", Uidl,
       [&](PeerSession& s, int i) { return s.Send(std::to_string(i + 1) + " uid" + std::to_string(i) + "\r\n"); },
       "UIDL: listing longer than 100000 lines"},
      {"listing of long lines", Uidl, [&](PeerSession& s, int i) {
         return s.Send(std::to_string(i + 1) + " " + std::string(60000, 'u') + "\r\n");
       },
       "UIDL: listing longer than 16777216 bytes"},
      {"CAPA reply", Capa, [&](PeerSession& s, int i) { return s.Send("X-CAP-" + std::to_string(i) + "\r\n"); },
       "CAPA: reply longer than 1000 lines"},
      {"status line", Stat, [&](PeerSession& s, int) { return s.Send(line998); },
       "POP3 reply line longer than 65536 bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptedPeer peer([&](PeerSession& s) {
      s.Send("+OK ready\r\n");
      s.Reply("-ERR no CAPA before the log-on");
      s.Reply("+OK");
      s.Reply("+OK");
      s.ReadLine();  // CAPA
      if (k.step == Capa) {
        s.Send("+OK\r\n");
      } else {
        s.Send("+OK\r\nUIDL\r\n.\r\n");
        s.ReadLine();
        s.Send(k.step == Stat ? "+OK " : "+OK\r\n");
      }
      for (int i = 0; i < 1000000 && k.chunk(s, i); i++) {
      }
    });
    auto c = loggedOn(peer);
    ASSERT_TRUE(c) << c.error().text();
    Status s = Ok();
    if (k.step == Retr) {
      auto m = c->Retr(1);
      s = m ? Ok() : Status(Fail(m.error()));
    } else if (k.step == Uidl) {
      auto l = c->Uidl();
      s = l ? Ok() : Status(Fail(l.error()));
    } else {
      auto st = c->Stat();  // after a CAPA that broke the session, the first command fails with its reason
      s = st ? Ok() : Status(Fail(st.error()));
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), k.want);
    EXPECT_EQ(s.error().kind(), ErrorKind::kData);
    EXPECT_FALSE(c->connected());
    c->Close();
    EXPECT_TRUE(peer.WaitFinished(1));
  }
}

// A reply that trickles in ends the session once a window of the minimum
// rate passes short of its bytes, though every piece comes well within the
// line deadline; a message that comes at speed is not touched by it.
TEST(Pop3Bounds, TrickleEndsTheSession) {
  Pop3Timeouts t = fast();
  t.minRate = 1000;
  t.rateWindow = 300ms;
  for (bool trickle : {true, false}) {
    SCOPED_TRACE(trickle ? "trickled" : "at speed");
    ScriptedPeer peer([&](PeerSession& s) {
      logon(s);
      s.ReadLine();
      s.Send("+OK\r\n");
      for (int i = 0; i < 400; i++) {
        if (!s.Send(trickle ? "x\r\n" : std::string(2000, 'y') + "\r\n")) return;
        if (trickle) std::this_thread::sleep_for(20ms);
      }
      s.Send(".\r\n");
      s.Reply("+OK bye");
    });
    auto c = session(peer, "u", "p", TLSOff, t);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Logon());
    auto start = Clock::now();
    auto m = c->Retr(1);
    if (!trickle) {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->size, 400u * 2002);
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "transfer slower than 1000 bytes a second over 0.3 s");
    EXPECT_TRUE(m.error().is_timeout());
    EXPECT_LT(Clock::now() - start, 2s);  // the trickle alone would take 8 s
    EXPECT_FALSE(c->connected());
  }
}

TEST(Pop3Retr, DroppedMidMessageFailsAndClosesTheSession) {
  ScriptedPeer peer([](PeerSession& s) {
    logon(s);
    s.ReadLine();
    s.Send("+OK\r\nTo: a@b\r\n\r\nhalf a mess");
    s.Close();
  });
  auto c = loggedOn(peer);
  ASSERT_TRUE(c) << c.error().text();
  auto m = c->Retr(1);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "EOF");
  EXPECT_FALSE(c->connected());
  auto again = c->Retr(2);  // fails at once with the same reason
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "EOF");
  c->Close();
  EXPECT_THAT(peer.Received(), ElementsAre("CAPA", "USER u", "PASS p", "CAPA", "RETR 1"));  // no QUIT
}

TEST(Pop3Retr, SilentServerTimesOutOnceForTheWholeSession) {
  ScriptedPeer peer([](PeerSession& s) {
    logon(s);
    s.ReadLine();  // RETR 1, never answered
    s.WaitClosed(10s);
  });
  Pop3Timeouts t = fast();
  t.cmd = 300ms;
  auto c = session(peer, "u", "p", TLSOff, t);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Logon());
  auto start = Clock::now();
  auto m = c->Retr(1);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is_timeout()) << m.error().text();
  for (int i = 2; i <= 50; i++) EXPECT_FALSE(c->Retr(i));
  c->Close();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Pop3Pipelining, DeleGoesOutWithTheNextCommand) {
  // The peer answers nothing after DELE 1 until RETR 2 has arrived too: a
  // client that waited for the DELE reply first would stall here.
  ScriptedPeer peer([](PeerSession& s) {
    logon(s, "PIPELINING\r\n");
    s.Reply(retrReply("one\r\n"));
    auto dele = s.ReadLine();
    auto retr = s.ReadLine(500ms);
    ASSERT_TRUE(retr.has_value()) << "RETR 2 was not sent before the DELE reply";
    s.Send("+OK deleted\r\n" + retrReply("two\r\n") + "\r\n");
    auto dele2 = s.ReadLine();
    auto quit = s.ReadLine(500ms);
    s.Send("-ERR not deleted\r\n+OK bye\r\n");
  });
  auto c = loggedOn(peer);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->pipelining());
  auto m1 = c->Retr(1);
  ASSERT_TRUE(m1);
  c->Dele(1);
  auto m2 = c->Retr(2);
  ASSERT_TRUE(m2) << m2.error().text();
  EXPECT_EQ(m2->text, "two\r\n");
  c->Dele(2);
  c->Close();
  EXPECT_TRUE(peer.WaitFinished(1));
  EXPECT_THAT(peer.Received(),
              ElementsAre("CAPA", "USER u", "PASS p", "CAPA", "RETR 1", "DELE 1", "RETR 2", "DELE 2", "QUIT"));
  EXPECT_EQ(c->last(), "+OK bye");
}

TEST(Pop3Pipelining, RetrievalsAskedForAheadAreReadInOrder) {
  // RETR 1 to 3 go out at once; the client reads them in order, DELE 1
  // goes out with RETR 4, and a refused RETR 2 costs nothing more.
  ScriptedPeer peer([](PeerSession& s) {
    logon(s, "PIPELINING\r\n");
    for (int i = 0; i < 3; i++) s.ReadLine();
    s.Send(retrReply("one\r\n") + "\r\n-ERR gone\r\n" + retrReply("three\r\n") + "\r\n");
    s.ReadLine();  // DELE 1
    s.ReadLine();  // RETR 4
    s.Send("+OK\r\n" + retrReply("four\r\n") + "\r\n");
    s.Reply("+OK bye");
  });
  auto c = loggedOn(peer);
  ASSERT_TRUE(c) << c.error().text();
  for (int i = 1; i <= 3; i++) c->RetrAhead(i);
  auto m1 = c->Retr(1);
  ASSERT_TRUE(m1) << m1.error().text();
  EXPECT_EQ(m1->text, "one\r\n");
  c->Dele(1);
  c->RetrAhead(4);
  auto m2 = c->Retr(2);
  ASSERT_FALSE(m2);
  EXPECT_EQ(m2.error().text(), "-ERR gone");
  auto m4 = c->Retr(4);  // #3 was asked for and is read past
  ASSERT_TRUE(m4) << m4.error().text();
  EXPECT_EQ(m4->text, "four\r\n");
  c->Close();
  EXPECT_TRUE(peer.WaitFinished(1));
  EXPECT_THAT(peer.Received(),
              ElementsAre("CAPA", "USER u", "PASS p", "CAPA", "RETR 1", "RETR 2", "RETR 3", "DELE 1", "RETR 4", "QUIT"));
}

TEST(Pop3Pipelining, WithoutTheCapabilityEachCommandWaits) {
  ScriptedPeer peer([](PeerSession& s) {
    logon(s, "TOP\r\n");
    s.Reply(retrReply("one\r\n"));
    s.Reply("+OK deleted");
    s.Reply("+OK bye");
  });
  auto c = loggedOn(peer);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->pipelining());
  c->RetrAhead(1);  // nothing without pipelining
  ASSERT_TRUE(c->Retr(1));
  c->Dele(1);
  EXPECT_EQ(c->last(), "+OK deleted");
  c->Close();
  EXPECT_THAT(peer.Received(), ElementsAre("CAPA", "USER u", "PASS p", "CAPA", "RETR 1", "DELE 1", "QUIT"));
}

TEST(Pop3StartTLS, RefusedSTLSSendsNoCredentials) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Send("+OK ready\r\n");
    s.Reply("-ERR TLS support isn't enabled.");
    s.WaitClosed(5s);
  });
  auto c = session(peer, "jdoe", "s3cret", TLSStart);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "STLS: -ERR TLS support isn't enabled.");
  EXPECT_TRUE(peer.WaitFinished(1));
  EXPECT_THAT(peer.Received(), ElementsAre("STLS"));
}

TEST(Pop3StartTLS, FailedHandshakeSendsNoCredentials) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Send("+OK ready\r\n");
    s.Reply("+OK Begin TLS negotiation now.");
    s.ReadRaw(5, 2s);
    s.Send("this is not TLS\r\n");
    s.WaitClosed(5s);
  });
  auto c = session(peer, "jdoe", "s3cret", TLSStart);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("TLS handshake: ", 0), 0u) << c.error().text();
  EXPECT_TRUE(peer.WaitFinished(1));
  EXPECT_THAT(peer.Received(), ElementsAre("STLS"));
}

// On a plain connection CAPA comes first. A server that offers STLS is
// upgraded, also without the STARTTLS suffix, and gets no user name when
// STLS or the handshake fails; one that offers no TLS gets no credentials
// unless plain text is allowed.
TEST(Pop3Credentials, NeverInClearUnlessAllowed) {
  struct Case {
    const char* what;
    std::string capa;   // the reply to CAPA
    std::string stls;   // the reply to STLS ("" when not asked)
    bool plain;         // plain text allowed
    std::string want;   // the error of the session or the log-on
    std::vector<std::string> sent;
  } cases[] = {
      {"no STLS offered", "+OK\r\nUSER\r\nUIDL\r\n.", "", false,
       "POP3 server 127.0.0.1 offers no TLS; refusing to send the password in clear (--allow-plaintext-auth allows it)",
       {"CAPA", "QUIT"}},
      {"CAPA refused", "-ERR what?", "", false,
       "POP3 server 127.0.0.1 offers no TLS; refusing to send the password in clear (--allow-plaintext-auth allows it)",
       {"CAPA", "QUIT"}},
      {"no STLS offered, plain text allowed", "-ERR what?", "", true, "", {"CAPA", "USER jdoe", "PASS s3cret", "CAPA", "QUIT"}},
      {"STLS offered and refused", "+OK\r\nSTLS\r\nUSER\r\n.", "-ERR not now", true, "STLS: -ERR not now",
       {"CAPA", "STLS"}},
      {"STLS offered, no TLS after it", "+OK\r\nstls\r\n.", "+OK begin", true, "TLS handshake: ", {"CAPA", "STLS"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptedPeer peer([&](PeerSession& s) {
      s.Send("+OK ready\r\n");
      while (auto line = s.ReadLine()) {
        if (*line == "CAPA") {
          s.Send(k.capa + "\r\n");
        } else if (*line == "STLS") {
          s.Send(k.stls + "\r\n");
          if (k.stls[0] != '+') continue;
          s.ReadRaw(5, 2s);  // the client's hello
          s.Send("this is not TLS\r\n");
          s.WaitClosed(5s);
          return;
        } else if (*line == "QUIT") {
          s.Send("+OK bye\r\n");
          return;
        } else {
          s.Send("+OK\r\n");
        }
      }
    });
    auto c = session(peer, "jdoe", "s3cret", TLSOff, fast(), k.plain);
    Status s = c ? c->Logon() : Status(Fail(c.error()));
    if (k.want.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text().substr(0, k.want.size()), k.want) << s.error().text();
      EXPECT_FALSE(s.error().is_login_refused());
    }
    if (c) c->Close();
    EXPECT_TRUE(peer.WaitFinished(1));
    EXPECT_EQ(peer.Received(), k.sent);
  }
}

// With the trace on, each command and reply line goes to standard error:
// the password masked, a listing and a message as their size; with it off,
// nothing does.
TEST(Pop3Trace, DialogueOnStandardErrorPasswordMasked) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "trace on" : "trace off");
    testing::TestEnv env;
    env.Capture();
    ScriptedPeer peer([](PeerSession& s) {
      s.Send("+OK ready \x1b[2J\r\n");
      s.Reply("+OK\r\nUSER\r\n.");
      s.Reply("+OK");
      s.Reply("+OK logged in");
      s.Reply("+OK\r\nUSER\r\nUIDL\r\n.");
      s.Reply("+OK\r\n1 a1\r\n2 b2\r\n.");
      s.Reply(retrReply("Subject: x\r\n\r\n..dot\r\n"));
      s.Reply("+OK bye");
    });
    Pop3Timeouts t = fast();
    t.trace = on;
    auto c = session(peer, "jdoe", "s3cret", TLSOff, t);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->Logon());
    ASSERT_TRUE(c->Uidl());
    auto m = c->Retr(1);
    ASSERT_TRUE(m) << m.error().text();
    c->Close();
    ASSERT_TRUE(peer.WaitFinished(1));
    if (!on) {
      EXPECT_EQ(env.err, "");
      continue;
    }
    EXPECT_EQ(env.err, "pop3 * connected to 127.0.0.1:" + std::to_string(peer.port()) + "\n"
                       "pop3 < +OK ready \\x1b[2J\n"
                       "pop3 > CAPA\n"
                       "pop3 < +OK\n"
                       "pop3 < USER\n"
                       "pop3 < .\n"
                       "pop3 > USER jdoe\n"
                       "pop3 < +OK\n"
                       "pop3 > PASS ********\n"
                       "pop3 < +OK logged in\n"
                       "pop3 > CAPA\n"
                       "pop3 < +OK\n"
                       "pop3 < USER\n"
                       "pop3 < UIDL\n"
                       "pop3 < .\n"
                       "pop3 > UIDL\n"
                       "pop3 < +OK\n"
                       "pop3 < [2 lines, 12 octets]\n"
                       "pop3 < .\n"
                       "pop3 > RETR 1\n"
                       "pop3 < +OK message follows\n"
                       "pop3 < [3 lines, 21 octets]\n"
                       "pop3 < .\n"
                       "pop3 > QUIT\n"
                       "pop3 < +OK bye\n");
    EXPECT_THAT(env.err, Not(HasSubstr("s3cret")));
  }
}

}  // namespace
}  // namespace quorvin::net
