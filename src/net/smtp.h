// The SMTP client that hands queued messages to the mail server: one session
// per post run (connect, greeting, EHLO or HELO, STARTTLS when asked for or
// offered, AUTH PLAIN then AUTH LOGIN when a user is given), then one
// transaction per message (MAIL FROM, RCPT TO, DATA, RSET), QUIT at the end.
// One recipient per message. AUTH goes only over TLS: a server that offers
// no STARTTLS gets no password unless the caller allows it (plaintextAuth,
// for a relay on a trusted network).
//
// When the server offers PIPELINING (RFC 2920), the commands of a
// transaction travel as one group and their replies are read together: the
// RSET that follows a message the server took is sent with the next MAIL
// FROM (or with QUIT), and MAIL FROM, RCPT TO and DATA go out at once, so a
// message costs two round trips instead of five. The commands, their order
// and the errors are the same either way.
//
// A failure that leaves the dialogue out of step with the server (a read or
// write deadline passed, the connection broke, a reply without end) ends the
// session at once: the connection is closed without QUIT, so that a late
// reply can never be taken for the answer to a later command, and every
// later command fails at once with an error that names the first failure
// ("SMTP connection closed after a time-out: read: i/o timeout").
//
// A reply may have 1,000 lines and 64 KiB, and one of several lines (a
// greeting, EHLO's) must come at the minimum rate of SmtpTimeouts; past a
// bound the session ends as after a time-out.
//
// Errors carry the failed step ("HELO: ", "STARTTLS: ", "AUTH ...: ",
// "MAIL FROM: ", ...) or, for a refusal, the server's reply line (a
// greeting from a POP3 server, "+OK ...", says that -I wants the SMTP
// server); a login
// the server refused is of kind kLoginRefused (a connection lost during
// AUTH is not). Passwords are sent, never kept in error texts, and the
// buffers that held them are wiped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/conn.h"
#include "net/server.h"
#include "net/sasl.h"
#include "net/trace.h"

namespace quorvin::net {

// How long each step may take, and whether the session is traced. The
// defaults are the program's; tests make them short.
struct SmtpTimeouts {
  Duration dial = std::chrono::seconds(30);        // TCP connect
  Duration first = std::chrono::seconds(120);      // first deadline after connecting (implicit TLS)
  Duration cmd = std::chrono::seconds(60);         // each command, reply line, payload, handshake
  Duration grace = std::chrono::seconds(5);        // each further greeting line
  // On a connection without TLS, the first byte of the greeting must come
  // this soon (and within cmd): a port that speaks TLS from the start waits
  // silently for the client, and the error then says to give the port with
  // the "s" suffix. Zero or below: only cmd applies.
  Duration greeting = std::chrono::seconds(10);
  // A reply of several lines (EHLO's, a greeting) that averages fewer than
  // minRate bytes a second over a window of rateWindow ends the session.
  std::uint64_t minRate = 1000;
  Duration rateWindow = std::chrono::seconds(60);
  // The protocol trace (-v): every command and reply line on standard
  // error, AUTH's secrets masked, the DATA payload as its size
  // (net/trace.h).
  bool trace = false;
};

// The bounds of one reply, all its lines: a reply of more lines or bytes
// ends the session (real ones, EHLO's included, have a dozen short lines).
inline constexpr std::size_t SmtpMaxReplyLines = 1000;
inline constexpr std::size_t SmtpMaxReplyBytes = 64u << 10;

class smtpClient {
 public:
  smtpClient(smtpClient&&) = default;
  smtpClient& operator=(smtpClient&&) = default;
  ~smtpClient() = default;

  // MAIL FROM:<from>. An address with a control character is refused
  // before anything is sent. When the previous transaction was refused
  // part-way (the server may still hold its sender or recipient), RSET goes
  // first, so one refused message does not make the next ones fail. With
  // pipelining the command is only queued, and a refusal comes from Data.
  // params (such as "BODY=8BITMIME") follow the address when not empty.
  Status MailFrom(std::string_view from, std::string_view params = "");
  // RCPT TO:<to>, white space around `to` removed; 250 and 251 succeed.
  // With pipelining the command is only queued, and a refusal comes from
  // Data.
  Status RcptTo(std::string_view to);
  // DATA with the message: trailing NULs dropped, line ends made CR LF,
  // dot-stuffed, "." at the end; a "Reply-To: <replyTo>" line in front when
  // replyTo is not empty. RSET follows a message the server took.
  Status Data(std::string_view body, std::string_view replyTo);
  // QUIT and close; does nothing when already closed (also after a
  // failure that ended the session).
  void Close();
  // True while the connection is open.
  bool open() const { return c_ != nullptr; }

  // The last reply (its lines joined with LF), the replies since the last
  // EHLO/HELO/STARTTLS, and whether the session runs over TLS.
  const std::string& last() const { return last_; }
  const std::string& caps() const { return caps_; }
  bool hasCap(std::string_view name) const;
  bool isTLS() const { return c_ && c_->IsTLS(); }

