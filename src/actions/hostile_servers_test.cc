// The real binary against hostile servers: scripted POP3 and SMTP peers on
// loopback that claim absurd counts, send without end, trickle, break off,
// or offer no TLS. Each run ends within its bound with a clear error (on
// the console and as a '!' line in the activity log), its peak memory stays
// small, the lock file goes, and the queue an earlier run left is intact.
// The rate bound is made short with --speed-time; the others are the
// program's own.
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bbs/log.h"
#include "platform/fs.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/queue_files.h"
#include "support/run_binary.h"
#include "support/scripted_peer.h"

namespace quorvin::actions {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::PeerSession;
using testing::ScriptedPeer;

// The peak resident memory every hostile run must stay under. A sanitized
// build carries its shadow memory and redzones on top.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMaxRssKb = 256 * 1024;
#else
constexpr long kMaxRssKb = 64 * 1024;
#endif

std::string mail(const std::string& subject, const std::string& text = "Hello.\r\n") {
  return "From: Someone <someone@example.org>\r\nTo: jdoe@bbs.example\r\nSubject: " + subject + "\r\n\r\n" + text;
}

// A scenario's part of a POP3 dialogue: gets each command (its verb and
// number) and says whether it answered it; what it leaves is answered as a
// plain server with `box` would (CAPA without STLS but with UIDL, STAT,
// LIST, UIDL, RETR, DELE, QUIT).
using Play = std::function<bool(PeerSession&, const std::string& verb, long nr)>;

ScriptedPeer::Script pop3(std::vector<std::string> box, Play play) {
  return [box, play](PeerSession& s) {
    s.Send("+OK hostile POP3 ready\r\n");
    while (auto line = s.ReadLine(30s)) {
      std::string verb = line->substr(0, line->find(' '));
      long nr = verb.size() < line->size() ? std::atol(line->c_str() + verb.size() + 1) : 0;
      if (play && play(s, verb, nr)) continue;
      if (verb == "CAPA") {
        s.Send("+OK\r\nUSER\r\nUIDL\r\n.\r\n");
      } else if (verb == "STAT") {
        s.Send("+OK " + std::to_string(box.size()) + " 0\r\n");
      } else if (verb == "LIST") {
        std::string list = "+OK\r\n";
        for (std::size_t i = 0; i < box.size(); i++) list += std::to_string(i + 1) + " " + std::to_string(box[i].size()) + "\r\n";
        s.Send(list + ".\r\n");
      } else if (verb == "UIDL") {
        std::string list = "+OK\r\n";
        for (std::size_t i = 0; i < box.size(); i++) list += std::to_string(i + 1) + " id" + std::to_string(i + 1) + "\r\n";
        s.Send(list + ".\r\n");
      } else if (verb == "RETR") {
        if (nr >= 1 && static_cast<std::size_t>(nr) <= box.size())
          s.Send("+OK\r\n" + box[static_cast<std::size_t>(nr) - 1] + ".\r\n");
        else
          s.Send("-ERR no such message\r\n");
      } else if (verb == "QUIT") {
        s.Send("+OK bye\r\n");
        return;
      } else {
        s.Send("+OK\r\n");
      }
    }
  };
}

// Sends what `piece` makes of 0, 1, 2, ... until the client is gone (or a
// bound of this test's own is reached).
void sendWithoutEnd(PeerSession& s, const std::function<std::string(int)>& piece, std::chrono::milliseconds pause = 0ms) {
  for (int i = 0; i < 10000000; i++) {
    if (!s.Send(piece(i))) return;
    if (pause > 0ms) std::this_thread::sleep_for(pause);
  }
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    bbs_.config.LogFileName = "";
    bbs_.AddUser("jdoe");
    bbs_.AddArea(3, "inbox");
    bbs_.WriteAll();
    g_ = bbs_.Load();
    // What an earlier run left for the toss, and for the post.
    ASSERT_TRUE(testing::AddMsgToBase(bbs::EmailInPath(g_), "jdoe", 3, 1, mail("earlier"), true));
    ASSERT_TRUE(testing::AddMsgToBase(bbs::EmailOutPath(g_), "", 1, -1,
                                    "From: sysop@bbs.example\r\nTo: bob@example.org\r\nSubject: out\r\n\r\nx\r\n",
                                    false));
    inBefore_ = bbs_.dir.Read("email_in.tvk");
    outBefore_ = bbs_.dir.Read("emailout.tvk");
  }

