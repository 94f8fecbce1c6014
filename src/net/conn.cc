// TCP with poll()-bounded reads and writes, and TLS through OpenSSL over any
// Conn (a BIO that calls the wrapped connection).
#include "net/conn.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvin::net {

namespace {

// Gives "op: reason", or the bare reason when op is empty, as connectOne passes it. The errno is
// kept in a generic std::error_code and the kind is set to connection.
Error sysError(std::string_view op, int err) {
  std::string text = op.empty() ? std::string(std::strerror(err))
                                : std::string(op) + ": " + std::strerror(err);
  return Error(text, std::error_code(err, std::generic_category())).As(ErrorKind::kConnection);
}

// An error of the link: of its own kind when it has one (a time-out).
Error linkError(const Error& e) { return e.kind() == ErrorKind::kNone ? e.As(ErrorKind::kConnection) : e; }
Error linkError(std::string text) { return Error(std::move(text), ErrorKind::kConnection); }

// Milliseconds for poll() until d; -1 without a deadline; 0 when passed.
int pollTimeout(Deadline d) {
  if (d == kNoDeadline) return -1;
  auto now = Clock::now();
  if (now >= d) return 0;
  // The +1 rounds up so that poll does not wake just before d and come back with a zero wait. For
  // example, 2.4 ms left gives 2 + 1 = 3 ms. The cap keeps the result within int.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d - now).count() + 1;
  return ms > 1000000000 ? 1000000000 : static_cast<int>(ms);
}

// IPv6 is bracketed, for example "[::1]:25"; any other family gives "".
std::string sockAddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

// The socket is non-blocking (connectOne opens it so), so each wait is a poll bounded by rd_ or
// wd_. The destructor closes the socket.
class TcpConn : public Conn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn() override { Close(); }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fd_ < 0) return Fail(linkError("read: use of closed connection"));
    // Wait first: in a request/reply dialogue the answer is rarely there
    // yet, and poll + recv beats recv + poll + recv.
    for (;;) {
      if (rd_ != kNoDeadline && Clock::now() >= rd_) return Fail(Error::Timeout("read: i/o timeout"));
      pollfd p{fd_, POLLIN, 0};
      // A passed deadline makes poll return 0 at once; the next turn of the loop reports the
      // time-out.
      int r = ::poll(&p, 1, pollTimeout(rd_));
      if (r < 0 && errno != EINTR) return Fail(sysError("read", errno));
      // A zero result or EINTR goes back to the deadline check at the top.
      if (r <= 0) continue;
      ssize_t got = ::recv(fd_, buf, n, 0);
      // A result of 0 means end of stream and is passed up as 0 bytes.
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(sysError("read", errno));
    }
  }

  // Sends first and polls only when the socket buffer is full. The loop runs until every byte is
  // out, moving the view past each partial send. MSG_NOSIGNAL makes a closed peer give EPIPE
  // instead of raising SIGPIPE.
  Status Write(std::string_view data) override {
    if (fd_ < 0) return Fail(linkError("write: use of closed connection"));
    while (!data.empty()) {
      if (wd_ != kNoDeadline && Clock::now() >= wd_) return Fail(Error::Timeout("write: i/o timeout"));
      ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put >= 0) {
        data.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(sysError("write", errno));
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, pollTimeout(wd_));
      // Whether poll reports ready or timed out, the loop goes back, and the deadline check at the
      // top ends it.
      if (r < 0 && errno != EINTR) return Fail(sysError("write", errno));
    }
    return Ok();
  }

  // Safe to call twice: fd_ becomes -1, and every other method then does nothing or fails.
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void SetReadDeadline(Deadline d) override { rd_ = d; }
  void SetWriteDeadline(Deadline d) override { wd_ = d; }

  std::string LocalAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return sockAddrText(ss);
  }
  std::string RemoteAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return sockAddrText(ss);
  }

  void SetNoDelayKeepAlive(std::chrono::seconds period) override {
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setKeepAlive(period);
  }

  // The same period is the idle time before the first probe and the gap between probes.
  void setKeepAlive(std::chrono::seconds period) {
    int one = 1;
    int secs = static_cast<int>(period.count());
    ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }

 private:
  int fd_;
  Deadline rd_ = kNoDeadline, wd_ = kNoDeadline;
};

