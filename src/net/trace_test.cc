// The protocol trace on its own: which part of a command is masked, and how
// a line a server sent is shown.
#include "net/trace.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorvin::net {
namespace {

TEST(Tracer, ShownMasksTheSecretsOfACommand) {
  struct Case {
    std::string line;
    bool inAuth, secret;
    std::string want;
  } cases[] = {
      {"USER bob", false, false, "USER bob"},
      {"PASS s3cret", false, false, "PASS ********"},
      {"pass s3cret with blanks", false, false, "pass ********"},  // verbs are blind to case
      {"PASS", false, false, "PASS"},
      {"PASSWORD x", false, false, "PASSWORD x"},  // another verb
      {"AUTH PLAIN AHN5c29wAHMzY3JldA==", false, false, "AUTH PLAIN ********"},
      {"AUTH XOAUTH2 dXNlcj1ib2IBYXV0aD1CZWFyZXIgeHl6AQE=", false, false, "AUTH XOAUTH2 ********"},
      {"AUTH OAUTHBEARER bixhPWJvYiwBaG9zdD14AQ==", false, false, "AUTH OAUTHBEARER ********"},
      {"AUTH LOGIN", false, false, "AUTH LOGIN"},
      {"c3lzb3A=", true, false, "********"},  // an answer to a challenge
      {"RCPT TO:<a@b.example>", true, false, "********"},
      {"czNjcmV0", false, true, "********"},  // the caller's secret
      {"AUTH PLAIN AHN5c29w", false, true, "AUTH PLAIN ********"},
  };
  for (const Case& c : cases) EXPECT_EQ(Tracer::Shown(c.line, c.inAuth, c.secret), c.want) << c.line;
}

// An AUTH exchange masks every line the client sends until the server ends
// it; off, the tracer writes nothing but still follows the exchange.
TEST(Tracer, AuthExchangeAndHowLinesAreShown) {
  testing::TestEnv env;
  env.Capture();
  Tracer off("smtp", false);
  off.Sent("AUTH LOGIN");
  EXPECT_TRUE(off.inAuth());
  off.Read("334 VXNlcm5hbWU6");
  EXPECT_EQ(env.err, "");

  Tracer t("smtp", true);
  t.Sent("AUTH LOGIN");
  t.Read("334 VXNlcm5hbWU6");
  t.Sent("c3lzb3A=");
  t.EndAuth();
  t.Sent("MAIL FROM:<a@b.example>");
  t.Read("250 ok\x1b[2J\x7f\tend");  // control characters cannot reach the terminal
  t.Read(std::string(1500, 'x'));
  t.SentBody(2, 9);
  t.Note("TLS started");
  EXPECT_EQ(env.err, "smtp > AUTH LOGIN\n"
                     "smtp < 334 VXNlcm5hbWU6\n"
                     "smtp > ********\n"
                     "smtp > MAIL FROM:<a@b.example>\n"
                     "smtp < 250 ok\\x1b[2J\\x7f\tend\n"
                     "smtp < " + std::string(1000, 'x') + " ... (1500 bytes)\n"
                     "smtp > [2 lines, 9 octets]\n"
                     "smtp * TLS started\n");
}

}  // namespace
}  // namespace quorvin::net
