#include "net/conn.h"

#include <gtest/gtest.h>

#include "support/scripted_peer.h"

namespace quorvin::net {
namespace {

using namespace std::chrono_literals;
using testing::PeerSession;
using testing::ScriptedPeer;

ServerSpec local(int port, TLSMode mode = TLSOff, std::string host = "127.0.0.1") {
  return ServerSpec{std::move(host), port, mode};
}

std::string readAll(Conn& c, std::size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = c.Read(buf.data(), chunk);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(PrefixConn, HandsOutThePrefixBeforeReadingTheSocket) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Send("XY");
    s.Close();
  });
  auto c = dialMail(local(peer.port()), false, 5s);
  ASSERT_TRUE(c) << c.error().text();
  prefixConn pc(std::move(*c), "abcde");
  char buf[3];
  auto n = pc.Read(buf, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  n = pc.Read(buf, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "de");  // the rest of the prefix, socket untouched
  EXPECT_EQ(readAll(pc, 3), "XY");
}

TEST(DialMail, IPv4LiteralsConnectOverIPv4) {
  ScriptedPeer peer([](PeerSession& s) { s.Send("hi\r\n"); });
  for (std::string host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    auto c = dialMail(local(peer.port(), TLSOff, host), false, 5s);
    ASSERT_TRUE(c) << host << ": " << c.error().text();
    EXPECT_EQ((*c)->LocalAddr().rfind("127.0.0.1:", 0), 0u) << host << " -> " << (*c)->LocalAddr();
    EXPECT_EQ((*c)->RemoteAddr(), "127.0.0.1:" + std::to_string(peer.port()));
  }
}

TEST(DialMail, HostNamesResolve) {
  ScriptedPeer peer([](PeerSession& s) { s.Send("hi\r\n"); });
  auto c = dialMail(local(peer.port(), TLSOff, "localhost"), false, 0s);  // 0: the default time-out
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(readAll(**c, 64), "hi\r\n");
}

TEST(DialMail, RefusedConnectionNamesTheAddress) {
  int port = testing::FreeLoopbackPort();
  auto c = dialMail(local(port), false, 5s);
  ASSERT_FALSE(c);
  std::string prefix = "connect 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(c.error().text().rfind(prefix, 0), 0u) << c.error().text();
  ASSERT_NE(c.error().cause(), nullptr);
  EXPECT_EQ(c.error().code(), std::errc::connection_refused);
}

TEST(DialMail, UnknownHostFailsAsConnect) {
  auto c = dialMail(local(25, TLSOff, "no-such-host.invalid"), false, 5s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("connect no-such-host.invalid:25: ", 0), 0u) << c.error().text();
}

TEST(DialMail, ImplicitTLSAgainstPlainServerFailsAndCloses) {
  ScriptedPeer peer([](PeerSession& s) {
    s.ReadRaw(5, 5s);  // the start of the ClientHello
    s.Send("220 plain text here\r\n");
    EXPECT_TRUE(s.WaitClosed(5s));
  });
  auto c = dialMail(local(peer.port(), TLSImplicit), false, 5s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("TLS handshake: ", 0), 0u) << c.error().text();
  EXPECT_FALSE(c.error().is_timeout());
  EXPECT_TRUE(peer.WaitFinished(1));
}

TEST(DialMail, HandshakeIsBoundedByTheFirstDeadline) {
  ScriptedPeer peer([](PeerSession& s) { s.WaitClosed(10s); });  // never answers
  auto start = Clock::now();
  auto c = dialMail(local(peer.port(), TLSImplicit), true, 5s, 300ms);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_timeout()) << c.error().text();
  EXPECT_EQ(c.error().text(), "TLS handshake: read: i/o timeout");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Conn, ReadDeadlineGivesTimeout) {
  ScriptedPeer peer([](PeerSession& s) { s.WaitClosed(10s); });
  auto c = dialMail(local(peer.port()), false, 5s);
  ASSERT_TRUE(c);
  (*c)->SetReadDeadline(Clock::now() + 200ms);
  char b[8];
  auto n = (*c)->Read(b, sizeof b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is_timeout());
}

TEST(VerifyChainNoHostname, EmptyAndMalformedLists) {
  Status s = verifyChainNoHostname({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no server certificates");
  s = verifyChainNoHostname({std::string("\x30\x03\x02\x01\x00", 5)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "x509: malformed certificate");
}

TEST(IsIPLiteral, Forms) {
  EXPECT_TRUE(IsIPLiteral("127.0.0.1"));
  EXPECT_TRUE(IsIPLiteral("::1"));
  EXPECT_TRUE(IsIPLiteral("::ffff:10.0.0.1"));
  EXPECT_FALSE(IsIPLiteral("localhost"));
  EXPECT_FALSE(IsIPLiteral("127.0.0.1.example"));
  EXPECT_FALSE(IsIPLiteral(""));
}

}  // namespace
}  // namespace quorvin::net
