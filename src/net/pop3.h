// The POP3 client through which the collect action fetches mail: one
// session per run (connect, greeting, USER and PASS, STAT, then RETR and
// DELE for the messages in turn, QUIT on every way out). Messages are
// numbered from 1 as the server numbers them in this session; deletions
// take effect when the server gets QUIT, so a session that ends without
// QUIT (a lost connection, a killed process) deletes nothing.
//
// The password never travels in clear. A server given in STARTTLS mode
// gets STLS after the greeting and the TLS handshake before anything else;
// a server reached in plain text is asked CAPA first and upgraded with
// STLS when it offers it (RFC 2595), and CAPA is asked again over TLS. A
// server that refuses STLS ends the session with "STLS: <its reply>"; a
// plain session without TLS sends no USER or PASS unless the caller allows
// it (plaintextAuth, for a server on a trusted network).
//
// When the server's CAPA reply (asked once after the log-on) offers
// PIPELINING (RFC 2449), commands need not wait for each other: a DELE goes
// out in one write with the next command (a RETR, or QUIT), and RetrAhead
// asks for messages before the caller reads them, so the server is never
// idle waiting for the client. Replies are read in the order the commands
// went out. Nothing else changes: a message is deleted only when the caller
// calls Dele for it, and the outcome of DELE is still not reported.
//
// When CAPA offers UIDL (RFC 1939, RFC 2449), Uidl gives every message's
// unique id, which stays the same across sessions: the collect action keeps
// the ids of what it stored until QUIT, so that a run killed before QUIT
// does not store those messages again.
//
// Bounds: nothing the server sends grows memory or holds the session open
// without end. A status line may have 64 KiB; a CAPA reply 1,000 lines and
// 64 KiB, a UIDL listing 100,000 lines and 16 MiB; a message is read past
// its 5 MiB limit only up to 10 MiB; and a multi-line reply must come at
// the minimum rate of Pop3Timeouts. Past a bound the session ends with an
// error that names it.
//
// Errors: a negative reply is an error whose text is the reply line (a
// greeting from an SMTP server, "220 ...", says that -H wants the POP3
// server); USER
// and PASS failures read "USER: ..." and "PASS: ..." and are of kind
// kLoginRefused when the server answered negatively (the driver's exit code
// of a refused login comes from the kind). After an I/O error, a time-out
// or a bound passed the dialogue is out of step: the connection is closed
// without QUIT, and every later command fails at once with that error.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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
struct Pop3Timeouts {
  Duration dial = std::chrono::seconds(30);   // TCP connect
  Duration cmd = std::chrono::seconds(120);   // each command written, each line read, the handshake
  // On a connection without TLS, the first byte of the greeting must come
  // this soon (and within cmd): a port that speaks TLS from the start waits
  // silently for the client, and the error then says to give the port with
  // the "s" suffix. Zero or below: only cmd applies.
  Duration greeting = std::chrono::seconds(10);
  // A multi-line reply (a message, a listing) that averages fewer than
  // minRate bytes a second over a window of rateWindow ends the session.
  std::uint64_t minRate = 1000;
  Duration rateWindow = std::chrono::seconds(60);
  // The protocol trace (-v): every command and reply line on standard
  // error, secrets masked, messages and listings as their size (net/trace.h).
  bool trace = false;
};

// The size up to which one message's text is collected by default (5 MiB;
// SetMaxMessage changes it).
inline constexpr std::size_t Pop3MaxMsgBytes = 5242880;
// A message that goes on past twice the limit (and past twice the default)
// ends the session: it is read past the limit only to keep the dialogue in
// step.
inline constexpr std::uint64_t Pop3MaxMsgRead = 2 * std::uint64_t{Pop3MaxMsgBytes};
// The header lines TOP n 0 gives are kept up to this size.
inline constexpr std::size_t Pop3MaxTopBytes = 65536;
// The bounds of the listings: a UIDL listing of more lines or bytes, or a
// CAPA reply of more, ends the session. A mailbox of more messages than
// that is beyond what one collect takes on.
inline constexpr std::uint64_t Pop3MaxListLines = 100000;
inline constexpr std::uint64_t Pop3MaxListBytes = 16u << 20;
inline constexpr std::uint64_t Pop3MaxCapaLines = 1000;
inline constexpr std::uint64_t Pop3MaxCapaBytes = 64u << 10;