// Connects to one resolved address before the deadline; returns the socket.
Result<int> connectOne(const addrinfo* ai, Deadline deadline) {
  // Non-blocking, so connect returns EINPROGRESS and the wait is bounded by poll. SOCK_CLOEXEC
  // keeps the descriptor out of child processes.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Fail(sysError("", errno));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) {
    Error e = sysError("", errno);
    ::close(fd);
    return Fail(e);
  }
  // Writability means the connect has finished, well or not; SO_ERROR tells which.
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, pollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      ::close(fd);
      return Fail(Error::Timeout("i/o timeout"));
    }
    if (r < 0) {
      Error e = sysError("", errno);
      ::close(fd);
      return Fail(e);
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      ::close(fd);
      return Fail(sysError("", soerr));
    }
    return fd;
  }
}

Result<ConnPtr> tcpDial(const std::string& host, int port, bool v4only, Duration timeout) {
  // The deadline is fixed before the lookup, so resolving eats into it, and every address tried
  // shares it.
  Deadline deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = v4only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno rather than in the lookup code.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Fail(linkError("lookup " + host + ": " + why));
  }
  std::optional<Error> first;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto fd = connectOne(ai, deadline);
    if (fd) {
      ::freeaddrinfo(res);
      return ConnPtr(std::make_unique<TcpConn>(*fd));
    }
    // The first address's error is the one reported. A time-out stops the loop because the shared
    // deadline has passed for every later address as well.
    if (!first) first = fd.error();
    if (fd.error().is_timeout()) break;
  }
  ::freeaddrinfo(res);
  return Fail(first ? *first : linkError("no address"));
}

// ---------------------------------------------------------------- TLS ------

// The BIO's state: the connection it reads and writes, and the last error it
// saw there (so a handshake that failed on a time-out says so).
struct BioState {
  Conn* conn = nullptr;
  std::optional<Error> err;
};

// Conn::Write returns only when every byte is sent, so the BIO writes all or nothing. Clearing the
// retry flags makes a failed write a hard error for OpenSSL, not a retry, and the Conn's error is
// kept in err.
int bioWrite(BIO* b, const char* data, std::size_t len, std::size_t* written) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  Status s = st->conn->Write(std::string_view(data, len));
  if (!s) {
    st->err = s.error();
    return 0;
  }
  *written = len;
  return 1;
}

int bioRead(BIO* b, char* data, std::size_t len, std::size_t* readbytes) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto got = st->conn->Read(data, len);
  if (!got) {
    st->err = got.error();
    return 0;
  }
  // End of stream returns 0 with err unset, which lets TlsConn::Read tell a closed peer from a
  // failed link.
  if (*got == 0) return 0;  // end of stream
  *readbytes = *got;
  return 1;
}

// Only flush succeeds, and it has nothing to do because writes go straight to the Conn; every
// other control gets 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* connBioMethod() {
  // Built once, on first use, by a static local initialiser, and shared by every TLS connection
  // for the life of the process.
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvin conn");
    BIO_meth_set_write_ex(meth, bioWrite);
    BIO_meth_set_read_ex(meth, bioRead);
    BIO_meth_set_ctrl(meth, bioCtrl);
    BIO_meth_set_create(meth, bioCreate);
    return meth;
  }();
  return m;
}

