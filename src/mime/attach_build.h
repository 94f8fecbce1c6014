// Repacking a composed Internet message as a MIME multipart message: one
// text part with the body, then one base64 part per attached file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvin::mime {

// True when the text, trimmed and without trailing separators, names an
// existing directory (the subject of a file-attach message names its attach
// directory).
bool isAttachDirSubject(std::string_view s);

// The multipart/mixed message of rfc822 and the files at paths (read whole;
// a file that cannot be read is left out). An empty list returns rfc822
// unchanged. The Subject becomes the single file's name (or "File attach")
// when it is empty or names a directory; the boundary is "Tarvik-<ns>" from
// the platform clock.
//
// With labelled, rfc822 is a message that labels its own text (MIME-Version,
// Content-Type, Content-Transfer-Encoding, folded fields): its labels go to
// the text part, its Subject is kept as written (the file's name when it is
// empty), and file names that are not ASCII are written in RFC 2231 form.
std::string mimeAttachFiles(std::string_view rfc822, const std::vector<std::string>& paths, bool labelled = false);

}  // namespace quorvin::mime
