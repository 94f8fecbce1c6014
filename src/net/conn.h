// Connections to mail servers: a byte stream over TCP or TLS with deadlines.
//
// Every read and write blocks until it completes, fails, or the deadline set
// on the connection passes (an Error with is_timeout()). A TLS connection is
// built over any other connection, so STARTTLS can hand bytes that already
// arrived to the handshake through a prefixConn.
//
// Certificate checking of tlsWrap:
//   host name,  secure:   chain to the system's roots, dates, server usage,
//                         and that the certificate names the host
//   IP literal, secure:   verifyChainNoHostname (the same without the name)
//   insecure (-O):        nothing; a host name is still sent as SNI
//   pinned fingerprint:   exactly the certificate whose SHA-256 is given,
//                         checked right after the handshake (before
//                         anything is sent), whatever its chain or names
// The system's roots are OpenSSL's default verify paths, so SSL_CERT_FILE
// or SSL_CERT_DIR select other roots; a CA file of the settings is trusted
// besides them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/server.h"

namespace quorvin::net {

using Clock = std::chrono::steady_clock;

// What a TLS client trusts of a server. A plain bool is -O (accept any
// certificate) or the default check.
struct TlsTrust {
  TlsTrust(bool anyCertificate = false) : insecure(anyCertificate) {}  // NOLINT: a bool is the common case
  bool insecure = false;  // -O
  std::string sha256;     // 64 lower-case hex digits of the certificate to accept; empty: none pinned
  std::string caFile;     // PEM file of further trusted CAs; empty: none
  std::string fingerprintOption;  // the option that pinned it, for the error text
};

// "SHA256:<hex>" (or the bare hex, with or without colons, any case) as 64
// lower-case hex digits; empty when it is no SHA-256 fingerprint.
std::string ParseFingerprint(std::string_view text);
using Deadline = Clock::time_point;
using Duration = std::chrono::milliseconds;
// No deadline.
inline constexpr Deadline kNoDeadline = Deadline::max();

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to n bytes; 0 means the peer closed the stream.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Writes all of data.
  virtual Status Write(std::string_view data) = 0;
  // Closes the connection; later calls do nothing.
  virtual void Close() = 0;
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  // "ip:port" of either end, "" when unknown.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual bool IsTLS() const { return false; }
  // "SHA256:<hex>" of the server's certificate on a TLS connection; "" else.
  virtual std::string PeerFingerprint() const { return ""; }
  // Plain TCP only: disable send coalescing and keep the link alive with
  // the given probe period. Others ignore the call.
  virtual void SetNoDelayKeepAlive(std::chrono::seconds /*period*/) {}
};

using ConnPtr = std::unique_ptr<Conn>;

// The minimum rate of a reply that spans lines (a message, a listing, a
// long SMTP reply), like curl's low-speed limit: from Start on, each window
// of `window` must bring at least minRate bytes a second on average, or the
// transfer is too slow. Each line read renews a connection's deadline, so
// without this a peer that sends a line now and then holds the session open
// for as long as it likes. Reads are bounded by Limit; a reply is read in
// one go, so the time counted is the peer's.
class LowSpeed {
 public:
  // Starts the first window now; minRate 0 or a window of zero switch the
  // check off.
  void Start(std::uint64_t minRate, Duration window);
  void Stop() { on_ = false; }
  bool on() const { return on_; }
  // The deadline for the next read: `deadline`, or the end of the window
  // that still lacks bytes when that comes first.
  Deadline Limit(Deadline deadline) const;
  // Counts n bytes that arrived now (0 after a read that timed out): false
  // when a window has ended with fewer than its share.
  bool Count(std::size_t n);
  // The error of a transfer that was too slow (a time-out).
  Error TooSlow() const;

 private:
  bool on_ = false;
  std::uint64_t minRate_ = 0;
  Duration window_{};
  std::uint64_t need_ = 0;  // bytes per window
  Deadline start_{};        // of the current window
  std::uint64_t got_ = 0;   // bytes in the current window
};