// Text of the newest queued OpenSSL error, "" when none.
std::string sslErrorText() {
  unsigned long e = ERR_peek_last_error();
  if (e == 0) return "";
  const char* reason = ERR_reason_error_string(e);
  std::string text = reason ? reason : "";
  if (text.empty()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  // The whole queue is cleared so that a later call does not report this error again.
  ERR_clear_error();
  return "tls: " + text;
}

// The result of the IP-literal check, handed from the callback to tlsWrap.
struct VerifyState {
  std::optional<Error> err;
  long code = X509_V_OK;  // why the chain failed (X509_V_ERR_...)
  std::string caFile;     // further trusted CAs
};

// verifyChainNoHostname, also giving the library's reason code.
Status verifyChain(const std::vector<std::string>& rawCerts, const std::string& caFile, long* code);

// "SHA256:<hex>" of a certificate; "" when it cannot be computed.
std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  std::string hex = "SHA256:";
  // Two lower-case hex digits per byte; SHA-256's 32 bytes give the 64 digits that
  // ParseFingerprint expects.
  for (unsigned int i = 0; i < len; i++) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// What a sysop can do about a certificate that failed the check.
std::string verifyHint(long code, std::string_view host) {
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format(" (the certificate is not made out to {}; give the server by a name its certificate "
                         "holds, or use -O to accept any certificate)",
                         host);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return fmt::format(" (certificate of {} outside its dates; check the clock, or use -O to accept any "
                         "certificate)",
                         host);
    default:
      return fmt::format(" (certificate of {} not trusted; point SSL_CERT_FILE at its CA, or use -O to accept any "
                         "certificate)",
                         host);
  }
}

// Installed only when the server is named by an IP literal. The peer's untrusted chain is
// re-encoded as DER, and verifyChain checks the chain alone, taking the first entry as the
// certificate to check; no name is matched.
int ipLiteralVerify(X509_STORE_CTX* sctx, void* arg) {
  auto* vs = static_cast<VerifyState*>(arg);
  std::vector<std::string> raw;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx);
  for (int i = 0; chain && i < sk_X509_num(chain); i++) {
    X509* x = sk_X509_value(chain, i);
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    if (len > 0) raw.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  }
  Status s = verifyChain(raw, vs->caFile, &vs->code);
  if (s) return 1;
  vs->err = s.error();
  // Failing with the application error ends the handshake, and the real reason code and text stay
  // in vs for tlsWrap's message.
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Owns the SSL context and object, which are freed in the destructor, as well as the BIO state,
// the verify state and the wrapped connection. The BIO itself belongs to the SSL object.
class TlsConn : public Conn {
 public:
  TlsConn(SSL_CTX* ctx, SSL* ssl, std::unique_ptr<BioState> bio, std::unique_ptr<VerifyState> verify,
          ConnPtr inner)
      : ctx_(ctx), ssl_(ssl), bio_(std::move(bio)), verify_(std::move(verify)), inner_(std::move(inner)) {}
  ~TlsConn() override {
    // Close runs first so that close_notify can still go out through inner_ before SSL_free frees
    // the BIO.
    Close();
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (closed_) return Fail(linkError("read: use of closed connection"));
    // Both error stores are cleared so that whatever is seen after a failure belongs to this call.
    ERR_clear_error();
    bio_->err.reset();
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    int why = SSL_get_error(ssl_, 0);
    // The peer's close_notify is a normal end of stream: 0 bytes.
    if (why == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    // A failed link gets no close_notify from Close.
    broken_ = true;
    // A link error such as a time-out wins over OpenSSL's text and keeps its own kind.
    if (bio_->err) return Fail(*bio_->err);
    std::string text = sslErrorText();
    if (text.empty()) return std::size_t{0};  // the peer closed without close_notify
    return Fail(linkError(text));
  }

  Status Write(std::string_view data) override {
    if (closed_) return Fail(linkError("write: use of closed connection"));
    // Nothing to send, so SSL is not called at all.
    if (data.empty()) return Ok();
    ERR_clear_error();
    bio_->err.reset();
    std::size_t put = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &put) == 1) return Ok();
    broken_ = true;
    if (bio_->err) return Fail(*bio_->err);
    std::string text = sslErrorText();
    return Fail(linkError(text.empty() ? "write: connection closed" : text));
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (!broken_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // send close_notify; do not wait for the peer's
      ERR_clear_error();
    }
    inner_->Close();
  }
  // The deadlines go to the wrapped connection, which the BIO reads and writes, so they bound the
  // SSL reads and writes too.
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool IsTLS() const override { return true; }
  std::string PeerFingerprint() const override {
    // The get1 call returns a reference the caller must free; with no certificate the fingerprint
    // is "".
    X509* cert = SSL_get1_peer_certificate(ssl_);
    std::string fp = fingerprintOf(cert);
    X509_free(cert);
    return fp;
  }
  // Gives the connection underneath back, open, and leaves TLS unused: the
  // peer gets no close_notify and no data of this connection.
  ConnPtr release() {
    // With closed_ set and inner_ moved out, the destructor's Close does nothing: no close_notify
    // is sent, and the connection underneath stays open.
    closed_ = true;
    return std::move(inner_);
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::unique_ptr<BioState> bio_;
  std::unique_ptr<VerifyState> verify_;  // the certificate callback's state, kept for renegotiation
  ConnPtr inner_;
  bool closed_ = false;
  bool broken_ = false;
};

}  // namespace

