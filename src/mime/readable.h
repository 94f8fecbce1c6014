// What a careful mail reader shows of an incoming message: its header
// fields decoded, its text decoded to UTF-8, and its attachments.
//
// Which text: the body a mail reader shows. In multipart/alternative the
// alternative that holds plain text, else the first that holds any text
// (its HTML rendered to text, html_text.h); in multipart/related the root
// part; in every other multipart (mixed, report, signed, ...) the texts of
// all parts, in order, each separated from the one before by an empty line
// (a mailing list's footer in a second part is read too). A text part is
// text/plain or text/html that is not an attachment (it has no file name
// and no "attachment" disposition). Transfer encodings are undone, the
// declared charset converted (bbs_charset.h says how unlabelled and
// mislabelled text is read), line ends made LF, control characters other
// than tab removed, white space at its end dropped.
//
// Which files: every part with a file name or an "attachment" disposition,
// unnamed parts of type image, audio, video, application or model, other
// text types (a calendar invitation is attach.ics), and embedded messages
// (message/rfc822, a forwarded mail) as "<its subject>.eml". Files of every
// alternative are kept, so that an image of the HTML alternative is not
// lost when the plain text is shown.
//
// Real mail's damage does not hide content: a leading mbox "From " line is
// skipped; header lines without a colon are passed over; an empty part, a
// repeated delimiter line, stray lines between parts or a missing closing
// delimiter do not end the walk; a multipart without its boundary is read
// as text. A part whose header cannot be read (a raw control character such
// as 0x01, ESC or DEL in it) is passed over and the walk goes on: its body,
// when it has one, is kept as a file as it stands (attach.bin, unless its
// bytes show a PNG, GIF or JPEG image). Header values are cut at 64 KiB and
// multiparts nested deeper than 50 levels are not walked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mime/message.h"
#include "mime/mime.h"
#include "mime/rfc822.h"

namespace quorvin::mime {

struct ReadableMail {
  Header header;  // every field, unfolded, values as received
  std::string text;  // UTF-8, LF line ends, no trailing line end
  std::vector<mimeFile> files;
  int damagedParts = 0;  // parts whose header could not be read
};

ReadableMail ReadMail(std::string_view raw);

// A header value as text: bytes that are not UTF-8 read as Windows-1252,
// encoded words (RFC 2047) decoded, control characters made blanks, blanks
// around it removed.
std::string HeaderText(std::string_view value);

// The value of the first header field of that name ("To:", the colon
// optional), unfolded and read as HeaderText; "" when there is none. A
// leading mbox "From " line is passed over.
std::string DecodedHeaderValue(std::string_view field, std::string_view message);
// The same without decoding: the value as received, unfolded and trimmed.
std::string UnfoldedHeaderValue(std::string_view field, std::string_view message);
// ToNameOf the decoded value of the message's first field of that name.
std::string ExtractToNameDecoded(std::string_view message, bool mailAddress, std::string_view field);

// A decoded text made tidy for a message base: line ends LF, control
// characters other than tab removed, white space at the end removed (blanks
// at the ends of lines stay: format=flowed text needs them).
std::string TidyText(std::string_view utf8);

// The parts of a multipart body: the texts between its delimiter lines (the
// line end before a delimiter belongs to it), as views into body. Nothing
// before the first delimiter or after the closing one; a body that ends
// without the closing one ends its last part there. Empty when no
// delimiter is found.
std::vector<std::string_view> SplitMultipart(std::string_view body, std::string_view boundary);
// A part's body with its transfer encoding undone the way mail readers do
// it: base64 skips what is not base64, quoted-printable keeps what is not
// well-formed as written, other encodings give the data as it is.
std::string DecodeBody(std::string_view encoding, std::string_view data);

// Reads header fields leniently from text at pos, leaving pos after the
// empty line that ends them (or at the end). Continuation lines are joined
// as RFC 5322 unfolds them (the line break goes, the blank stays); a line
// without a colon is passed over; a value is cut at 64 KiB.
Header ReadHeaderLenient(std::string_view text, std::size_t& pos);

}  // namespace quorvin::mime
