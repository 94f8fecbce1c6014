// The collect action through the real binary against the private Dovecot
// (and Postfix) on loopback: routing, what stays on the server, every way
// of connecting, refusals, the password kept out of the process list, and
// SIGKILL at random moments.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/post.h"
#include "bbs/log.h"
#include "mime/rfc822.h"
#include "net/smtp.h"
#include "platform/fs.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/mail_servers.h"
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
std::string crlf(const std::string& m) { return mime::stringsCRLF(m); }

class CollectServers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ms_ = MailServers::Start(QUORVIN_SOURCE_DIR "/scripts/mailservers.sh", &why);
    ASSERT_NE(ms_, nullptr) << why;
    box_ = ms_->Pop3Box();
    ASSERT_FALSE(box_.user.empty());
    bbs_.config.LogFileName = "";
    bbs_.AddUser("jdoe");
    bbs_.AddUser("Jane Doe");
    bbs_.AddUser("Sysop Name");
    bbs_.AddUser(box_.user);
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
    auto r = queue::readNewsFile(bbs::EmailInPath(g_));
    EXPECT_TRUE(r);
    return r ? *r : std::vector<queue::NewsArticle>{};
  }
  std::string log() const { return bbs_.dir.Read("tarvik0.log"); }

  const MailServers* ms_ = nullptr;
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
                               " * Retrieving message #1\b2\b3\b4\b5\b\n"
                               " * Closing connection to 127.0.0.1\n"
                               " * Done\n"));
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
      EXPECT_THAT(r.out, HasSubstr(", failed.\n" + row.error));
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
  EXPECT_THAT(r.out, HasSubstr(", failed.\n * Fatal error occured!\n *  PASS: -ERR [AUTH] Authentication failed.\n"));
  EXPECT_THAT(log(), HasSubstr("  !  POP3 server (127.0.0.1), refused authentication, aborting.\r\n"));
  EXPECT_EQ(log().find("not-the-password"), std::string::npos);
  EXPECT_EQ(r.out.find("not-the-password"), std::string::npos);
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
// inbound queue (possibly twice: at least once), the queue's records are
// whole but for a torn last one, and the next run goes on from there.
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
  int torn = 0;
  auto check = [&](const std::string& round) {
    std::string raw = testing::ReadNative(platform::NativePath(bbs::EmailInPath(g_)));
    std::set<std::string> stored;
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
    for (const auto& [marker, body] : sent)
      ASSERT_TRUE(stored.count(marker) || onServer.count(marker)) << round << ": " << marker << " lost";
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
      // At one of the writes of the next records (two per record).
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
  auto q = queue::readNewsQueue(bbs::EmailInPath(g_));
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_FALSE(q->torn());
  std::printf("kill rounds %d (%d killed, %d left a torn last record), %zu messages, one collect %ld us, seed %u\n",
              rounds, killed, torn, sent.size(), static_cast<long>(took), seed);
  EXPECT_GE(killed, rounds / 2);
}

}  // namespace
}  // namespace quorvin::actions
