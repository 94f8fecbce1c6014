/*
 * Tests the connection layer: fingerprint parsing, line reading, the prefix connection, dialing,
 * deadlines, IP literals and certificate list checks. PiecesConn feeds LineReader one scripted
 * piece per read, so where a line is split across reads is fixed by the test. ScriptedPeer plays
 * the server on a loopback port for the tests that dial. ReadLines pairs a reader with a LowSpeed
 * that was never started and with no deadline, so only cap and limit shape each line.
 */
#include "net/conn.h"

#include <gtest/gtest.h>

#include "support/scripted_peer.h"

namespace quorvin::net {
namespace {

using namespace std::chrono_literals;
using testing::PeerSession;
using testing::ScriptedPeer;

// Loopback by default, and TLSOff, so dialMail returns the plain TCP connection without any
// handshake.
ServerSpec local(int port, TLSMode mode = TLSOff, std::string host = "127.0.0.1") {
  return ServerSpec{std::move(host), port, mode};
}

// Stops on the first read that returns 0 or fails; a failure is dropped and what was gathered is
// returned, so a test sees a short string instead of the error.
std::string readAll(Conn& c, std::size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = c.Read(buf.data(), chunk);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// A connection that hands out the given pieces, one a read, then EOF.
class PiecesConn : public Conn {
 public:
  explicit PiecesConn(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Each call returns exactly one piece, never joining two, so a line that spans pieces must be
  // gathered by the reader.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (next_ == pieces_.size()) return 0;
    const std::string& p = pieces_[next_++];
    // A piece larger than the caller's buffer fails the test; copy and min then cut it to n and
    // the rest of that piece is lost.
    EXPECT_LE(p.size(), n);
    p.copy(buf, n);
    return std::min(p.size(), n);
  }
  Status Write(std::string_view) override { return Ok(); }
  void Close() override {}
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

struct ReadLines {
  LineReader reader;
  LowSpeed pace;
  Error closed{"closed"};
  // Defaults cap 100 and limit 1000 are far above every line here unless a test passes smaller
  // ones.
  Result<LineReader::Line> next(Conn* c, std::size_t cap = 100, std::uint64_t limit = 1000) {
    return reader.Read(c, cap, limit, kNoDeadline, pace, closed);
  }
};

TEST(ParseFingerprint, FormsOfTheSha256) {
  const std::string hex(64, 'a');
  std::string colons;
  // 32 upper-case "AA" groups joined by colons; with or without the "sha256:" prefix they must
  // come out as the same 64 lower-case digits as hex.
  for (int i = 0; i < 32; ++i) colons += (i ? ":" : "") + std::string("AA");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"SHA256:" + hex, hex},
      {"sha256:" + colons, hex},
      {colons, hex},
      {hex, hex},
      {"SHA256:" + hex.substr(1), ""},      // 63 digits
      {"SHA256:" + hex + "a", ""},          // 65
      {"SHA1:" + hex, ""},                  // another digest
      {"SHA256:" + hex.substr(1) + "g", ""},  // not hex
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFingerprint(c.text), c.want) << c.text;
}

TEST(LineReader, LinesAcrossReadsAndTheirEnds) {
  // "tw" waits for "o\n"; "thr", "ee\r" and "\r\n" make "three" with two trailing CRs dropped;
  // then ".\r\n" ends the reply, ".\r\r\n" is text ".", and "rest" has no LF.
  PiecesConn c({"one\r\ntw", "o\nthr", "ee\r", "\r\n.\r\n.\r\r\nrest"});
  ReadLines r;
  for (std::string want : {"one", "two", "three"}) {
    auto ln = r.next(&c);
    ASSERT_TRUE(ln) << ln.error().text();
    EXPECT_EQ(ln->text, want);
    EXPECT_EQ(ln->length, want.size());
    EXPECT_FALSE(ln->over || ln->overLimit || ln->terminator);
  }
  auto dot = r.next(&c);
  ASSERT_TRUE(dot);
  EXPECT_TRUE(dot->terminator);
  auto dotCR = r.next(&c);  // ".\r\r\n" is a line of its own, not the end
  ASSERT_TRUE(dotCR);
  EXPECT_FALSE(dotCR->terminator);
  EXPECT_EQ(dotCR->text, ".");
  // Taking "rest" empties the buffer, and PiecesConn has no pieces left, so the next read is EOF.
  EXPECT_EQ(r.reader.TakeBuffered(), "rest");
  auto eof = r.next(&c);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().text(), "EOF");
  // Without a connection the reader returns the caller's own error, here "closed".
  auto none = r.next(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "closed");
}

TEST(LineReader, CapCutsALineAndLimitStopsReading) {
  // With cap 4 the first line is "abcdefghij": length 10, raw 12 counting both CRs, text its first
  // 4 bytes.
  PiecesConn c({"abcdef", "ghij\r\r", "\nok\n", std::string(20, 'x')});
  ReadLines r;
  auto cut = r.next(&c, 4);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->over);
  EXPECT_EQ(cut->text, "abcd");
  EXPECT_EQ(cut->length, 10u);  // trailing CRs do not count
  EXPECT_EQ(cut->raw, 12u);
  auto ok = r.next(&c, 4);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->over);
  EXPECT_EQ(ok->text, "ok");
  // Limit 15 is below the 20 x's that never reach an LF, so the reader stops and flags overLimit.
  auto endless = r.next(&c, 4, 15);
  ASSERT_TRUE(endless);
  EXPECT_TRUE(endless->overLimit);
}