  // Runs the binary (killed after 30 s) and prints the figures of the run.
  testing::RunResult run(const std::string& what, std::vector<std::string> args) {
    auto r = testing::RunProgram(testing::QuorvinBinary(), args, bbs_.dir.path(),
                                 {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}}, 30, true);
    std::printf("    %-34s exit %3d, %5.2f s, peak RSS %6ld KiB\n", what.c_str(), r.exit_code, r.seconds, r.max_rss_kb);
    return r;
  }
  std::vector<std::string> collect(int port, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-R", "-H127.0.0.1:" + std::to_string(port), "-Ujdoe@pw", "-A3",
                                  "--allow-plaintext-auth"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::string log() const { return bbs_.dir.Read("tarvik0.log"); }

  // A failed run: exit 255 (it ended on its own, within its bound), the
  // error on the console and in the log, bounded memory, no lock file left.
  void expectFailed(const testing::RunResult& r, const std::string& error, const std::string& logLine) {
    EXPECT_EQ(r.exit_code, 255) << r.out;
    EXPECT_THAT(r.err, HasSubstr("\n * Fatal error occured!\n * " + error + "\n"));
    EXPECT_THAT(log(), HasSubstr("  !  " + logLine + "\r\n"));
    EXPECT_GT(r.max_rss_kb, 0);
    EXPECT_LT(r.max_rss_kb, kMaxRssKb);
    EXPECT_FALSE(platform::Exists(bbs_.dir.Sub("runmail.lck")));
  }
  // The inbound queue holds what the earlier run left, then `added`
  // messages, each whole.
  void expectInbound(std::size_t added) {
    std::string now = bbs_.dir.Read("email_in.tvk");
    EXPECT_EQ(now.substr(0, inBefore_.size()), inBefore_);
    auto q = testing::readNewsQueue(bbs::EmailInPath(g_));
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_FALSE(q->torn());
    EXPECT_EQ(q->arts.size(), 1 + added);
  }

  testing::BbsFixture bbs_;
  bbs::GlobalCfg g_;
  std::string inBefore_, outBefore_;
};

// STAT's count sizes nothing: below zero it is no message; 2^31 with two
// messages listed and every other RETR refused ends after --max-messages
// RETRs (the default) with the two stored.
TEST_F(Hostile, AbsurdStatCounts) {
  {
    SCOPED_TRACE("-5");
    ScriptedPeer peer(pop3({mail("one")}, [](PeerSession& s, const std::string& verb, long) {
      return verb == "STAT" && s.Send("+OK -5 -100\r\n");
    }));
    auto r = run("STAT -5", collect(peer.port()));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr(" * Collecting mail for 'jdoe' (0 messages)\n"));
    EXPECT_LT(r.max_rss_kb, kMaxRssKb);
    expectInbound(0);
  }
  {
    SCOPED_TRACE("2^31");
    ScriptedPeer peer(pop3({mail("one"), mail("two")}, [](PeerSession& s, const std::string& verb, long) {
      return verb == "STAT" && s.Send("+OK 2147483648 0\r\n");
    }));
    auto r = run("STAT 2^31, RETRs refused", collect(peer.port()));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr(" * Done\n"));
    EXPECT_THAT(log(), HasSubstr("  >  Asked for 5000 of 2147483648 messages (--max-messages=5000), the rest waits "
                                 "for the next run\r\n"));
    EXPECT_LT(r.max_rss_kb, kMaxRssKb);
    EXPECT_FALSE(platform::Exists(bbs_.dir.Sub("runmail.lck")));
    expectInbound(2);
  }
}

