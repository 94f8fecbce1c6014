// Lists the messages of a JAM message base: number, date, sender,
// receiver, subject, attributes, control lines and text of each; for a file
// attach, the files in the directory its subject names. Texts whose CHRS
// line names their character set are shown converted to UTF-8. With --files, the
// entries of a file area's database instead. Used by scripts/demo.sh.
//
//   quorvin_showbase BASE                   the base at BASE (path without extension)
//   quorvin_showbase SYSDIR AREA            message area AREA of the BBS in SYSDIR
//   quorvin_showbase --files SYSDIR AREA    the database of file area AREA
#include <cstdio>
#include <cstdlib>
#include <string>

#include "actions/nntp_date.h"
#include "bbs/areas.h"
#include "bbs/config.h"
#include "bbs/fdb.h"
#include "bbs/files.h"
#include "jam/jam.h"
#include "mime/bbs_charset.h"
#include "mime/rfc822.h"
#include "platform/fs.h"

using namespace quorvin;

namespace {

std::string Flags(const jam::Article& a) {
  std::string f;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!f.empty()) f += ' ';
    f += name;
  };
  add(a.Attr & jam::jamLocal, "local");
  add(a.Private, "private");
  add(a.Sent, "sent");
  add(a.Received, "received");
  add(a.FAttach, "file-attach");
  add(a.KillSent, "kill-sent");
  add(a.Crash, "crash");
  return f;
}

int ListFiles(const char* sysDir, int num) {
  namespace files = bbs::files;
  auto g = bbs::Load(sysDir, "");
  if (!g) {
    std::fprintf(stderr, "%s\n", g.error().text().c_str());
    return 1;
  }
  auto areas = files::LoadAll(*g);
  if (!areas) {
    std::fprintf(stderr, "%s\n", areas.error().text().c_str());
    return 1;
  }
  auto area = files::FindArea(*areas, num);
  if (!area) {
    std::fprintf(stderr, "no file area %d in %s\n", num, sysDir);
    return 1;
  }
  auto ents = files::ReadFDB(*g, *area);
  if (!ents) {
    std::fprintf(stderr, "%s\n", ents.error().text().c_str());
    return 1;
  }
  std::printf("file area %d \"%s\" (%s): %zu entr%s in %s\n", num, area->Name.c_str(), area->FilePath.c_str(),
              ents->size(), ents->size() == 1 ? "y" : "ies", platform::NativePath(files::hdrPath(*g, *area)).c_str());
  for (const auto& e : *ents) {
    std::uint32_t d = e.Hdr.UploadDate;
    std::printf("  %-12s %10u bytes  uploaded %04u-%02u-%02u %02u:%02u by %s%s%s\n", e.Hdr.Name.c_str(), e.Hdr.Size,
                (d >> 25) + 1980, (d >> 21) & 0xF, (d >> 16) & 0x1F, (d >> 11) & 0x1F, (d >> 5) & 0x3F,
                e.Hdr.Uploader.c_str(), e.Desc.empty() ? "" : ": ", e.Desc.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  if (argc == 4 && std::string(argv[1]) == "--files") return ListFiles(argv[2], std::atoi(argv[3]));
  if (argc == 2) {
    base = argv[1];
  } else if (argc == 3) {
    auto g = bbs::Load(argv[1], "");
    if (!g) {
      std::fprintf(stderr, "%s\n", g.error().text().c_str());
      return 1;
    }
    int num = std::atoi(argv[2]);
    bool found = false;
    auto areas = bbs::LoadAll(*g);
    if (!areas) {
      std::fprintf(stderr, "%s\n", areas.error().text().c_str());
      return 1;
    }
    for (const auto& a : *areas)
      if (a.AreaNum == num) {
        base = jam::jamBase(a.JAMBase);
        std::printf("area %d \"%s\"\n", num, a.Name.c_str());
        found = true;
        break;
      }
    if (!found) {
      std::fprintf(stderr, "no message area %d in %s\n", num, argv[1]);
      return 1;
    }
  } else {
    std::fprintf(stderr, "usage: %s BASE | %s SYSDIR AREA | %s --files SYSDIR AREA\n", argv[0], argv[0], argv[0]);
    return 2;
  }

  auto opened = jam::Reader::Open(base);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  jam::Reader& r = *opened;
  jam::AreaStats st = r.Stats();
  std::printf("%lld message(s) in %s (numbers %lld to %lld)\n", static_cast<long long>(st.Active), base.c_str(),
              static_cast<long long>(st.First), static_cast<long long>(st.High));
  for (const auto& h : r.Headers()) {
    auto a = r.Read(h);
    if (!a) continue;
    // Texts in the set the message's CHRS line names are shown as UTF-8,
    // the way a reader on that BBS sees them; others as their bytes.
    std::string cs;
    for (const auto& k : a->Kludges)
      if (mime::hasPrefixFold(k, "CHRS:")) cs = mime::CharsetOfChrs(k.substr(5));
    auto shown = [&](const std::string& t) { return cs.empty() ? t : mime::DecodeCharset(cs, t); };
    a->From = shown(a->From);
    a->To = shown(a->To);
    if (!a->FAttach) a->Subject = shown(a->Subject);
    a->Body = shown(a->Body);
    std::printf("\n--- #%lld  %s\n", static_cast<long long>(a->Num), actions::MakeNntpDate(a->Date).c_str());
    std::printf("From:    %s\nTo:      %s\nSubject: %s\nAttr:    0x%08X (%s)\n", a->From.c_str(), a->To.c_str(),
                a->Subject.c_str(), a->Attr, Flags(*a).c_str());
    for (const auto& k : a->Kludges) std::printf("^A%s\n", k.c_str());
    if (a->FAttach) {
      auto names = platform::ListDir(a->Subject);
      std::printf("Files in %s:%s\n", a->Subject.c_str(), names ? "" : " (cannot be listed)");
      if (names)
        for (const auto& n : *names) {
          auto fi = platform::Stat(platform::Join(a->Subject, n));
          std::printf("  %-40s %10llu bytes\n", n.c_str(), fi ? static_cast<unsigned long long>(fi->size) : 0ULL);
        }
    }
    std::printf("\n%s", a->Body.c_str());
    if (!a->Body.empty() && a->Body.back() != '\n') std::printf("\n");
  }
  return 0;
}
