// The collect action: routing on its own, and whole runs against a
// scripted POP3 server for the exact console and log lines, what is queued
// and what is deleted, and the failure paths.
#include "actions/collect.h"
#include "actions/uid_journal.h"

#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bbs/log.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/queue_files.h"
#include "support/queue_fixture.h"
#include "support/scripted_peer.h"
#include "support/test_env.h"

namespace quorvin::actions {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::PeerSession;
using testing::ScriptedPeer;

std::string readAll(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : std::string();
}

std::string msg(const std::string& to, const std::string& text = "Hello.\r\n") {
  return "From: Someone <someone@example.org>\r\n" + (to.empty() ? "" : "To: " + to + "\r\n") +
         "Subject: test\r\n\r\n" + text;
}

// Every DELE goes out after the last RETR, all of them right before QUIT
// (pipelined or not): a server then expunges them in one go.
void expectDelesLast(const std::vector<std::string>& received) {
  std::size_t lastRetr = 0, firstDele = received.size(), quit = received.size();
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i].starts_with("RETR ")) lastRetr = i;
    if (received[i].starts_with("DELE ") && firstDele == received.size()) firstDele = i;
    if (received[i] == "QUIT") quit = i;
  }
  ASSERT_LT(firstDele, received.size()) << "no DELE";
  EXPECT_GT(firstDele, lastRetr);
  EXPECT_EQ(quit + 1, received.size());
  for (std::size_t i = firstDele; i < quit; ++i) EXPECT_TRUE(received[i].starts_with("DELE ")) << received[i];
}

// A POP3 server with a mailbox: answers USER, PASS, CAPA (PIPELINING when
// asked to), STAT, LIST, TOP, RETR, DELE and QUIT as a real one does. LIST
// gives the sizes in `listed` for the numbers it holds (a server that
// lies), and TOP is refused when noTop is set. RETR of a number
// in failRetr is refused; RETR of dropAt ends the connection half-way. With
// uids set, CAPA offers UIDL and UIDL lists the messages whose uid is not
// empty. Messages are never removed (deleted only records the DELEs).
struct FakePop3 {
  explicit FakePop3(std::vector<std::string> box, bool pipelining = false)
      : messages(std::move(box)),
        peer([this, pipelining](PeerSession& s) {
          s.Send("+OK fake POP3 ready\r\n");
          while (auto line = s.ReadLine()) {
            std::string cmd = line->substr(0, line->find(' '));
            int nr = line->size() > cmd.size() ? std::atoi(line->c_str() + cmd.size() + 1) : 0;
            std::lock_guard<std::mutex> lock(mu);
            if (cmd == "PASS" && line->substr(5) != "pw") {
              s.Send("-ERR [AUTH] Authentication failed.\r\n");
            } else if (cmd == "CAPA") {
              s.Send(std::string("+OK\r\nUSER\r\n") + (pipelining ? "PIPELINING\r\n" : "") +
                     (uids.empty() ? "" : "UIDL\r\n") + ".\r\n");
            } else if (cmd == "UIDL" && !uids.empty()) {
              std::string list = "+OK\r\n";
              for (std::size_t i = 0; i < uids.size(); i++)
                if (!uids[i].empty()) list += std::to_string(i + 1) + " " + uids[i] + "\r\n";
              s.Send(list + ".\r\n");
            } else if (cmd == "LIST") {
              std::string list = "+OK\r\n";
              for (std::size_t i = 0; i < messages.size(); i++) {
                auto lie = listed.find(static_cast<int>(i + 1));
                list += std::to_string(i + 1) + " " +
                        std::to_string(lie != listed.end() ? lie->second : messages[i].size()) + "\r\n";
              }
              s.Send(list + ".\r\n");
            } else if (cmd == "TOP") {
              topped.push_back(nr);
              if (noTop || nr < 1 || nr > static_cast<int>(messages.size())) {
                s.Send("-ERR no TOP\r\n");
              } else {
                const std::string& m = messages[nr - 1];
                std::size_t end = m.find("\r\n\r\n");
                s.Send("+OK\r\n" + stuffed(m.substr(0, end == std::string::npos ? m.size() : end + 4)) + ".\r\n");
              }
            } else if (cmd == "STAT") {
              s.Send(statReply.empty() ? "+OK " + std::to_string(messages.size()) + " 0\r\n" : statReply + "\r\n");
            } else if (cmd == "RETR") {
              retrieved.push_back(nr);
              if (nr < 1 || nr > static_cast<int>(messages.size()) || failRetr.count(nr)) {
                s.Send("-ERR no such message\r\n");
              } else if (nr == dropAt) {
                s.Send("+OK\r\n" + messages[nr - 1].substr(0, 10));
                s.Close();
                return;
              } else {
                s.Send("+OK\r\n" + stuffed(messages[nr - 1]) + ".\r\n");
              }
            } else if (cmd == "DELE") {
              deleted.push_back(nr);
              s.Send("+OK\r\n");
            } else if (cmd == "QUIT") {
              quit = true;
              s.Send(quitReply + "\r\n");
              return;
            } else {
              s.Send("+OK\r\n");
            }
          }
        }) {}
  static std::string stuffed(const std::string& m) {
    std::string out;
    std::size_t p = 0;
    while (p < m.size()) {
      std::size_t lf = m.find('\n', p);
      std::size_t e = lf == std::string::npos ? m.size() : lf + 1;
      if (m[p] == '.') out += '.';
      out.append(m, p, e - p);
      p = e;
    }
    return out;
  }
  net::ServerSpec spec() const { return {"127.0.0.1", peer.port(), net::TLSOff}; }