struct Pop3Stat {
  std::int64_t n = 0;       // number of messages
  std::int64_t octets = 0;  // their total size as the server counts it
};

// One retrieved message.
struct Pop3Message {
  // The lines, dot-unstuffed, each ended by CR LF whatever the server sent.
  // Collection stops after the line that brings the text to the limit
  // (Pop3MaxMsgBytes unless SetMaxMessage said otherwise) or more; the rest is read and dropped, so the dialogue stays in step.
  std::string text;
  // True when the message is longer than the limit: text may hold only its
  // first lines.
  bool cut = false;
  // Bytes of the whole message as received (unstuffed, CR LF line ends).
  std::uint64_t size = 0;
};

class pop3Client {
 public:
  pop3Client(pop3Client&&) = default;
  pop3Client& operator=(pop3Client&&) = default;
  // Wipes the password it still holds (until Logon sent it).
  ~pop3Client();

  // USER (when the user name is not empty), then PASS (when the password
  // is not empty), over TLS or with plaintextAuth only. Errors: "USER:
  // ..." and "PASS: ..." (a negative reply is kLoginRefused), and "POP3
  // server <host> offers no TLS; refusing to send the password in clear
  // ..." before anything is sent. Afterwards CAPA tells whether the server
  // pipelines; its refusal only means it does not.
  //
  // With an OAuth2 mechanism the password is an access token, sent as
  // "AUTH XOAUTH2 <response>" or "AUTH OAUTHBEARER <response>" (with the
  // response on a line of its own after the server's "+ " when the command
  // would pass 255 octets, RFC 5034). A "+ " challenge in reply is the
  // server's error report: the client answers it (net/sasl.h) and the final
  // -ERR is a refused login, "AUTH XOAUTH2: -ERR ...".
  Status Logon();
  // STAT: the number of messages and their size; a field that is missing
  // or not a number reads 0.
  Result<Pop3Stat> Stat();
  // RETR nr and the message up to its terminating ".". An error of the
  // connection drops what was collected.
  Result<Pop3Message> Retr(std::int64_t nr);
  // UIDL: the unique id of each message, in the server's order. Fails on a
  // refusal or a broken connection; lines that do not hold a number and an
  // id are passed over.
  struct Uid {
    std::int64_t nr = 0;
    std::string uid;
  };
  Result<std::vector<Uid>> Uidl();
  // LIST: each message's size in octets as the server counts it, in the
  // server's order. Fails like Uidl; the caller takes a refusal to mean that
  // the sizes are not known.
  struct Size {
    std::int64_t nr = 0;
    std::int64_t octets = 0;
  };
  Result<std::vector<Size>> List();
  // TOP nr 0: the message's header lines (and the blank line after them),
  // dot-unstuffed with CR LF line ends, kept up to Pop3MaxTopBytes (the rest
  // is read and dropped). A refusal is an error with the reply's text.
  Result<std::string> TopHeader(std::int64_t nr);
  // The size up to which Retr collects a message (at least 1).
  void SetMaxMessage(std::uint64_t bytes) { maxMsg_ = bytes == 0 ? 1 : bytes; }
  std::uint64_t maxMessage() const { return maxMsg_; }
  // DELE nr. Its outcome is not reported.
  void Dele(std::int64_t nr);
  // Sends what is queued and reads the replies of every command that went
  // out ahead (their outcome is not reported, as with Dele). Fails only when
  // the session broke.
  Status Flush();
  // With pipelining: RETR nr goes out with the next command, and Retr(nr)
  // reads its reply later. Without pipelining nothing happens.
  void RetrAhead(std::int64_t nr);
  // QUIT and close: Ok only when the server answered QUIT positively, that
  // is, when it carried out the deletions. Fails at once on a closed
  // connection.
  Status Quit();
  // QUIT (its reply not examined) and close. Safe to call again.
  void Close();
  // Closes the connection without QUIT: the server deletes nothing.
  void Abandon() { broken(Error("use of closed connection", ErrorKind::kConnection)); }

  // The last status line read.
  const std::string& last() const { return last_; }
  bool isTLS() const { return c_ && c_->IsTLS(); }
  bool pipelining() const { return pipe_; }
  // The server offers UIDL in its CAPA reply.
  bool uidl() const { return uidl_; }
  // False once the connection was closed (by Close or after an I/O error).
  bool connected() const { return c_ != nullptr; }
  // Why commands fail once the connection is gone: the error that ended
  // the session.
  const Error& failure() const { return dead_; }