void LowSpeed::Start(std::uint64_t minRate, Duration window) {
  // Pace checking is on only with a positive rate and window.
  on_ = minRate > 0 && window > Duration::zero();
  minRate_ = minRate;
  window_ = window;
  // need_ is the number of bytes each window must bring. For example, minRate 100 with a window
  // count of 30000 gives 3000.
  need_ = minRate * static_cast<std::uint64_t>(window.count()) / 1000;
  start_ = Clock::now();
  got_ = 0;
}

Deadline LowSpeed::Limit(Deadline deadline) const {
  if (!on_) return deadline;
  // A window that has its share already needs nothing more; the next one
  // must bring bytes before it ends.
  Deadline end = start_ + window_;
  if (got_ >= need_) end += window_;
  // Never later than the caller's own deadline.
  return std::min(deadline, end);
}

bool LowSpeed::Count(std::size_t n) {
  if (!on_) return true;
  const Deadline now = Clock::now();
  // Each window that has ended must have reached need_, or the pace fails. A filled window starts
  // the next one with got_ at 0, so a second empty window that has also ended fails unless need_
  // is 0. Count(0) is only a check.
  while (now >= start_ + window_) {
    if (got_ < need_) return false;
    start_ += window_;
    got_ = 0;
  }
  got_ += n;
  return true;
}

namespace {
constexpr std::size_t kReaderSize = 65536;
}  // namespace

// Throws away the buffer and reads once into it, so callers call it only when every buffered byte
// is used. A read of 0 bytes is reported as EOF.
Status LineReader::fill(Conn* c, Deadline deadline, LowSpeed& pace, const Error& closed) {
  if (!c) return Fail(closed);
  beg_ = end_ = 0;
  auto tooSlow = [&] {
    slow_ = true;
    return Fail(pace.TooSlow());
  };
  // Inside a reply of several lines the read also waits no longer than the
  // minimum rate allows.
  if (pace.on()) {
    if (!pace.Count(0)) return tooSlow();
    c->SetReadDeadline(pace.Limit(deadline));
  }
  auto got = c->Read(buf_.get(), kReaderSize);
  if (!got) {
    // A read that timed out at the pace limit is reported as too slow, not as a plain time-out.
    if (got.error().is_timeout() && !pace.Count(0)) return tooSlow();
    return Fail(got.error());
  }
  if (*got == 0) return Fail(Error("EOF", ErrorKind::kConnection));
  if (!pace.Count(*got)) return tooSlow();
  end_ = *got;
  return Ok();
}