  std::mutex mu;
  std::vector<std::string> messages;
  std::set<int> failRetr;
  int dropAt = 0;
  std::string statReply;
  std::vector<int> deleted;
  std::vector<int> retrieved, topped;
  std::map<int, std::size_t> listed;
  bool noTop = false;
  bool quit = false;
  std::vector<std::string> uids;
  std::string quitReply = "+OK bye";
  ScriptedPeer peer;  // last: its thread must stop before the members above go
};

class Collect : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    fx_.config.LogFileName = "";
    fx_.AddUser("jdoe");
    fx_.AddUser("Jane Doe");
    fx_.AddUser("Sysop Name");
    fx_.WriteAll();
    fx_.dir.Write("MAILFWD.CTL", "LEAVE keeper\nFWD info Sysop 7\nFWD info jdoe\n");
    g_ = fx_.Load();
    env.Capture();
    env.terminal = true;  // the counter drawn in place, as on a console
  }
  MailerOptions options(const net::ServerSpec& spec) const {
    MailerOptions o;
    o.Get = true;
    o.POP3 = spec;
    o.POP3User = "u";
    o.POP3Pass = "pw";
    o.MsgArea = 3;
    o.BounceName = "Sysop Name";
    o.AllowPlaintextAuth = true;  // the scripted servers speak no TLS
    return o;
  }
  net::Pop3Timeouts fast() const { return {.dial = 5s, .cmd = 5s}; }
  std::string inPath() const { return bbs::EmailInPath(g_); }
  std::vector<queue::NewsArticle> queued() const {
    auto r = testing::readNewsFile(inPath());
    EXPECT_TRUE(r);
    return r ? *r : std::vector<queue::NewsArticle>{};
  }
  std::string log() const { return readAll(bbs::Path(g_, 0)); }
  // Fails the n-th write to the inbound queue (from 1; a record of a usual
  // size is one write).
  void failQueueWrite(int n) {
    writes_ = 0;
    env.fault = [this, n](std::string_view op, std::string_view path) -> std::error_code {
      if (op == "write" && path == inPath() && ++writes_ == n) return std::make_error_code(std::errc::no_space_on_device);
      return {};
    };
  }

  testing::BbsFixture fx_;
  bbs::GlobalCfg g_;
  testing::TestEnv env;
  std::string& out_ = env.out;
  int writes_ = 0;
};

TEST_F(Collect, RouteInbound) {
  fx_.dir.Write("MAILFWD.CTL", "LEAVE keeper\nFWD info Sysop 7\nFWD info jdoe\nALTFIELD\n");
  struct Case {
    std::string name, message;
    std::string user;
    bool leave, post;
    std::size_t copies;  // queued by the forwarding rules
  } cases[] = {
      {"address is a user", msg("JDoe <jdoe@bbs.example>"), "jdoe", false, true, 0},
      {"display name is a user", msg("\"Jane Doe\" <jane@bbs.example>"), "Jane Doe", false, true, 0},
      {"dots in the address", msg("jane.doe@bbs.example"), "jane doe", false, true, 0},
      {"LEAVE goes first", msg("Jane Doe <keeper@bbs.example>"), "keeper", true, false, 0},
      {"FWD", msg("Help Desk <info@bbs.example>"), "", false, false, 2},
      {"ALTFIELD", "Delivered-To: jdoe@bbs.example\r\n" + msg("list@lists.example"), "", false, false, 1},
      // Read as a mail reader reads them: unfolded, encoded words decoded.
      {"encoded display name", msg("=?UTF-8?Q?Jane_Doe?= <jd@example.org>"), "Jane Doe", false, true, 0},
      {"address on a folded line", msg("\"Some List\"\r\n <jdoe@bbs.example>"), "jdoe", false, true, 0},
      {"encoded LEAVE name", msg("=?iso-8859-1?q?keeper?= <k@example.org>"), "k", true, false, 0},
      {"encoded Delivered-To", "Delivered-To: =?utf-8?q?Jane_Doe?=\r\n <list-bounce@example.org>\r\n" +
                                   msg("list@lists.example"), "", false, false, 1},
      {"unknown, no -F", msg("stranger@bbs.example"), "", false, false, 0},
      {"no To: line", msg(""), "", false, false, 0},
  };
  MailerOptions o = options({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::Remove(inPath());
    auto in = InboundQueue::Open(inPath());
    ASSERT_TRUE(in);
    inboundRoute r = routeInbound(g_, o, c.message, *in);
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.leave, c.leave);
    EXPECT_EQ(r.post, c.post);
    EXPECT_FALSE(r.failed);
    EXPECT_TRUE(r.noticed.empty());
    EXPECT_EQ(queued().size(), c.copies);
  }
}

TEST_F(Collect, BounceNotice) {
  env.clock = 1797239107;  // 2026-12-14 09:05:07 UTC
  MailerOptions o = options({});
  o.TrashBounces = true;
  auto opened = InboundQueue::Open(inPath());
  ASSERT_TRUE(opened);
  InboundQueue& in = *opened;
  const std::string body = msg("\"Some One\" <stranger@bbs.example>");
  inboundRoute r = routeInbound(g_, o, body + std::string(2, '\0'), in);
  EXPECT_EQ(r.user, "Sysop Name");
  EXPECT_TRUE(r.post);
  EXPECT_EQ(r.noticed,
            "** Quorvin v0.11.b1-kx.\r\n"
            "** Message forwarded at 09:05:07 - 12-14-2026\r\n"
            "** Message originally to: Some One\r\n"
            "** Forward reason: Unknown username\r\n"
            "\r\n" +
                body);
  // Without a display name the address form is named; without To: nobody.
  EXPECT_THAT(routeInbound(g_, o, msg("stranger@bbs.example"), in).noticed,
              HasSubstr("** Message originally to: stranger@bbs.example\r\n"));
  EXPECT_THAT(routeInbound(g_, o, msg("<strange.r@bbs.example>"), in).noticed,
              HasSubstr("** Message originally to: strange r\r\n"));
  EXPECT_THAT(routeInbound(g_, o, msg(""), in).noticed, HasSubstr("** Message originally to: \r\n"));
  o.BounceName = "";
  r = routeInbound(g_, o, body, in);
  EXPECT_FALSE(r.post);
}

