/*
 * Maps the POP3 and SMTP login option names to their enums without regard to case, and builds the
 * unencoded OAuth2 initial responses and the answer to an OAuth2 error challenge; the callers
 * base64-encode the responses before sending.
 */
#include "net/sasl.h"


namespace quorvin::net {

namespace {

// Lengths first, then each byte pair with 0x20 OR-ed in, which maps 'A'..'Z' onto 'a'..'z', so
// "XOAuth2" matches "xoauth2".
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

}  // namespace

std::optional<Pop3Auth> ParsePop3Auth(std::string_view name) {
  if (same(name, "user")) return Pop3Auth::kUser;
  if (same(name, "xoauth2")) return Pop3Auth::kXOAuth2;
  if (same(name, "oauthbearer")) return Pop3Auth::kOAuthBearer;
  return std::nullopt;
}

std::optional<SmtpAuth> ParseSmtpAuth(std::string_view name) {
  if (same(name, "plain")) return SmtpAuth::kPlain;
  if (same(name, "login")) return SmtpAuth::kLogin;
  if (same(name, "xoauth2")) return SmtpAuth::kXOAuth2;
  if (same(name, "oauthbearer")) return SmtpAuth::kOAuthBearer;
  return std::nullopt;
}

std::string_view MechanismName(bool oauthbearer) { return oauthbearer ? "OAUTHBEARER" : "XOAUTH2"; }

std::string XOAuth2Response(std::string_view user, std::string_view token) {
  std::string r = "user=";
  r += user;
  r += "\x01"
       "auth=Bearer ";
  r += token;
  r += "\x01\x01";
  return r;
}

std::string OAuthBearerResponse(std::string_view user, std::string_view host, int port, std::string_view token) {
  std::string r = "n,a=";
  // Traced for "a,b=c@x": the comma becomes =2C and the equals sign =3D, giving "a=2Cb=3Dc@x", so
  // the user cannot end the a= field early.
  for (char ch : user) {
    if (ch == ',') r += "=2C";
    else if (ch == '=') r += "=3D";
    else r += ch;
  }
  r += ",\x01"
       "host=";
  r += host;
  r += "\x01"
       "port=";
  r += std::to_string(port);
  r += "\x01"
       "auth=Bearer ";
  r += token;
  r += "\x01\x01";
  return r;
}

std::string_view OAuth2ErrorAnswer(bool oauthbearer) { return oauthbearer ? "AQ==" : ""; }

}  // namespace quorvin::net
