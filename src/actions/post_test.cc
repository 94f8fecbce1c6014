// The post action against scripted peers: the exact console and log lines
// and the failure paths.
#include "actions/post_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bbs/log.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/queue_files.h"
#include "support/scripted_peer.h"
#include "support/test_env.h"

namespace quorvin::actions {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PeerSession;
using testing::ScriptedPeer;

// A well-behaved server: 250 to everything, 354 to DATA, 221 to QUIT;
// RCPT to an address that starts with "refused" gets 550. The messages it
// took are kept.
struct FakeServer {
  // Each session the peer accepts is served by ServeSmtp. onLine may return a reply that replaces
  // the usual one, and nullopt keeps the usual one.
  FakeServer()
      : peer([this](PeerSession& s) {
          testing::ServeSmtp(s, {.greeting = "220 fake ready\r\n",
                                 .onLine = [](const std::string& line) -> std::optional<std::string> {
                                   // Rejected at RCPT, so the envelope is reset and no DATA goes
                                   // out for that message, as RunConsoleAndLogLines shows.
                                   if (line.starts_with("RCPT TO:<refused")) return "550 5.1.1 no such user\r\n";
                                   return std::nullopt;
                                 },
                                 .onData =
                                     [this](PeerSession& sess, const std::string& d) {
                                       {
                                         // onData runs on the peer's thread, so the list of taken
                                         // messages is guarded by mu.
                                         std::lock_guard<std::mutex> lock(mu);
                                         messages.push_back(d);
                                       }
                                       sess.Send("250 taken\r\n");
                                     }});
        }) {}
  std::mutex mu;
  std::vector<std::string> messages;
  ScriptedPeer peer;  // last: its thread must stop before the members above go
};

TEST_F(Post, EmptyQueueMakesNoConnection) {
  ASSERT_TRUE(platform::WriteFileAtomic(queuePath(), ""));
  // An empty queue file ends the run before any connection: nothing listens on this port, so an
  // attempt to connect would have failed the run.
  MailerOptions o = options(testing::FreeLoopbackPort());  // nothing listens there
  Status s = sendSMTP(g_, o, fast());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(out_, " * Posting articles to your mailserver\n   (no articles to process)\n");
  EXPECT_THAT(log(), HasSubstr("  >  Posting articles to your mailserver\r\n"));
  EXPECT_THAT(log(), HasSubstr("  >  Posting completed, no articles processed\r\n"));
}

TEST_F(Post, FailedConnectionLeavesTheQueueAsItWas) {
  queueMessages({message("a@quorvin.test", "b@quorvin.test", "one")});
  std::string before = readAll(queuePath());
  // The file holds more than one record header, so the byte comparison below covers a real
  // message.
  ASSERT_GT(before.size(), queue::NewsArticleSize);
  int port = testing::FreeLoopbackPort();
  Status s = sendSMTP(g_, options(port), fast());
  ASSERT_FALSE(s);
  // The error starts with the address the connection tried to reach.
  EXPECT_EQ(s.error().text().rfind("connect 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u);
  EXPECT_EQ(out_, " * Posting articles to your mailserver\n * Connecting to 127.0.0.1:" + std::to_string(port) +
                      ", failed.\n");
  // A failed connection writes nothing to the queue.
  EXPECT_EQ(readAll(queuePath()), before);
}

TEST_F(Post, RunConsoleAndLogLines) {
  FakeServer server;
  queueMessages({message("Sysop <sysop@quorvin.test>", "Bob <bob@quorvin.test>", "one"),
                 message("sysop@quorvin.test", "refused@quorvin.test", "two"),
                 message("sysop@quorvin.test", "carol@quorvin.test", "three")});
  // The second message's RCPT is refused with 550; the first and third are taken.
  Status s = sendSMTP(g_, options(server.peer.port()), fast());
  ASSERT_TRUE(s) << s.error().text();
  std::string port = std::to_string(server.peer.port());
  // A failed message is numbered by its place in the queue, and "processed" counts only the
  // messages the server took.
  EXPECT_EQ(out_,
            " * Posting articles to your mailserver\n"
            " * Connecting to 127.0.0.1:" + port + ", success!\n"
            "   Failed to send article #2 (550 5.1.1 no such user)\n"
            "   (2 messages processed)\n"
            " * Purging outbound articlesfile\n"
            "   (1 messages left in outbound)\n"
            " * Closing connection to 127.0.0.1\n");
  std::string lg = log();
  // The log quotes the server's reply and ends each line with CRLF.
  EXPECT_THAT(lg, HasSubstr("  !  Failed to send (SMTP) message #2 (\"550 5.1.1 no such user\")\r\n"));
  EXPECT_THAT(lg, HasSubstr("  >  Posting completed (2 articles processed)\r\n"));
  EXPECT_THAT(lg, HasSubstr("  >  Purging completed (1 articles left)\r\n"));
  EXPECT_THAT(lg, HasSubstr("  >  Post to 127.0.0.1: sent 2, failed 1, purged 0\r\n"));
  // Sent records are dropped by the rewrite; the refused one stays unmarked, with one attempt
  // counted.
  auto left = records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].TimesSent, 1);
  EXPECT_FALSE(left[0].Tossed());
  EXPECT_THAT(left[0].Body, HasSubstr("Subject: two"));
  // Waits for the peer's session to end, so that Received holds the whole dialogue.
  ASSERT_TRUE(server.peer.WaitFinished(1));
  // Every message, sent or refused, is followed by RSET; QUIT comes from closing the session after
  // the last one.
  auto got = server.peer.Received();
  // Envelope from the angle brackets; the third message follows a reset.
  EXPECT_THAT(got, ElementsAre("EHLO bbs.quorvin.test", "MAIL FROM:<sysop@quorvin.test>", "RCPT TO:<bob@quorvin.test>",
                               "DATA", ::testing::StartsWith("<data:"), "RSET", "MAIL FROM:<sysop@quorvin.test>",
                               "RCPT TO:<refused@quorvin.test>", "RSET", "MAIL FROM:<sysop@quorvin.test>",
                               "RCPT TO:<carol@quorvin.test>", "DATA", ::testing::StartsWith("<data:"), "RSET",
                               "QUIT"));
}

// A message the scan labelled 8bit goes as it is to a server that offers
// 8BITMIME (announced with BODY=8BITMIME), and as quoted-printable to one
// that does not; the disclaimer goes into its text, converted and labelled.
TEST_F(Post, EightBitTextAndDisclaimerFollowTheLabels) {
  // Declared UTF-8 with an 8bit transfer encoding, so the post action treats the message as 8-bit
  // text.
  const std::string labelled = "From: \"Ann\" <ann@quorvin.test>\r\nTo: bob@quorvin.test\r\nSubject: s\r\n"
                               "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                               "Content-Transfer-Encoding: 8bit\r\n\r\nGr\u00fc\u00dfe\r\n";
  fx_.dir.Write("disclaimer.txt", "\x81" "ber uns\r\n");  // the BBS's code page 437: "über"
  // One pass runs against a server without 8BITMIME and one against a server with it; each pass
  // has its own peer and a fresh queue.
  for (bool offers : {false, true}) {
    SCOPED_TRACE(offers ? "8BITMIME offered" : "no 8BITMIME");
    std::vector<std::string> lines, data;
    std::mutex mu;
    ScriptedPeer peer([&](PeerSession& sess) {
      testing::ServeSmtp(sess, {.onLine = [&](const std::string& line) -> std::optional<std::string> {
                                  std::lock_guard<std::mutex> lock(mu);
                                  lines.push_back(line);
                                  if (!line.starts_with("EHLO")) return std::nullopt;
                                  // The 250- line is a continuation; the last line announces
                                  // 8BITMIME.
                                  return offers ? "250-hi\r\n250 8BITMIME\r\n" : "250 hi\r\n";
                                },
                                .onData =
                                    [&](PeerSession& s, const std::string& d) {
                                      {
                                        std::lock_guard<std::mutex> lock(mu);
                                        data.push_back(d);
                                      }
                                      s.Send("250 taken\r\n");
                                    }});
    });
    (void)platform::Remove(queuePath());
    // The queue is removed first, so that only the labelled message is queued in this pass.
    queueMessages({labelled});
    MailerOptions o = options(peer.port());
    o.Disclaimer = fx_.dir.Sub("disclaimer.txt");
    ASSERT_TRUE(sendSMTP(g_, o, fast()));
    ASSERT_TRUE(peer.WaitFinished(1));
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(data.size(), 1u);
    // BODY=8BITMIME appears only when the server offers it.
    EXPECT_THAT(lines, ::testing::Contains(offers ? "MAIL FROM:<ann@quorvin.test> BODY=8BITMIME"
                                                  : "MAIL FROM:<ann@quorvin.test>"));
    if (offers) {
      // The CP437 disclaimer arrives as UTF-8 inside the text, after an empty line, and an empty
      // line stands before the final dot.
      EXPECT_THAT(data[0], HasSubstr("Content-Transfer-Encoding: 8bit\r\n\r\nGr\u00fc\u00dfe\r\n\r\n"
                                     "\u00fc" "ber uns\r\n\r\n.\r\n"));
    } else {
      // Without 8BITMIME the text is re-encoded: each UTF-8 byte of the umlauts and of the
      // disclaimer becomes =XX, and the label says quoted-printable.
      EXPECT_THAT(data[0], HasSubstr("Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe\r\n\r\n"
                                     "=C3=BC" "ber uns\r\n\r\n.\r\n"));
      // This proves the whole message went out as 7-bit data.
      for (char c : data[0]) ASSERT_LT(static_cast<unsigned char>(c), 0x80);
    }
  }
}

TEST_F(Post, FailureCountsAndPurge) {
  FakeServer server;
  queueMessages({message("sysop@quorvin.test", "refused@quorvin.test", "tries 20"),
                 message("sysop@quorvin.test", "bob@quorvin.test", "already marked"),
                 message("sysop@quorvin.test", "refused@quorvin.test", "tries 3")});
  auto recs = records();
  // Twenty earlier failures: this refusal makes 21, more than MaxSentTries, so the record is
  // purged.
  recs[0].TimesSent = 20;
  recs[1].Attribute |= queue::ArtTossed;  // taken by the server in a run that was cut short
  // Three earlier failures: refused again, this record stays with 4, so MaxSentTries is at least 4
  // and below 21.
  recs[2].TimesSent = 3;
  ASSERT_TRUE(testing::rewriteNewsFile(queuePath(), recs));
  Status s = sendSMTP(g_, options(server.peer.port()), fast());
  ASSERT_TRUE(s) << s.error().text();
  auto left = records();
  ASSERT_EQ(left.size(), 1u);  // 21 failures: gone; the marked one is not sent again, and purged
  EXPECT_THAT(left[0].Body, HasSubstr("Subject: tries 3"));
  // The marked record counts neither as failed nor as purged: "failed 2" and "purged 1" below come
  // from the refused records.
  EXPECT_EQ(left[0].TimesSent, 4);
  ASSERT_TRUE(server.peer.WaitFinished(1));
  // Neither refused record reached DATA, and the marked one was never sent.
  EXPECT_TRUE(server.messages.empty());
  // Article #3 is the third record; the marked second record prints no line.
  EXPECT_THAT(out_, HasSubstr("   Failed to send article #3 (550 5.1.1 no such user)\n   (0 messages processed)\n"));
  EXPECT_THAT(log(), HasSubstr("  >  Post to 127.0.0.1: sent 0, failed 2, purged 1\r\n"));
}

TEST_F(Post, AllSentRemovesTheQueue) {
  FakeServer server;
  queueMessages({message("sysop@quorvin.test", "bob@quorvin.test", "only")});
  ASSERT_TRUE(sendSMTP(g_, options(server.peer.port()), fast()));
  // When every record is sent, the rewrite leaves no queue file at all.
  EXPECT_FALSE(platform::Exists(queuePath()));
  EXPECT_THAT(out_, HasSubstr("   (0 messages left in outbound)\n"));
}

TEST_F(Post, ControlCharacterInAnAddressFailsThatMessageOnly) {
  FakeServer server;
  // The first message has a control byte in its To address, the second in its From address.
  queueMessages({message("sysop@quorvin.test", "<bob\x01@quorvin.test>", "bad to"),
                 message("sys\x1bop@quorvin.test", "bob@quorvin.test", "bad from"),
                 message("sysop@quorvin.test", "carol@quorvin.test", "good")});
  ASSERT_TRUE(sendSMTP(g_, options(server.peer.port()), fast()));
  // postMailArticle checks both addresses before MAIL FROM, so each bad message fails with no
  // command sent for it.
  EXPECT_THAT(out_, HasSubstr("   Failed to send article #1 (RCPT TO: address contains a control character)\n"));
  EXPECT_THAT(out_, HasSubstr("   Failed to send article #2 (MAIL FROM: address contains a control character)\n"));
  auto left = records();
  ASSERT_EQ(left.size(), 2u);
  // Both stay queued with one attempt each; only the third message went out.
  EXPECT_EQ(left[0].TimesSent, 1);
  EXPECT_EQ(left[1].TimesSent, 1);
  ASSERT_TRUE(server.peer.WaitFinished(1));
  // Nothing at all went out for the two refused messages.
  EXPECT_THAT(server.peer.Received(),
              ElementsAre("EHLO bbs.quorvin.test", "MAIL FROM:<sysop@quorvin.test>", "RCPT TO:<carol@quorvin.test>",
                          "DATA", ::testing::StartsWith("<data:"), "RSET", "QUIT"));
}

TEST_F(Post, ConnectionLostMidRunCountsTheRest) {
  // Answers the greeting, EHLO and the first MAIL FROM, then drops the connection.
  ScriptedPeer peer([](PeerSession& s) {
    s.Send("220 ready\r\n");
    s.Reply("250 ok");  // EHLO
    s.Reply("250 ok");  // MAIL
    s.Close();          // gone before RCPT is answered
  });
  queueMessages({message("a@quorvin.test", "b@quorvin.test", "1"), message("a@quorvin.test", "b@quorvin.test", "2"),
                 message("a@quorvin.test", "b@quorvin.test", "3")});
  // Messages lost with the connection only count as failed attempts, so the run itself succeeds.
  ASSERT_TRUE(sendSMTP(g_, options(peer.port()), fast()));
  auto left = records();
  ASSERT_EQ(left.size(), 3u);
  // Message 1 fails at RCPT, and messages 2 and 3 fail on the closed connection; each keeps one
  // attempt.
  for (const auto& r : left) EXPECT_EQ(r.TimesSent, 1);
  EXPECT_THAT(out_, HasSubstr("   (0 messages processed)\n"));
  // The loop goes on to the last record after the connection is lost.
  EXPECT_THAT(out_, HasSubstr("Failed to send article #3 ("));
}

// Each message the server took is marked in the queue file before the next
// one goes out; a mark that cannot be written stops the sending, and what
// was sent is still stored by the rewrite.
TEST_F(Post, AcceptedMessageIsMarkedInTheFileBeforeTheNext) {
  std::mutex mu;
  std::vector<std::string> marks;  // at each MAIL FROM: "+" marked, "-" not, per record on disk
  const std::string path = queuePath();
  ScriptedPeer peer([&](PeerSession& s) {
    testing::ServeSmtp(s, {.onLine = [&](const std::string& line) -> std::optional<std::string> {
                             // Reads the queue file from the peer's thread at each MAIL FROM, to
                             // see what was marked on disk before that message started.
                             if (line.starts_with("MAIL FROM")) {
                               std::string m;
                               if (auto q = testing::readNewsFile(path)) {
                                 for (const auto& a : *q) m += a.Tossed() ? '+' : '-';
                               }
                               std::lock_guard<std::mutex> lock(mu);
                               marks.push_back(m);
                             }
                             return std::nullopt;
                           }});
  });
  queueMessages({message("a@quorvin.test", "b@quorvin.test", "1"), message("a@quorvin.test", "b@quorvin.test", "2"),
                 message("a@quorvin.test", "b@quorvin.test", "3")});
  ASSERT_TRUE(sendSMTP(g_, options(peer.port()), fast()));
  ASSERT_TRUE(peer.WaitFinished(1));
  // Before message 2 the file shows message 1 marked, and before message 3 both 1 and 2: each mark
  // is committed before the next message starts.
  EXPECT_EQ(marks, (std::vector<std::string>{"---", "+--", "++-"}));
  // All three messages were sent, so the rewrite removes the file.
  EXPECT_FALSE(platform::Exists(path));

  // The queue cannot be opened for the mark: message 1 went out, 2 and 3
  // are not tried; the rewrite keeps them and drops 1.
  out_.clear();
  marks.clear();
  queueMessages({message("a@quorvin.test", "b@quorvin.test", "1"), message("a@quorvin.test", "b@quorvin.test", "2"),
                 message("a@quorvin.test", "b@quorvin.test", "3")});
  // From here on, each open of the queue file fails. The commit of the first mark fails and stops
  // the run, and the records after it are only kept.
  env.fault = [&path](std::string_view op, std::string_view p) {
    return op == "open" && p == path ? std::make_error_code(std::errc::io_error) : std::error_code();
  };
  Status s = sendSMTP(g_, options(peer.port()), fast());
  env.fault = nullptr;
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("emailout.tvk"));
  EXPECT_THAT(out_, HasSubstr("   (1 messages processed)\n"));
  EXPECT_THAT(out_, Not(HasSubstr("Failed to send")));
  auto left = records();
  // The rewrite still runs: message 1, which was sent, is dropped, and messages 2 and 3 stay.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_THAT(left[0].Body, HasSubstr("Subject: 2\r\n"));
  // No attempt is counted for a record that was held back without being tried, so no failure line
  // was printed either.
  EXPECT_EQ(left[0].TimesSent, 0);
  EXPECT_THAT(left[1].Body, HasSubstr("Subject: 3\r\n"));
}

