// The collect action through the real binary against the private Dovecot
// (and Postfix) on loopback: routing, what stays on the server, every way
// of connecting, refusals, the password kept out of the process list, and
// SIGKILL at random moments.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/post.h"
#include "actions/uid_journal.h"
#include "bbs/log.h"
#include "base/text.h"
#include "mime/rfc822.h"
#include "net/pop3.h"
#include "net/smtp.h"
#include "platform/fs.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/mail_servers.h"
#include "support/mail_servers_test_base.h"
#include "support/queue_files.h"
#include "support/run_binary.h"
#include "support/scripted_peer.h"

namespace quorvin::actions {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::MailServers;

const std::string kBanner = "\nQUORVIN; Tarvik POP3-mail retrieval utility";

std::string mail(const std::string& to, const std::string& subject, const std::string& text = "Hello.\n") {
  return "From: Someone <someone@example.org>\nTo: " + to + "\nSubject: " + subject + "\n\n" + text;
}
// The message as the client hands it on: CR LF line ends.
std::string crlf(const std::string& m) { return base::ToCRLF(m, base::LineEnds::kBareLF); }

class CollectServers : public testing::MailServersTest {
 protected:
  void SetUp() override {
    MailServersTest::SetUp();
    if (HasFatalFailure()) return;
    box_ = ms_->Pop3Box();
    ASSERT_FALSE(box_.user.empty());
    bbs_.config.LogFileName = "";
    bbs_.AddUser("jdoe");
    bbs_.AddUser("Jane Doe");
    bbs_.AddUser("Sysop Name");
    bbs_.AddUser(box_.user);
    bbs_.AddArea(3, "inbox");
    bbs_.WriteAll();
    g_ = bbs_.Load();
  }
  void fill(const std::vector<std::string>& messages) {
    for (const std::string& m : messages) testing::PutMaildirMessage(box_.maildir, m, order_++);
  }
  testing::RunResult run(const std::vector<std::string>& args) {
    return testing::RunProgram(testing::QuorvinBinary(), args, bbs_.dir.path(),
                               {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}, {"SSL_CERT_FILE", ms_->caFile}}, 60);
  }
  std::vector<std::string> collectArgs(const std::string& server, const std::string& pass = MailServers::kPass) {
    return {"-R", "-H" + server, "-U" + box_.user + "@" + pass, "-A3"};
  }
  std::vector<queue::NewsArticle> queued() const {
    auto r = testing::readNewsFile(bbs::EmailInPath(g_));
    EXPECT_TRUE(r);
    return r ? *r : std::vector<queue::NewsArticle>{};
  }
  std::string log() const { return bbs_.dir.Read("tarvik0.log"); }
  std::string journalPath() const { return uidJournalPath(bbs::EmailInPath(g_)); }
  // How many times each subject is in the inbound queue.
  std::map<std::string, int> queuedSubjects() const {
    std::map<std::string, int> n;
    for (const auto& a : queued()) n[mime::headerValue("Subject:", a.Body)]++;
    return n;
  }
  // The unique ids of the box's messages, as the server lists them.
  std::vector<std::string> serverUids() const {
    auto c = net::newPOP3({"127.0.0.1", ms_->pop3, net::TLSOff}, box_.user, MailServers::kPass, false);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return {};
    EXPECT_TRUE(c->Logon());
    EXPECT_TRUE(c->uidl());
    auto l = c->Uidl();
    EXPECT_TRUE(l) << l.error().text();
    c->Close();
    std::vector<std::string> out;
    if (l)
      for (const auto& u : *l) out.push_back(u.uid);
    return out;
  }

  MailServers::Pop3Mailbox box_;
  testing::BbsFixture bbs_;
  bbs::GlobalCfg g_;
  int order_ = 0;
};

