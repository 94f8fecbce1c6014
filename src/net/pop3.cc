#include "net/pop3.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/base64.h"
#include "platform/system.h"

namespace quorvin::net {

namespace {

// A status line longer than this ends the session (RFC 2449 allows 512
// bytes); a line of a listing longer than this is passed over.
constexpr std::size_t kStatusCap = 65536;
// A message line longer than this is kept as its first kLineCap bytes (the
// message then counts as cut); nothing a peer sends grows memory without
// bound.
constexpr std::size_t kLineCap = Pop3MaxMsgBytes;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

bool positive(std::string_view line) { return !line.empty() && line[0] == '+'; }

bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; }

// A decimal field with an optional sign; anything else, or a value beyond
// 64 bits, is 0.
std::int64_t number(std::string_view f) {
  if (f.empty()) return 0;
  bool neg = false;
  if (f[0] == '+' || f[0] == '-') {
    neg = f[0] == '-';
    f.remove_prefix(1);
  }
  if (f.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : f) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  }
  return neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

// The white-space separated field i (from 0) of a line, "" when missing.
std::string_view field(std::string_view line, int i) {
  std::size_t p = 0;
  for (int k = 0;; k++) {
    while (p < line.size() && isBlank(line[p])) p++;
    std::size_t q = p;
    while (q < line.size() && !isBlank(line[q])) q++;
    if (p == q) return {};
    if (k == i) return line.substr(p, q - p);
    p = q;
  }
}

}  // namespace

void pop3Client::setTo() {
  deadline_ = Clock::now() + to_.cmd;
  if (c_) c_->SetDeadline(deadline_);
}

void pop3Client::broken(Error why) {
  dead_ = std::move(why);
  if (c_) c_->Close();
  c_.reset();
  queued_.clear();
  shown_.clear();
  inflight_.clear();
  platform::WipeSecret(pass_);  // the session is over
}

pop3Client::~pop3Client() { platform::WipeSecret(pass_); }

Result<pop3Client::Line> pop3Client::readLine(std::size_t cap, std::uint64_t limit) {
  setTo();
  auto ln = reader_.Read(c_.get(), cap, limit, deadline_, pace_, dead_);
  if (!ln) broken(ln.error());
  return ln;
}

Status pop3Client::readResp() {
  auto ln = readLine(kStatusCap, kStatusCap);
  if (!ln) return Fail(ln.error());
  if (ln->overLimit) return Fail(overBound(fmt::format("POP3 reply line longer than {} bytes", kStatusCap)));
  last_.assign(ln->text);
  trace_.Read(last_);
  if (!positive(last_)) return Fail(last_);
  return Ok();
}

void pop3Client::queue(std::string_view line, bool retr, std::int64_t nr) {
  queued_.append(line);
  queued_ += "\r\n";
  inflight_.push_back({retr, nr});
  // Masked now: the line itself is not kept.
  if (trace_.on()) shown_.push_back(Tracer::Shown(line, trace_.inAuth()));
}

Status pop3Client::send() {
  if (!c_) return Fail(dead_);
  if (queued_.empty()) return Ok();
  for (const std::string& line : shown_) trace_.Sent(line);
  shown_.clear();
  setTo();
  Status s = c_->Write(queued_);
  queued_.clear();
  if (!s) broken(s.error());
  return s;
}

Error pop3Client::overBound(std::string text) {
  Error e(std::move(text), ErrorKind::kData);
  broken(e);
  return e;
}