 private:
  friend Result<pop3Client> openPOP3(ConnPtr, const ServerSpec&, const TlsTrust&, std::string_view, std::string_view,
                                     const Pop3Timeouts&, bool, Pop3Auth);
  pop3Client() = default;

  // One line from the server (see LineReader::Line); a failed read ends
  // the session.
  using Line = LineReader::Line;
  Result<Line> readLine(std::size_t cap, std::uint64_t limit);
  // Reads a status line into last_; a negative one is an error with its text.
  Status readResp();
  // Sends line (after any queued commands) and reads the replies to what
  // went out before it, then its own.
  Status cmd(std::string_view line);
  // The OAuth2 login (Logon with mech_ not kUser).
  Status oauth2();
  // Adds a command to what the next send() writes (and traces then).
  void queue(std::string_view line, bool retr, std::int64_t nr);
  // Writes the queued commands in one go.
  Status send();
  // Reads (and drops) the reply to the oldest command in flight; fails only
  // when the connection did.
  Status readFront();
  // Reads the lines of a multi-line reply to its "." and hands each to
  // `take` (when set). More than maxLines lines or maxBytes bytes, or fewer
  // bytes a second than the minimum rate, end the session ("<what> longer
  // than ..."). The trace shows each line (traceLines) or their sum.
  Status readBody(std::uint64_t maxLines, std::uint64_t maxBytes, std::size_t cap, std::string_view what,
                  const std::function<void(const Line&)>& take, bool traceLines = false);
  // Waits for the greeting's first byte on a plain connection (see
  // Pop3Timeouts::greeting).
  Status awaitGreeting(const ServerSpec& spec);
  // Ends the session because the server passed a bound; the error says which.
  Error overBound(std::string text);
  Status startTLS();
  Status capa();
  // The connection failed (or is done with): close it, so later commands
  // fail at once with `why`.
  void broken(Error why);
  void setTo();

  ConnPtr c_;
  Deadline deadline_{};          // of the current line (or write)
  LowSpeed pace_;                // on while a multi-line reply is read
  LineReader reader_;
  std::string last_;
  std::string user_, pass_;
  std::string host_;
  int port_ = 0;
  Pop3Auth mech_ = Pop3Auth::kUser;
  TlsTrust trust_;  // what the TLS handshake accepts
  Pop3Timeouts to_;
  bool plainAuth_ = false;       // credentials may go over a plain connection
  std::uint64_t maxMsg_ = Pop3MaxMsgBytes;  // Retr collects up to this size
  // How far past maxMsg_ a message is read before the session ends.
  std::uint64_t maxRead() const { return std::max(Pop3MaxMsgRead, 2 * maxMsg_); }
  bool pipe_ = false;            // the server offers PIPELINING
  bool uidl_ = false;            // the server offers UIDL
  bool stls_ = false;            // the server offers STLS
  struct Sent {
    bool retr = false;  // RETR (a multi-line reply when positive)
    std::int64_t nr = 0;
  };
  std::string queued_;           // commands not yet written
  std::vector<std::string> shown_;  // ... as the trace shows them, secrets masked
  Tracer trace_;
  std::deque<Sent> inflight_;    // commands queued or written whose replies are not read, in order
  Error dead_;                   // why commands fail once the connection is gone
};

// Opens a session: dialMail, greeting, and STLS with the TLS handshake in
// mode TLSStart or when a plain server's CAPA offers it. The greeting's
// refusal is an error whose text is the greeting line. On failure the
// connection is closed. plaintextAuth lets Logon send the credentials over
// a connection without TLS.
Result<pop3Client> newPOP3(const ServerSpec& spec, std::string_view user, std::string_view pass, const TlsTrust& trust,
                           const Pop3Timeouts& timeouts = {}, bool plaintextAuth = false,
                           Pop3Auth mech = Pop3Auth::kUser);
// The same over a connection that is already open (newPOP3's second half;
// also lets a fuzzer play the server from memory).
Result<pop3Client> openPOP3(ConnPtr c, const ServerSpec& spec, const TlsTrust& trust, std::string_view user,
                            std::string_view pass, const Pop3Timeouts& timeouts = {}, bool plaintextAuth = false,
                            Pop3Auth mech = Pop3Auth::kUser);

}  // namespace quorvin::net