TEST_F(CollectServers, RoutesQueuesAndDeletesWhatItStored) {
  bbs_.dir.Write("mailfwd.ctl", "LEAVE keeper\nFWD info Sysop 7\n");
  fill({mail("jdoe@bbs.example", "for jdoe", ".dot line\nend\n"), mail("\"Jane Doe\" <jane@bbs.example>", "for jane"),
        mail("keeper@bbs.example", "kept"), mail("stranger@bbs.example", "unknown"),
        mail("Help <info@bbs.example>", "forwarded")});
  const std::string server = "127.0.0.1:" + std::to_string(ms_->pop3);
  auto r = run(collectArgs(server));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("   - Collecting messages from 127.0.0.1\n"));
  EXPECT_THAT(r.out, HasSubstr(" * Connecting to " + server + ", success!\n"
                               " * Collecting mail for '" + box_.user + "' (5 messages)\n"
                               // (standard output is no terminal: no backspaces)
                               " * Retrieving message #5\n"
                               " * Closing connection to 127.0.0.1\n"
                               " * Done\n"));
  EXPECT_THAT(log(), HasSubstr("  >  Collect from 127.0.0.1: stored 3, left 1, deleted unqueued 1\r\n"));
  auto q = queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].GroupName, "jdoe");
  EXPECT_EQ(q[0].ArticleNr, 1);
  EXPECT_EQ(q[0].AreaNum, 3);
  EXPECT_EQ(q[0].Body, crlf(mail("jdoe@bbs.example", "for jdoe", ".dot line\nend\n")) + '\0');
  EXPECT_EQ(q[1].GroupName, "Jane Doe");
  EXPECT_EQ(q[1].ArticleNr, 2);
  EXPECT_EQ(q[2].GroupName, "Sysop");
  EXPECT_EQ(q[2].AreaNum, 7);
  EXPECT_EQ(q[2].ArticleNr, 999);
  // Only the LEAVE message is still on the server, and it is left on every run.
  auto left = testing::MaildirMessages(box_.maildir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], HasSubstr("Subject: kept\n"));
  r = run(collectArgs(server));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(testing::MaildirMessages(box_.maildir).size(), 1u);
  EXPECT_EQ(queued().size(), 3u);
  std::string l = log();
  std::size_t first = l.find("  >  Leaving message #3 on server (To: \"keeper\")\r\n");
  ASSERT_NE(first, std::string::npos) << l;
  EXPECT_THAT(l.substr(first + 1), HasSubstr("  >  Leaving message #1 on server (To: \"keeper\")\r\n"));
}

