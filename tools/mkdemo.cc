// Builds a small demo BBS in a directory: the configuration, one Internet
// mail area with its extension record, and a user base. The area's
// attachments go to file area 1 of FILES.RA. Used by scripts/demo.sh and
// the collect benchmark.
//
//   quorvin_mkdemo DIR [--to ADDRESS]
//       the sending BBS: two new messages to ADDRESS (default
//       friend@quorvin.test) in the area's JAM base, a plain one and a file
//       attach whose directory holds a text file and a binary file; users
//       Demo Sysop and Friend
//   quorvin_mkdemo DIR --bbs 2 [--handle NAME]
//       the receiving BBS: an empty area and the users Second Sysop and
//       Bob Remote, whose handle (default box1) is the local part of the
//       address his Internet mail comes to
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bbs/areas.h"
#include "bbs/config.h"
#include "bbs/files.h"
#include "bbs/userbase.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"

using namespace quorvin;

int main(int argc, char** argv) {
  std::string dir, to = "friend@quorvin.test", handle = "box1";
  bool second = false;
  bool ok = argc >= 2;
  for (int i = 1; ok && i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--to" && i + 1 < argc) {
      to = argv[++i];
    } else if (arg == "--handle" && i + 1 < argc) {
      handle = argv[++i];
    } else if (arg == "--bbs" && i + 1 < argc) {
      std::string n = argv[++i];
      ok = n == "1" || n == "2";
      second = n == "2";
    } else if (dir.empty() && !arg.starts_with("--")) {
      dir = arg;
    } else {
      ok = false;
    }
  }
  if (!ok || dir.empty()) {
    std::fprintf(stderr, "usage: %s DIR [--to ADDRESS]\n       %s DIR --bbs 2 [--handle NAME]\n", argv[0], argv[0]);
    return 2;
  }
  bbs::Config c;
  c.SysPath = dir;
  c.MsgBasePath = dir + "/msgbase";
  c.Sysop = second ? "Second Sysop" : "Demo Sysop";
  c.SystemName = second ? "Quorvin Second Demo BBS" : "Quorvin Demo BBS";
  c.Address[0] = bbs::Addr{2, 280, static_cast<std::uint16_t>(second ? 2 : 1), 0};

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
  // FILES.RA holds 40 characters of path: a longer one would be cut (and
  // name another directory), so it is then given relative to the system
  // directory, in which quorvin runs.
  fa.FilePath = dir + "/files/mail";
  if (fa.FilePath.size() > 40) fa.FilePath = "files/mail";

  std::string users, usersIdx;
  std::vector<std::pair<std::string, std::string>> people{{"Demo Sysop", ""}, {"Friend", ""}};
  if (second) people = {{"Second Sysop", ""}, {"Bob Remote", handle}};
  for (const auto& [name, alias] : people) {
    bbs::userbase::User u;
    u.Name = name;
    u.Handle = alias;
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
  if (second) {
    std::printf("demo BBS 2 in %s: CONFIG.RA, MESSAGES.RA (area 1 \"%s\", empty), MESSAGES.TVK,\n"
                "  users.bbs and usersidx.bbs (Second Sysop, Bob Remote with the handle %s),\n"
                "  FILES.RA (file area 1 \"%s\" in files/mail, which takes area 1's attachments)\n",
                dir.c_str(), a.Name.c_str(), handle.c_str(), fa.Name.c_str());
    return 0;
  }
  jam::Article plain;
  plain.From = "Demo Sysop";
  plain.To = to;
  plain.Subject = "Hello from the BBS";
  plain.Body = "Hi,\nthis message was written on the demo BBS.\n";
  plain.Kludges = {"MSGID: 2:280/1 00000001", "INTL 2:280/1 2:280/1"};

  std::string upload = dir + "/attach/upload1";
  if (auto s = platform::MakeDirs(upload); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  std::string logo;  // every byte value, twice: what a text-mode copy would spoil
  for (int k = 0; k < 512; ++k) logo += static_cast<char>(k & 0xff);
  for (auto [name, data] : {std::pair<const char*, std::string>{"report.txt", "Quarterly report of the demo BBS.\n"},
                            {"logo.bin", logo}}) {
    if (auto s = platform::WriteFileAtomic(upload + "/" + name, data); !s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      return 1;
    }
  }
  jam::Article attach;
  attach.From = "Demo Sysop";
  attach.To = to;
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
              "  two new messages to %s in msgbase/email (one plain, one file attach of\n"
              "  attach/upload1: report.txt and logo.bin),\n"
              "  users.bbs and usersidx.bbs (Demo Sysop, Friend),\n"
              "  FILES.RA (file area 1 \"%s\" in files/mail, which takes area 1's attachments)\n",
              dir.c_str(), a.Name.c_str(), to.c_str(), fa.Name.c_str());
  return 0;
}
