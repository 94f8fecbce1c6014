// Repacking a composed Internet message as a MIME multipart message: one
// text part with the body, then one base64 part per attached file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::mime {

// A file to attach: its name (the last element of its path) and its bytes,
// none when it could not be read.
struct AttachedFile {
  std::string name;
  // Gives the file's bytes, nothing when it cannot be read. Called once, as
  // the file's part is written, so that one file at a time is in memory.
  std::function<std::optional<std::string>()> read;
};

// What goes with a message: the files in order, the boundary of the
// multipart, and whether a subject names a directory (the attach directory
// of a file-attach message).
struct Attachments {
  std::vector<AttachedFile> files;
  std::string boundary;
  std::function<bool(std::string_view)> namesDir;
};

// The multipart/mixed message of rfc822 and the files (a file that cannot be
// read is left out). No files returns rfc822 unchanged. The Subject becomes the
// single file's name (or "File attach") when it is empty or names a
// directory.
//
// With labelled, rfc822 is a message that labels its own text (MIME-Version,
// Content-Type, Content-Transfer-Encoding, folded fields): its labels go to
// the text part, its Subject is kept as written (the file's name when it is
// empty), and file names that are not ASCII are written in RFC 2231 form.
std::string mimeAttachFiles(std::string_view rfc822, const Attachments& a, bool labelled = false);

}  // namespace quorvin::mime