Status pop3Client::readBody(std::uint64_t maxLines, std::uint64_t maxBytes, std::size_t cap, std::string_view what,
                            const std::function<void(const Line&)>& take, bool traceLines) {
  // The rate is that of this reply alone, from its status line on.
  pace_.Start(to_.minRate, to_.rateWindow);
  struct StopPace {
    LowSpeed& p;
    ~StopPace() { p.Stop(); }
  } stop{pace_};
  std::uint64_t lines = 0, bytes = 0;
  for (;;) {
    auto ln = readLine(cap, maxBytes - bytes);
    if (!ln) return Fail(ln.error());
    if (ln->overLimit || ln->raw + 1 > maxBytes - bytes)
      return Fail(overBound(fmt::format("{} longer than {} bytes", what, maxBytes)));
    if (ln->terminator) {
      if (!traceLines) trace_.ReadBody(lines, bytes);
      trace_.Read(".");
      return Ok();
    }
    bytes += ln->raw + 1;
    if (++lines > maxLines) return Fail(overBound(fmt::format("{} longer than {} lines", what, maxLines)));
    if (traceLines) trace_.Read(ln->text);
    if (take) take(*ln);
  }
}

Status pop3Client::readFront() {
  Sent front = inflight_.front();
  inflight_.pop_front();
  Status r = readResp();
  if (r && front.retr) return readBody(kNoLimit, maxRead(), kLineCap, fmt::format("RETR {}: message", front.nr), {});
  return c_ ? Ok() : r;
}

Status pop3Client::cmd(std::string_view line) {
  if (!c_) return Fail(dead_);
  queue(line, false, 0);
  if (Status s = send(); !s) return s;
  // Replies to commands that went out ahead (DELE, RETR): their outcome is
  // not reported, but they must be read to stay in step.
  while (inflight_.size() > 1)
    if (Status r = readFront(); !r) return r;
  inflight_.pop_front();
  return readResp();
}

Status pop3Client::startTLS() {
  if (Status s = cmd("STLS"); !s) return Fail(Error::Wrap("STLS: ", s.error()));
  // Bytes after the +OK line belong to the handshake.
  ConnPtr base = std::move(c_);
  if (std::string early = reader_.TakeBuffered(); !early.empty())
    base = std::make_unique<prefixConn>(std::move(base), std::move(early));
  base->SetDeadline(Clock::now() + to_.cmd);
  auto tls = tlsWrap(base, host_, trust_);
  if (!tls) {
    base->Close();
    broken(tls.error());
    return Fail(tls.error());
  }
  c_ = std::move(*tls);
  trace_.Note("TLS started");
  if (trace_.on()) trace_.Note("certificate " + c_->PeerFingerprint());
  return Ok();
}

Status pop3Client::capa() {
  pipe_ = false;
  uidl_ = false;
  stls_ = false;
  if (Status s = cmd("CAPA"); !s) return c_ ? Ok() : s;  // refused: no capabilities
  // A capability name, matched without regard to ASCII case.
  auto is = [](std::string_view name, std::string_view want) {
    if (name.size() != want.size()) return false;
    for (std::size_t i = 0; i < name.size(); i++)
      if ((name[i] & ~0x20) != want[i]) return false;
    return true;
  };
  return readBody(Pop3MaxCapaLines, Pop3MaxCapaBytes, kStatusCap, "CAPA: reply", [&](const Line& ln) {
    std::string_view name = field(ln.text, 0);
    if (is(name, "PIPELINING")) pipe_ = true;
    if (is(name, "UIDL")) uidl_ = true;
    if (is(name, "STLS")) stls_ = true;
  }, true);
}

Status pop3Client::Logon() {
  // Credentials cross only an encrypted link, unless the sysop allows
  // otherwise (a server on a trusted network).
  if ((!user_.empty() || !pass_.empty()) && c_ && !c_->IsTLS() && !plainAuth_)
    return Fail(Error(fmt::format("POP3 server {} offers no TLS; refusing to send the password in clear "
                                  "(--allow-plaintext-auth allows it)",
                                  host_),
                      ErrorKind::kConnection));
  // A negative reply (the connection still up) is a refused login; a
  // connection that breaks on the way is not.
  auto failed = [this](std::string_view step, const Error& e) {
    Error w = Error::Wrap(step, e);
    return Fail(c_ ? w.As(ErrorKind::kLoginRefused) : w);
  };
  if (mech_ != Pop3Auth::kUser) {
    if (Status s = oauth2(); !s) return s;
    (void)capa();
    return Ok();
  }
  if (!user_.empty()) {
    if (Status s = cmd("USER " + user_); !s) return failed("USER: ", s.error());
  }
  if (!pass_.empty()) {
    // The password is needed no more once sent; neither this command nor
    // the buffer it went out from keeps it.
    std::string line = "PASS " + pass_;
    Status s = cmd(line);
    platform::WipeSecret(line);
    platform::WipeSecret(queued_);
    platform::WipeSecret(pass_);
    if (!s) return failed("PASS: ", s.error());
  }
  // The log-on itself succeeded; a connection that breaks on CAPA fails
  // the next command with the reason.
  (void)capa();
  return Ok();
}