TEST_F(CollectServers, EachWayOfConnecting) {
  struct Row {
    std::string server;
    bool ok;
    int exit;
    std::string error;
  } rows[] = {
      {"localhost:" + std::to_string(ms_->pop3), true, 0, ""},
      {"localhost:" + std::to_string(ms_->pop3s) + "s", true, 0, ""},
      {"127.0.0.1:" + std::to_string(ms_->pop3s) + "s", true, 0, ""},
      {"localhost:" + std::to_string(ms_->pop3) + "t", true, 0, ""},
      {std::string(MailServers::kBareHost) + ":" + std::to_string(ms_->pop3Bare) + "t", false, 255,
       "\n * Fatal error occured!\n * STLS: -ERR TLS support isn't enabled.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server);
    fill({mail("jdoe@bbs.example", row.server)});
    auto r = run(collectArgs(row.server));
    EXPECT_EQ(r.exit_code, row.exit) << r.out;
    if (!row.ok) {
      EXPECT_THAT(r.out, HasSubstr(", failed.\n"));
      EXPECT_THAT(r.err, HasSubstr(row.error));
      EXPECT_EQ(testing::MaildirMessages(box_.maildir).size(), 1u);
      continue;
    }
    EXPECT_TRUE(testing::MaildirMessages(box_.maildir).empty());
    ASSERT_FALSE(queued().empty());
    EXPECT_THAT(queued().back().Body, HasSubstr("Subject: " + row.server + "\r\n"));
  }
}

TEST_F(CollectServers, RefusedLoginExits250) {
  fill({mail("jdoe@bbs.example", "stays")});
  auto r = run(collectArgs("127.0.0.1:" + std::to_string(ms_->pop3), "not-the-password"));
  EXPECT_EQ(r.exit_code, 250) << r.out;
  EXPECT_THAT(r.out, HasSubstr(", success!\n"));
  EXPECT_THAT(r.err, HasSubstr(" * Fatal error occured!\n *  login refused by 127.0.0.1: PASS: -ERR [AUTH] "
                               "Authentication failed.\n"));
  EXPECT_THAT(log(), HasSubstr("  !  POP3 server (127.0.0.1), refused authentication, aborting.\r\n"));
  EXPECT_EQ(log().find("not-the-password"), std::string::npos);
  EXPECT_EQ(r.out.find("not-the-password"), std::string::npos);
  EXPECT_EQ(r.err.find("not-the-password"), std::string::npos);
  EXPECT_EQ(testing::MaildirMessages(box_.maildir).size(), 1u);
  EXPECT_FALSE(platform::Exists(bbs_.dir.Sub("runmail.lck")));
}

TEST_F(CollectServers, AlternateFieldFindsTheEnvelopeRecipient) {
  // Sent through Postfix to the box, with a To: line that names a list: the
  // message carries the box's address only in the Delivered-To: line that
  // Postfix adds.
  bbs_.dir.Write("mailfwd.ctl", "ALTFIELD\n");
  std::string marker = "altfield-" + std::to_string(::getpid());
  auto smtp = net::newSMTP({"127.0.0.1", ms_->bare, net::TLSOff}, false, "bbs.quorvin.test", "", "");
  ASSERT_TRUE(smtp) << smtp.error().text();
  ASSERT_TRUE(smtp->MailFrom("someone@quorvin.test"));
  ASSERT_TRUE(smtp->RcptTo(box_.user + "@quorvin.test"));
  Status d = smtp->Data(mail("Members <list@lists.example>", marker), "");
  ASSERT_TRUE(d) << d.error().text();
  smtp->Close();
  for (int i = 0; i < 200 && testing::MaildirMessages(box_.maildir).empty(); i++) std::this_thread::sleep_for(50ms);
  auto box = testing::MaildirMessages(box_.maildir);
  ASSERT_EQ(box.size(), 1u);
  EXPECT_THAT(box[0], HasSubstr("Delivered-To: " + box_.user + "@quorvin.test\n"));

  auto r = run(collectArgs("127.0.0.1:" + std::to_string(ms_->pop3)));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].GroupName, box_.user);
  EXPECT_EQ(q[0].AreaNum, 3);
  EXPECT_THAT(q[0].Body, HasSubstr("Subject: " + marker + "\r\n"));
  EXPECT_TRUE(testing::MaildirMessages(box_.maildir).empty());
}

TEST_F(CollectServers, PasswordLeavesTheProcessList) {
  // A server that holds the session open while the test reads the client's
  // command line from /proc.
  std::string seen;
  testing::ScriptedPeer peer([&](testing::PeerSession& s) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmd.find("-Upopper@") != std::string::npos) seen = cmd;
    }
    s.Send("-ERR not today\r\n");
  });
  auto r = testing::RunProgram(testing::QuorvinBinary(),
                               {"-R", "-H127.0.0.1:" + std::to_string(peer.port()), "-Upopper@pop-s3cret", "-A3"},
                               bbs_.dir.path(), {{"TARVIK", ""}, {"RA", ""}});
  EXPECT_EQ(r.exit_code, 255);
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen, HasSubstr("-Upopper@"));
  EXPECT_EQ(seen.find("pop-s3cret"), std::string::npos);
  EXPECT_EQ(r.out.find("pop-s3cret"), std::string::npos);
  EXPECT_EQ(log().find("pop-s3cret"), std::string::npos);
}

