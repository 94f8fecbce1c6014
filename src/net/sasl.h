// The login mechanisms of the POP3 and SMTP clients, and the initial
// responses of the two OAuth2 ones, which carry an access token (a bearer
// token the mail provider issued) instead of a password:
//
//   XOAUTH2      "user=" user ^A "auth=Bearer " token ^A ^A
//   OAUTHBEARER  "n,a=" user "," ^A "host=" host ^A "port=" port ^A
//                "auth=Bearer " token ^A ^A             (RFC 7628)
//
// Both are sent base64-encoded. A server that refuses the token answers with
// a challenge that holds its error report (JSON); the client then sends a
// dummy response (an empty line for XOAUTH2, ^A for OAUTHBEARER) and the
// server ends the exchange with its refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin::net {

// --pop3-auth: USER and PASS (the default), or an OAuth2 mechanism.
enum class Pop3Auth : std::uint8_t { kUser, kXOAuth2, kOAuthBearer };
// --smtp-auth: PLAIN, then LOGIN when PLAIN is refused (the default); one
// of them alone; or an OAuth2 mechanism.
enum class SmtpAuth : std::uint8_t { kDefault, kPlain, kLogin, kXOAuth2, kOAuthBearer };

// The option values ("user", "xoauth2", "oauthbearer"; "plain", "login",
// ...), blind to case; nullopt for any other.
std::optional<Pop3Auth> ParsePop3Auth(std::string_view name);
std::optional<SmtpAuth> ParseSmtpAuth(std::string_view name);
// The SASL name of an OAuth2 mechanism ("XOAUTH2", "OAUTHBEARER").
std::string_view MechanismName(bool oauthbearer);

// The initial responses above, not yet encoded. The user name of
// OAUTHBEARER is escaped as a SASL name (',' as =2C, '=' as =3D).
std::string XOAuth2Response(std::string_view user, std::string_view token);
std::string OAuthBearerResponse(std::string_view user, std::string_view host, int port, std::string_view token);
// What a client answers to an OAuth2 error challenge, base64-encoded: ""
// for XOAUTH2, "AQ==" (^A) for OAUTHBEARER.
std::string_view OAuth2ErrorAnswer(bool oauthbearer);

}  // namespace quorvin::net