Status pop3Client::oauth2() {
  const bool bearer = mech_ == Pop3Auth::kOAuthBearer;
  const std::string step = fmt::format("AUTH {}: ", MechanismName(bearer));
  // Every buffer that held the token, plain or encoded, is wiped.
  std::string raw = bearer ? OAuthBearerResponse(user_, host_, port_, pass_) : XOAuth2Response(user_, pass_);
  std::string encoded = base::EncodeBase64(raw);
  platform::WipeSecret(raw);
  platform::WipeSecret(pass_);
  std::string line = fmt::format("AUTH {}", MechanismName(bearer));
  // The command with its initial response may have 255 octets at most;
  // a longer response (most real tokens) follows the server's "+ ".
  const bool separate = line.size() + 1 + encoded.size() > 255;
  if (!separate) {
    line += ' ';
    line += encoded;
    platform::WipeSecret(encoded);
  }
  auto challenge = [this] { return last_ == "+" || last_.starts_with("+ "); };
  auto failed = [this, &step](const Error& e) {
    trace_.EndAuth();
    Error w = Error::Wrap(step, e);
    return Fail(c_ ? w.As(ErrorKind::kLoginRefused) : w);
  };
  Status s = cmd(line);
  platform::WipeSecret(line);
  platform::WipeSecret(queued_);
  if (s && separate) {
    if (!challenge()) {
      platform::WipeSecret(encoded);
      trace_.EndAuth();
      if (last_.starts_with("+OK")) return Fail(Error(step + "the server accepted the login without the token", ErrorKind::kLoginRefused));
      return Fail(Error(step + last_, ErrorKind::kLoginRefused));
    }
    s = cmd(encoded);
    platform::WipeSecret(encoded);
    platform::WipeSecret(queued_);
  }
  if (!s) return failed(s.error());
  // A challenge now is the server's report of a refused token; once it is
  // answered the server ends the exchange with -ERR.
  if (challenge()) {
    if (Status a = cmd(OAuth2ErrorAnswer(bearer)); !a) return failed(a.error());
    trace_.EndAuth();
    if (challenge() || last_.starts_with("+OK")) return Fail(Error(step + "the server did not end the exchange after "
                                                                         "its error report: " + last_,
                                                                   ErrorKind::kLoginRefused));
  }
  trace_.EndAuth();
  return Ok();
}

Result<Pop3Stat> pop3Client::Stat() {
  if (Status s = cmd("STAT"); !s) return Fail(s.error());
  return Pop3Stat{number(field(last_, 1)), number(field(last_, 2))};
}

void pop3Client::RetrAhead(std::int64_t nr) {
  if (!c_ || !pipe_) return;
  queue("RETR " + std::to_string(nr), true, nr);
}