// Returns one LF-ended line. If the line fits the buffer and cap, text views buf_; otherwise text
// views spill_, which keeps at most cap bytes while length counts them all. Either view lasts only
// until the next call. raw counts every byte of the line read so far.
Result<LineReader::Line> LineReader::Read(Conn* c, std::size_t cap, std::uint64_t limit, Deadline deadline,
                                          LowSpeed& pace, const Error& closed) {
  slow_ = false;
  if (!buf_) buf_ = std::make_unique<char[]>(kReaderSize);
  Line ln;
  bool spilled = false;
  std::uint64_t trailingCRs = 0;  // of a spilled line, so far
  spill_.clear();
  for (;;) {
    char* b = buf_.get();
    auto* lf = static_cast<char*>(std::memchr(b + beg_, '\n', end_ - beg_));
    std::size_t upto = lf ? static_cast<std::size_t>(lf - b) : end_;
    std::string_view piece(b + beg_, upto - beg_);
    ln.raw += piece.size();
    if (ln.raw > limit) {
      // Not read to its end: the caller ends the session.
      ln.overLimit = true;
      return ln;
    }
    if (lf && !spilled && piece.size() <= cap) {
      // The common case: the whole line is in the buffer.
      beg_ = upto + 1;
      ln.text = piece;
      ln.length = piece.size();
      break;
    }
    spilled = true;
    ln.length += piece.size();
    std::size_t crs = 0;
    while (crs < piece.size() && piece[piece.size() - 1 - crs] == '\r') crs++;
    // A piece made only of CRs adds to the run carried from earlier pieces, and any other piece
    // starts the count afresh. Pieces "ab\r" and then "\r" give 1, then 2.
    trailingCRs = crs == piece.size() ? trailingCRs + crs : crs;
    if (spill_.size() < cap) spill_.append(piece.substr(0, cap - spill_.size()));
    if (lf) {
      beg_ = upto + 1;
      ln.text = spill_;
      break;
    }
    // Everything buffered is used, so fill may discard the buffer.
    beg_ = end_;
    if (Status s = fill(c, deadline, pace, closed); !s) return Fail(s.error());
  }
  // Trailing CRs do not count against the cap.
  if (spilled && ln.length - trailingCRs > cap) {
    ln.over = true;
    // With cap 4, "abcd\r\r" is spilled with length 6, but 6 - 2 is not over 4, so it is trimmed
    // to "abcd" in the branch below.
    ln.length -= trailingCRs;
  } else {
    // POP3's terminator is "." and CR LF, or a bare LF from a sloppy server;
    // ".\r\r\n" is a line of the message (a CR of its own), not its end.
    ln.terminator = ln.text == "." || ln.text == ".\r";
    // Every trailing CR and LF goes (the LF that ended it is not in text).
    while (!ln.text.empty() && (ln.text.back() == '\r' || ln.text.back() == '\n')) ln.text.remove_suffix(1);
    ln.length = ln.text.size();
  }
  return ln;
}

// Returns at once while buffered bytes remain. Otherwise it does one read with no pace check and
// no deadline of its own, leaving the bytes buffered for the next Read.
Status LineReader::Await(Conn* c, const Error& closed) {
  if (!buf_) buf_ = std::make_unique<char[]>(kReaderSize);
  if (beg_ < end_) return Ok();
  LowSpeed off;
  return fill(c, kNoDeadline, off, closed);
}

// Hands over the bytes read but not yet consumed, and empties the buffer.
std::string LineReader::TakeBuffered() {
  std::string rest;
  if (beg_ < end_) rest.assign(buf_.get() + beg_, end_ - beg_);
  beg_ = end_ = 0;
  return rest;
}

Error LowSpeed::TooSlow() const {
  return Error::Timeout(fmt::format("transfer slower than {} bytes a second over {:g} s", minRate_,
                                    std::chrono::duration<double>(window_).count()));
}

// inet_pton needs a NUL-ended string, hence the copy. Bracketed IPv6 addresses do not parse here.
bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

Result<std::size_t> prefixConn::Read(char* buf, std::size_t n) {
  // The prefix is served first, and never mixed with inner reads in one call; once it is used up
  // it is freed and reads go to inner_.
  if (pos_ < prefix_.size()) {
    std::size_t take = std::min(n, prefix_.size() - pos_);
    std::memcpy(buf, prefix_.data() + pos_, take);
    pos_ += take;
    if (pos_ == prefix_.size()) {
      prefix_.clear();
      pos_ = 0;
    }
    return take;
  }
  return inner_->Read(buf, n);
}

Status verifyChainNoHostname(const std::vector<std::string>& rawCerts, const std::string& caFile) {
  long code = X509_V_OK;
  return verifyChain(rawCerts, caFile, &code);
}

