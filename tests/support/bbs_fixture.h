// Builds a small BBS in a temporary directory: CONFIG.RA, CONFIG.TVK,
// MESSAGES.RA, MESSAGES.TVK and AKAS.BBS, written with the record codec.
#pragma once

#include <string>
#include <vector>

#include "bbs/addr.h"
#include "bbs/areas.h"
#include "bbs/config.h"
#include "support/temp_dir.h"

namespace quorvin::testing {

struct BbsFixture {
  TempDir dir;
  bbs::Config config;  // written as CONFIG.RA by WriteAll
  std::vector<bbs::MessageArea> areas;
  std::vector<bbs::TvkMessage> tvk;
  std::vector<bbs::Addr> akas;  // addresses 10, 11, ...

  // A system in dir(): SysPath = dir/, sysop "Sysop Name", address 2:280/1.0
  // and no areas.
  BbsFixture();
  std::string SysDir() const { return dir.path() + "/"; }
  // Adds an area whose JAM base is dir/msgs/<name>.
  bbs::MessageArea& AddArea(std::uint16_t num, const std::string& name, const std::string& group = "");
  // Writes every file (the file names in upper case, as a DOS BBS has them).
  void WriteAll() const;
  // Loads the configuration the way the program does, from the system dir.
  bbs::GlobalCfg Load() const;
};

}  // namespace quorvin::testing