// A server that stops answering after the final dot of message 8 of 10 and
// answers late. The time-out ends the session: message 8 fails on it, 9 and
// 10 fail at once without a word sent for them, no QUIT, and the late
// reply is never taken for the answer to a later command. One deadline,
// not one per message.
TEST_F(Post, StalledServerEndsTheSessionAndFailsTheRestAtOnce) {
  // Runs once with commands sent one at a time and once with PIPELINING offered.
  for (bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining ? "pipelining" : "one command at a time");
    out_.clear();
    ScriptedPeer peer([pipelining](PeerSession& s) {
      int messages = 0;
      testing::ServeSmtp(s, {.onLine = [pipelining](const std::string& line) -> std::optional<std::string> {
                               if (!line.starts_with("EHLO")) return std::nullopt;
                               return pipelining ? "250-fake\r\n250 PIPELINING\r\n" : "250 fake\r\n";
                             },
                             .onData =
                                 [&messages](PeerSession& sess, const std::string&) {
                                   // At the 8th message the peer waits up to 8s for the session to
                                   // close before answering; the 2s limit below fires first.
                                   if (++messages == 8) sess.WaitClosed(8s);  // the stall; the answer comes late, if at all
                                   sess.Send("250 taken\r\n");
                                 }});
    });
    (void)platform::Remove(queuePath());
    std::vector<std::string> bodies;
    for (int i = 1; i <= 10; ++i) bodies.push_back(message("a@quorvin.test", "b@quorvin.test", "m" + std::to_string(i)));
    queueMessages(bodies);
    net::SmtpTimeouts t = fast();
    // With a command limit of 2s the whole run must end within 4s, although the peer stalls for up
    // to 8s.
    t.cmd = 2s;
    auto t0 = std::chrono::steady_clock::now();
    Status s = sendSMTP(g_, options(peer.port()), t);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(s) << s.error().text();
    // This bound shows that messages 9 and 10 do not each wait for a limit of their own.
    EXPECT_LT(took, t.cmd + 2s);

    // Message 8 fails on the time-out; messages 9 and 10 fail at once on the session already
    // closed, each naming the time-out.
    EXPECT_THAT(out_, HasSubstr("   Failed to send article #8 (read: i/o timeout)\n"
                                "   Failed to send article #9 (SMTP connection closed after a time-out: read: i/o "
                                "timeout)\n"
                                "   Failed to send article #10 (SMTP connection closed after a time-out: read: i/o "
                                "timeout)\n"
                                "   (7 messages processed)\n"));
    EXPECT_THAT(out_, HasSubstr("   (3 messages left in outbound)\n"));
    std::string lg = log();
    for (int i : {8, 9, 10})
      EXPECT_THAT(lg, HasSubstr("  !  Failed to send (SMTP) message #" + std::to_string(i) + " (\"")) << i;
    // The three failed messages stay with one attempt each; the seven sent are dropped.
    auto left = records();
    ASSERT_EQ(left.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_THAT(left[i].Body, HasSubstr("Subject: m" + std::to_string(8 + i) + "\r\n"));
      EXPECT_EQ(left[i].TimesSent, 1);
    }
    ASSERT_TRUE(peer.WaitFinished(1));
    auto got = peer.Received();
    ASSERT_FALSE(got.empty());
    // The data of message 8 is the last thing the peer got: nothing came for messages 9 and 10,
    // and no QUIT followed the time-out.
    EXPECT_THAT(got.back(), ::testing::StartsWith("<data:"));  // nothing after the stalled message, no QUIT
    // Eight DATA commands: each of the first eight messages reached DATA.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l == "DATA"; }), 8);
  }
}