namespace {

Status verifyChain(const std::vector<std::string>& rawCerts, const std::string& caFile, long* code) {
  *code = X509_V_ERR_UNSPECIFIED;
  if (rawCerts.empty()) return Fail("no server certificates");
  std::vector<X509*> certs;
  auto freeAll = [&] {
    for (X509* x : certs) X509_free(x);
  };
  for (const std::string& der : rawCerts) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) {
      ERR_clear_error();
      freeAll();
      return Fail("x509: malformed certificate");
    }
    certs.push_back(x);
  }
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* pool = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Status result = Ok();
  if (!store || !pool || !ctx || X509_STORE_set_default_paths(store) != 1) {
    result = Fail("x509: cannot load the system's root certificates");
  } else if (!caFile.empty() && X509_STORE_load_file(store, caFile.c_str()) != 1) {
    result = Fail("x509: cannot load the CA file " + caFile);
  } else {
    // The first certificate is the one checked; the rest only help build the chain. Trust comes
    // from the system defaults plus caFile, with the "ssl_server" purpose, and no name is set.
    for (std::size_t i = 1; i < certs.size(); i++) sk_X509_push(pool, certs[i]);
    if (X509_STORE_CTX_init(ctx, store, certs[0], pool) != 1 ||
        X509_STORE_CTX_set_default(ctx, "ssl_server") != 1) {
      result = Fail("x509: cannot set up verification");
    } else if (X509_verify_cert(ctx) != 1) {
      *code = X509_STORE_CTX_get_error(ctx);
      result = Fail(std::string("x509: ") + X509_verify_cert_error_string(*code));
    } else {
      *code = X509_V_OK;
    }
  }
  // Errors from the checks are cleared so that a later sslErrorText does not report them.
  ERR_clear_error();
  X509_STORE_CTX_free(ctx);
  sk_X509_free(pool);  // the certificates themselves are freed below
  X509_STORE_free(store);
  freeAll();
  return result;
}

}  // namespace

std::string ParseFingerprint(std::string_view text) {
  // Colons anywhere are skipped and the hex is lower-cased. Anything but exactly 64 hex digits
  // gives "", so "SHA256:AB:CD" fails on length.
  if (text.size() >= 7 && (text.substr(0, 7) == "SHA256:" || text.substr(0, 7) == "sha256:")) text.remove_prefix(7);
  std::string hex;
  for (char ch : text) {
    if (ch == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return "";
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return hex.size() == 64 ? hex : "";
}

// On success c moves into the TLS connection. A failed handshake leaves c owned by the caller and
// open, and a wrong pinned fingerprint gives c back through release.
Result<ConnPtr> tlsWrap(ConnPtr& c, std::string_view serverName, const TlsTrust& trust) {
  // A pinned certificate is compared after the handshake, instead of the
  // chain and the names.
  const bool pinned = !trust.sha256.empty();
  // A pin turns off the library's own verification; the fingerprint comparison after the handshake
  // takes its place.
  const bool insecure = trust.insecure || pinned;
  ERR_clear_error();
  auto fail = [](std::string_view why) { return Fail(Error::Wrap("TLS handshake: ", linkError(std::string(why)))); };
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail(sslErrorText());
  // TLS 1.0 is the oldest version allowed.
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  std::string name(serverName);
  bool ipLiteral = IsIPLiteral(name);
  auto vs = std::make_unique<VerifyState>();
  vs->caFile = trust.caFile;
  if (insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
    if (!trust.caFile.empty() && SSL_CTX_load_verify_locations(ctx, trust.caFile.c_str(), nullptr) != 1) {
      SSL_CTX_free(ctx);
      ERR_clear_error();
      return Fail(Error::Wrap("TLS handshake: ", Error("cannot load the CA file " + trust.caFile)));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // For an IP literal the callback replaces the library's chain check, since no host name is set
    // below.
    if (ipLiteral) SSL_CTX_set_cert_verify_callback(ctx, ipLiteralVerify, vs.get());
  }
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    SSL_CTX_free(ctx);
    return fail(sslErrorText());
  }
  // An IP literal gets neither SNI nor a name check. A name gets both unless verification is off,
  // and wildcards may only fill a whole label.
  if (!ipLiteral && !name.empty()) {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!insecure) {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, name.c_str());
    }
  }
  auto bioState = std::make_unique<BioState>();
  bioState->conn = c.get();
  BIO* bio = BIO_new(connBioMethod());
  BIO_set_data(bio, bioState.get());
  // One BIO serves both directions, and ssl takes ownership of it.
  SSL_set_bio(ssl, bio, bio);

  if (SSL_connect(ssl) == 1) {
    ERR_clear_error();
    auto tls = std::make_unique<TlsConn>(ctx, ssl, std::move(bioState), std::move(vs), std::move(c));
    if (pinned) {
      const std::string seen = tls->PeerFingerprint();
      // trust.sha256 must be the lower-case 64-digit form, as ParseFingerprint gives it, to match
      // fingerprintOf's output.
      if (seen != "SHA256:" + trust.sha256) {
        // Nothing has been sent over it: the caller still owns the
        // connection underneath, which the TLS connection gives back.
        c = tls->release();
        return Fail(Error(fmt::format("TLS: the certificate of {} has the fingerprint {}, not the SHA256:{} that {} "
                                      "names; refused before anything was sent",
                                      name, seen.empty() ? "(none)" : seen, trust.sha256,
                                      trust.fingerprintOption.empty() ? "the setting" : trust.fingerprintOption),
                          ErrorKind::kConnection));
      }
    }
    return ConnPtr(std::move(tls));
  }
  Error cause;
  // The cause is taken in this order: the callback's verify error with a hint, then a link error
  // such as a time-out, then the library's verify result, and last OpenSSL's own text, or "EOF"
  // when it has none.
  if (vs->err) {
    cause = Error(vs->err->text() + verifyHint(vs->code, name), vs->err->kind());
  } else if (bioState->err) {
    cause = *bioState->err;
  } else if (long vr = SSL_get_verify_result(ssl); !insecure && vr != X509_V_OK) {
    cause = Error(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(vr) +
                  verifyHint(vr, name));
  } else {
    std::string text = sslErrorText();
    cause = Error(text.empty() ? "EOF" : text);
  }
  ERR_clear_error();
  SSL_free(ssl);  // frees the BIO; c is still ours and still open
  SSL_CTX_free(ctx);
  return Fail(Error::Wrap("TLS handshake: ", linkError(cause)));
}

