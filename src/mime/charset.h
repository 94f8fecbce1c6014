// Character sets of names in MIME headers: converting the bytes of a named
// charset to UTF-8 (through iconv, so every charset the C library knows),
// and the encoded words of RFC 2047 ("=?iso-8859-1?Q?na=EFve?=") that mail
// programs also write inside quoted parameter values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvin::mime {

// The bytes converted from charset to UTF-8; nothing when the charset is
// unknown or the bytes are not valid in it. A language suffix ("utf-8*en")
// is ignored. UTF-8 and US-ASCII input is checked, not converted.
std::optional<std::string> toUTF8(std::string_view charset, std::string_view bytes);

// s with every well-formed encoded word ("=?charset?B?...?=" or
// "=?charset?Q?...?=") replaced by its text in UTF-8. White space between
// two encoded words is dropped, and adjacent words in the same charset are
// converted together (a character may be split between them). A word that
// does not decode (unknown charset, bad base64) stays as it is written.
std::string decodeEncodedWords(std::string_view s);

}  // namespace quorvin::mime
