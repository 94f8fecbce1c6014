// Paths as the BBS files hold them: DOS paths in which '\' and '/' both
// separate and a leading "C:" names a drive. These helpers only look at the
// text; fs.h turns such a path into a native one.
#pragma once

#include <string>
#include <string_view>

namespace quorvin::platform {

constexpr bool IsSep(char c) { return c == '\\' || c == '/'; }

// True when the path starts with a drive letter and its colon ("C:", "c:\BBS").
bool HasDrive(std::string_view path);

// The path without its trailing separators: "C:\BBS\" is "C:\BBS", and a path
// of separators only is "". A configured directory takes this form (after
// base::Trim) before it is compared or joined.
std::string StripTrailingSeps(std::string_view path);

}  // namespace quorvin::platform
