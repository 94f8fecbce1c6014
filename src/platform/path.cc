/*
 * Text-only path helpers that test for a drive letter and trim trailing separators without
 * touching the file system.
 */
#include "platform/path.h"

namespace quorvin::platform {

bool HasDrive(std::string_view path) {
  // Needs two characters and an ASCII letter, so "C" alone or "1:" gives false.
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

std::string StripTrailingSeps(std::string_view path) {
  while (!path.empty() && IsSep(path.back())) path.remove_suffix(1);
  return std::string(path);
}

}  // namespace quorvin::platform