Result<Pop3Message> pop3Client::Retr(std::int64_t nr) {
  if (!c_) return Fail(dead_);
  bool ahead = false;
  for (const Sent& p : inflight_)
    if (p.retr && p.nr == nr) ahead = true;
  if (!ahead) queue("RETR " + std::to_string(nr), true, nr);
  if (Status s = send(); !s) return Fail(s.error());
  // What went out before it is read first.
  while (!(inflight_.front().retr && inflight_.front().nr == nr))
    if (Status r = readFront(); !r) return Fail(r.error());
  inflight_.pop_front();
  if (Status s = readResp(); !s) return Fail(s.error());
  Pop3Message m;
  // The size the server announces ("+OK 1234 octets") saves reallocations;
  // it is only a hint, and never more than the limit.
  std::int64_t hint = number(field(last_, 1));
  if (hint > 0)
    m.text.reserve(static_cast<std::size_t>(
                       std::min<std::uint64_t>(static_cast<std::uint64_t>(hint), std::min(maxMsg_, Pop3MaxMsgRead))) +
                   256);
  bool collecting = true;
  // Past the limit the rest is read to keep the dialogue in step, but only
  // up to twice the limit: a message that goes on beyond ends the session.
  Status s = readBody(kNoLimit, maxRead(), kLineCap, fmt::format("RETR {}: message", nr), [&](const Line& ln) {
    std::string_view text = ln.text;
    std::uint64_t length = ln.length;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      length--;
    }
    m.size += length + 2;
    if (!collecting) return;
    m.text.append(text);
    m.text += "\r\n";
    if (m.text.size() >= maxMsg_) collecting = false;
  });
  if (!s) return Fail(s.error());
  m.cut = m.size > maxMsg_;
  return m;
}

Result<std::vector<pop3Client::Size>> pop3Client::List() {
  if (Status s = cmd("LIST"); !s) return Fail(Error::Wrap("LIST: ", s.error()));
  std::vector<Size> out;
  Status s = readBody(Pop3MaxListLines, Pop3MaxListBytes, kStatusCap, "LIST: listing", [&](const Line& ln) {
    std::int64_t nr = number(field(ln.text, 0));
    std::string_view octets = field(ln.text, 1);
    if (nr > 0 && !octets.empty() && !ln.over) out.push_back({nr, number(octets)});
  });
  if (!s) return Fail(s.error().kind() == ErrorKind::kData ? s.error() : Error::Wrap("LIST: ", s.error()));
  return out;
}

Result<std::string> pop3Client::TopHeader(std::int64_t nr) {
  if (Status s = cmd(fmt::format("TOP {} 0", nr)); !s) return Fail(Error::Wrap("TOP: ", s.error()));
  std::string head;
  Status s = readBody(kNoLimit, maxRead(), kLineCap, fmt::format("TOP {}: header", nr), [&](const Line& ln) {
    std::string_view text = ln.text;
    if (!text.empty() && text[0] == '.') text.remove_prefix(1);
    if (head.size() >= Pop3MaxTopBytes) return;
    head.append(text.substr(0, Pop3MaxTopBytes - head.size()));
    head += "\r\n";
  });
  if (!s) return Fail(s.error());
  return head;
}

Result<std::vector<pop3Client::Uid>> pop3Client::Uidl() {
  if (Status s = cmd("UIDL"); !s) return Fail(Error::Wrap("UIDL: ", s.error()));
  std::vector<Uid> out;
  Status s = readBody(Pop3MaxListLines, Pop3MaxListBytes, kStatusCap, "UIDL: listing", [&](const Line& ln) {
    std::int64_t nr = number(field(ln.text, 0));
    std::string_view uid = field(ln.text, 1);
    if (nr > 0 && !uid.empty() && !ln.over) out.push_back({nr, std::string(uid)});
  });
  if (!s) return Fail(s.error().kind() == ErrorKind::kData ? s.error() : Error::Wrap("UIDL: ", s.error()));
  return out;
}

void pop3Client::Dele(std::int64_t nr) {
  if (!c_) return;
  std::string line = "DELE " + std::to_string(nr);
  if (pipe_) {
    queue(line, false, nr);
    return;
  }
  (void)cmd(line);
}

Status pop3Client::Flush() {
  if (Status s = send(); !s) return s;
  while (!inflight_.empty())
    if (Status r = readFront(); !r) return r;
  return Ok();
}

