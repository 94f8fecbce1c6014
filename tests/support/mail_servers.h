// A private Postfix, with Dovecot as its SASL service and POP3 server, on
// loopback ports, started once per test program by scripts/mailservers.sh
// in a temporary directory and stopped when the program ends (or, should it
// crash, by the script's watcher soon after).
//
// Listeners: `plain` (STARTTLS offered, AUTH after TLS), `sub` (STARTTLS
// required), `smtps` (implicit TLS, CA-signed certificate for "localhost"),
// `smtpsWrong` (CA-signed for another host name), `smtpsSelf` (self-signed
// for "localhost"), `bare` (plain text only). User alice, password
// wonderland. Every address @quorvin.test is delivered to one maildir,
// which is also alice's POP3 mailbox, except boxN@quorvin.test (N from 1 to
// 100), which goes to the mailbox of the POP3 user boxN. RCPT to
// refused@quorvin.test is refused with 554. Start() sets SSL_CERT_FILE to
// the test CA. Logins of alice with XOAUTH2 and OAUTHBEARER take kToken and
// LongToken() (POP3 and SMTP AUTH); every other token is refused.
//
// POP3 listeners: `pop3` (STLS offered), `pop3s` (implicit TLS), both on
// 127.0.0.1 with the "localhost" certificate, and `pop3Bare` on 127.0.0.2
// without any TLS (STLS refused). Tests that want a mailbox of their own
// take one with Pop3Box.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::testing {

struct MailServers {
  std::string dir;
  int plain = 0, sub = 0, smtps = 0, smtpsWrong = 0, smtpsSelf = 0, auth = 0;
  int bare = 0;  // plain text, no TLS, no AUTH
  int pop3 = 0, pop3s = 0;
  int pop3Bare = 0;  // on kBareHost
  static constexpr const char* kBareHost = "127.0.0.2";
  std::string caFile;   // the test CA (PEM)
  std::string maildir;  // delivered messages land in maildir/new

  static constexpr const char* kUser = "alice";
  static constexpr const char* kPass = "wonderland";
  static constexpr const char* kDomain = "quorvin.test";
  // OAuth2 access tokens of alice that Dovecot's oauth2 passdb accepts (for
  // POP3 and, through Postfix's SASL, SMTP; scripts/oauth2_introspect.py):
  // a short one, and one whose AUTH command would pass 255 octets.
  static constexpr const char* kToken = "qv-token-alice-0123456789";
  static std::string LongToken() {
    std::string t = "qv-long-token-alice-";
    for (int i = 0; i < 16; ++i) t += "0123456789abcdef";
    return t;
  }

  // Starts the servers on first use (the script's path is needed then);
  // later calls return the same instance. Null, with the reason in *why,
  // when they could not be started.
  static const MailServers* Start(const std::string& script, std::string* why);

  // The delivered message that contains `marker`, waiting up to `timeout`
  // for it to arrive.
  std::optional<std::string> WaitForMessage(std::string_view marker,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Number of delivered messages that contain `marker`.
  int CountMessages(std::string_view marker) const;

  // A POP3 user (password kPass) with a maildir of its own that no other
  // caller gets (box1 to box100, in turn); empty names when all are taken.
  struct Pop3Mailbox {
    std::string user, maildir;
  };
  Pop3Mailbox Pop3Box() const;
};

// Puts a message into a maildir (as a delivery agent does: written under
// tmp/, renamed into new/), readable by the POP3 server; `order` keeps the
// server's numbering in the order of the calls.
void PutMaildirMessage(const std::string& maildir, std::string_view text, int order);
// The messages of a maildir (new/ and cur/), sorted by file name, as two
// looks in a row agree on them (a server may still be renaming files).
std::vector<std::string> MaildirMessages(const std::string& maildir);

// The message as delivered without the header lines that the server put in
// front (Return-Path, Delivered-To, Received, ...): everything from the
// first line that starts with `firstOwnLine`.
std::string StripServerHeaders(const std::string& delivered, std::string_view firstOwnLine);

}  // namespace quorvin::testing
