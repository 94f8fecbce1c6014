// Builds a small demo BBS in a directory: the configuration, one Internet
// mail area with its extension record, two new messages in the area's JAM
// base (a plain one and a file attach whose directory holds one file), and
// a user base with the sysop and the user Friend, to whom the demo's mail
// comes back. The area's attachments go to file area 1 of FILES.RA. Used by
// scripts/demo.sh and the collect benchmark.
#include <cstdio>
#include <string>

#include "bbs/areas.h"
#include "bbs/config.h"
#include "bbs/files.h"
#include "bbs/userbase.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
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
  t.AttachArea = 1;

  bbs::files::FilesArea fa;
  fa.AreaNum = 1;
  fa.Name = "Mail attachments";
  fa.FilePath = dir + "/files/mail";

  std::string users, usersIdx;
  for (const char* name : {"Demo Sysop", "Friend"}) {
    bbs::userbase::User u;
    u.Name = name;
    u.Security = 10;
    users += bbs::userbase::EncodeUser(u);
    usersIdx += bbs::userbase::EncodeUsersIdx(u);
  }

  for (auto [name, data] : {std::pair<const char*, std::string>{"CONFIG.RA", bbs::EncodeConfig(c)},
                            {"MESSAGES.RA", bbs::EncodeMessageArea(a)},
                            {"MESSAGES.TVK", bbs::EncodeTvkMessage(t)},
                            {"FILES.RA", bbs::files::EncodeFilesArea(fa)},
                            {"users.bbs", users},
                            {"usersidx.bbs", usersIdx}}) {
    if (auto s = platform::WriteFileAtomic(platform::Join(dir, name), data); !s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      return 1;
    }
  }
  if (auto s = platform::MakeDirs(dir + "/msgbase"); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  jam::Article plain;
  plain.From = "Demo Sysop";
  plain.To = "friend@quorvin.test";
  plain.Subject = "Hello from the BBS";
  plain.Body = "Hi,\nthis message was written on the demo BBS.\n";
  plain.Kludges = {"MSGID: 2:280/1 00000001", "INTL 2:280/1 2:280/1"};

  std::string upload = dir + "/attach/upload1";
  if (auto s = platform::MakeDirs(upload); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  (void)platform::WriteFileAtomic(upload + "/report.txt", "Quarterly report of the demo BBS.\n");
  jam::Article attach;
  attach.From = "Demo Sysop";
  attach.To = "friend@quorvin.test";
  attach.Subject = upload;
  attach.Body = "The report is attached.\n";
  attach.FAttach = true;

  for (const jam::Article* m : {&plain, &attach}) {
    if (auto n = jam::AppendMsg(jam::jamBase(a.JAMBase), *m); !n) {
      std::fprintf(stderr, "%s\n", n.error().text().c_str());
      return 1;
    }
  }
  std::printf("demo BBS in %s: CONFIG.RA, MESSAGES.RA (area 1 \"%s\"), MESSAGES.TVK,\n"
              "  two new messages in msgbase/email (one plain, one file attach of attach/upload1),\n"
              "  users.bbs and usersidx.bbs (Demo Sysop, Friend),\n"
              "  FILES.RA (file area 1 \"%s\" in files/mail, which takes area 1's attachments)\n",
              dir.c_str(), a.Name.c_str(), fa.Name.c_str());
  return 0;
}
