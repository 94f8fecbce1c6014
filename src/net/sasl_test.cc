// The OAuth2 logins of both clients against scripted servers: what goes
// out (initial response, the long form after POP3's "+ ", the answer to an
// error challenge), what a refusal reads, and that the token never shows in
// an error or the trace.
#include "net/sasl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "net/pop3.h"
#include "net/smtp.h"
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

// Checks the exact bytes of both initial responses, with a user holding ',' and '=' to exercise
// the escaping, both error answers, and that each parser refuses the other protocol's names.
TEST(SaslResponses, Encodings) {
  EXPECT_EQ(XOAuth2Response("bob@example.org", "ya29.tok"), "user=bob@example.org\x01" "auth=Bearer ya29.tok\x01\x01");
  EXPECT_EQ(OAuthBearerResponse("a,b=c@x", "pop.example.org", 995, "T"),
            "n,a=a=2Cb=3Dc@x,\x01" "host=pop.example.org\x01" "port=995\x01" "auth=Bearer T\x01\x01");
  EXPECT_EQ(base::EncodeBase64("\x01"), OAuth2ErrorAnswer(true));
  EXPECT_EQ(OAuth2ErrorAnswer(false), "");
  EXPECT_EQ(ParsePop3Auth("XOAuth2"), Pop3Auth::kXOAuth2);
  EXPECT_EQ(ParsePop3Auth("plain"), std::nullopt);
  EXPECT_EQ(ParseSmtpAuth("login"), SmtpAuth::kLogin);
  EXPECT_EQ(ParseSmtpAuth("user"), std::nullopt);
}

// A recognisable token, searched for in the captured trace to show it never appears there.
const std::string kToken = "tok-s3cret";
// Stands for the OAUTHBEARER command, which names the peer's port.
const std::string kBearer = "<AUTH OAUTHBEARER>";

// The expected OAUTHBEARER command embeds the peer's port, known only once the ScriptedPeer
// listens, so matching expected lines are rebuilt here for each case.
std::vector<std::string> withPort(std::vector<std::string> sent, int port) {
  for (std::string& line : sent)
    if (line == kBearer)
      line = "AUTH OAUTHBEARER " + base::EncodeBase64(OAuthBearerResponse("bob", "127.0.0.1", port, kToken));
  return sent;
}

// The POP3 dialogue: greeting, a refused CAPA, then the peer's replies to
// what the client sends.
TEST(Pop3OAuth2, Dialogues) {
  const std::string shortIr = base::EncodeBase64(XOAuth2Response("bob", kToken));
  // With this 300-byte token the expected lines have the client send AUTH XOAUTH2 alone and the
  // encoded response after the server's "+ ", while the short token goes on the AUTH line.
  const std::string longToken(300, 'L');
  const std::string longIr = base::EncodeBase64(XOAuth2Response("bob", longToken));
  struct Case {
    Pop3Auth mech;
    std::string token;
    std::vector<std::string> replies;
    std::vector<std::string> sent;  // after CAPA
    std::string error;              // empty: logged on
  } cases[] = {
      {Pop3Auth::kXOAuth2, kToken, {"+OK Logged in.", "-ERR"}, {"AUTH XOAUTH2 " + shortIr, "CAPA"}, ""},
      {Pop3Auth::kXOAuth2, longToken, {"+ ", "+OK Logged in.", "-ERR"}, {"AUTH XOAUTH2", longIr, "CAPA"}, ""},
      {Pop3Auth::kXOAuth2, kToken, {"+ eyJzdGF0dXMiOiI0MDEifQ==", "-ERR [AUTH] Authentication failed."},
       {"AUTH XOAUTH2 " + shortIr, ""}, "AUTH XOAUTH2: -ERR [AUTH] Authentication failed."},
      {Pop3Auth::kOAuthBearer, kToken, {"+ eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=", "-ERR [AUTH] no"},
       {kBearer, "AQ=="}, "AUTH OAUTHBEARER: -ERR [AUTH] no"},
      {Pop3Auth::kXOAuth2, kToken, {"-ERR Unsupported mechanism"}, {"AUTH XOAUTH2 " + shortIr},
       "AUTH XOAUTH2: -ERR Unsupported mechanism"},
      {Pop3Auth::kXOAuth2, longToken, {"-ERR Unsupported mechanism"}, {"AUTH XOAUTH2"},
       "AUTH XOAUTH2: -ERR Unsupported mechanism"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sent.front().substr(0, 20));
    // The peer greets, refuses CAPA, then gives the case's replies in order.
    ScriptedPeer peer([&k](PeerSession& s) {
      s.Send("+OK ready\r\n");
      s.Reply("-ERR no CAPA");
      for (const auto& r : k.replies) s.Reply(r);
    });
    testing::TestEnv env;
    // Captures stderr into env.err, where the trace turned on by .trace = true is checked below.
    env.Capture();
    auto cl = newPOP3(ServerSpec{"127.0.0.1", peer.port(), TLSOff}, "bob", k.token, false,
                      {.dial = 5s, .cmd = 2s, .trace = true}, true, k.mech);
    ASSERT_TRUE(cl) << cl.error().text();
    Status s = cl->Logon();
    cl->Close();
    if (k.error.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), k.error);
      // Every scripted failure is a server answer, so it must be classed as a refused login, not a
      // broken connection.
      EXPECT_TRUE(s.error().is_login_refused());
    }
    std::vector<std::string> got = peer.Received();
    ASSERT_GE(got.size(), 1u);
    // The first line received is the CAPA sent before login; the expected lines start after it.
    got.erase(got.begin());  // CAPA
    const std::vector<std::string> sent = withPort(k.sent, peer.port());
    // Lines beyond the expected ones are cut off so only the scripted prefix is compared; if fewer
    // lines arrived, got stays short and the comparison fails.
    got.resize(std::min(got.size(), sent.size()));
    EXPECT_EQ(got, sent);
    // The AUTH command shows in the trace up to its mechanism name; the checks after it show that
    // neither the token nor its encoding does.
    EXPECT_THAT(env.err, HasSubstr(k.mech == Pop3Auth::kXOAuth2 ? "pop3 > AUTH XOAUTH2" : "pop3 > AUTH OAUTHBEARER"));
    EXPECT_THAT(env.err, Not(HasSubstr(k.token)));
    for (const std::string& line : sent) {
      if (line.size() > 24) {
        // An 8-character slice from offset 16 lies mostly inside the encoded response, past the
        // "AUTH XOAUTH2 " or "AUTH OAUTHBEARER" prefix; short lines such as "AQ==" or "CAPA" are
        // skipped.
        EXPECT_THAT(env.err, Not(HasSubstr(line.substr(16, 8))));
      }
    }
    // The exchange is over: what follows is shown again.
    if (k.error.empty()) {
      // Only a successful logon is followed by a CAPA in the expected lines, so only then can its
      // trace line be checked.
      EXPECT_THAT(env.err, HasSubstr("pop3 > CAPA\n"));
    }
  }
}

