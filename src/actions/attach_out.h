// Outgoing file attaches. A message with the file-attach flag names, in its
// subject, a directory whose files travel with it. Only directories inside
// the attachment root are read, so a BBS user cannot mail out arbitrary files
// of the host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bbs/config.h"

namespace quorvin::actions {

// True for the files that file-transfer protocols leave behind in an upload
// directory (DSZLOG, DSZ.LOG, SEXYZ.CTL, ...), compared on the last path
// element, trimmed, without regard to case.
bool ProtocolJunk(std::string_view name);
// True when the text, trimmed and without trailing separators, names an
// existing directory (the subject of a file-attach message names its attach
// directory).
bool isAttachDirSubject(std::string_view s);
// The multipart/mixed message of rfc822 and the files at paths, each read
// whole (mime::mimeAttachFiles; a file that cannot be read is left out but
// still counts for the subject); the boundary is "Tarvik-<ns>" from the
// platform clock. An empty list returns rfc822 unchanged.
std::string attachFiles(std::string_view rfc822, const std::vector<std::string>& paths, bool labelled = false);
// The regular files of an attach directory, in ascending byte order of their
// names, without subdirectories and protocol leftovers; empty when the
// directory cannot be read.
std::vector<std::string> listAttachFiles(std::string_view dir);

// The attachment root: AttachPath, or the system directory's "attach" folder
// when that is empty.
std::string attachRoot(const bbs::GlobalCfg& g);
// True when dir, after resolving "..", "." and links, lies inside the
// attachment root (or is it). A root or directory that does not exist is not
// inside.
bool insideAttachRoot(const bbs::GlobalCfg& g, std::string_view dir);

}  // namespace quorvin::actions
