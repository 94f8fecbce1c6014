#include "net/smtp.h"

#include <fmt/format.h>

#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "platform/system.h"

namespace quorvin::net {

bool smtpComplete(std::string_view line) { return line.size() < 4 || line[3] != '-'; }

int smtpCode(std::string_view line) {
  if (line.size() < 3) return 0;
  int code = 0;
  for (int i = 0; i < 3; i++) {
    char ch = line[static_cast<std::size_t>(i)];
    if (ch < '0' || ch > '9') return 0;
    code = code * 10 + (ch - '0');
  }
  return code;
}

bool hasControlChar(std::string_view s) {
  for (unsigned char ch : s)
    if (ch < 0x20 || ch == 0x7f) return true;
  return false;
}

std::string smtpPayload(std::string_view body, std::string_view replyTo) {
  while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  std::string out;
  out.reserve(body.size() + body.size() / 32 + replyTo.size() + 32);
  if (!replyTo.empty()) {
    out += "Reply-To: <";
    out += replyTo;
    out += ">\r\n";
  }
  // CR LF, lone CR and lone LF all end a line; every line, the last one
  // too (even when empty), goes out with CR LF, and a line that starts
  // with a dot gets one more.
  bool lineStart = true;
  const std::size_t n = body.size();
  std::size_t i = 0;
  while (i < n) {
    if (lineStart && body[i] == '.') out += '.';
    lineStart = false;
    // Copy the run up to the next line end in one go.
    std::size_t j = i;
    while (j < n && body[j] != '\r' && body[j] != '\n') j++;
    out.append(body.data() + i, j - i);
    if (j == n) {
      i = j;
      break;
    }
    if (body[j] == '\r' && j + 1 < n && body[j + 1] == '\n') j++;
    out += "\r\n";
    lineStart = true;
    i = j + 1;
  }
  out += "\r\n.\r\n";
  return out;
}

bool smtpClient::hasCap(std::string_view name) const {
  auto upper = [](std::string_view s) {
    std::string u(s);
    for (char& ch : u)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return u;
  };
  return upper(caps_).find(upper(name)) != std::string::npos;
}

void smtpClient::setTo(Duration d) {
  if (c_) c_->SetDeadline(Clock::now() + d);
}

Result<std::string> smtpClient::readLine(Duration span, std::size_t budget) {
  setTo(span);
  // A line is never longer than what is left of the reply's bytes, so the
  // cap and the limit are the same.
  auto ln = reader_.Read(c_.get(), budget, budget, Clock::now() + span, pace_, closedError());
  if (!ln) {
    if (reader_.tooSlow()) slow_ = true;
    return Fail(ln.error());
  }
  if (ln->overLimit)
    return Fail(Error(fmt::format("SMTP reply longer than {} bytes", SmtpMaxReplyBytes), ErrorKind::kData));
  trace_.Read(ln->text);
  return std::string(ln->text);
}

Result<int> smtpClient::readReply(bool greeting) {
  replied_ = false;
  slow_ = false;
  std::vector<std::string> lines;
  std::size_t total = 0;
  // A reply of several lines must keep coming at the minimum rate, from
  // its first line on; it has bounds of lines and bytes.
  struct StopPace {
    LowSpeed& p;
    ~StopPace() { p.Stop(); }
  } stop{pace_};
  for (;;) {
    bool further = greeting && !lines.empty();
    auto line = readLine(further ? to_.grace : to_.cmd, SmtpMaxReplyBytes - total);
    if (!line) {
      // A greeting whose continuation never comes ends with what we have
      // (but one that comes too slowly ends the session).
      if (further && line.error().is_timeout() && !slow_) break;
      return Fail(outOfStep(line.error()));
    }
    total += line->size() + 1;
    if (total > SmtpMaxReplyBytes)
      return Fail(outOfStep(Error(fmt::format("SMTP reply longer than {} bytes", SmtpMaxReplyBytes), ErrorKind::kData)));
    lines.push_back(std::move(*line));
    if (smtpComplete(lines.back())) break;
    if (lines.size() >= SmtpMaxReplyLines)
      return Fail(outOfStep(Error(fmt::format("SMTP reply longer than {} lines", SmtpMaxReplyLines), ErrorKind::kData)));
    if (!pace_.on()) pace_.Start(to_.minRate, to_.rateWindow);
  }
  last_.clear();
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i) last_ += '\n';
    last_ += lines[i];
  }
  caps_ += '\n';
  caps_ += last_;
  replied_ = true;
  if (lines.front().size() < 3) return Fail(greeting ? "empty SMTP greeting" : "empty SMTP response");
  int code = smtpCode(lines.front());
  if (code >= 400) return Fail(greeting ? last_ : lines.back());
  return code;
}

