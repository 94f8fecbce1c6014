// Builds a small demo BBS in a directory: the configuration, one Internet
// mail area and its extension record. Used by scripts/demo.sh.
#include <cstdio>
#include <string>

#include "bbs/areas.h"
#include "bbs/config.h"
#include "platform/fs.h"

using namespace quorvin;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  bbs::Config c;
  c.SysPath = dir;
  c.MsgBasePath = dir + "/msgbase";
  c.Sysop = "Demo Sysop";
  c.SystemName = "Quorvin Demo BBS";
  c.Address[0] = bbs::Addr{2, 280, 1, 0};

  bbs::MessageArea a;
  a.AreaNum = 1;
  a.Name = "Internet mail";
  a.Typ = bbs::MsgInternet;
  a.JAMBase = dir + "/msgbase/email";
  bbs::TvkMessage t;
  t.AreaNum = 1;
  t.GroupName = "email";

  for (auto [name, data] : {std::pair<const char*, std::string>{"CONFIG.RA", bbs::EncodeConfig(c)},
                            {"MESSAGES.RA", bbs::EncodeMessageArea(a)},
                            {"MESSAGES.TVK", bbs::EncodeTvkMessage(t)}}) {
    if (auto s = platform::WriteFileAtomic(platform::Join(dir, name), data); !s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      return 1;
    }
  }
  if (auto s = platform::MakeDirs(dir + "/msgbase"); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  std::printf("demo BBS in %s: CONFIG.RA, MESSAGES.RA (area 1 \"%s\"), MESSAGES.TVK\n", dir.c_str(),
              a.Name.c_str());
  return 0;
}