// SIGKILL during a collect, at random moments and at chosen writes to the
// inbound queue (before one, after one, or in the middle of one): after
// every round each message is still on the server or complete in the
// inbound queue, at most the one message in flight at the kill is there
// twice (Dovecot offers UIDL, so the journal holds the rest), the queue's
// records are whole but for a torn last one, and the next run goes on from
// there.
TEST_F(CollectServers, KilledCollectLosesNothing) {
  const std::string server = "127.0.0.1:" + std::to_string(ms_->pop3);
  const std::map<std::string, std::string> env = {{"TARVIK", ""}, {"RA", ""}};
  std::map<std::string, std::string> sent;  // marker -> the message as queued (CR LF)
  int next = 0;
  auto refill = [&] {
    std::vector<std::string> batch;
    for (int i = 0; i < 30; i++, next++) {
      std::string marker = "kill-" + std::to_string(next);
      // Mostly small messages, every seventh large enough to take many
      // pages to store.
      std::string text = next % 7 == 3 ? std::string(150000, 'k') + "\n" : "short " + marker + "\n";
      std::string m = mail("jdoe@bbs.example", marker, text);
      sent[marker] = crlf(m);
      batch.push_back(m);
    }
    fill(batch);
  };
  int torn = 0, twice = 0;  // messages queued a second time, so far
  auto check = [&](const std::string& round) {
    std::string raw = testing::ReadNative(platform::NativePath(bbs::EmailInPath(g_)));
    std::multiset<std::string> stored;
    std::size_t p = 0;
    while (p < raw.size()) {
      queue::NewsArticle a = queue::decodeNewsHeader(std::string_view(raw).substr(p, queue::NewsArticleSize));
      if (raw.size() - p < queue::NewsArticleSize || a.BodyLen < 0 ||
          static_cast<std::size_t>(a.BodyLen) > raw.size() - p - queue::NewsArticleSize) {
        torn++;  // only ever the last record: nothing follows it
        break;
      }
      std::string body = raw.substr(p + queue::NewsArticleSize, static_cast<std::size_t>(a.BodyLen));
      p += queue::NewsArticleSize + static_cast<std::size_t>(a.BodyLen);
      ASSERT_EQ(a.GroupName, "jdoe") << round << " at " << p;
      ASSERT_EQ(a.Attribute, queue::ArtEmail) << round;
      std::string marker = mime::headerValue("Subject:", body);
      ASSERT_TRUE(sent.count(marker)) << round << ": " << marker;
      ASSERT_EQ(body, sent[marker] + '\0') << round;
      stored.insert(marker);
    }
    std::set<std::string> onServer;
    for (const std::string& m : testing::MaildirMessages(box_.maildir)) onServer.insert(mime::headerValue("Subject:", m));
    int dups = 0;
    for (const auto& [marker, body] : sent) {
      ASSERT_TRUE(stored.count(marker) || onServer.count(marker)) << round << ": " << marker << " lost";
      dups += stored.count(marker) > 1 ? static_cast<int>(stored.count(marker)) - 1 : 0;
    }
    // One kill (or none) since the last check: one more repeat at most.
    ASSERT_LE(dups, twice + 1) << round;
    twice = dups;
  };

  // How long one whole collect of a batch takes here, to spread the kills.
  refill();
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(collectArgs(server));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  check("first run");
  ASSERT_TRUE(testing::MaildirMessages(box_.maildir).empty());

  const bool tearing = !testing::TearWritesEnv("x:1:before").empty();
  unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> delay(0, took + took / 4);
  int rounds = 0, killed = 0;
  for (; rounds < 30; rounds++) {
    if (testing::MaildirMessages(box_.maildir).size() < 10) refill();
    std::string round = "round " + std::to_string(rounds) + " (seed " + std::to_string(seed) + ")";
    if (tearing && rounds % 2 == 1) {
      // At one of the writes of the next records (one per record).
      static const char* const hows[] = {"before", "after", "tear"};
      std::string spec = "email_in.tvk:" + std::to_string(1 + rng() % 40) + ":" + hows[rng() % 3] + ":" +
                         std::to_string(rng());
      round += " at " + spec;
      auto k = testing::RunProgram(testing::QuorvinBinary(), collectArgs(server), bbs_.dir.path(),
                                   [&] {
                                     auto e = testing::TearWritesEnv(spec);
                                     e.insert(env.begin(), env.end());
                                     return e;
                                   }());
      ASSERT_TRUE(k.exit_code == -1 || k.exit_code == 0) << round << "\n" << k.out;
      if (k.exit_code == -1) killed++;
    } else {
      testing::RunningProgram p(testing::QuorvinBinary(), collectArgs(server), bbs_.dir.path(), env);
      std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
      p.Kill();
      auto k = p.Wait(30);
      ASSERT_TRUE(k.exit_code == -1 || k.exit_code == 0) << round << "\n" << k.out;
      if (k.exit_code == -1) killed++;
    }
    check(round);
    if (HasFatalFailure()) return;
  }
  // A run to the end collects what is left (taking over the lock file that
  // the last killed run left behind).
  r = run(collectArgs(server));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  check("last run");
  EXPECT_TRUE(testing::MaildirMessages(box_.maildir).empty());
  auto q = testing::readNewsQueue(bbs::EmailInPath(g_));
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_FALSE(q->torn());
  std::printf(
      "kill rounds %d (%d killed, %d left a torn last record), %zu messages, %d queued twice, one collect %ld us, "
      "seed %u\n",
      rounds, killed, torn, sent.size(), twice, static_cast<long>(took), seed);
  EXPECT_LE(twice, killed);
  EXPECT_GE(killed, rounds / 2);
}