Result<int> smtpClient::cmd(std::string_view line, bool secret) {
  if (!c_) return Fail(closedError());
  setTo(to_.cmd);
  std::string out;
  out.reserve(line.size() + 2);
  out.append(line);
  out += "\r\n";
  trace_.Sent(line, secret);
  Status s = c_->Write(out);
  if (secret) platform::WipeSecret(out);
  if (!s) return Fail(outOfStep(s.error()));
  auto r = readResp();
  // Only a challenge (334) keeps an AUTH exchange open.
  if (!(r && *r == 334)) trace_.EndAuth();
  return r;
}

Error smtpClient::outOfStep(Error e) {
  if (c_) {
    c_->Close();
    c_.reset();
  }
  (void)reader_.TakeBuffered();
  queued_.clear();
  steps_.clear();
  resetOwed_ = needReset_ = false;
  if (!broken_) broken_ = e;
  return e;
}

Error smtpClient::closedError() const {
  if (!broken_) return Error("use of closed connection", ErrorKind::kConnection);
  return Error::Wrap(broken_->is_timeout() ? "SMTP connection closed after a time-out: "
                                           : "SMTP connection closed after an error: ",
                     *broken_);
}

Status smtpClient::hello(std::string_view domain) {
  caps_.clear();
  std::string name = domain.empty() ? std::string("localhost") : std::string(domain);
  auto ehlo = cmd("EHLO " + name);
  if (ehlo && *ehlo == 250) return Ok();
  // A reply that ended the session leaves nothing to fall back on.
  if (!c_) return Fail(Error::Wrap("EHLO: ", ehlo.error()));
  caps_.clear();
  auto helo = cmd("HELO " + name);
  if (!helo) return Fail(Error::Wrap("HELO: ", helo.error()));
  if (*helo != 250) return Fail("HELO: " + last_);
  return Ok();
}

Status smtpClient::startTLS() {
  if (c_->IsTLS()) return Ok();
  auto r = cmd("STARTTLS");
  if (!r) return Fail(Error::Wrap("STARTTLS: ", r.error()));
  if (*r != 220) return Fail("STARTTLS: " + last_);
  // Bytes that came after the 220 line belong to the handshake.
  std::string early = reader_.TakeBuffered();
  ConnPtr base = std::move(c_);
  if (!early.empty()) base = std::make_unique<prefixConn>(std::move(base), std::move(early));
  base->SetDeadline(Clock::now() + to_.cmd);
  auto tls = tlsWrap(base, host_, trust_);
  if (!tls) {
    c_ = std::move(base);
    return Fail(tls.error());
  }
  c_ = std::move(*tls);
  trace_.Note("TLS started");
  if (trace_.on()) trace_.Note("certificate " + c_->PeerFingerprint());
  return Ok();
}