// POP3 replies without end, or too slow, or cut off: the session ends at
// the bound without QUIT (so the server deletes nothing), and what was
// stored before stays stored.
TEST_F(Hostile, Pop3SessionsEndAtTheirBounds) {
  const std::string line998 = std::string(998, 'y') + "\r\n";
  struct Case {
    const char* what;
    Play play;
    std::vector<std::string> more;  // command-line settings
    std::string error, logLine;
    std::size_t stored;             // messages of this run in the inbound queue
  } cases[] = {
      {"UIDL listing without end",
       [](PeerSession& s, const std::string& verb, long) {
         if (verb != "UIDL") return false;
         s.Send("+OK\r\n");
         sendWithoutEnd(s, [](int i) { return std::to_string(i + 1) + " uid-" + std::to_string(i) + "\r\n"; });
         return true;
       },
       {}, "POP3 session ended at UIDL: UIDL: listing longer than 100000 lines",
       "POP3 session with 127.0.0.1 ended at UIDL (UIDL: listing longer than 100000 lines), nothing deleted on the "
       "server",
       0},
      {"CAPA reply without end",
       [](PeerSession& s, const std::string& verb, long) {
         if (verb != "CAPA") return false;
         s.Send("+OK\r\n");
         sendWithoutEnd(s, [](int i) { return "X-CAPABILITY-" + std::to_string(i) + "\r\n"; });
         return true;
       },
       {}, "CAPA: reply longer than 1000 lines",
       "POP3 server (127.0.0.1), session failed (CAPA: reply longer than 1000 lines), aborting.", 0},
      {"message without end",
       [&line998](PeerSession& s, const std::string& verb, long nr) {
         if (verb != "RETR" || nr != 2) return false;
         s.Send("+OK\r\n");
         sendWithoutEnd(s, [&line998](int) { return line998; });
         return true;
       },
       {}, "POP3 session ended at message #2: RETR 2: message longer than 10485760 bytes",
       "POP3 session with 127.0.0.1 ended at message #2 (RETR 2: message longer than 10485760 bytes), nothing "
       "deleted on the server",
       1},
      {"message trickled",
       [](PeerSession& s, const std::string& verb, long nr) {
         if (verb != "RETR" || nr != 2) return false;
         s.Send("+OK\r\n");
         sendWithoutEnd(s, [](int) { return std::string("x\r\n"); }, 100ms);
         return true;
       },
       {"--speed-time=1"}, "POP3 session ended at message #2: transfer slower than 1000 bytes a second over 1 s",
       "POP3 session with 127.0.0.1 ended at message #2 (transfer slower than 1000 bytes a second over 1 s), nothing "
       "deleted on the server",
       1},
      {"connection cut in a message",
       [](PeerSession& s, const std::string& verb, long nr) {
         if (verb != "RETR" || nr != 2) return false;
         s.Send("+OK\r\nSubject: half");
         s.Close();
         return true;
       },
       {}, "POP3 session ended at message #2: EOF",
       "POP3 session with 127.0.0.1 ended at message #2 (EOF), nothing deleted on the server", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::WriteFileAtomic(bbs::EmailInPath(g_), inBefore_));
    (void)platform::Remove(bbs::Path(g_, 0));
    (void)platform::Remove(bbs_.dir.Sub("email_in.uid"));
    ScriptedPeer peer(pop3({mail("one"), mail("two"), mail("three")}, c.play));
    auto r = run(c.what, collect(peer.port(), c.more));
    expectFailed(r, c.error, c.logLine);
    expectInbound(c.stored);
    // The journal names what this run stored, for the next run to delete
    // without storing it again.
    if (c.stored) {
      EXPECT_THAT(bbs_.dir.Read("email_in.uid"), HasSubstr(" jdoe id1 "));
    }
  }
}

