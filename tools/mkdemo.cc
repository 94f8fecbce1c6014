// Builds a small demo BBS in a directory: the configuration, one Internet
// mail area with its extension record, two new messages in the area's JAM
// base (a plain one and a file attach whose directory holds one file), and
// a user base with the sysop and the user Friend, to whom the demo's mail
// comes back. The area's attachments go to file area 1 of FILES.RA. Used by
// scripts/demo.sh and the collect benchmark.
//
// For the kill campaign (scripts/killtest.sh) the same BBS can hold a batch
// of messages, each carrying a token of its own ("TAG-0001", ...) in its
// subject and its text, so that a lost or doubled message shows:
//
//   quorvin_mkdemo DIR                                  the demo BBS
//   quorvin_mkdemo --messages N --tag TAG [--to ADDR] DIR
//       N new plain messages from Demo Sysop to ADDR in area 1
//   quorvin_mkdemo --inbound N --tag TAG DIR
//       an empty area 1 and an inbound queue of N mails for Demo Sysop
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bbs/areas.h"
#include "bbs/config.h"
#include "bbs/files.h"
#include "bbs/userbase.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "queue/queue.h"

using namespace quorvin;

namespace {

// The token of message i of a batch: "TAG-0007".
std::string Token(const std::string& tag, int i) {
  char n[16];
  std::snprintf(n, sizeof n, "%04d", i);
  return tag + "-" + n;
}

int Usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s DIR\n"
               "       %s --messages N --tag TAG [--to ADDR] DIR\n"
               "       %s --inbound N --tag TAG DIR\n",
               prog, prog, prog);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = -1, inbound = -1;
  std::string tag = "msg", to = "friend@quorvin.test", dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "--messages" && hasValue) {
      messages = std::atoi(argv[++i]);
    } else if (a == "--inbound" && hasValue) {
      inbound = std::atoi(argv[++i]);
    } else if (a == "--tag" && hasValue) {
      tag = argv[++i];
    } else if (a == "--to" && hasValue) {
      to = argv[++i];
    } else if (!a.starts_with("--") && dir.empty()) {
      dir = a;
    } else {
      return Usage(argv[0]);
    }
  }
  if (dir.empty() || (messages >= 0 && inbound >= 0)) return Usage(argv[0]);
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
