// Content transfer encodings: base64 (standard alphabet, RFC 4648) and
// quoted-printable (RFC 2045).
//
// Decoding is lenient in the ways that mail in the wild needs: base64 may
// come with or without its closing '=' characters and with blanks and line
// ends anywhere; quoted-printable accepts bare LF line ends, lower-case hex
// digits, trailing blanks after a soft line break and a literal '=' that is
// not followed by two hex digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvin::mime {

// The base64 text of data, '=' filled, on one line.
std::string EncodeBase64(std::string_view data);
// The base64 text of data cut into lines of lineLen characters (the last may
// be shorter), each followed by CR LF. Empty data gives empty text.
std::string EncodeBase64Lines(std::string_view data, std::size_t lineLen = 76);

// Decodes base64 text. Space, tab, CR and LF are skipped wherever they stand.
// The text must either be padded (a multiple of four characters, ending in
// "=" or "==" where the last group is short) or carry no '=' at all (then a
// last group of one character is refused). Bits left over in the last group
// are ignored. Anything else, a character outside the alphabet included,
// gives nothing.
std::optional<std::string> DecodeBase64(std::string_view text);

// Result of quoted-printable decoding: the bytes decoded up to the first
// fault, and whether the whole text was read without one.
struct QPResult {
  std::string data;
  bool ok = true;
};
// Decodes quoted-printable text. Each line keeps its own line end (CR LF or
// LF); blanks at the end of a line are dropped; "=" at the end of a line
// (blanks after it allowed) joins it to the next. Faults: a control byte
// other than tab, CR and LF; "=" that ends a line's content without being a
// soft line break ("a==" at a line end) or is followed by a CR; a soft line
// break followed by a lone CR; a text whose only content on its last line is
// "=".
QPResult DecodeQuotedPrintable(std::string_view text);

}  // namespace quorvin::mime
