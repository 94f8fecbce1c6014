// Builds a small demo BBS in a directory: the configuration, one Internet
// mail area with its extension record, and a user base. The area's
// attachments go to file area 1 of FILES.RA. Used by scripts/demo.sh and
// the collect benchmark.
//
// The directory is made when it is not there (with its parents), and every
// path written into the BBS's files is absolute: a relative DIR is taken
// from the current directory, so quorvin finds the BBS's files from
// wherever it runs (TARVIK=DIR). A path too long for its field in the
// record files is refused rather than written cut short.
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
//
// For the kill campaign (scripts/killtest.sh) the sending BBS can hold a
// batch of messages instead, each carrying a token of its own ("TAG-0001",
// ...) in its subject and its text, so that a lost or doubled message shows:
//
//   quorvin_mkdemo DIR --messages N --tag TAG [--to ADDRESS]
//       N new plain messages from Demo Sysop to ADDRESS in area 1
//   quorvin_mkdemo DIR --inbound N --tag TAG
//       an empty area 1 and an inbound queue of N mails for Demo Sysop
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/cp437.h"
#include "bbs/areas.h"
#include "bbs/config.h"
#include "bbs/files.h"
#include "bbs/userbase.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "queue/queue.h"

using namespace quorvin;

namespace {

// The token of message i of a batch: "TAG-0007".
std::string Token(const std::string& tag, int i) {
  char n[16];
  std::snprintf(n, sizeof n, "%04d", i);
  return tag + "-" + n;
}

// The directory as the BBS's files name it: absolute (a relative one from
// the current directory), with "." and ".." resolved as written and no
// trailing separator. Backslashes separate, as everywhere in the program; a
// path with a drive letter ("C:\BBS") is absolute already and kept.
std::string AbsoluteDir(std::string dir) {
  std::replace(dir.begin(), dir.end(), '\\', '/');
  if (platform::HasDrive(dir)) return platform::StripTrailingSeps(dir);
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) return "";
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// True when a path goes into a record field of `size` code page 437 bytes
// whole and unchanged; else says why not on standard error.
bool Fits(const char* field, const std::string& path, std::size_t size) {
  std::string cp = base::ToCP437(path);
  if (base::FromCP437(cp) != path) {
    std::fprintf(stderr, "%s would be %s, which code page 437 cannot spell\n", field, path.c_str());
    return false;
  }
  if (cp.size() > size) {
    std::fprintf(stderr, "%s would be %s (%zu characters), longer than the %zu it holds; use a shorter directory\n",
                 field, path.c_str(), cp.size(), size);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, to = "friend@quorvin.test", handle = "box1", tag = "msg";
  bool second = false;
  int messages = -1, inbound = -1;  // batch sizes; -1: the demo's messages
  bool ok = argc >= 2;
  for (int i = 1; ok && i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--to" && i + 1 < argc) {
      to = argv[++i];
    } else if (arg == "--handle" && i + 1 < argc) {
      handle = argv[++i];
    } else if (arg == "--messages" && i + 1 < argc) {
      messages = std::atoi(argv[++i]);
    } else if (arg == "--inbound" && i + 1 < argc) {
      inbound = std::atoi(argv[++i]);
    } else if (arg == "--tag" && i + 1 < argc) {
      tag = argv[++i];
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
  if (!ok || dir.empty() || (messages >= 0 && inbound >= 0) || (second && (messages >= 0 || inbound >= 0))) {
    std::fprintf(stderr,
                 "usage: %s DIR [--to ADDRESS]\n       %s DIR --bbs 2 [--handle NAME]\n"
                 "       %s DIR --messages N --tag TAG [--to ADDRESS]\n       %s DIR --inbound N --tag TAG\n",
                 argv[0], argv[0], argv[0], argv[0]);
    return 2;
  }
  std::string given = dir;
  dir = AbsoluteDir(given);
  if (dir.empty()) {
    std::fprintf(stderr, "cannot make %s absolute: the current directory cannot be read\n", given.c_str());
    return 1;
  }
  bbs::Config c;
  c.SysPath = dir;
  c.MsgBasePath = dir + "/msgbase";
  c.Sysop = second ? "Second Sysop" : "Demo Sysop";
  c.SystemName = second ? "Quorvin Second Demo BBS" : "Quorvin Demo BBS";
  c.Address[0] = base::Addr{2, 280, static_cast<std::uint16_t>(second ? 2 : 1), 0};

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
  // directory, the one path written that is not absolute. quorvin reads it
  // from its current directory, so a toss of attachments into that area
  // must run in the system directory (scripts/demo.sh does).
  fa.FilePath = dir + "/files/mail";
  if (fa.FilePath.size() > 40) fa.FilePath = "files/mail";

  // The record fields hold 60 characters of path (CONFIG.RA, MESSAGES.RA).
  if (!Fits("SysPath of CONFIG.RA", c.SysPath, 60) || !Fits("MsgBasePath of CONFIG.RA", c.MsgBasePath, 60) ||
      !Fits("JAMBase of MESSAGES.RA", a.JAMBase, 60) || !Fits("FilePath of FILES.RA", fa.FilePath, 40))
    return 1;
  if (auto s = platform::MakeDirs(dir); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }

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
  if (messages >= 0) {
    for (int i = 1; i <= messages; ++i) {
      jam::Article m;
      m.From = "Demo Sysop";
      m.To = to;
      m.Subject = Token(tag, i);
      m.Body = "Message " + std::to_string(i) + " of the batch, token " + Token(tag, i) + ".\n";
      if (auto n = jam::AppendMsg(jam::jamBase(a.JAMBase), m); !n) {
        std::fprintf(stderr, "%s\n", n.error().text().c_str());
        return 1;
      }
    }
    std::printf("BBS in %s with %d new message(s) %s-0001 ... in area 1, to %s\n", dir.c_str(), messages,
                tag.c_str(), to.c_str());
    return 0;
  }
  if (inbound >= 0) {
    auto out = queue::Appender::Open(platform::Join(dir, "email_in.tvk"));
    for (int i = 1; out && i <= inbound; ++i) {
      std::string body = "From: A Friend <friend@example.org>\r\nTo: Demo Sysop <demo.sysop@quorvin.test>\r\n"
                         "Subject: " + Token(tag, i) + "\r\nDate: Wed, 16 Dec 2026 12:00:00 +0000\r\n"
                         "Message-ID: <" + Token(tag, i) + "@example.org>\r\n\r\n"
                         "Mail " + std::to_string(i) + " of the batch, token " + Token(tag, i) + ".\r\n";
      if (auto s = out->Add("Demo Sysop", 1, i, body, true); !s) {
        std::fprintf(stderr, "%s\n", s.error().text().c_str());
        return 1;
      }
    }
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().text().c_str());
      return 1;
    }
    std::printf("BBS in %s with an empty area 1 and %d mail(s) %s-0001 ... in email_in.tvk\n", dir.c_str(),
                inbound, tag.c_str());
    return 0;
  }
  if (second) {
    std::printf("demo BBS 2 in %s: CONFIG.RA, MESSAGES.RA (area 1 \"%s\", empty), MESSAGES.TVK,\n"
                "  users.bbs and usersidx.bbs (Second Sysop, Bob Remote with the handle %s),\n"
                "  FILES.RA (file area 1 \"%s\" in %s, which takes area 1's attachments)\n",
                dir.c_str(), a.Name.c_str(), handle.c_str(), fa.Name.c_str(), fa.FilePath.c_str());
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
              "  FILES.RA (file area 1 \"%s\" in %s, which takes area 1's attachments)\n",
              dir.c_str(), a.Name.c_str(), to.c_str(), fa.Name.c_str(), fa.FilePath.c_str());
  return 0;
}
