/*
 * Builds the path of a node's activity log and appends one timestamped line per call to it,
 * echoing lines of kind '!' to standard error first. Path puts the node number into the configured
 * log name and falls back to a per-node name in the system directory; the two queue paths are
 * fixed names in that directory.
 */
#include "bbs/log.h"

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/system.h"

namespace quorvin::bbs {

namespace {
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes just past the inserted text, so a replacement that itself contains from is
  // not expanded again.
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
}
}  // namespace

std::string Path(const GlobalCfg& g, int node) {
  std::string p = g.RaConfig.LogFileName;
  std::string n = std::to_string(node);
  ReplaceAll(p, "*N", n);
  ReplaceAll(p, "*n", n);
  // An empty configured name stays empty after substitution, so node 3 then logs to tarvik3.log in
  // SysPath.
  if (!p.empty()) return p;
  return platform::Join(g.RaConfig.SysPath, fmt::format("tarvik{}.log", node));
}

void WriteLogOnly(const GlobalCfg& g, int node, char kind, std::string_view msg) {
  auto f = platform::File::Open(Path(g, node), platform::File::kWrite | platform::File::kCreate |
                                                   platform::File::kAppend);
  // A log that cannot be opened drops the line without telling the caller.
  if (!f) return;
  std::tm tm = platform::ToLocal(platform::Now()).tm;
  std::string line = fmt::format("{:02d}-{:02d}-{:04d} {:02d}:{:02d}:{:02d}  {}  {}\r\n", tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, kind, msg);
  (void)f->Write(line);
}

void Write(const GlobalCfg& g, int node, char kind, std::string_view msg) {
  if (kind == '!') platform::Err(fmt::format(" ! {}\n", msg));
  WriteLogOnly(g, node, kind, msg);
}

std::string EmailOutPath(const GlobalCfg& g) { return platform::Join(g.RaConfig.SysPath, "emailout.tvk"); }
std::string EmailInPath(const GlobalCfg& g) { return platform::Join(g.RaConfig.SysPath, "email_in.tvk"); }

}  // namespace quorvin::bbs
