// The BBS's activity log: lines "MM-DD-YYYY HH:MM:SS  K  message\r\n",
// appended with one write each to a freshly opened file. Logging never fails
// the caller.
#pragma once

#include <string>
#include <string_view>

#include "bbs/config.h"

namespace quorvin::bbs {

std::string Path(const GlobalCfg& g, int node);
void Write(const GlobalCfg& g, int node, char kind, std::string_view msg);

// Queue file paths in the system directory.
std::string EmailOutPath(const GlobalCfg& g);
std::string EmailInPath(const GlobalCfg& g);

}  // namespace quorvin::bbs
