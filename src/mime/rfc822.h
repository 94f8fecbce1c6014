// Helpers for Internet messages held as bytes: header lines, an empty line,
// the body.
//
// Messages may end in zero bytes (the queue files store each body with a
// closing zero); the helpers that take a whole message drop them first.
// Line ends on input may be CR LF, a bare LF or a bare CR; lines the helpers
// write end in CR LF. The header is the run of lines up to the first empty
// line. A field is found by its name with the colon ("To:"), as a prefix of
// the line and without regard to case; folded continuation lines are not
// joined, so a field's value is what stands on its first line. "White
// space" is Unicode white space. None of these keeps state or reports
// errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"

namespace quorvin::mime {

// The Internet domain under which FTN addresses are written as host names
// (p<point>.f<node>.n<net>.z<zone>.<domain>) when the sysop gives no mail
// domain of his own.
inline constexpr std::string_view DefaultFtnDomain = "fidonet.org";

// Longest header line kept: a longer line is cut to this many bytes before
// the message is taken apart, so that a hostile line costs no more memory
// than this, however long it is.
inline constexpr std::size_t HeaderLineCap = 64 * 1024;

// b without its trailing zero bytes.
std::string nulTrim(std::string_view b);
// The same as a view into b.
std::string_view nulTrimView(std::string_view b);
// The message with every header line longer than cap bytes cut to cap (back
// to the start of a character in UTF-8 text), its line end kept; nothing
// when no line is that long, so that the message is used as it is. Header
// lines are those before the first empty line, a line ending at CR LF, a
// lone CR or a lone LF (the earliest end any reader of the message finds).
std::optional<std::string> capHeaderLines(std::string_view raw, std::size_t cap = HeaderLineCap);
// The lines of a message (trailing zeros dropped), without line ends. A text
// that ends in a line end has a last, empty line; an empty text is one empty
// line.
std::vector<std::string> msgLines(std::string_view body);
// The value of field on this line (the rest after the name, trimmed), if the
// line starts with the name.
std::optional<std::string> firstField(std::string_view field, std::string_view line);
// The last message id of a References value, the message's parent: its
// last "<...>", or, without angle brackets, its last word; "" when there is
// none.
std::string lastReference(std::string_view refs);
// The first header line that holds field, unchanged; "" when there is none.
std::string GetFieldLine(std::string_view field, std::string_view body);
// The value of the first header line that holds field; "" when there is none.
std::string headerValue(std::string_view field, std::string_view body);
// The bare address of an address field: the text between the first '<' and
// the last '>' when both are there in that order, else the whole (trimmed).
std::string GetRawEmail(std::string_view s);
// A BBS user name from an address field value: in address form the local
// part with dots made blanks ("John.Smith@x" gives "John Smith"), else the
// display name before '<' without its quotes.
std::string ToNameOf(std::string_view value, bool mailAddress);
// A BBS user name from an address field of the message. In address form
// (mailAddress) the local part with dots made blanks ("John.Smith@x" gives
// "John Smith"); otherwise the display name before '<' without its quotes.
std::string ExtractToName(std::string_view body, bool mailAddress, std::string_view field);
// The Internet address of a BBS user: from itself when it holds '@';
// otherwise the name in lower case (every letter Unicode gives a lower-case
// form) with blanks made dots, at host, or, with an empty host, at the FTN host name of addr under ftnDomain.
std::string MakeHostEmail(std::string_view host, std::string_view from, const base::Addr& addr,
                          std::string_view ftnDomain = DefaultFtnDomain);

// Each line with CR LF, then the message (trailing zeros dropped).
std::string prependLines(std::string_view body, const std::vector<std::string>& lines);
// The message with an empty line and the lines of a disclaimer (the bytes
// of its file, each line CR LF ended) behind it.
std::string appendDisclaimer(std::string_view body, std::string_view disclaimer);
// A decimal integer with an optional sign, white space around allowed;
// anything else is 0, and values beyond 32 bits give the nearest limit.
std::int32_t atoiMail(std::string_view s);
// Whether s starts with p without regard to ASCII case.
bool hasPrefixFold(std::string_view s, std::string_view p);
// Number of lines: LF bytes plus one, less one when the text ends in LF; 0
// for empty text.
int countLines(std::string_view s);
std::string strconvI(std::int64_t n);
// s with every CR and LF made a blank: for texts from a message base that go
// into one header line.
std::string oneLine(std::string_view s);

}  // namespace quorvin::mime