Status pop3Client::Quit() {
  if (!c_) return Fail(dead_);
  Status s = cmd("QUIT");
  broken(Error("use of closed connection", ErrorKind::kConnection));
  return s;
}

void pop3Client::Close() {
  if (!c_) return;
  (void)Quit();
}

Result<pop3Client> newPOP3(const ServerSpec& spec, std::string_view user, std::string_view pass, const TlsTrust& trust,
                           const Pop3Timeouts& timeouts, bool plaintextAuth, Pop3Auth mech) {
  auto conn = dialMail(spec, trust, timeouts.dial, timeouts.cmd);
  if (!conn) return Fail(conn.error());
  return openPOP3(std::move(*conn), spec, trust, user, pass, timeouts, plaintextAuth, mech);
}

Status pop3Client::awaitGreeting(const ServerSpec& spec) {
  Duration wait = std::min(to_.greeting, to_.cmd);
  if (c_->IsTLS() || wait <= Duration::zero()) return Ok();
  c_->SetReadDeadline(Clock::now() + wait);
  Status s = reader_.Await(c_.get(), dead_);
  if (s || !s.error().is_timeout()) return s;
  return Fail(Error::Timeout(fmt::format(
      "no POP3 greeting from {} within {:g} s (a port that speaks TLS from the start waits silently for the "
      "client; if this is one, give it with the \"s\" suffix: -H{}s)",
      spec.Addr(), std::chrono::duration<double>(wait).count(), spec.Addr())));
}

Result<pop3Client> openPOP3(ConnPtr c, const ServerSpec& spec, const TlsTrust& trust, std::string_view user,
                            std::string_view pass, const Pop3Timeouts& timeouts, bool plaintextAuth,
                            Pop3Auth mech) {
  pop3Client cl;
  cl.mech_ = mech;
  cl.port_ = spec.Port;
  cl.c_ = std::move(c);
  if (!cl.c_->IsTLS()) cl.c_->SetNoDelayKeepAlive(std::chrono::seconds(30));
  cl.user_ = std::string(user);
  cl.pass_.assign(pass);
  cl.host_ = spec.Host;
  cl.trust_ = trust;
  cl.to_ = timeouts;
  cl.plainAuth_ = plaintextAuth;
  cl.dead_ = Error("use of closed connection", ErrorKind::kConnection);
  cl.trace_ = Tracer("pop3", timeouts.trace);
  if (cl.trace_.on()) cl.trace_.Note("connected to " + cl.c_->RemoteAddr() + (cl.c_->IsTLS() ? " over TLS" : ""));
  if (cl.trace_.on() && cl.c_->IsTLS()) cl.trace_.Note("certificate " + cl.c_->PeerFingerprint());
  auto failed = [&cl](const Error& e) {
    cl.broken(e);
    return Fail(e);
  };
  if (Status s = cl.awaitGreeting(spec); !s) return failed(s.error());
  if (Status s = cl.readResp(); !s) {
    // An SMTP server greets with 220: the wrong server was given.
    if (cl.c_ && (cl.last_.starts_with("220 ") || cl.last_.starts_with("220-")))
      return failed(Error(s.error().text() + " (this looks like an SMTP server; -H wants the POP3 server)",
                          s.error().kind()));
    return failed(s.error());
  }
  // In STARTTLS mode STLS goes first; on a plain connection CAPA says
  // whether the server offers it, and then the session is upgraded too
  // (with no way back to plain text should that fail). Capabilities learnt
  // in clear are dropped: CAPA is asked again over TLS (RFC 2595).
  bool upgrade = spec.TLS == TLSStart;
  if (!upgrade && !cl.c_->IsTLS()) {
    if (Status s = cl.capa(); !s) return failed(s.error());
    upgrade = cl.stls_;
  }
  if (upgrade) {
    if (Status s = cl.startTLS(); !s) return failed(s.error());
    if (Status s = cl.capa(); !s) return failed(s.error());
  }
  return cl;
}

}  // namespace quorvin::net