Status smtpClient::oauth2(std::string_view user, std::string_view token) {
  const bool bearer = mech_ == SmtpAuth::kOAuthBearer;
  const std::string step = fmt::format("AUTH {}: ", MechanismName(bearer));
  // Every buffer that held the token, plain or encoded, is wiped.
  std::string raw = bearer ? OAuthBearerResponse(user, host_, port_, token) : XOAuth2Response(user, token);
  std::string line = fmt::format("AUTH {} ", MechanismName(bearer));
  std::string encoded = base::EncodeBase64(raw);
  line += encoded;
  platform::WipeSecret(encoded);
  platform::WipeSecret(raw);
  auto r = cmd(line, true);
  platform::WipeSecret(line);
  auto failed = [this, &step](const Error& e) {
    Error w = Error::Wrap(step, e);
    return Fail(c_ ? w.As(ErrorKind::kLoginRefused) : w);
  };
  if (!r) return failed(r.error());
  if (*r == 235) return Ok();
  if (*r != 334) return Fail(Error(step + last_, ErrorKind::kLoginRefused));
  // The challenge holds the server's error report; its answer lets the
  // server end the exchange, with a refusal.
  auto end = cmd(OAuth2ErrorAnswer(bearer), true);
  if (!end) return failed(end.error());
  return Fail(Error(step + last_, ErrorKind::kLoginRefused));
}

Status smtpClient::Auth(std::string_view user, std::string_view pass) {
  if (mech_ == SmtpAuth::kXOAuth2 || mech_ == SmtpAuth::kOAuthBearer) return oauth2(user, pass);
  // Every buffer that held the password, plain or encoded, is wiped.
  std::string plain, line;
  plain += '\0';
  plain += user;
  plain += '\0';
  plain += pass;
  std::string encoded = base::EncodeBase64(plain);
  line = "AUTH PLAIN ";
  line += encoded;
  platform::WipeSecret(encoded);
  platform::WipeSecret(plain);
  // Every answer the server gives that is not a success refuses the
  // login; a connection that breaks on the way does not.
  auto failed = [this](std::string_view step, const Error& e) {
    Error w = Error::Wrap(step, e);
    return Fail(c_ ? w.As(ErrorKind::kLoginRefused) : w);
  };
  if (mech_ != SmtpAuth::kLogin) {
    auto p = cmd(line, true);
    platform::WipeSecret(line);
    if (p && (*p == 235 || *p == 250)) return Ok();
    if (mech_ == SmtpAuth::kPlain) {
      if (p && *p == 334) (void)cmd("*");  // a challenge to PLAIN's response: cancel the exchange
      return p ? Fail(Error("AUTH PLAIN: " + last_, ErrorKind::kLoginRefused)) : failed("AUTH PLAIN: ", p.error());
    }
  }
  platform::WipeSecret(line);
  auto l = cmd("AUTH LOGIN");
  if (!l) return failed("AUTH: ", l.error());
  if (*l != 334) return Fail(Error("AUTH LOGIN: " + last_, ErrorKind::kLoginRefused));
  auto u = cmd(base::EncodeBase64(user));
  if (!u) return failed("AUTH user: ", u.error());
  line = base::EncodeBase64(pass);
  auto pw = cmd(line, true);
  platform::WipeSecret(line);
  if (!pw) return failed("AUTH pass: ", pw.error());
  if (*pw != 235 && *pw != 250) return Fail(Error("AUTH: " + last_, ErrorKind::kLoginRefused));
  return Ok();
}

Status smtpClient::session(std::string_view domain, std::string_view user, std::string_view pass) {
  if (Status s = hello(domain); !s) return s;
  if (!c_->IsTLS() && (start_ || hasCap("STARTTLS"))) {
    if (Status s = startTLS(); !s) return s;
    caps_.clear();
    if (Status s = hello(domain); !s) return s;
  }
  pipe_ = hasCap("PIPELINING");
  if (user.empty()) return Ok();
  // No AUTH over a plain connection (a server that offers no STARTTLS, or
  // whose offer an attacker stripped), unless the sysop allows it.
  if (!c_->IsTLS() && !plainAuth_)
    return Fail(Error(fmt::format("SMTP server {} offers no TLS; refusing to send the password in clear "
                                  "(--allow-plaintext-auth allows it)",
                                  host_),
                      ErrorKind::kConnection));
  return Auth(user, pass);
}

Result<smtpClient> newSMTP(const ServerSpec& spec, const TlsTrust& trust, std::string_view domain,
                           std::string_view user, std::string_view pass, const SmtpTimeouts& timeouts,
                           bool plaintextAuth, SmtpAuth mech) {
  auto conn = dialMail(spec, trust, timeouts.dial, timeouts.first);
  if (!conn) return Fail(conn.error());
  return openSMTP(std::move(*conn), spec, trust, domain, user, pass, timeouts, plaintextAuth, mech);
}