// Into a file or the journal the counter is no row of backspaces: the line
// holds the last number once.
TEST_F(Collect, CounterIsPlainWhenNotATerminal) {
  env.terminal = false;
  FakePop3 srv({msg("jdoe@bbs.example"), msg("jdoe@bbs.example"), msg("jdoe@bbs.example")});
  Status s = collectPOP3(g_, options(srv.spec()), fast());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_THAT(out_, HasSubstr(" * Collecting mail for 'u' (3 messages)\n * Retrieving message #3\n * Closing"));
  EXPECT_EQ(out_.find('\b'), std::string::npos);
}

TEST_F(Collect, RunConsoleLogQueueAndDeletions) {
  FakePop3 srv({msg("jdoe@bbs.example", "one\r\n.dotted\r\n"), msg("jdoe@bbs.example"), msg("keeper@bbs.example"),
                msg("Help Desk <info@bbs.example>"), msg("stranger@bbs.example")});
  srv.failRetr = {2};
  Status s = collectPOP3(g_, options(srv.spec()), fast());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(out_, " * Connecting to 127.0.0.1:" + std::to_string(srv.peer.port()) +
                      ", success!\n"
                      " * Collecting mail for 'u' (5 messages)\n"
                      " * Retrieving message #1\b3\b4\b5\b\n"
                      " * Closing connection to 127.0.0.1\n");
  EXPECT_THAT(log(), HasSubstr("  >  Leaving message #3 on server (To: \"keeper\")\r\n"));
  EXPECT_THAT(log(), HasSubstr("  >  Collect from 127.0.0.1: stored 2, left 2, deleted unqueued 1\r\n"));
  // Mail for nobody is deleted unqueued, and the log says whose it was.
  const std::string nowhere =
      "  !  Message #5 from \"Someone <someone@example.org>\" to \"stranger@bbs.example\" is for no known user or "
      "rule, deleted unqueued\r\n";
  EXPECT_THAT(log(), HasSubstr(nowhere));
  EXPECT_EQ(log().find("  !  "), log().find(nowhere));
  EXPECT_EQ(log().find("  !  ", log().find(nowhere) + 1), std::string::npos);
  ASSERT_TRUE(srv.peer.WaitFinished(1));
  EXPECT_TRUE(srv.quit);
  EXPECT_THAT(srv.deleted, ElementsAre(1, 4, 5));  // not the failed RETR, not the LEAVE
  expectDelesLast(srv.peer.Received());
  // Without UIDL no journal is kept: a killed run collects again (at least once).
  for (const auto& line : srv.peer.Received()) EXPECT_NE(line, "UIDL");
  EXPECT_FALSE(platform::Exists(uidJournalPath(inPath())));
  auto q = queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].GroupName, "jdoe");
  EXPECT_EQ(q[0].AreaNum, 3);
  EXPECT_EQ(q[0].ArticleNr, 1);
  EXPECT_EQ(q[0].Attribute, queue::ArtEmail);
  EXPECT_EQ(q[0].Body, msg("jdoe@bbs.example", "one\r\n.dotted\r\n") + std::string(1, '\0'));
  EXPECT_EQ(q[1].GroupName, "Sysop");  // as the rule writes it
  EXPECT_EQ(q[1].AreaNum, 7);
  EXPECT_EQ(q[1].ArticleNr, 999);
  EXPECT_EQ(q[2].GroupName, "jdoe");
  EXPECT_EQ(q[2].AreaNum, 3);
  EXPECT_EQ(q[2].ArticleNr, 999);
}

TEST_F(Collect, EmptyMailbox) {
  FakePop3 srv({});
  ASSERT_TRUE(collectPOP3(g_, options(srv.spec()), fast()));
  EXPECT_EQ(out_, " * Connecting to 127.0.0.1:" + std::to_string(srv.peer.port()) +
                      ", success!\n"
                      " * Collecting mail for 'u' (0 messages)\n"
                      " * Closing connection to 127.0.0.1\n");
  ASSERT_TRUE(srv.peer.WaitFinished(1));
  EXPECT_TRUE(srv.quit);
  EXPECT_THAT(srv.peer.Received(), ElementsAre("CAPA", "USER u", "PASS pw", "CAPA", "STAT", "QUIT"));
  EXPECT_FALSE(platform::Exists(inPath()));
}

