// Builds a small BBS in a temporary directory: CONFIG.RA, CONFIG.TVK,
// MESSAGES.RA, MESSAGES.TVK, AKAS.BBS and the user base, written with the
// record codec.
#pragma once

#include <string>
#include <vector>

#include "base/addr.h"
#include "bbs/areas.h"
#include "bbs/config.h"
#include "bbs/userbase.h"
#include "jam/jam.h"
#include "support/temp_dir.h"

namespace quorvin::testing {

struct BbsFixture {
  TempDir dir;
  bbs::Config config;  // written as CONFIG.RA by WriteAll
  std::vector<bbs::MessageArea> areas;
  std::vector<bbs::TvkMessage> tvk;
  std::vector<base::Addr> akas;  // addresses 10, 11, ...
  // Written as users.bbs and usersidx.bbs in the system directory when not
  // empty (AddUser fills in what a BBS would).
  std::vector<bbs::userbase::User> users;

  // A system in dir(): SysPath = dir/, sysop "Sysop Name", address 2:280/1.0
  // and no areas.
  BbsFixture();
  std::string SysDir() const { return dir.path() + "/"; }
  // Adds an area whose JAM base is dir/msgs/<name>.
  bbs::MessageArea& AddArea(std::uint16_t num, const std::string& name, const std::string& group = "");
  // Adds a user with this name and handle; the record can be changed further.
  bbs::userbase::User& AddUser(const std::string& name, const std::string& handle = "");
  // Writes every file (the file names in upper case, as a DOS BBS has them;
  // the user base in lower case, where the program looks for it).
  void WriteAll() const;
  // Loads the configuration the way the program does, from the system dir.
  bbs::GlobalCfg Load() const;
  // The readable articles of an area's JAM base, in the order of its index.
  std::vector<jam::Article> Articles(std::size_t area = 0) const;
};

}  // namespace quorvin::testing