 private:
  friend Result<smtpClient> openSMTP(ConnPtr, const ServerSpec&, const TlsTrust&, std::string_view, std::string_view,
                                     std::string_view, const SmtpTimeouts&, bool, SmtpAuth);
  smtpClient() = default;

  void setTo(Duration d);
  // One line of a reply, read within span; fails when more than budget
  // bytes come without a line end.
  Result<std::string> readLine(Duration span, std::size_t budget);
  Result<int> readReply(bool greeting);
  Result<int> readResp() { return readReply(false); }
  Result<int> readGreeting() { return readReply(true); }
  // Sends line and reads the reply; a secret line leaves no copy behind.
  Result<int> cmd(std::string_view line, bool secret = false);
  Status hello(std::string_view domain);
  Status session(std::string_view domain, std::string_view user, std::string_view pass);
  Status startTLS();
  Status Auth(std::string_view user, std::string_view pass);
  // AUTH XOAUTH2 or AUTH OAUTHBEARER with the token as initial response; a
  // 334 challenge is the server's error report, answered before the
  // refusal that follows (RFC 7628).
  Status oauth2(std::string_view user, std::string_view token);
  // Waits for the greeting's first byte on a plain connection (see
  // SmtpTimeouts::greeting).
  Status awaitGreeting(const ServerSpec& spec);
  Status refused(Error e);
  // Closes the connection without QUIT after e left the dialogue out of
  // step, and keeps e for the errors of later commands.
  Error outOfStep(Error e);
  // The error of a command on a closed connection.
  Error closedError() const;
  // Pipelining: adds a command to the group that Data sends.
  void queue(std::string line, std::string step);
  // Forgets the queued group (nothing of it was sent); an RSET in it is
  // owed again.
  void dropQueued();
  // Gives up the mail transaction under way before sending anything more
  // of it (what was queued goes, or the next MAIL FROM starts with RSET);
  // the error says why.
  Status abandonMail(std::string why);
  // Sends the queued group and reads every reply in order. The result is
  // the DATA reply's code, or the first refusal (as the same step would
  // have given it one command at a time).
  Result<int> flushQueued();

  ConnPtr c_;
  LowSpeed pace_;           // on while a reply of several lines is read
  bool slow_ = false;       // the last read failed on the minimum rate
  LineReader reader_;
  std::string last_;
  std::string caps_;
  std::string host_;
  TlsTrust trust_;  // what the TLS handshake accepts
  bool start_ = false;
  bool plainAuth_ = false;   // AUTH may go over a plain connection
  SmtpAuth mech_ = SmtpAuth::kDefault;
  int port_ = 0;
  SmtpTimeouts to_;
  bool replied_ = false;     // the last command got a whole reply (the dialogue is in step)
  bool needReset_ = false;   // a refused transaction step left the server holding state
  bool pipe_ = false;        // the server offers PIPELINING
  bool resetOwed_ = false;   // pipelining: RSET after an accepted message, not yet sent
  std::string queued_;       // pipelining: commands not yet written
  std::vector<std::string> steps_;  // ... and their steps ("RSET", "MAIL FROM", "RCPT TO", "DATA")
  std::optional<Error> broken_;     // what ended the session (outOfStep)
  Tracer trace_;
};

// Opens a session: dialMail, greeting, hello, STARTTLS (mode TLSStart, or
// when offered), AUTH when user is not empty: over TLS, or over a plain
// connection with plaintextAuth (the mechanism mech: PLAIN then LOGIN by
// default, or the one asked for); else the error "SMTP server <host> offers
// no TLS; refusing to send the password in clear ..." before AUTH. On
// failure the connection is closed. An empty domain introduces the client
// as "localhost".
Result<smtpClient> newSMTP(const ServerSpec& spec, const TlsTrust& trust, std::string_view domain,
                           std::string_view user, std::string_view pass,
                           const SmtpTimeouts& timeouts = {}, bool plaintextAuth = false,
                           SmtpAuth mech = SmtpAuth::kDefault);
// The same over a connection that is already open (newSMTP's second half;
// also lets a test or fuzzer play the server from memory).
Result<smtpClient> openSMTP(ConnPtr c, const ServerSpec& spec, const TlsTrust& trust, std::string_view domain,
                            std::string_view user, std::string_view pass, const SmtpTimeouts& timeouts = {},
                            bool plaintextAuth = false, SmtpAuth mech = SmtpAuth::kDefault);

// True when the line ends a reply: shorter than 4 characters or no '-' as
// its fourth character.
bool smtpComplete(std::string_view line);
// The reply code: the first three characters as a number, 0 when they are
// not three digits.
int smtpCode(std::string_view line);
// The DATA payload for a message, terminating "." line included.
std::string smtpPayload(std::string_view body, std::string_view replyTo);
// True when an envelope address holds CR, LF or another control character.
bool hasControlChar(std::string_view s);

}  // namespace quorvin::net