TEST(PrefixConn, HandsOutThePrefixBeforeReadingTheSocket) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Send("XY");
    s.Close();
  });
  // The bool false becomes a TlsTrust with the default check; TLSOff means no handshake.
  auto c = dialMail(local(peer.port()), false, 5s);
  ASSERT_TRUE(c) << c.error().text();
  // Five prefix bytes into a 3-byte buffer: the first read gives 3, the second the remaining 2
  // without touching the socket.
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
  // A zero time-out selects dialMail's default of 30 s.
  auto c = dialMail(local(peer.port(), TLSOff, "localhost"), false, 0s);  // 0: the default time-out
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(readAll(**c, 64), "hi\r\n");
}

TEST(DialMail, RefusedConnectionNamesTheAddress) {
  // The test expects nothing to listen on this port, so connect is refused.
  int port = testing::FreeLoopbackPort();
  auto c = dialMail(local(port), false, 5s);
  ASSERT_FALSE(c);
  std::string prefix = "connect 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(c.error().text().rfind(prefix, 0), 0u) << c.error().text();
  ASSERT_NE(c.error().cause(), nullptr);
  EXPECT_EQ(c.error().code(), std::errc::connection_refused);
}

TEST(DialMail, UnknownHostFailsAsConnect) {
  // The .invalid domain is reserved and never resolves; the failure is still named as a connect
  // error.
  auto c = dialMail(local(25, TLSOff, "no-such-host.invalid"), false, 5s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("connect no-such-host.invalid:25: ", 0), 0u) << c.error().text();
}

TEST(DialMail, ImplicitTLSAgainstPlainServerFailsAndCloses) {
  ScriptedPeer peer([](PeerSession& s) {
    // The peer takes the first 5 bytes of the ClientHello, answers in plain text, then checks that
    // the failed dial closed the socket.
    s.ReadRaw(5, 5s);  // the start of the ClientHello
    s.Send("220 plain text here\r\n");
    EXPECT_TRUE(s.WaitClosed(5s));
  });
  auto c = dialMail(local(peer.port(), TLSImplicit), false, 5s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("TLS handshake: ", 0), 0u) << c.error().text();
  // The plain text read as a TLS record: the error says what to change.
  EXPECT_NE(c.error().text().find("127.0.0.1:" + std::to_string(peer.port()) +
                                  " answers in plain text, not TLS: give the port without the \"s\" suffix)"),
            std::string::npos)
      << c.error().text();
  EXPECT_FALSE(c.error().is_timeout());
  EXPECT_TRUE(peer.WaitFinished(1));
}

TEST(DialMail, HandshakeIsBoundedByTheFirstDeadline) {
  ScriptedPeer peer([](PeerSession& s) { s.WaitClosed(10s); });  // never answers
  auto start = Clock::now();
  // true is -O; the 5 s connect time-out does not bound the handshake, the 300 ms first deadline
  // does, so it ends well under 5 s.
  auto c = dialMail(local(peer.port(), TLSImplicit), true, 5s, 300ms);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_timeout()) << c.error().text();
  EXPECT_EQ(c.error().text(), "TLS handshake: read: i/o timeout");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Conn, ReadDeadlineGivesTimeout) {
  // The peer sends nothing, so only the 200 ms read deadline ends the read.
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
  // A few bytes that are no certificate must fail as malformed.
  s = verifyChainNoHostname({std::string("\x30\x03\x02\x01\x00", 5)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "x509: malformed certificate");
}

TEST(IsIPLiteral, Forms) {
  EXPECT_TRUE(IsIPLiteral("127.0.0.1"));
  EXPECT_TRUE(IsIPLiteral("::1"));
  EXPECT_TRUE(IsIPLiteral("::ffff:10.0.0.1"));
  EXPECT_FALSE(IsIPLiteral("localhost"));
  // A trailing label makes this a host name, not an address.
  EXPECT_FALSE(IsIPLiteral("127.0.0.1.example"));
  EXPECT_FALSE(IsIPLiteral(""));
}

}  // namespace
}  // namespace quorvin::net