Result<ConnPtr> dialMail(const ServerSpec& spec, const TlsTrust& trust, Duration timeout, Duration firstDeadline) {
  // A zero or negative timeout becomes 30 seconds.
  if (timeout <= Duration::zero()) timeout = std::chrono::seconds(30);
  std::string host = spec.Host;
  bool v4only = false;
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    v4only = true;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    // An IPv4 address in IPv6 clothing is reached over IPv4.
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    host = buf;
    v4only = true;
  }
  // A v4-mapped IPv6 literal is dialled as its IPv4 form; spec.Host stays as given for the TLS
  // names.
  auto conn = tcpDial(host, spec.Port, v4only, timeout);
  if (!conn) return Fail(Error::Wrap("connect " + spec.Addr() + ": ", conn.error()));
  ConnPtr c = std::move(*conn);
  // The cast holds because tcpDial returns only a TcpConn.
  static_cast<TcpConn*>(c.get())->setKeepAlive(std::chrono::seconds(30));
  // The handshake's reads and writes go through c, so this deadline bounds the handshake too.
  c->SetDeadline(Clock::now() + firstDeadline);
  // Any other TLS mode comes back plain, to be wrapped later or not at all.
  if (spec.TLS != TLSImplicit) return c;
  auto tls = tlsWrap(c, spec.Host, trust);
  if (!tls) {
    // tlsWrap leaves c open on failure, so it is closed here.
    c->Close();
    // A plain-text greeting read as a TLS record: a version or a length
    // no record has.
    const Error& e = tls.error();
    if (e.text().find("wrong version number") != std::string::npos ||
        e.text().find("packet length too long") != std::string::npos)
      return Fail(Error(fmt::format("{} ({} answers in plain text, not TLS: give the port without the \"s\" "
                                    "suffix)",
                                    e.text(), spec.Addr()),
                        e.kind()));
    return Fail(e);
  }
  return std::move(*tls);
}

}  // namespace quorvin::net
