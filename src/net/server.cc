/*
 * Parses a mail server given as host[:port][s|t] into a ServerSpec and formats its dial address
 * back. ParseServer splits off the host, unwrapping a bracketed IPv6 literal, and applyPort sets
 * Port and TLS from the rest.
 */
#include "net/server.h"

#include "base/text.h"

namespace quorvin::net {

std::string ServerSpec::Addr() const {
  std::string port = std::to_string(Port);
  // Brackets an IPv6 host so its colons are not taken for the port separator: "::1" with port 110
  // gives "[::1]:110".
  if (Host.find(':') != std::string::npos) return "[" + Host + "]:" + port;
  return Host + ":" + port;
}

TLSMode tlsForPort(int port) {
  if (port == DefaultSMTPS || port == DefaultPOP3S) return TLSImplicit;
  if (port == DefaultSub) return TLSStart;
  return TLSOff;
}

namespace {

// The part after the host: [port][s|t], blanks around it ignored.
void applyPort(ServerSpec& s, std::string_view text, int defaultPort) {
  std::string port = base::Trim(text);
  bool implicit = false, starttls = false;
  if (!port.empty()) {
    char last = port.back();
    if (last == 's' || last == 'S') {
      implicit = true;
      port.pop_back();
    } else if (last == 't' || last == 'T') {
      starttls = true;
      port.pop_back();
    }
  }
  // A bare suffix chooses the port: "s" gives 465 when the default is the SMTP port and 995
  // otherwise, "t" gives 587.
  if (port.empty()) {
    if (implicit)
      s.Port = defaultPort == DefaultSMTP ? DefaultSMTPS : DefaultPOP3S;
    else if (starttls)
      s.Port = DefaultSub;
    else
      s.Port = defaultPort;
  } else {
    long v = 0;
    bool any = false;
    for (char c : port) {
      if (c < '0' || c > '9') break;
      any = true;
      // Reading stops at the first non-digit ("110x" gives 110); once v reaches 1000000000 it
      // stops growing, so long digit runs cannot overflow.
      if (v < 1000000000L) v = v * 10 + (c - '0');
    }
    s.Port = (!any || v == 0) ? defaultPort : static_cast<int>(v > 2147483647L ? 2147483647L : v);
  }
  s.TLS = implicit ? TLSImplicit : starttls ? TLSStart : tlsForPort(s.Port);
}

}  // namespace

ServerSpec ParseServer(std::string_view spec_in, int defaultPort) {
  std::string spec = base::Trim(spec_in);
  ServerSpec s;
  if (spec.empty()) {
    s.Port = defaultPort;
    s.TLS = TLSOff;
    return s;
  }
  // An IPv6 literal: in brackets when a port or suffix follows
  // ("[::1]:110t", "[2001:db8::1]"); without them it is all host ("::1").
  if (spec[0] == '[') {
    if (std::size_t close = spec.find(']'); close != std::string::npos) {
      s.Host = spec.substr(1, close - 1);
      std::string_view rest = std::string_view(spec).substr(close + 1);
      if (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
      applyPort(s, rest, defaultPort);
      return s;
    }
  }
  std::size_t colon = spec.find(':');
  // No colon, or more than one as in an unbracketed "::1", makes the whole text the host.
  if (colon == std::string::npos || spec.find(':', colon + 1) != std::string::npos) {
    s.Host = spec;
    s.Port = defaultPort;
    s.TLS = tlsForPort(defaultPort);
    return s;
  }
  s.Host = spec.substr(0, colon);
  applyPort(s, std::string_view(spec).substr(colon + 1), defaultPort);
  return s;
}

}  // namespace quorvin::net