TEST_F(Collect, SessionFailures) {
  {
    SCOPED_TRACE("refused log-on");
    FakePop3 srv({msg("jdoe@bbs.example")});
    MailerOptions o = options(srv.spec());
    o.POP3Pass = "wrong";
    Status s = collectPOP3(g_, o, fast());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "login refused by 127.0.0.1: PASS: -ERR [AUTH] Authentication failed.");
    EXPECT_TRUE(s.error().is_login_refused());
    // The connection worked; the server refused the log-on.
    EXPECT_EQ(out_, " * Connecting to 127.0.0.1:" + std::to_string(srv.peer.port()) + ", success!\n");
    EXPECT_THAT(log(), HasSubstr("  !  POP3 server (127.0.0.1), refused authentication, aborting.\r\n"));
    EXPECT_EQ(log().find("wrong"), std::string::npos);
    ASSERT_TRUE(srv.peer.WaitFinished(1));
    EXPECT_TRUE(srv.quit);
  }
  {
    SCOPED_TRACE("STAT refused");
    out_.clear();
    FakePop3 srv({msg("jdoe@bbs.example")});
    srv.statReply = "-ERR mailbox busy";
    Status s = collectPOP3(g_, options(srv.spec()), fast());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "-ERR mailbox busy");
    EXPECT_EQ(out_, " * Connecting to 127.0.0.1:" + std::to_string(srv.peer.port()) + ", success!\n");
    ASSERT_TRUE(srv.peer.WaitFinished(1));
    EXPECT_TRUE(srv.quit);
  }
  {
    SCOPED_TRACE("nothing listening");
    out_.clear();
    net::ServerSpec spec{"127.0.0.1", testing::FreeLoopbackPort(), net::TLSOff};
    Status s = collectPOP3(g_, options(spec), fast());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text().rfind("connect 127.0.0.1:", 0), 0u) << s.error().text();
    EXPECT_EQ(out_, " * Connecting to " + spec.Addr() + ", failed.\n");
  }
  {
    SCOPED_TRACE("STLS refused");
    out_.clear();
    ScriptedPeer peer([](PeerSession& s) {
      s.Send("+OK ready\r\n");
      s.Reply("-ERR TLS support isn't enabled.");
      s.WaitClosed(5s);
    });
    Status s = collectPOP3(g_, options({"127.0.0.1", peer.port(), net::TLSStart}), fast());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "STLS: -ERR TLS support isn't enabled.");
    EXPECT_THAT(out_, HasSubstr(", failed.\n"));
    EXPECT_TRUE(peer.WaitFinished(1));
    EXPECT_THAT(peer.Received(), ElementsAre("STLS"));  // no user name, no password in clear
  }
}

TEST_F(Collect, DamagedQueueIsLeftAloneAndNothingFetched) {
  FakePop3 srv({msg("jdoe@bbs.example")});
  // The first record's body does not end in its 0 byte: the framing is
  // broken, not torn.
  const std::string damaged = testing::QueueRecord("jdoe", 5, "abcde", 1, 3, queue::ArtEmail) +
                              testing::QueueRecord("jdoe", 2, std::string("z\0", 2), 2, 3, queue::ArtEmail);
  ASSERT_TRUE(platform::WriteFileAtomic(inPath(), damaged));
  Status s = collectPOP3(g_, options(srv.spec()), fast());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("damaged queue file"));
  EXPECT_EQ(out_, "");  // not even connected
  EXPECT_TRUE(srv.peer.Received().empty());
  EXPECT_EQ(readAll(inPath()), damaged);
}

TEST_F(Collect, FailedAppendKeepsTheMessageOnTheServer) {
  // The second record fails: the direct delivery of #2, then the first FWD
  // copy of #2 (whose second copy is still queued).
  for (int failing : {2, 3}) {
    SCOPED_TRACE(failing);
    (void)platform::Remove(inPath());
    (void)platform::Remove(bbs::Path(g_, 0));
    FakePop3 srv({msg("jdoe@bbs.example", "first\r\n"),
                  failing == 2 ? msg("Jane Doe <x@y.example>") : msg("info@bbs.example"),
                  msg("jdoe@bbs.example", "third\r\n")});
    failQueueWrite(2);
    Status s = collectPOP3(g_, options(srv.spec()), fast());
    env.fault = nullptr;
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(srv.peer.WaitFinished(1));
    EXPECT_THAT(srv.deleted, ElementsAre(1, 3));
    EXPECT_TRUE(srv.quit);
    std::string l = log();
    EXPECT_THAT(l, HasSubstr("  !  Could not queue message #2, left on the server (write "));
    EXPECT_THAT(l, HasSubstr("No space left on device)\r\n"));
    auto q = queued();
    ASSERT_EQ(q.size(), failing == 2 ? 2u : 3u);
    EXPECT_EQ(q.back().Body, msg("jdoe@bbs.example", "third\r\n") + std::string(1, '\0'));
  }
}

TEST_F(Collect, OverlongMessageStaysOnTheServer) {
  std::string big = msg("jdoe@bbs.example", std::string(200, 'x') + "\r\n");
  while (big.size() <= net::Pop3MaxMsgBytes) big += std::string(998, 'y') + "\r\n";
  FakePop3 srv({msg("jdoe@bbs.example", "small\r\n"), big, msg("Jane Doe <jane@x.example>")}, true);
  Status s = collectPOP3(g_, options(srv.spec()), fast());
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(srv.peer.WaitFinished(1));
  EXPECT_THAT(srv.deleted, ElementsAre(1, 3));
  EXPECT_THAT(log(), HasSubstr("  !  Message #2 is too large (" + std::to_string(big.size()) +
                               " bytes), left on the server\r\n"));
  auto q = queued();
  ASSERT_EQ(q.size(), 2u);  // nothing is ever queued cut
  EXPECT_EQ(q[0].ArticleNr, 1);
  EXPECT_EQ(q[1].GroupName, "Jane Doe");
  EXPECT_EQ(q[1].ArticleNr, 3);
}

