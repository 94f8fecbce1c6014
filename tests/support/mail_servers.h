// A private Postfix, with Dovecot as its SASL service, on loopback ports,
// started once per test program by scripts/mailservers.sh in a temporary
// directory and stopped when the program ends (or, should it crash, by the
// script's watcher soon after).
//
// Listeners: `plain` (STARTTLS offered, AUTH after TLS), `sub` (STARTTLS
// required), `smtps` (implicit TLS, CA-signed certificate for "localhost"),
// `smtpsWrong` (CA-signed for another host name), `smtpsSelf` (self-signed
// for "localhost"), `bare` (plain text only). User alice, password wonderland. Every address
// @quorvin.test is delivered to one maildir; RCPT to refused@quorvin.test
// is refused with 554. Start() sets SSL_CERT_FILE to the test CA.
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
  std::string caFile;   // the test CA (PEM)
  std::string maildir;  // delivered messages land in maildir/new

  static constexpr const char* kUser = "alice";
  static constexpr const char* kPass = "wonderland";
  static constexpr const char* kDomain = "quorvin.test";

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
};

// The message as delivered without the header lines that the server put in
// front (Return-Path, Delivered-To, Received, ...): everything from the
// first line that starts with `firstOwnLine`.
std::string StripServerHeaders(const std::string& delivered, std::string_view firstOwnLine);

}  // namespace quorvin::testing