TEST_F(Post, FailedRewriteEndsAfterClosing) {
  FakeServer server;
  // The refused message keeps its record, so the run ends with a rewrite of the queue, which the
  // fault below breaks.
  queueMessages({message("a@quorvin.test", "refused@quorvin.test", "1")});
  std::string before = readAll(queuePath());
  ASSERT_GT(before.size(), queue::NewsArticleSize);
  // Every rename fails with a full disk, so Finish cannot put the rewritten queue in place.
  env.fault = [](std::string_view op, std::string_view) {
    return op == "rename" ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
  };
  Status s = sendSMTP(g_, options(server.peer.port()), fast());
  env.fault = nullptr;
  ASSERT_FALSE(s);
  // sendSMTP returns as soon as Finish fails, before the purge lines are printed.
  EXPECT_THAT(out_, Not(HasSubstr("Purging")));
  // The attempt counted for the refused message is lost along with the failed rewrite.
  EXPECT_EQ(readAll(queuePath()), before);  // the old queue, whole
  ASSERT_TRUE(server.peer.WaitFinished(1));
  // The session still ends with QUIT, because it is closed on the way out even when the rewrite
  // fails.
  EXPECT_EQ(server.peer.Received().back(), "QUIT");
}

}  // namespace
}  // namespace quorvin::actions