// --max-size and --delete-oversize: a message listed over the limit is not
// downloaded (TOP gives its sender when it is to be deleted); one the
// server lists smaller is cut off as it arrives. Either way nothing of it
// is queued, and the deletion goes out only with the other DELEs.
TEST_F(Collect, MessagesOverMaxSize) {
  const std::string big = "From: Big Sender <big@example.org>\r\nTo: jdoe@bbs.example\r\nSubject: large\r\n\r\n" +
                          std::string(2000, 'z') + "\r\n";
  struct Case {
    const char* name;
    bool lie, remove, noTop;
    std::vector<int> retrieved, deleted;
    std::string line;
  } cases[] = {
      {"listed, left", false, false, false, {1, 3}, {1, 3},
       "Message #2 is too large (" + std::to_string(big.size()) + " bytes), left on the server"},
      {"listed, deleted", false, true, false, {1, 3}, {1, 2, 3},
       "Message #2 from \"Big Sender <big@example.org>\" is too large (" + std::to_string(big.size()) +
           " bytes, --max-size=1000), deleted unqueued"},
      {"listed, deleted, no TOP", false, true, true, {1, 3}, {1, 2, 3},
       "Message #2 from \"unknown\" is too large (" + std::to_string(big.size()) +
           " bytes, --max-size=1000), deleted unqueued"},
      {"listed small, cut", true, false, false, {1, 2, 3}, {1, 3},
       "Message #2 is too large (" + std::to_string(big.size()) + " bytes), left on the server"},
      {"listed small, cut, deleted", true, true, false, {1, 2, 3}, {1, 2, 3},
       "Message #2 from \"Big Sender <big@example.org>\" is too large (" + std::to_string(big.size()) +
           " bytes, --max-size=1000), deleted unqueued"},
  };
  for (const Case& c : cases) {
    for (bool pipelining : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pipelining ? ", pipelining" : ""));
      (void)platform::Remove(inPath());
      (void)platform::Remove(bbs::Path(g_, 0));
      FakePop3 srv({msg("jdoe@bbs.example", "small\r\n"), big, msg("Jane Doe <jane@x.example>")}, pipelining);
      if (c.lie) srv.listed[2] = 100;
      srv.noTop = c.noTop;
      MailerOptions o = options(srv.spec());
      o.MaxSize = 1000;
      o.DeleteOversize = c.remove;
      Status s = collectPOP3(g_, o, fast());
      ASSERT_TRUE(s) << s.error().text();
      ASSERT_TRUE(srv.peer.WaitFinished(1));
      EXPECT_EQ(srv.retrieved, c.retrieved);
      EXPECT_EQ(srv.deleted, c.deleted);
      EXPECT_TRUE(srv.quit);
      EXPECT_THAT(log(), HasSubstr("  !  " + c.line + "\r\n"));
      EXPECT_THAT(log(), HasSubstr(c.remove ? "stored 2, left 0, deleted unqueued 1" : "stored 2, left 1, deleted unqueued 0"));
      auto q = queued();
      ASSERT_EQ(q.size(), 2u);
      EXPECT_EQ(q[0].ArticleNr, 1);
      EXPECT_EQ(q[1].ArticleNr, 3);
    }
  }
}

// --keep: nothing is ever deleted; the seen list names what was stored, so
// the next run fetches only what is new, and ids gone from the server leave
// the list. Another account's lines stay as they are. Mail for nobody is
// seen too (left, not deleted); mail that could not be stored is not.
TEST_F(Collect, KeepFetchesEachMessageOnce) {
  const std::string seenPath = seenListPath(inPath());
  fx_.dir.Write("email_in.seen", "other.example:110 bob x1\n");
  FakePop3 srv({msg("jdoe@bbs.example", "one\r\n"), msg("nobody@bbs.example"), msg("keeper@bbs.example")});
  srv.uids = {"k1", "k2", "k3"};
  const std::string account = "127.0.0.1:" + std::to_string(srv.peer.port()) + " u ";
  MailerOptions o = options(srv.spec());
  o.Keep = true;
  // LEAVE keeps #3 unseen: it is looked at every run, as without --keep.
  const std::vector<int> retrieved[] = {{1, 2, 3}, {3, 4}, {2}};
  const std::string seen[] = {"k1\n" + account + "k2\n", "k1\n" + account + "k2\n" + account + "k4\n",
                              "k2\n" + account + "k4\n"};
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    {
      std::lock_guard<std::mutex> lock(srv.mu);
      if (round == 1) {  // a new message
        srv.messages.push_back(msg("Jane Doe <jane@x.example>", "new\r\n"));
        srv.uids.push_back("k4");
      }
      if (round == 2) {  // the first one gone from the server
        srv.messages.erase(srv.messages.begin());
        srv.uids.erase(srv.uids.begin());
      }
      srv.retrieved.clear();
    }
    Status s = collectPOP3(g_, o, fast());
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(srv.peer.WaitFinished(round + 1));
    std::lock_guard<std::mutex> lock(srv.mu);
    EXPECT_TRUE(srv.deleted.empty());
    EXPECT_EQ(srv.retrieved, retrieved[round]);
    EXPECT_EQ(readAll(seenPath), "other.example:110 bob x1\n" + account + seen[round]);
  }
  EXPECT_THAT(log(), HasSubstr("is for no known user or rule, not queued (left on the server, --keep)"));
  auto q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Body, msg("jdoe@bbs.example", "one\r\n") + '\0');
  EXPECT_EQ(q[1].GroupName, "Jane Doe");

  // Without UIDL there is no telling what was fetched: refused before any RETR.
  FakePop3 plain({msg("jdoe@bbs.example")});
  o.POP3 = plain.spec();
  Status s = collectPOP3(g_, o, fast());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("POP3 server 127.0.0.1 gives no unique message ids ("));
  EXPECT_THAT(s.error().text(), HasSubstr("--keep needs them to fetch each message once"));
  ASSERT_TRUE(plain.peer.WaitFinished(1));
  EXPECT_TRUE(plain.retrieved.empty());
  EXPECT_TRUE(plain.deleted.empty());
}

