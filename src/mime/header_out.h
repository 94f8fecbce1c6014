// Writing header fields of outgoing mail: non-ASCII text as RFC 2047
// encoded words (UTF-8, "Q" encoding), and lines folded at 78 characters
// where a blank allows (RFC 5322), so that every receiver reads the names
// and subjects as they were written.
#pragma once

#include <string>
#include <string_view>

namespace quorvin::mime {

// Unstructured text (a Subject): ASCII text as it is; each run of words
// that holds non-ASCII characters becomes encoded words of at most 75
// characters, the ASCII words around it stay as they are.
std::string EncodeUnstructured(std::string_view utf8);
// A display name: ASCII names as a quoted string (with '"' and '\'
// escaped), others as encoded words.
std::string EncodePhrase(std::string_view utf8);
// An address field value ("Name <addr>" or a bare address) with its display
// name encoded (EncodePhrase); quotes around the name are dropped first.
// A value without '<' is taken as an address when it holds '@', else as a
// name alone.
std::string EncodeAddressField(std::string_view utf8);

// "Name: value" and CR LF, folded before blanks so that no line passes 78
// characters where a blank allows it (a longer word stays whole).
std::string FoldedField(std::string_view name, std::string_view value);

// The bytes with each one that `plain` refuses written as `mark` and two
// upper-case hex digits ("=C3=BC" of Q encoding, "%C3%BC" of RFC 2231).
std::string HexEscape(std::string_view bytes, char mark, bool (*plain)(unsigned char));

// Quoted-printable of text with CR LF line ends (RFC 2045): lines of at
// most 76 characters, soft breaks where longer, '=' and bytes outside
// printable ASCII as =XX, blanks at a line's end encoded.
std::string EncodeQuotedPrintable(std::string_view text);

}  // namespace quorvin::mime