Status smtpClient::awaitGreeting(const ServerSpec& spec) {
  Duration wait = std::min(to_.greeting, to_.cmd);
  if (c_->IsTLS() || wait <= Duration::zero()) return Ok();
  c_->SetReadDeadline(Clock::now() + wait);
  Status s = reader_.Await(c_.get(), closedError());
  if (s || !s.error().is_timeout()) return s;
  return Fail(Error::Timeout(fmt::format(
      "no greeting within {:g} s (a port that speaks TLS from the start waits silently for the client; if this "
      "is one, give it with the \"s\" suffix: -I{}s)",
      std::chrono::duration<double>(wait).count(), spec.Addr())));
}

Result<smtpClient> openSMTP(ConnPtr c, const ServerSpec& spec, const TlsTrust& trust, std::string_view domain,
                            std::string_view user, std::string_view pass, const SmtpTimeouts& timeouts,
                            bool plaintextAuth, SmtpAuth mech) {
  smtpClient cl;
  cl.mech_ = mech;
  cl.port_ = spec.Port;
  cl.c_ = std::move(c);
  if (!cl.c_->IsTLS()) cl.c_->SetNoDelayKeepAlive(std::chrono::seconds(30));
  cl.host_ = spec.Host;
  cl.trust_ = trust;
  cl.start_ = spec.TLS == TLSStart;
  cl.to_ = timeouts;
  cl.plainAuth_ = plaintextAuth;
  cl.trace_ = Tracer("smtp", timeouts.trace);
  if (cl.trace_.on()) cl.trace_.Note("connected to " + cl.c_->RemoteAddr() + (cl.c_->IsTLS() ? " over TLS" : ""));
  if (cl.trace_.on() && cl.c_->IsTLS()) cl.trace_.Note("certificate " + cl.c_->PeerFingerprint());
  const std::string banner = "SMTP banner from " + spec.Addr() + ": ";
  if (Status s = cl.awaitGreeting(spec); !s) {
    cl.c_->Close();
    return Fail(Error::Wrap(banner, s.error()));
  }
  if (auto g = cl.readGreeting(); !g) {
    if (cl.c_) cl.c_->Close();
    return Fail(Error::Wrap(banner, g.error()));
  }
  // A POP3 server greets with +OK: the wrong server was given.
  if (cl.last_.starts_with("+OK")) {
    cl.c_->Close();
    return Fail(Error(banner + cl.last_ + " (this looks like a POP3 server; -I wants the SMTP server)",
                      ErrorKind::kConnection));
  }
  if (Status s = cl.session(domain, user, pass); !s) {
    if (cl.c_) cl.c_->Close();
    return Fail(s.error());
  }
  return cl;
}

// A step of a transaction failed: when the server answered (the dialogue is
// still in step), the next transaction starts with RSET. After an I/O error
// or a time-out nothing more is sent for it.
Status smtpClient::refused(Error e) {
  if (replied_) needReset_ = true;
  return Fail(std::move(e));
}

void smtpClient::queue(std::string line, std::string step) {
  queued_ += line;
  queued_ += "\r\n";
  steps_.push_back(std::move(step));
}

void smtpClient::dropQueued() {
  if (!steps_.empty() && steps_.front() == "RSET") needReset_ = true;
  queued_.clear();
  steps_.clear();
}

Status smtpClient::abandonMail(std::string why) {
  if (pipe_)
    dropQueued();
  else
    needReset_ = true;
  return Fail(std::move(why));
}

