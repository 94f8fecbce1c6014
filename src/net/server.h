// A mail server as given on the command line: host[:port][s|t], an IPv6
// address in brackets when a port or suffix follows ([::1]:110t).
#pragma once

#include <string>
#include <string_view>

namespace quorvin::net {

enum TLSMode : int { TLSOff = 0, TLSImplicit = 1, TLSStart = 2 };

inline constexpr int DefaultPOP3 = 110;
inline constexpr int DefaultPOP3S = 995;
inline constexpr int DefaultSMTP = 25;
inline constexpr int DefaultSMTPS = 465;
inline constexpr int DefaultSub = 587;

struct ServerSpec {
  std::string Host;  // empty = not given
  int Port = 0;
  TLSMode TLS = TLSOff;
  // The dial address "host:port"; a host with a colon is bracketed.
  std::string Addr() const;
  bool operator==(const ServerSpec&) const = default;
};

TLSMode tlsForPort(int port);
ServerSpec ParseServer(std::string_view spec, int defaultPort);

}  // namespace quorvin::net