TEST_F(Collect, UnflushedQueueDeletesNothing) {
  FakePop3 srv({msg("jdoe@bbs.example"), msg("Jane Doe <x@y.example>")}, true);
  // The ids this run journalled go again: what they stand for may not last.
  srv.uids = {"a1", "a2"};
  env.fault = [this](std::string_view op, std::string_view path) -> std::error_code {
    if (op == "sync" && path == inPath()) return std::make_error_code(std::errc::io_error);
    return {};
  };
  Status s = collectPOP3(g_, options(srv.spec()), fast());
  env.fault = nullptr;
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("Input/output error"));
  ASSERT_TRUE(srv.peer.WaitFinished(1));
  EXPECT_FALSE(srv.quit);  // the server carries out no deletion
  EXPECT_THAT(log(), HasSubstr("  !  Could not flush "));
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_FALSE(platform::Exists(uidJournalPath(inPath())));
}

// Servers with odd UIDL answers: an id given to two messages and a message
// the listing leaves out are never journalled (collected again after a
// kill: at least once), and a QUIT the server refuses keeps the journal, so
// the next run deletes what this one stored instead of storing it again. A
// journal that cannot be written is logged and the run goes on without it.
TEST_F(Collect, JournalWithOddServers) {
  const std::vector<std::string> box = {msg("jdoe@bbs.example", "1\r\n"), msg("jdoe@bbs.example", "2\r\n"),
                                        msg("jdoe@bbs.example", "3\r\n"), msg("jdoe@bbs.example", "4\r\n")};
  FakePop3 srv(box, true);
  srv.uids = {"twin", "twin", "u3", ""};
  srv.quitReply = "-ERR some deleted messages not removed";
  ASSERT_TRUE(collectPOP3(g_, options(srv.spec()), fast()));
  ASSERT_TRUE(srv.peer.WaitFinished(1));
  EXPECT_THAT(srv.deleted, ElementsAre(1, 2, 3, 4));
  expectDelesLast(srv.peer.Received());
  const std::string path = uidJournalPath(inPath());
  {
    auto q = testing::readNewsQueue(inPath());
    ASSERT_TRUE(q);
    ASSERT_EQ(q->offsets.size(), 4u);
    const std::string bytes = readAll(inPath()).substr(q->offsets[2], q->offsets[3] - q->offsets[2]);
    EXPECT_EQ(readAll(path), fmt::format("127.0.0.1:{} u u3 {} {:08x}\n", srv.peer.port(), q->offsets[2],
                                         queue::recordCrc(bytes)));
  }

  // Next run, QUIT taken: message 3 is deleted without being fetched again.
  out_.clear();
  {
    std::lock_guard<std::mutex> lock(srv.mu);
    srv.quitReply = "+OK bye";
    srv.deleted.clear();
  }
  ASSERT_TRUE(collectPOP3(g_, options(srv.spec()), fast()));
  ASSERT_TRUE(srv.peer.WaitFinished(2));
  EXPECT_THAT(out_, HasSubstr(" * Collecting mail for 'u' (3 messages)\n * Retrieving message #1\b2\b4\b\n"));
  EXPECT_THAT(srv.deleted, ElementsAre(3, 1, 2, 4));
  int retr3 = 0;
  for (const auto& line : srv.peer.Received()) retr3 += line == "RETR 3";
  EXPECT_EQ(retr3, 1);
  EXPECT_EQ(queued().size(), 7u);  // 1, 2 and 4 twice: they had no usable id
  EXPECT_FALSE(platform::Exists(path));
  EXPECT_EQ(log().find("  !  "), std::string::npos) << log();

  // The journal cannot be written: one '!' line, and every message is still
  // stored and deleted.
  (void)platform::Remove(inPath());
  {
    std::lock_guard<std::mutex> lock(srv.mu);
    srv.uids = {"v1", "v2", "v3", "v4"};
    srv.deleted.clear();
  }
  env.fault = [&path](std::string_view op, std::string_view p) -> std::error_code {
    if (op == "write" && p == path) return std::make_error_code(std::errc::no_space_on_device);
    return {};
  };
  ASSERT_TRUE(collectPOP3(g_, options(srv.spec()), fast()));
  env.fault = nullptr;
  ASSERT_TRUE(srv.peer.WaitFinished(3));
  EXPECT_THAT(log(), HasSubstr("  !  Could not write " + path + ", a killed run may collect messages twice ("));
  EXPECT_THAT(srv.deleted, ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(queued().size(), 4u);
  EXPECT_FALSE(platform::Exists(path));
}

// A journal line counts only while the queue holds its message's record
// byte for byte. After a power cut the line may be on disk and the record
// not (cut short before it, or other bytes there): that message is fetched
// and stored again rather than deleted unstored. A line whose record is
// intact deletes without RETR; a line for mail deleted unstored ("- -")
// needs no record. A forwarded mail's line names the last of its records.
TEST_F(Collect, JournalLineNeedsItsQueueRecord) {
  // 1 to jdoe; 2 forwarded to Sysop and jdoe (two records); 3 to Jane Doe;
  // 4 for nobody (deleted, nothing stored).
  FakePop3 srv({msg("jdoe@bbs.example", "m1\r\n"), msg("Help Desk <info@bbs.example>", "m2\r\n"),
                msg("Jane Doe <jane@x.example>", "m3\r\n"), msg("stranger@bbs.example", "m4\r\n")},
               true);
  srv.uids = {"p1", "p2", "p3", "p4"};
  srv.quitReply = "-ERR not now";  // as a run killed before QUIT: the journal stays
  MailerOptions o = options(srv.spec());
  o.TrashBounces = false;
  ASSERT_TRUE(collectPOP3(g_, o, fast()));
  ASSERT_TRUE(srv.peer.WaitFinished(1));
  const std::string path = uidJournalPath(inPath());
  const std::string queueBytes = readAll(inPath());
  auto q = testing::readNewsQueue(inPath());
  ASSERT_TRUE(q);
  ASSERT_EQ(q->offsets.size(), 4u);
  auto line = [&](const char* uid, int rec) {
    std::uint64_t from = q->offsets[rec], to = rec + 1 < 4 ? q->offsets[rec + 1] : queueBytes.size();
    return fmt::format("127.0.0.1:{} u {} {} {:08x}\n", srv.peer.port(), uid, from,
                       queue::recordCrc(std::string_view(queueBytes).substr(from, to - from)));
  };
  const std::string journal = line("p1", 0) + line("p2", 2) + line("p3", 3) + "127.0.0.1:" +
                              std::to_string(srv.peer.port()) + " u p4 - -\n";
  ASSERT_EQ(readAll(path), journal);

  struct Case {
    const char* what;
    std::function<std::string()> queue;  // the inbound queue the next run finds
    std::vector<int> retr;               // fetched (and stored) again
    std::size_t records;                 // in the queue after the run
  } cases[] = {
      {"records intact", [&] { return queueBytes; }, {}, 4},
      {"cut inside the last record",
       [&] { return queueBytes.substr(0, q->offsets[3] + queue::NewsArticleSize + 5); }, {3}, 4},
      {"cut before the forward's last record", [&] { return queueBytes.substr(0, q->offsets[2]); }, {2, 3}, 5},
      {"one byte of the first record differs",
       [&] {
         std::string b = queueBytes;
         b[q->offsets[1] - 3] ^= 0x20;  // in message 1's body
         return b;
       },
       {1}, 5},
      {"queue gone (tossed)", [&] { return std::string(); }, {1, 2, 3}, 4},
  };
  int sessions = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = c.queue();
    if (before.empty())
      (void)platform::Remove(inPath());
    else
      ASSERT_TRUE(platform::WriteFileAtomic(inPath(), before));
    ASSERT_TRUE(platform::WriteFileAtomic(path, journal));
    (void)platform::Remove(bbs::Path(g_, 0));
    std::size_t received = srv.peer.Received().size();
    {
      std::lock_guard<std::mutex> lock(srv.mu);
      srv.deleted.clear();
    }
    ASSERT_TRUE(collectPOP3(g_, o, fast()));
    ASSERT_TRUE(srv.peer.WaitFinished(++sessions));
    std::vector<int> retr;
    auto lines = srv.peer.Received();
    for (std::size_t i = received; i < lines.size(); i++)
      if (lines[i].rfind("RETR ", 0) == 0) retr.push_back(std::atoi(lines[i].c_str() + 5));
    EXPECT_EQ(retr, c.retr);
    std::set<int> deleted(srv.deleted.begin(), srv.deleted.end());
    EXPECT_EQ(deleted, (std::set<int>{1, 2, 3, 4}));  // each one stored (or on purpose not)
    auto now = testing::readNewsQueue(inPath());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->arts.size(), c.records);
    if (c.retr.empty())
      EXPECT_EQ(log().find("  !  "), std::string::npos) << log();
    else
      EXPECT_THAT(log(), HasSubstr(fmt::format("  !  UID journal {}: {} entries without their queue record, "
                                               "collected again\r\n",
                                               path, c.retr.size())));
  }
}

