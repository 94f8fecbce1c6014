/*
 * Builds outgoing attachments from an attach directory: listAttachFiles collects its regular
 * files, skipping subdirectories and names ProtocolJunk matches, and attachFiles wraps them with
 * the message into a MIME body. attachRoot and insideAttachRoot decide which directories may be
 * read at all, by comparing resolved real paths.
 */
#include "actions/attach_out.h"

#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "mime/attach_build.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/system.h"

namespace quorvin::actions {

namespace {

constexpr std::array<std::string_view, 8> kProtocolJunk = {"DSZLOG",    "DSZ.AUD",   "DSZ.CTL",
                                                           "DSL.LOG",   "DSZ.LOG",   "SEXYZ.CTL",
                                                           "SEXYZ.LOG", "ZMODEM.TMP"};

}  // namespace

bool ProtocolJunk(std::string_view name) {
  // Only the last element counts, so "up/dsz.log " matches DSZ.LOG just like a bare name.
  std::string last = base::UpCase(base::Trim(platform::BaseName(name)));
  for (auto junk : kProtocolJunk)
    if (last == junk) return true;
  return false;
}

bool isAttachDirSubject(std::string_view s) {
  std::string d = platform::StripTrailingSeps(base::Trim(s));
  if (d.empty()) return false;
  auto st = platform::Stat(d);
  return st && st->is_dir;
}

// Each file is read only when mime::mimeAttachFiles calls its reader; the reader refers to the
// path in paths.
std::string attachFiles(std::string_view rfc822, const std::vector<std::string>& paths, bool labelled) {
  mime::Attachments a;
  for (const auto& path : paths) {
    a.files.push_back({.name = platform::BaseName(path), .read = [&path]() -> std::optional<std::string> {
                         auto data = platform::ReadFile(path);
                         if (!data) return std::nullopt;
                         return std::move(*data);
                       }});
  }
  // No boundary is made for an empty list, so the text comes back untouched.
  if (a.files.empty()) return std::string(rfc822);
  a.boundary = fmt::format("Tarvik-{}", platform::NowNanos());
  a.namesDir = isAttachDirSubject;
  return mime::mimeAttachFiles(rfc822, a, labelled);
}

std::vector<std::string> listAttachFiles(std::string_view dir_in) {
  std::string dir = base::Trim(platform::StripTrailingSeps(dir_in));
  std::vector<std::string> out;
  if (dir.empty()) return out;
  auto names = platform::ListDir(dir);
  if (!names) return out;
  for (const auto& name : *names) {
    std::string path = platform::Join(dir, name);
    auto st = platform::Stat(path);
    // A name that cannot be stat'ed is skipped too, so a file vanishing during the listing is
    // simply left out.
    if (!st || st->is_dir || ProtocolJunk(name)) continue;
    out.push_back(path);
  }
  return out;
}

std::string attachRoot(const bbs::GlobalCfg& g) {
  if (!g.RaConfig.AttachPath.empty()) return g.RaConfig.AttachPath;
  return base::ForceBack(platform::Join(g.RaConfig.SysPath, "attach"));
}

bool insideAttachRoot(const bbs::GlobalCfg& g, std::string_view dir) {
  auto root = platform::RealPath(platform::StripTrailingSeps(attachRoot(g)));
  auto real = platform::RealPath(platform::StripTrailingSeps(base::Trim(dir)));
  if (!root || !real) return false;
  if (*real == *root) return true;
  // The separator after the root keeps a sibling such as /bbs/attach2 from matching root
  // /bbs/attach; a root of "/" already ends in one, so it is not doubled.
  std::string prefix = *root == "/" ? "/" : *root + "/";
  return real->compare(0, prefix.size(), prefix) == 0;
}

}  // namespace quorvin::actions