// SMTP replies without end or trickled end the session before anything is
// sent; the outbound queue stays as it was.
TEST_F(Hostile, SmtpSessionsEndAtTheirBounds) {
  struct Case {
    const char* what;
    std::function<void(PeerSession&)> ehlo;  // the answer to EHLO
    std::vector<std::string> more;
    std::string error;
  } cases[] = {
      {"EHLO reply without end",
       [](PeerSession& s) { sendWithoutEnd(s, [](int i) { return "250-X-EXT-" + std::to_string(i) + "\r\n"; }); }, {},
       "EHLO: SMTP reply longer than 1000 lines"},
      {"EHLO reply trickled",
       [](PeerSession& s) { sendWithoutEnd(s, [](int i) { return "250-X-EXT-" + std::to_string(i) + "\r\n"; }, 100ms); },
       {"--speed-time=1"}, "EHLO: transfer slower than 1000 bytes a second over 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)platform::Remove(bbs::Path(g_, 0));
    ScriptedPeer peer([&c](PeerSession& s) {
      s.Send("220 hostile SMTP ready\r\n");
      if (s.ReadLine()) c.ehlo(s);
    });
    std::vector<std::string> args = {"-P", "-I127.0.0.1:" + std::to_string(peer.port())};
    args.insert(args.end(), c.more.begin(), c.more.end());
    auto r = run(c.what, args);
    expectFailed(r, c.error, "SMTP server (127.0.0.1), session failed (" + c.error + "), aborting.");
    EXPECT_EQ(bbs_.dir.Read("emailout.tvk"), outBefore_);
  }
}

// A server that offers no TLS (or whose offer was stripped) gets neither
// USER and PASS nor AUTH: the run fails before any credential is sent,
// unless --allow-plaintext-auth says otherwise.
TEST_F(Hostile, NoCredentialsInClear) {
  {
    SCOPED_TRACE("POP3");
    ScriptedPeer peer(pop3({mail("one")}, {}));
    auto r = run("POP3 without TLS", {"-R", "-H127.0.0.1:" + std::to_string(peer.port()), "-Ujdoe@pop-s3cret", "-A3"});
    const std::string error =
        "POP3 server 127.0.0.1 offers no TLS; refusing to send the password in clear (--allow-plaintext-auth allows "
        "it)";
    expectFailed(r, error, "POP3 server (127.0.0.1), log-on failed (" + error + "), aborting.");
    ASSERT_TRUE(peer.WaitFinished(1));
    EXPECT_EQ(peer.Received(), (std::vector<std::string>{"CAPA", "QUIT"}));
    expectInbound(0);
  }
  {
    SCOPED_TRACE("SMTP");
    (void)platform::Remove(bbs::Path(g_, 0));
    ScriptedPeer peer([](PeerSession& s) {
      s.Send("220 ready\r\n");
      s.Reply("250-hostile\r\n250 AUTH PLAIN LOGIN");  // STARTTLS stripped, say
      while (auto line = s.ReadLine()) s.Send(line->rfind("AUTH", 0) == 0 ? "235 ok\r\n" : "250 ok\r\n");
    });
    auto r = run("SMTP without TLS", {"-P", "-I127.0.0.1:" + std::to_string(peer.port()), "-Wsysop@smtp-s3cret"});
    const std::string error =
        "SMTP server 127.0.0.1 offers no TLS; refusing to send the password in clear (--allow-plaintext-auth allows "
        "it)";
    expectFailed(r, error, "SMTP server (127.0.0.1), session failed (" + error + "), aborting.");
    ASSERT_TRUE(peer.WaitFinished(1));
    EXPECT_EQ(peer.Received(), (std::vector<std::string>{"EHLO localhost"}));
    EXPECT_EQ(bbs_.dir.Read("emailout.tvk"), outBefore_);
  }
}

}  // namespace
}  // namespace quorvin::actions