// The count STAT claims sizes nothing: below zero it is no message, and a
// count of 2^31 with a listing of three messages costs what three cost.
TEST_F(Collect, StatCountSizesNothing) {
  {
    SCOPED_TRACE("-5");
    FakePop3 srv({msg("jdoe@bbs.example")});
    srv.uids = {"n1"};
    srv.statReply = "+OK -5 -100";
    Status s = collectPOP3(g_, options(srv.spec()), fast());
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_THAT(out_, HasSubstr(" * Collecting mail for 'u' (0 messages)\n * Closing connection to 127.0.0.1\n"));
    ASSERT_TRUE(srv.peer.WaitFinished(1));
    EXPECT_TRUE(srv.quit);
    EXPECT_TRUE(srv.deleted.empty());
  }
  {
    SCOPED_TRACE("2^31");
    out_.clear();
    FakePop3 srv({msg("jdoe@bbs.example", "1\r\n"), msg("jdoe@bbs.example", "2\r\n"), msg("jdoe@bbs.example")});
    srv.uids = {"b1", "b2", "b3"};
    srv.statReply = "+OK 2147483648 0";
    srv.dropAt = 3;  // the server goes away at the third message
    Status s = collectPOP3(g_, options(srv.spec()), fast());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "POP3 session ended at message #3: EOF");
    EXPECT_THAT(out_, HasSubstr(" * Collecting mail for 'u' (2147483648 messages)\n"));
    EXPECT_EQ(queued().size(), 2u);
    std::string journal = readAll(uidJournalPath(inPath()));
    EXPECT_THAT(journal, HasSubstr(" u b1 "));
    EXPECT_THAT(journal, HasSubstr(" u b2 "));
  }
}

