// The body of outgoing mail: a UTF-8 text labelled with the charset and
// transfer encoding that carry it intact, the re-encoding for servers
// without 8BITMIME, and text added to a message after it was composed (the
// disclaimer).
#pragma once

#include <string>
#include <string_view>

namespace quorvin::mime {

// A text body ready to send, with the values of its two labels.
struct TextBody {
  std::string contentType;  // "text/plain; charset=UTF-8", or charset=US-ASCII when it is
  std::string encoding;     // "7bit", "8bit", or "quoted-printable" when a line passes 998 octets
  std::string body;         // the encoded text, CR LF line ends
};
// Encodes UTF-8 text (any line ends) for sending.
TextBody EncodeTextBody(std::string_view utf8);

// Whether the message (or one of its parts, at any depth) is declared
// "Content-Transfer-Encoding: 8bit" and holds bytes above 127: such a
// message is announced with BODY=8BITMIME, and needs ToSevenBit for a
// server that does not offer it.
bool Needs8BitMime(std::string_view message);
// The message with each such part re-encoded as quoted-printable and
// labelled so; the rest byte for byte as it was.
std::string ToSevenBit(std::string_view message);

// The message with text appended to its text: the body of a text/plain
// message, or of the first part of a multipart message when that is
// text/plain, is decoded, an empty line and the text (UTF-8) are added and
// the body is encoded again (EncodeTextBody), its labels rewritten. Nothing
// changes when there is no such text part.
std::string AppendToText(std::string_view message, std::string_view utf8);

}  // namespace quorvin::mime