// Every message once: a collect killed right after the k-th message went
// into the inbound queue (before its id was journalled) and then run to the
// end has every message queued once and the k-th twice; killed right after
// the k-th id was journalled, every message once. Without the journal
// every message up to the k-th would be queued twice, since the killed run
// never reached QUIT.
TEST_F(CollectServers, KilledCollectStoresEachMessageOnce) {
  if (testing::TearWritesEnv("x:1:before").empty()) GTEST_SKIP() << "built without the write-killing library";
  constexpr int kMessages = 6;
  const std::string server = "127.0.0.1:" + std::to_string(ms_->pop3);
  for (int k : {1, 3, kMessages}) {
    // One write per queue record and per journal line.
    for (auto [spec, repeats] : {std::pair{"email_in.tvk:" + std::to_string(k) + ":after", 1},
                                 std::pair{"email_in.uid:" + std::to_string(k) + ":after", 0}}) {
      SCOPED_TRACE(spec);
      (void)platform::Remove(bbs::EmailInPath(g_));
      ASSERT_TRUE(testing::MaildirMessages(box_.maildir).empty());
      for (int i = 1; i <= kMessages; i++) fill({mail("jdoe@bbs.example", "once-" + std::to_string(i))});
      auto env = testing::TearWritesEnv(spec + ":0");
      env.insert({{"TARVIK", ""}, {"RA", ""}});
      auto killed = testing::RunProgram(testing::QuorvinBinary(), collectArgs(server), bbs_.dir.path(), env);
      ASSERT_EQ(killed.exit_code, -1) << killed.out;
      // The journal names the messages stored before the one in flight.
      std::string journal = bbs_.dir.Read("email_in.uid");
      EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), k - repeats) << journal;
      EXPECT_EQ(testing::MaildirMessages(box_.maildir).size(), static_cast<std::size_t>(kMessages));

      auto again = run(collectArgs(server));
      ASSERT_EQ(again.exit_code, 0) << again.out;
      EXPECT_THAT(again.out, HasSubstr("' (" + std::to_string(kMessages - k + repeats) + " messages)\n"));
      auto n = queuedSubjects();
      ASSERT_EQ(n.size(), static_cast<std::size_t>(kMessages));
      for (const auto& [subject, count] : n)
        EXPECT_EQ(count, subject == "once-" + std::to_string(k) ? 1 + repeats : 1) << subject;
      EXPECT_TRUE(testing::MaildirMessages(box_.maildir).empty());
      EXPECT_FALSE(platform::Exists(journalPath()));  // cleared once QUIT succeeded
    }
  }
}

