// Taking an incoming MIME message apart: its binary attachments are decoded
// and named, and the message is reduced to its header block and one text
// body. Nothing here fails: what cannot be read as MIME is passed on
// unchanged. No character set conversion is made; text keeps the bytes the
// transfer decoding gives.
//
// Which text wins: on each multipart level the first non-empty text/plain
// (or untyped) part; without one, the other texts of the level (text/html
// and the like, and the texts of nested multiparts) joined by CR LF.
// Which parts are files: every part with a file name, and unnamed parts of
// type image, audio, video, application or model. Files are listed depth
// first in the order of the message. File names are text: a name given in
// RFC 2231 form is converted from its charset to UTF-8, and encoded words
// (RFC 2047) in a plain name are decoded, before the name is cleaned.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mime/media_type.h"
#include "mime/message.h"

namespace quorvin::mime {

// One decoded attachment.
struct mimeFile {
  std::string Name;  // never empty (see sniffAttachName)
  std::string Type;  // media type in lower case without parameters; may be empty
  std::string Data;  // decoded content
};

struct ParsedMIME {
  std::string out;               // the message to keep: header block and text
  std::vector<mimeFile> files;
  int damagedParts = 0;          // parts whose header could not be read
};

// A message without Content-Type, with an unreadable one, or a single text
// part comes back unchanged with no files. A multipart message comes back as
// its header block (CR LF line ends, MIME fields included), an empty line and
// its text with CR LF line ends. A single binary part comes back as its
// header block and an empty body, with the part as the one file.
ParsedMIME parseMIME(std::string_view raw);

struct WalkResult {
  std::string text;
  std::vector<mimeFile> files;
  int damaged = 0;  // parts whose header could not be read
};
// One multipart level (and the levels nested in it). An empty boundary makes
// the whole body the text. Multiparts nested more than 50 levels deep are
// dropped unread. A part whose header cannot be read is passed over and the
// walk goes on; its body, when it has one, is kept as a file as it stands
// (named attach.bin, unless its bytes show a PNG, GIF or JPEG image).
WalkResult walkMultipart(std::string_view body, std::string_view boundary);

// Undoes a Content-Transfer-Encoding (base64 or quoted-printable, named in
// any case with blanks around). Data that does not decode, and every other
// encoding, come back unchanged.
std::string decodeTransfer(std::string_view enc, std::string_view data);
// s without spaces, tabs, CRs and LFs.
std::string stripWS(std::string_view s);

// Splits a message at its first empty line. Both parts have LF line ends;
// hdr has no line end after its last line. Without an empty line the whole
// text is hdr and body is empty.
struct HeadersBody {
  std::string hdr, body;
};
HeadersBody splitHeadersBody(std::string_view raw);

// The file name of a part: the Content-Disposition "filename", else the
// Content-Type "name", else "".
std::string partFileName(std::string_view disp, const MediaParams& params);
// The file name a part's header gives, as UTF-8 text: the last path element
// of the Content-Disposition "filename", else the Content-Type "name"; ""
// when neither is there.
std::string headerFileName(const Header& h, const MediaType& ct);
// Whether a part is taken as an attachment.
bool isBinaryAttachPart(std::string_view media, std::string_view fn);
// The final file name of an attachment: a telling name is kept; a generic
// one ("attach.*", "*.bin", "*.dat", "*.tmp", "att00001.txt") gives way to
// attach.png, attach.gif or attach.jpg when the data shows one of those.
// Applying it to its own result with the same data gives the same name.
std::string sniffAttachName(std::string_view media, std::string_view fn, std::string_view data);
// The name before sniffing: the cleaned file name, or "attach." and the
// subtype of the media type (jpeg as jpg, octet-stream as bin), or
// "attach.bin".
std::string defaultAttachName(std::string_view media, std::string_view fn);
// Whether a name says nothing about the file.
bool genericAttachName(std::string_view name);
// The last path element of a name (backslashes count as slashes, a drive
// letter or //host/share prefix is dropped), trimmed, control characters
// made '_'; "attach.bin" when nothing usable is left.
std::string safeAttachName(std::string_view name);

}  // namespace quorvin::mime