// SMTP: the initial response goes with AUTH; a 334 error challenge gets
// the dummy answer and the 535 after it is a refused login.
TEST(SmtpOAuth2, Dialogues) {
  const std::string xo = base::EncodeBase64(XOAuth2Response("bob", kToken));
  struct Case {
    SmtpAuth mech;
    std::vector<std::string> replies;
    std::vector<std::string> sent;
    std::string error;
  } cases[] = {
      {SmtpAuth::kXOAuth2, {"235 2.7.0 ok"}, {"EHLO bbs.example", "AUTH XOAUTH2 " + xo}, ""},
      {SmtpAuth::kXOAuth2, {"334 eyJzdGF0dXMiOiI0MDEifQ==", "535 5.7.8 Error: authentication failed"},
       {"EHLO bbs.example", "AUTH XOAUTH2 " + xo, ""}, "AUTH XOAUTH2: 535 5.7.8 Error: authentication failed"},
      {SmtpAuth::kOAuthBearer, {"334 eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=", "535 5.7.8 no"},
       {"EHLO bbs.example", kBearer, "AQ=="},
       "AUTH OAUTHBEARER: 535 5.7.8 no"},
      {SmtpAuth::kXOAuth2, {"504 5.5.4 Unrecognized authentication type"}, {"EHLO bbs.example", "AUTH XOAUTH2 " + xo},
       "AUTH XOAUTH2: 504 5.5.4 Unrecognized authentication type"},
      // One mechanism asked for: no fall-back to the other.
      {SmtpAuth::kPlain, {"535 5.7.8 no"}, {"EHLO bbs.example", "AUTH PLAIN AGJvYgB0b2stczNjcmV0"},
       "AUTH PLAIN: 535 5.7.8 no"},
      {SmtpAuth::kLogin, {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"},
       {"EHLO bbs.example", "AUTH LOGIN", "Ym9i", base::EncodeBase64(kToken)}, ""},
  };
  for (const Case& k : cases) {
    // Every case sends EHLO first, so k.sent[1] is the AUTH line that names the case.
    SCOPED_TRACE(k.sent[1].substr(0, 20));
    ScriptedPeer peer([&k](PeerSession& s) {
      s.Send("220 peer ready\r\n");
      // Advertises the four mechanisms but no STARTTLS, so the session stays plain and goes from
      // EHLO straight to AUTH.
      s.Reply("250-peer\r\n250 AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER");
      for (const auto& r : k.replies) s.Reply(r);
    });
    testing::TestEnv env;
    env.Capture();
    SmtpTimeouts t{.dial = 5s, .first = 5s, .cmd = 2s, .grace = 300ms};
    t.trace = true;
    // The true after the timeouts is plaintextAuth, without which the client refuses AUTH over
    // this TLSOff connection; newSMTP runs greeting, EHLO and login, so a refusal comes back as
    // its error.
    auto c = newSMTP(ServerSpec{"127.0.0.1", peer.port(), TLSOff}, false, "bbs.example", "bob", kToken, t, true, k.mech);
    if (k.error.empty()) {
      EXPECT_TRUE(c) << c.error().text();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().text(), k.error);
      EXPECT_TRUE(c.error().is_login_refused());
    }
    std::vector<std::string> got = peer.Received();
    const std::vector<std::string> sent = withPort(k.sent, peer.port());
    got.resize(std::min(got.size(), sent.size()));
    EXPECT_EQ(got, sent);
    // kToken is also the password of the PLAIN and LOGIN cases, so this covers the password too.
    EXPECT_THAT(env.err, Not(HasSubstr(kToken)));
    for (const std::string& line : sent) {
      if (line.size() > 24) {
        EXPECT_THAT(env.err, Not(HasSubstr(line.substr(16, 8))));
      }
    }
  }
}

}  // namespace
}  // namespace quorvin::net
