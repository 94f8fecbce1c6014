// The BBS's activity log: lines "MM-DD-YYYY HH:MM:SS  K  message\r\n",
// appended with one write each to a freshly opened file. Logging never fails
// the caller.
//
// A line of kind '!' reports an error or a warning: it goes to standard
// error too (" ! message"), so that it reaches the sysop when the log
// cannot be written or standard output is discarded (cron).
#pragma once

#include <string>
#include <string_view>

#include "bbs/config.h"

namespace quorvin::bbs {

std::string Path(const GlobalCfg& g, int node);
void Write(const GlobalCfg& g, int node, char kind, std::string_view msg);
// The line for the log alone: its text is on standard error already.
void WriteLogOnly(const GlobalCfg& g, int node, char kind, std::string_view msg);

// Queue file paths in the system directory.
std::string EmailOutPath(const GlobalCfg& g);
std::string EmailInPath(const GlobalCfg& g);

}  // namespace quorvin::bbs