// Reads a connection line by line, for both mail protocols, through a
// buffer of its own (65,536 bytes, taken at the first read). A line that
// spans reads is gathered up to `cap` bytes, so nothing a peer sends holds
// more than the buffer and one line's cap.
class LineReader {
 public:
  // One line without its LF and trailing CRs; text is valid until the next
  // Read. A line longer than `cap` is consumed whole and given as its first
  // `cap` bytes, with `over` set. A line that goes past `limit` bytes is not
  // read further: overLimit, and the session is out of step.
  struct Line {
    std::string_view text;
    bool over = false;
    bool overLimit = false;
    bool terminator = false;   // the line is "." (the end of a POP3 multi-line reply)
    std::uint64_t length = 0;  // the whole line's length, line end not counted
    std::uint64_t raw = 0;     // the bytes before its LF, CRs included
  };
  // The next line; reads from c when the buffer holds no whole line, each
  // read waiting until `deadline`, and while `pace` is on no longer than
  // its minimum rate allows. Without a connection the error is `closed`.
  Result<Line> Read(Conn* c, std::size_t cap, std::uint64_t limit, Deadline deadline, LowSpeed& pace,
                    const Error& closed);
  // Waits for the first bytes of what comes next: returns at once when the
  // buffer holds some, else reads once, until the connection's read
  // deadline. A time-out is the connection's; a closed stream is "EOF".
  Status Await(Conn* c, const Error& closed);
  // True when the last Read failed on the minimum rate.
  bool tooSlow() const { return slow_; }
  // The bytes received but not yet read as lines (after STARTTLS they
  // belong to the handshake); the buffer is empty afterwards.
  std::string TakeBuffered();

 private:
  Status fill(Conn* c, Deadline deadline, LowSpeed& pace, const Error& closed);
  std::unique_ptr<char[]> buf_;
  std::size_t beg_ = 0, end_ = 0;  // unread bytes: buf_[beg_..end_)
  std::string spill_;              // a line that spans reads, up to its cap
  bool slow_ = false;
};

// True when host is an IPv4 or IPv6 address literal (no brackets).
bool IsIPLiteral(std::string_view host);

// Opens the connection to a mail server: TCP connect bounded by `timeout`
// (30 s when zero or below), IPv4 only for IPv4 literals (also IPv4-mapped
// IPv6), keep-alive 30 s, a first read/write deadline of `firstDeadline`
// from now, then the TLS handshake in mode TLSImplicit.
// Errors: "connect host:port: ..." and "TLS handshake: ..."; a handshake
// that fails because the server answered in plain text says so and that
// the port wants no "s" suffix.
Result<ConnPtr> dialMail(const ServerSpec& spec, const TlsTrust& trust, Duration timeout,
                         Duration firstDeadline = std::chrono::seconds(120));

// Runs the TLS client handshake over c (lowest version TLS 1.0, the
// library's defaults otherwise). On success c has been taken over by the
// returned connection and is null; on failure c is left as it was, open,
// and the error reads "TLS handshake: ...". A certificate that fails the
// check gets a hint after the library's reason: how to trust its CA (with
// SSL_CERT_FILE), that it names another host, or that its dates are out,
// each with -O as the way to accept any certificate.
Result<ConnPtr> tlsWrap(ConnPtr& c, std::string_view serverName, const TlsTrust& trust);

// Checks a server's certificate list (DER, leaf first, in the order
// received) against the system's roots, for server use, now, without
// matching any name. "no server certificates" when the list is empty.
Status verifyChainNoHostname(const std::vector<std::string>& rawCerts, const std::string& caFile = "");

// A connection that first hands out bytes already taken from the wrapped
// one, then reads from it. Everything else goes to the wrapped connection.
class prefixConn : public Conn {
 public:
  prefixConn(ConnPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Status Write(std::string_view data) override { return inner_->Write(data); }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool IsTLS() const override { return inner_->IsTLS(); }
  std::string PeerFingerprint() const override { return inner_->PeerFingerprint(); }

 private:
  ConnPtr inner_;
  std::string prefix_;
  std::size_t pos_ = 0;
};

}  // namespace quorvin::net