// A run asks for at most MaxMessages messages and leaves the rest for the
// next one; refused RETRs count, so a server that claims 2^31 messages and
// refuses each ends the run after as many round trips.
TEST_F(Collect, PerRunCap) {
  {
    SCOPED_TRACE("five messages, two a run");
    FakePop3 srv({msg("jdoe@bbs.example", "1\r\n"), msg("jdoe@bbs.example", "2\r\n"), msg("jdoe@bbs.example", "3\r\n"),
                  msg("jdoe@bbs.example", "4\r\n"), msg("jdoe@bbs.example", "5\r\n")},
                 true);
    srv.failRetr = {1};
    MailerOptions o = options(srv.spec());
    o.MaxMessages = 2;
    ASSERT_TRUE(collectPOP3(g_, o, fast()));
    ASSERT_TRUE(srv.peer.WaitFinished(1));
    EXPECT_TRUE(srv.quit);
    EXPECT_THAT(srv.deleted, ElementsAre(2));
    std::vector<std::string> retr;
    for (const auto& line : srv.peer.Received())
      if (line.rfind("RETR", 0) == 0) retr.push_back(line);
    EXPECT_THAT(retr, ElementsAre("RETR 1", "RETR 2"));  // none asked for ahead past the cap
    EXPECT_THAT(log(), HasSubstr("  >  Asked for 2 of 5 messages (--max-messages=2), the rest waits for the next "
                                 "run\r\n"));
    EXPECT_EQ(queued().size(), 1u);
  }
  {
    SCOPED_TRACE("2^31 claimed, every RETR refused");
    FakePop3 srv({});
    srv.statReply = "+OK 2147483648 0";
    Status s = collectPOP3(g_, options(srv.spec()), fast());
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(srv.peer.WaitFinished(1));
    EXPECT_TRUE(srv.quit);
    int retr = 0;
    for (const auto& line : srv.peer.Received()) retr += line.rfind("RETR", 0) == 0;
    EXPECT_EQ(retr, DefaultMaxMessages);
    EXPECT_THAT(log(), HasSubstr("  >  Asked for 5000 of 2147483648 messages (--max-messages=5000)"));
  }
}

// A session that breaks or times out under the run fails it: one '!' line
// says so, what was stored stays in the inbound queue (flushed), the UID
// journal keeps its lines, and without QUIT nothing is deleted.
// The server's side of a log-on without capabilities: greeting, no CAPA,
// USER and PASS taken, no CAPA again.
void logon(PeerSession& s) {
  s.Send("+OK ready\r\n");
  s.Reply("-ERR");
  s.Reply("+OK");
  s.Reply("+OK");
  s.Reply("-ERR");
}

TEST_F(Collect, ConnectionLostOrServerSilent) {
  {
    SCOPED_TRACE("dropped in the middle of #2");
    FakePop3 srv({msg("jdoe@bbs.example"), msg("jdoe@bbs.example"), msg("jdoe@bbs.example")});
    srv.uids = {"d1", "d2", "d3"};
    srv.dropAt = 2;
    Status s = collectPOP3(g_, options(srv.spec()), fast());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "POP3 session ended at message #2: EOF");
    EXPECT_EQ(s.error().kind(), ErrorKind::kConnection);
    ASSERT_TRUE(srv.peer.WaitFinished(1));
    EXPECT_FALSE(srv.quit);  // so #1 is not deleted either, and comes again
    EXPECT_THAT(out_, HasSubstr(" * Retrieving message #1\b\n"));
    EXPECT_THAT(out_, ::testing::Not(HasSubstr("Closing connection")));
    EXPECT_THAT(log(), HasSubstr("  !  POP3 session with 127.0.0.1 ended at message #2 (EOF), nothing deleted on "
                                 "the server\r\n"));
    EXPECT_EQ(queued().size(), 1u);
    // The journal names #1: the next run deletes it without storing it again.
    EXPECT_THAT(readAll(uidJournalPath(inPath())), HasSubstr(" u d1 "));
  }
  {
    SCOPED_TRACE("silent after RETR 1");
    (void)platform::Remove(bbs::Path(g_, 0));
    ScriptedPeer peer([](PeerSession& s) {
      logon(s);
      s.Reply("+OK 40 0");
      s.Reply("-ERR no sizes today");  // LIST refused: the messages are fetched all the same
      s.ReadLine();
      s.WaitClosed(10s);
    });
    net::Pop3Timeouts t = fast();
    t.cmd = 300ms;
    auto start = std::chrono::steady_clock::now();
    Status s = collectPOP3(g_, options({"127.0.0.1", peer.port(), net::TLSOff}), t);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // one time-out, not forty
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "POP3 session ended at message #1: read: i/o timeout");
    EXPECT_TRUE(s.error().is_timeout());
    EXPECT_THAT(log(), HasSubstr("  !  POP3 session with 127.0.0.1 ended at message #1 (read: i/o timeout)"));
  }
  {
    SCOPED_TRACE("QUIT unanswered");
    (void)platform::Remove(inPath());
    (void)platform::Remove(bbs::Path(g_, 0));
    ScriptedPeer peer([](PeerSession& s) {
      logon(s);
      s.Reply("+OK 1 0");
      s.Reply("+OK\r\n1 60\r\n.");
      s.Reply("+OK\r\n" + msg("jdoe@bbs.example") + ".");
      s.Reply("+OK deleted");
      s.ReadLine();  // QUIT, and the connection closed without an answer
    });
    Status s = collectPOP3(g_, options({"127.0.0.1", peer.port(), net::TLSOff}), fast());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "POP3 session ended at QUIT: EOF");
    EXPECT_THAT(log(), HasSubstr("  !  POP3 session with 127.0.0.1 ended at QUIT (EOF)"));
    EXPECT_EQ(queued().size(), 1u);
  }
}

}  // namespace
}  // namespace quorvin::actions
