// Content transfer encodings: quoted-printable (RFC 2045); base64 is in
// base/base64.h.
//
// Decoding is lenient in the ways that mail in the wild needs:
// quoted-printable accepts bare LF line ends, lower-case hex
// digits, trailing blanks after a soft line break and a literal '=' that is
// not followed by two hex digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvin::mime {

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