// What the journal holds decides what is deleted without being stored
// again: this account's whole lines only. A torn last line is ignored; a
// journal with a line that does not read is ignored whole (every message
// is collected, one '!' line names the file) and replaced; another
// account's lines are never applied and stay for that account.
TEST_F(CollectServers, JournalIsAppliedOnlyWhenWholeAndOwn) {
  const std::string server = "127.0.0.1:" + std::to_string(ms_->pop3);
  const std::string own = "127.0.0.1:" + std::to_string(ms_->pop3) + " " + box_.user + " ";
  struct Case {
    const char* what;
    std::function<std::string(const std::vector<std::string>&)> journal;
    std::vector<std::string> collected;  // subjects queued by the run
    bool damaged;
    bool othersStay;  // the journal keeps its content (other accounts)
  } cases[] = {
      // "- -": mail a run before deleted without storing it, no record to check.
      {"own lines", [&](auto& id) { return own + id[0] + " - -\n" + own + id[2] + " - -\n"; }, {"j-2"}, false, false},
      {"torn last line", [&](auto& id) { return own + id[0] + " - -\n" + own + id[1] + " - -"; }, {"j-2", "j-3"},
       false, false},
      {"garbage line",
       [&](auto& id) {
         return own + id[0] + " - -\n" + std::string("\x01\xfe\xff garbage\0x", 13) + "\n" + own + id[1] + " - -\n";
       },
       {"j-1", "j-2", "j-3"}, true, false},
      {"six fields", [&](auto& id) { return own + id[0] + " - - extra\n"; }, {"j-1", "j-2", "j-3"}, true, false},
      {"three fields (older form)", [&](auto& id) { return own + id[0] + "\n"; }, {"j-1", "j-2", "j-3"}, true, false},
      {"other accounts",
       [&](auto& id) {
         return "127.0.0.1:" + std::to_string(ms_->pop3) + " box999 " + id[0] + " - -\n127.0.0.1:1 " + box_.user +
                " " + id[1] + " - -\nlocalhost:" + std::to_string(ms_->pop3) + " " + box_.user + " " + id[2] +
                " - -\n";
       },
       {"j-1", "j-2", "j-3"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)platform::Remove(bbs::EmailInPath(g_));
    bbs_.dir.Write("tarvik0.log", "");
    ASSERT_TRUE(testing::MaildirMessages(box_.maildir).empty());
    fill({mail("jdoe@bbs.example", "j-1"), mail("jdoe@bbs.example", "j-2"), mail("jdoe@bbs.example", "j-3")});
    auto ids = serverUids();
    ASSERT_EQ(ids.size(), 3u);
    const std::string journal = c.journal(ids);
    bbs_.dir.Write("email_in.uid", journal);

    auto r = run(collectArgs(server));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::map<std::string, int> want;
    for (const auto& subject : c.collected) want[subject] = 1;
    EXPECT_EQ(queuedSubjects(), want);
    EXPECT_TRUE(testing::MaildirMessages(box_.maildir).empty());  // none lost: queued, or stored by "a run before"
    const std::string bang = "  !  UID journal " + journalPath() + " is damaged, ignored and replaced\r\n";
    if (c.damaged) {
      EXPECT_THAT(log(), HasSubstr(bang));
    } else {
      EXPECT_EQ(log().find("  !  "), std::string::npos) << log();
    }
    if (c.othersStay) {
      EXPECT_EQ(bbs_.dir.Read("email_in.uid"), journal);
    } else {
      EXPECT_FALSE(platform::Exists(journalPath()));
    }
  }
  (void)platform::Remove(journalPath());
}

// --max-size against Dovecot: a message over it stays on the server (its
// LIST size says so before it is downloaded), a smaller one is stored; with
// --delete-oversize the large one goes, its sender named in the log.
TEST_F(CollectServers, MaxSizeLeavesOrDeletesLargeMessages) {
  const std::string big = "From: Big Sender <big@example.org>\nTo: jdoe@bbs.example\nSubject: large\n\n" +
                          std::string(5000, 'z') + "\n";
  fill({mail("jdoe@bbs.example", "small one"), big});
  const std::string server = "127.0.0.1:" + std::to_string(ms_->pop3);
  auto args = collectArgs(server);
  args.push_back("--max-size=4000");
  auto r = run(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr(" ! Message #2 is too large ("));
  EXPECT_THAT(log(), ::testing::ContainsRegex("  !  Message #2 is too large \\([0-9]+ bytes\\), left on the server"));
  EXPECT_THAT(log(), HasSubstr("stored 1, left 1, deleted unqueued 0"));
  EXPECT_EQ(queuedSubjects(), (std::map<std::string, int>{{"small one", 1}}));
  auto left = testing::MaildirMessages(box_.maildir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], HasSubstr("Subject: large\n"));

  args.push_back("--delete-oversize");
  r = run(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(log(), ::testing::ContainsRegex("  !  Message #1 from \"Big Sender <big@example.org>\" is too large "
                                              "\\([0-9]+ bytes, --max-size=4000\\), deleted unqueued"));
  EXPECT_THAT(log(), HasSubstr("stored 0, left 0, deleted unqueued 1"));
  EXPECT_TRUE(testing::MaildirMessages(box_.maildir).empty());
  EXPECT_EQ(queuedSubjects(), (std::map<std::string, int>{{"small one", 1}}));
}


// --keep against Dovecot: two runs fetch each message once and delete
// nothing; a message that arrives between them is fetched by the second.
TEST_F(CollectServers, KeepFetchesEachMessageOnceAndDeletesNothing) {
  fill({mail("jdoe@bbs.example", "first"), mail("jdoe@bbs.example", "second")});
  const std::string server = "127.0.0.1:" + std::to_string(ms_->pop3);
  auto args = collectArgs(server);
  args.push_back("--keep");
  auto r = run(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("(2 messages)"));
  EXPECT_EQ(queuedSubjects(), (std::map<std::string, int>{{"first", 1}, {"second", 1}}));
  EXPECT_EQ(testing::MaildirMessages(box_.maildir).size(), 2u);

  fill({mail("jdoe@bbs.example", "third")});
  r = run(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("(1 messages)"));
  EXPECT_EQ(queuedSubjects(), (std::map<std::string, int>{{"first", 1}, {"second", 1}, {"third", 1}}));
  EXPECT_EQ(testing::MaildirMessages(box_.maildir).size(), 3u);
  // The seen list names exactly the server's messages.
  auto seen = platform::ReadFile(seenListPath(bbs::EmailInPath(g_)));
  ASSERT_TRUE(seen);
  for (const std::string& id : serverUids()) EXPECT_THAT(*seen, HasSubstr(" " + id + "\n"));
  EXPECT_EQ(std::count(seen->begin(), seen->end(), '\n'), 3);

  r = run(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("(0 messages)"));
  EXPECT_EQ(queued().size(), 3u);
  EXPECT_EQ(testing::MaildirMessages(box_.maildir).size(), 3u);
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("  !  ")));
}


// An IPv6 literal on the command line, against Dovecot listening on [::1].
TEST_F(CollectServers, CollectsOverIPv6) {
  if (std::system("ip -6 addr show lo 2>/dev/null | grep -q 'inet6 ::1/'") != 0)
    GTEST_SKIP() << "no IPv6 loopback address (::1) on this machine";
  fill({mail("jdoe@bbs.example", "over six")});
  const std::string server = "[::1]:" + std::to_string(ms_->pop3) + "t";
  auto r = run(collectArgs(server));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(" * Connecting to [::1]:" + std::to_string(ms_->pop3) + ", success!\n"));
  EXPECT_EQ(queuedSubjects(), (std::map<std::string, int>{{"over six", 1}}));
  EXPECT_TRUE(testing::MaildirMessages(box_.maildir).empty());
}

}  // namespace
}  // namespace quorvin::actions