Result<int> smtpClient::flushQueued() {
  std::string out = std::move(queued_);
  std::vector<std::string> steps = std::move(steps_);
  queued_.clear();
  steps_.clear();
  if (!c_) return Fail(closedError());
  replied_ = false;
  setTo(to_.cmd);
  if (trace_.on()) {
    for (std::size_t p = 0, e; (e = out.find("\r\n", p)) != std::string::npos; p = e + 2)
      trace_.Sent(std::string_view(out).substr(p, e - p));
  }
  if (Status s = c_->Write(out); !s) return Fail(outOfStep(s.error()));
  std::optional<Error> first;
  int dataCode = 0;
  for (const std::string& step : steps) {
    auto r = readResp();
    if (!r && !replied_) return Fail(r.error());  // out of step: I/O error or time-out
    if (step == "RSET") continue;
    if (step == "DATA") dataCode = r ? *r : 0;
    if (first) continue;
    if (!r)
      first = r.error();
    else if (step == "MAIL FROM" && *r != 250)
      first = Error("MAIL FROM: " + last_);
    else if (step == "RCPT TO" && *r != 250 && *r != 251)
      first = Error("RCPT TO: " + last_);
    else if (step == "DATA" && *r != 354)
      first = Error("DATA: " + last_);
  }
  if (!first) return dataCode;
  if (dataCode == 354) {
    // A server that takes DATA after refusing the sender or the recipient
    // gets an empty message, which it cannot deliver, to stay in step.
    (void)cmd(".");
  }
  replied_ = true;
  return Fail(*first);
}

Status smtpClient::MailFrom(std::string_view from, std::string_view params) {
  if (hasControlChar(from) || hasControlChar(params)) return Fail("MAIL FROM: address contains a control character");
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  if (!params.empty()) line += " " + std::string(params);
  if (pipe_) {
    dropQueued();
    if (needReset_ || resetOwed_) queue("RSET", "RSET");
    needReset_ = resetOwed_ = false;
    queue(line, "MAIL FROM");
    return Ok();
  }
  if (needReset_) {
    needReset_ = false;
    (void)cmd("RSET");
  }
  auto r = cmd(line);
  if (!r) return refused(r.error());
  if (*r != 250) return refused(Error("MAIL FROM: " + last_));
  return Ok();
}

Status smtpClient::RcptTo(std::string_view to_in) {
  std::string to = base::Trim(to_in);
  if (hasControlChar(to)) return abandonMail("RCPT TO: address contains a control character");
  if (pipe_) {
    queue("RCPT TO:<" + to + ">", "RCPT TO");
    return Ok();
  }
  auto r = cmd("RCPT TO:<" + to + ">");
  if (!r) return refused(r.error());
  if (*r != 250 && *r != 251) return refused(Error("RCPT TO: " + last_));
  return Ok();
}

Status smtpClient::Data(std::string_view body, std::string_view replyTo) {
  if (hasControlChar(replyTo)) return abandonMail("DATA: Reply-To address contains a control character");
  if (pipe_) {
    queue("DATA", "DATA");
    auto r = flushQueued();
    if (!r) return refused(r.error());
  } else {
    auto r = cmd("DATA");
    if (!r) return refused(r.error());
    if (*r != 354) return refused(Error("DATA: " + last_));
  }
  std::string payload = smtpPayload(body, replyTo);
  if (trace_.on()) {
    // The payload ends with CR LF "." CR LF: its lines before the dot.
    std::uint64_t lines = 0;
    for (std::size_t p = 0; (p = payload.find("\r\n", p)) != std::string::npos; p += 2) lines++;
    trace_.SentBody(lines - 1, payload.size() - 3);
    trace_.Sent(".");
  }
  setTo(to_.cmd);
  if (Status s = c_->Write(payload); !s) return Fail(outOfStep(s.error()));
  auto end = readResp();
  if (!end) return refused(end.error());
  if (*end != 250) return refused(Error("DATA end: " + last_));
  if (pipe_)
    resetOwed_ = true;
  else
    (void)cmd("RSET");
  return Ok();
}

void smtpClient::Close() {
  if (!c_) return;
  dropQueued();
  if (resetOwed_) {
    resetOwed_ = false;
    queue("RSET", "RSET");
    queue("QUIT", "QUIT");
    (void)flushQueued();
  } else {
    (void)cmd("QUIT");
  }
  if (c_) {  // a QUIT that timed out has closed it already
    c_->Close();
    c_.reset();
  }
}

}  // namespace quorvin::net
