// The protocol trace (-v): what a mail client sends and reads, one line
// each on standard error, so a sysop can see where a dialogue goes wrong.
//
//   pop3 * connected to 192.0.2.7:110      what happened to the connection
//   pop3 > USER bob                        a command sent
//   pop3 > PASS ********                   ... with its secret masked
//   pop3 < +OK                             a line of a reply
//   pop3 < [40 lines, 1234 octets]         a message, or a listing, in sum
//   smtp > [12 lines, 5678 octets]         the DATA payload, in sum
//
// Secrets never reach the trace: PASS's argument, AUTH's initial response
// and every line the client sends while an AUTH exchange is under way (the
// answers to the server's challenges: AUTH LOGIN's user and password, any
// later mechanism's token) show as "********". Message texts are not shown,
// only their size. A control character in a line shows as \xNN (a server's
// reply cannot steer the terminal), and a line is shown up to 1,000 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvin::net {

// What a masked secret shows as.
inline constexpr std::string_view kTraceMask = "********";

class Tracer {
 public:
  Tracer() = default;
  // proto names the lines ("pop3", "smtp"); nothing is written unless on.
  Tracer(std::string_view proto, bool on) : proto_(proto), on_(on) {}
  bool on() const { return on_; }

  // A command line as it went out, secrets masked. An AUTH command opens
  // an exchange in which every further line is a secret, until EndAuth. A
  // line the caller calls secret is masked whole when no rule applies.
  void Sent(std::string_view line, bool secret = false);
  // The server ended the AUTH exchange (a reply that is not a challenge).
  void EndAuth() { inAuth_ = false; }
  bool inAuth() const { return inAuth_; }
  // A line the server sent.
  void Read(std::string_view line);
  // A body that went out or came in, as its size.
  void SentBody(std::uint64_t lines, std::uint64_t octets);
  void ReadBody(std::uint64_t lines, std::uint64_t octets);
  // An event of the connection ("TLS started").
  void Note(std::string_view text);

  // The form in which a command line is shown: PASS and AUTH keep their
  // verb (and AUTH its mechanism), the rest is masked; inAuth masks all,
  // and so does secret when no other rule applies.
  static std::string Shown(std::string_view line, bool inAuth, bool secret = false);

 private:
  void put(char dir, std::string_view text);
  std::string proto_;
  bool on_ = false;
  bool inAuth_ = false;  // the client has sent AUTH and the exchange is open
};

}  // namespace quorvin::net
