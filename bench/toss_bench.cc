// Toss speed and memory.
//
// 1. Cost flat in the size of the base: 10,000 queued mails of about 2 KB
//    tossed into an empty area and into an area of 100,000 messages (the
//    first append of the run walks the large base once, as a real toss
//    does); the time per mail must stay within 1.3 times. A user base of
//    1,000 users is searched for every mail, as the toss does.
// 2. Attachments into a file area: 100 mails with a 1 MiB attachment each,
//    into a file area whose database holds no entry and one holding 10,000
//    entries. Every attachment rewrites the area's database (header and
//    index files, replaced atomically and flushed), so that rewrite is shown
//    on its own too.
// 3. Peak memory: the real binary tossing a 200 MB inbound queue (100 mails
//    of 2 MB), its maximum resident set size.
//
// 4. Readable mail: 10,000 typical mails (multipart/alternative with
//    quoted-printable UTF-8 text and HTML, base64 text, HTML-only mail that
//    is rendered, encoded-word names and subjects) tossed as a reader shows
//    them, against the same mails in raw mode, in one run; and the real
//    binary's peak memory for each.
// 5. Many attachments in one mail: one mail with 2,000 and one with 10,000
//    small attachments, all of the same name, stored in the attachment
//    directory and in a file area; the cost per attachment must not grow
//    with their number (10,000 within 5 times the time of 2,000).
// 6. A header line of 50 MB: the real binary's peak memory tossing one mail
//    whose Subject line is that long, as a reader shows it and in raw mode.
//
// Sections can be picked on the command line by number (toss_bench 5 6);
// without arguments all run.
// Each toss runs ProcessNewArticles in this process (console output
// discarded), the median of a few runs; the files are put back as they were
// before every run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "actions/toss.h"
#include "base/base64.h"
#include "bbs/fdb.h"
#include "bbs/files.h"
#include "bbs/log.h"
#include "bench_util.h"
#include "jam/jam_rw.h"
#include "mime/bbs_charset.h"
#include "platform/system.h"
#include "support/bbs_fixture.h"
#include "support/jam_read.h"
#include "support/queue_fixture.h"
#include "support/test_env.h"

using namespace quorvin;
using namespace quorvin::bench;

namespace {

namespace files = bbs::files;

std::string Rec(const std::string& group, std::int32_t area, const std::string& body) {
  return testing::QueueRecord(group, static_cast<std::int32_t>(body.size() + 1), body + std::string(1, '\0'), 1, area,
                              queue::ArtEmail);
}

// A mail of about `size` bytes of text.
std::string TextMail(int i, std::size_t size, std::mt19937& rng) {
  std::string m = "From: Sender " + std::to_string(i) + " <sender" + std::to_string(i) + "@example.org>\r\n" +
                  "To: John Smith <john.smith@bbs.example.org>\r\nSubject: Mail number " + std::to_string(i) +
                  "\r\nMessage-ID: <" + std::to_string(i) + ".bench@example.org>\r\n" +
                  "Date: Thu, 10 Dec 2026 09:05:07 +0000\r\n\r\n";
  while (m.size() < size) m += Line(rng) + "\r\n";
  return m;
}

std::string AttachMail(int i, const std::string& data) {
  return "From: sender@example.org\r\nSubject: file " + std::to_string(i) +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nThe file.\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"file" +
         std::to_string(i) + ".bin\"\r\n\r\n" + base::EncodeBase64Lines(data) + "--b--\r\n";
}

void Truncate(const std::string& path, std::uint64_t size) {
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) std::exit(1);
}

double TossOnce(const bbs::GlobalCfg& g, const std::string& queue, const mime::MailText& mode = {}) {
  std::string path = bbs::EmailInPath(g);
  if (!platform::WriteFileAtomic(path, queue)) std::exit(1);
  double t;
  {
    testing::TestEnv quiet;
    quiet.Capture();
    t = Time([&] {
      if (!actions::ProcessNewArticles(g, path, mode)) std::exit(1);
    });
  }
  if (platform::Exists(path)) {
    std::fprintf(stderr, "the queue was not tossed whole\n");
    std::exit(1);
  }
  return t;
}

void FlatInBaseSize() {
  constexpr int kMails = 10000, kBaseMsgs = 100000, kReps = 3;
  testing::BbsFixture bbs;
  bbs.config.LogFileName = "";
  bbs.AddArea(1, "empty");
  bbs.AddArea(2, "big");
  for (int i = 0; i < 1000; ++i) bbs.AddUser("User Number " + std::to_string(i));
  bbs.AddUser("John Smith");
  bbs.WriteAll();
  bbs::GlobalCfg g = bbs.Load();
  std::string empty = jam::jamBase(bbs.areas[0].JAMBase), big = jam::jamBase(bbs.areas[1].JAMBase);
  MakeBase(big, kBaseMsgs, 100);
  const std::uint64_t jdx = SizeOf(big + ".jdx"), jhr = SizeOf(big + ".jhr"), jdt = SizeOf(big + ".jdt");
  const std::string jhd = testing::ReadNative(big + ".jhd");

  std::mt19937 rng(7);
  std::string q1, q2;
  std::size_t bytes = 0;
  for (int i = 0; i < kMails; ++i) {
    std::string m = TextMail(i, 2048, rng);
    bytes += m.size();
    q1 += Rec("John Smith", 1, m);
    q2 += Rec("John Smith", 2, m);
  }
  std::vector<double> te, tb;
  for (int r = 0; r < kReps; ++r) {
    for (const char* ext : {".jdx", ".jhr", ".jdt", ".jhd", ".jlr"}) (void)platform::Remove(empty + ext);
    te.push_back(TossOnce(g, q1));
    Truncate(big + ".jdx", jdx);
    Truncate(big + ".jhr", jhr);
    Truncate(big + ".jdt", jdt);
    if (!platform::WriteFileAtomic(big + ".jhd", jhd)) std::exit(1);
    testing::StatsOf(big);  // warm cache for the base as it was
    tb.push_back(TossOnce(g, q2));
  }
  if (testing::StatsOf(big).Active != kBaseMsgs + kMails || testing::StatsOf(empty).Active != kMails) {
    std::fprintf(stderr, "wrong message counts after the toss\n");
    std::exit(1);
  }
  double e = Median(te), b = Median(tb);
  std::printf("Tossing %d mails of %zu bytes on average (median of %d runs):\n", kMails, bytes / kMails, kReps);
  std::printf("  %-40s %9.1f ms  %8.1f us/mail  %8.0f mails/s\n", "into an empty area", e * 1e3, e / kMails * 1e6,
              kMails / e);
  std::printf("  %-40s %9.1f ms  %8.1f us/mail  %8.0f mails/s   %.2f x empty\n", "into an area of 100,000 messages",
              b * 1e3, b / kMails * 1e6, kMails / b, b / e);
}

void AttachmentsIntoFileArea() {
  constexpr int kMails = 100, kEntries = 10000, kReps = 3;
  constexpr std::size_t kSize = 1 << 20;
  testing::BbsFixture bbs;
  bbs.config.LogFileName = "";
  bbs.config.AttachPath = bbs.dir.Sub("attach");
  bbs.config.FileBase = bbs.dir.Sub("fdb");
  bbs.AddArea(1, "email", "inet.mail");
  bbs.tvk[0].AttachArea = 5;
  bbs.WriteAll();
  files::FilesArea area;
  area.AreaNum = 5;
  area.FilePath = bbs.dir.Sub("files");
  bbs.dir.Write("FILES.RA", files::EncodeFilesArea(area));
  bbs::GlobalCfg g = bbs.Load();

  std::mt19937 rng(9);
  std::string data(kSize, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::string queue;
  for (int i = 0; i < kMails; ++i) queue += Rec("John Smith", 1, AttachMail(i, data));

  // A database of 10,000 entries with descriptions, as a busy area has.
  std::vector<files::Entry> ents(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    ents[i].Hdr.Name = "F" + std::to_string(i) + ".ZIP";
    ents[i].Hdr.Uploader = "Some User";
    ents[i].Hdr.Size = 100000;
    ents[i].Desc = "Description of file " + std::to_string(i) + "\nsecond line";
  }
  if (!files::WriteFDB(g, area, ents)) std::exit(1);
  const std::string hdr = *platform::ReadFile(files::hdrPath(g, area)), idx = *platform::ReadFile(files::idxPath(g, area)),
                    txt = *platform::ReadFile(files::txtPath(g, area));
  std::vector<double> rewrite;
  for (int r = 0; r < 5; ++r)
    rewrite.push_back(Time([&] {
      auto e = files::ReadFDB(g, area);
      e->push_back(files::Entry{});
      e->back().Hdr.Name = "new.bin";
      if (!files::WriteFDB(g, area, *e)) std::exit(1);
    }));

  auto reset = [&](bool full) {
    std::error_code ec;
    for (const char* d : {"attach", "files", "fdb", "msgs"}) std::filesystem::remove_all(bbs.dir.Sub(d), ec);
    std::filesystem::create_directories(bbs.dir.Sub("msgs"));
    if (full) {
      std::filesystem::create_directories(bbs.dir.Sub("fdb/hdr"));
      std::filesystem::create_directories(bbs.dir.Sub("fdb/idx"));
      std::filesystem::create_directories(bbs.dir.Sub("fdb/txt"));
      bbs.dir.Write("fdb/hdr/fdb5.hdr", hdr);
      bbs.dir.Write("fdb/idx/fdb5.idx", idx);
      bbs.dir.Write("fdb/txt/fdb5.txt", txt);
    }
  };
  std::vector<double> t0, t1;
  for (int r = 0; r < kReps; ++r) {
    reset(false);
    t0.push_back(TossOnce(g, queue));
    reset(true);
    t1.push_back(TossOnce(g, queue));
  }
  auto got = files::ReadFDB(g, area);
  if (!got || got->size() != kEntries + kMails) {
    std::fprintf(stderr, "the database does not hold the new entries (%zu, %s)\n", got ? got->size() : 0,
                 got ? "" : got.error().text().c_str());
    std::exit(1);
  }
  double a = Median(t0), b = Median(t1), mb = kMails * (kSize / 1048576.0);
  std::printf("\nTossing %d mails with a 1 MiB attachment each, stored in the attachment directory and a file area\n"
              "(median of %d runs):\n",
              kMails, kReps);
  std::printf("  %-40s %9.1f ms  %8.2f ms/mail  %7.1f MB/s\n", "file area database of 0 entries", a * 1e3,
              a / kMails * 1e3, mb / a);
  std::printf("  %-40s %9.1f ms  %8.2f ms/mail  %7.1f MB/s   %.2f x\n", "file area database of 10,000 entries",
              b * 1e3, b / kMails * 1e3, mb / b, b / a);
  std::printf("  %-40s %9.2f ms (%zu + %zu bytes written)\n", "one read and rewrite of 10,000 entries",
              Median(rewrite) * 1e3, hdr.size(), idx.size());
}

// A mail in one of the shapes today's mail programs send, of about 3 KB.
std::string TypicalMail(int i, std::mt19937& rng) {
  std::string text;
  while (text.size() < 1500) text += Line(rng) + " Gr\u00fc\u00dfe \u2013 caf\u00e9\r\n";
  std::string qp;
  for (unsigned char c : text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (c >= 0x80 || c == '=') {
      qp += '=';
      qp += kHex[c >> 4];
      qp += kHex[c & 15];
    } else {
      qp += static_cast<char>(c);
    }
  }
  std::string html = "<html><body><div dir=\"ltr\"><p>" + text + "</p><p><a href=\"https://example.org/x\">link</a>"
                     "</p><table><tr><td>cell</td><td>cell</td></tr></table></div></body></html>";
  std::string head = "From: =?utf-8?q?Zo=C3=AB_M=C3=BCller?= <zoe" + std::to_string(i) +
                     "@example.net>\r\nTo: John Smith <john.smith@bbs.example.org>\r\n"
                     "Subject: =?utf-8?b?R3LDvMOfZSBhdXMgWsO8cmljaA==?= " + std::to_string(i) +
                     "\r\nMessage-ID: <" + std::to_string(i) + ".typical@example.org>\r\n"
                     "Date: Thu, 10 Dec 2026 09:05:07 +0000\r\nMIME-Version: 1.0\r\n";
  switch (i % 4) {
    case 0:
    case 1:
      return head + "Content-Type: multipart/alternative; boundary=\"==b==\"\r\n\r\n--==b==\r\n"
                    "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
             qp + "\r\n--==b==\r\nContent-Type: text/html; charset=\"utf-8\"\r\n"
                  "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
             html + "\r\n--==b==--\r\n";
    case 2:
      return head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             base::EncodeBase64Lines(text);
    default:
      return head + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + html +
             "\r\n";
  }
}

// The binary's peak resident set size tossing the queue at dir/email_in.tvk.
double BinaryPeakMB(const std::string& dir, const std::vector<std::string>& extra) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("TARVIK", "", 1);
    setenv("RA", "", 1);
    std::string bin = platform::Join(platform::DirName(platform::ExePath()), "quorvin");
    std::vector<const char*> argv = {bin.c_str(), "-T"};
    for (const auto& a : extra) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execv(bin.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || platform::Exists(platform::Join(dir, "email_in.tvk"))) {
    std::fprintf(stderr, "the binary did not toss the queue\n");
    std::exit(1);
  }
  return ru.ru_maxrss / 1024.0;
}

// Runs before anything large is in this process (the child would start
// with its resident pages): the queue is written mail by mail.
void ReadablePeakMemory(double out[2]) {
  constexpr int kMails = 10000;
  for (int raw = 0; raw < 2; ++raw) {
    testing::BbsFixture bbs;
    bbs.config.LogFileName = "";
    bbs.AddArea(1, "email", "inet.mail");
    bbs.WriteAll();
    std::mt19937 rng(5);
    std::FILE* f = std::fopen(bbs.dir.Sub("email_in.tvk").c_str(), "wb");
    for (int i = 0; i < kMails && f; ++i) {
      std::string rec = Rec("John Smith", 1, TypicalMail(i, rng));
      std::fwrite(rec.data(), 1, rec.size(), f);
    }
    if (!f || std::fclose(f) != 0) std::exit(1);
    out[raw] = BinaryPeakMB(bbs.dir.path(), raw ? std::vector<std::string>{"--raw-mail"} : std::vector<std::string>{});
  }
}

void ReadableAgainstRaw(const double peak[2]) {
  constexpr int kMails = 10000, kReps = 3;
  testing::BbsFixture bbs;
  bbs.config.LogFileName = "";
  bbs.AddArea(1, "email", "inet.mail");
  bbs.AddUser("John Smith");
  bbs.WriteAll();
  bbs::GlobalCfg g = bbs.Load();
  std::string base = jam::jamBase(bbs.areas[0].JAMBase);
  std::mt19937 rng(5);
  std::string queue;
  for (int i = 0; i < kMails; ++i) queue += Rec("John Smith", 1, TypicalMail(i, rng));
  std::vector<double> tr, tw;
  for (int r = 0; r < kReps; ++r) {
    for (const char* ext : {".jdx", ".jhr", ".jdt", ".jhd", ".jlr"}) (void)platform::Remove(base + ext);
    tr.push_back(TossOnce(g, queue, mime::MailText{}));
    for (const char* ext : {".jdx", ".jhr", ".jdt", ".jhd", ".jlr"}) (void)platform::Remove(base + ext);
    tw.push_back(TossOnce(g, queue, mime::MailText{.raw = true}));
  }
  double a = Median(tr), b = Median(tw);
  std::printf("\nTossing %d typical mails (alternative QP + HTML, base64 text, HTML only; %zu bytes in all), "
              "median of %d runs:\n",
              kMails, queue.size(), kReps);
  std::printf("  %-40s %9.1f ms  %8.1f us/mail\n", "raw mode", b * 1e3, b / kMails * 1e6);
  std::printf("  %-40s %9.1f ms  %8.1f us/mail   %.2f x raw\n", "as a reader shows it", a * 1e3, a / kMails * 1e6,
              a / b);
  std::printf("  quorvin -T peak resident set size: %.1f MB as a reader shows it, %.1f MB raw\n", peak[0], peak[1]);
}

void PeakMemory() {
  constexpr int kMails = 100;
  constexpr std::size_t kSize = 2 << 20;
  testing::BbsFixture bbs;
  bbs.config.LogFileName = "";
  bbs.AddArea(1, "email", "inet.mail");
  bbs.WriteAll();
  // The queue is written mail by mail and this runs first: the child
  // starts with this process's resident pages (Linux keeps the peak across
  // exec), so this process must stay small for the figure to be the toss's.
  std::mt19937 rng(3);
  std::FILE* f = std::fopen(bbs.dir.Sub("email_in.tvk").c_str(), "wb");
  std::size_t bytes = 0;
  for (int i = 0; i < kMails && f; ++i) {
    std::string rec = Rec("John Smith", 1, TextMail(i, kSize, rng));
    bytes += std::fwrite(rec.data(), 1, rec.size(), f);
  }
  if (!f || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write the inbound queue\n");
    std::exit(1);
  }
  const double mb = bytes / 1e6;

  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    if (chdir(bbs.dir.path().c_str()) != 0) _exit(127);
    setenv("TARVIK", "", 1);
    setenv("RA", "", 1);
    // The binary built beside this program.
    std::string bin = platform::Join(platform::DirName(platform::ExePath()), "quorvin");
    execl(bin.c_str(), bin.c_str(), "-T", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  auto t = Clock::now();
  wait4(pid, &status, 0, &ru);
  double secs = Seconds(t, Clock::now());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || platform::Exists(bbs.dir.Sub("email_in.tvk"))) {
    std::fprintf(stderr, "the binary did not toss the queue\n");
    std::exit(1);
  }
  std::printf("\nquorvin -T on an inbound queue of %.0f MB (%d mails of %zu bytes):\n", mb, kMails, kSize);
  std::printf("  peak resident set size %.0f MB (%.2f x the queue), %.2f s\n", ru.ru_maxrss / 1024.0,
              ru.ru_maxrss * 1024.0 / (mb * 1e6), secs);
}

// A mail with n attachments, all named report.pdf, of a few bytes each.
std::string ManyAttachmentsMail(int n) {
  std::string m = "From: sender@example.org\r\nSubject: many files\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                  "The files.\r\n";
  for (int i = 0; i < n; ++i)
    m += "--b\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\n" +
         base::EncodeBase64Lines("%PDF-1.4 file " + std::to_string(i) + "\n");
  return m + "--b--\r\n";
}

// The file system's own cost for the files of ManyAttachments: n small
// files made in each of two new directories the way the toss makes them
// (created under a temporary name, written, renamed to their own name).
double FileSystemFloor(const std::string& top, int n) {
  std::error_code ec;
  std::filesystem::remove_all(top, ec);
  std::filesystem::create_directories(top + "/a");
  std::filesystem::create_directories(top + "/b");
  auto a = platform::Dir::Open(top + "/a"), b = platform::Dir::Open(top + "/b");
  if (!a || !b) std::exit(1);
  return Time([&] {
    for (int i = 0; i < n; ++i)
      for (const platform::Dir* d : {&*a, &*b}) {
        std::string tmp = ".floor-" + std::to_string(i) + ".tmp";
        auto f = d->CreateNew(tmp);
        if (!f || !f->Write("%PDF-1.4 file " + std::to_string(i) + "\n") || !f->Info() || !f->Close() ||
            !d->RenameNoReplace(tmp, i == 0 ? "report.pdf" : "report-" + std::to_string(i) + ".pdf"))
          std::exit(1);
      }
  });
}

void ManyAttachments() {
  constexpr int kReps = 3;
  testing::BbsFixture bbs;
  bbs.config.LogFileName = "";
  bbs.config.AttachPath = bbs.dir.Sub("attach");
  bbs.config.FileBase = bbs.dir.Sub("fdb");
  bbs.AddArea(1, "email", "inet.mail");
  bbs.tvk[0].AttachArea = 5;
  bbs.WriteAll();
  files::FilesArea area;
  area.AreaNum = 5;
  area.FilePath = bbs.dir.Sub("files");
  bbs.dir.Write("FILES.RA", files::EncodeFilesArea(area));
  bbs::GlobalCfg g = bbs.Load();

  std::printf("\nTossing one mail with many attachments, all named report.pdf, stored in the attachment directory\n"
              "and a file area (median of up to %d runs); the file system alone: the same files made bare in two\n"
              "new directories (created under a temporary name, written, renamed):\n",
              kReps);
  double first = 0, firstFloor = 0;
  for (int n : {2000, 10000}) {
    const std::string queue = Rec("John Smith", 1, ManyAttachmentsMail(n));
    std::vector<double> t, floor;
    // A run of more than 30 s is not repeated.
    for (int r = 0; r < kReps && (t.empty() || t.back() < 30); ++r) {
      std::error_code ec;
      for (const char* d : {"attach", "files", "fdb", "msgs", "floor"}) std::filesystem::remove_all(bbs.dir.Sub(d), ec);
      std::filesystem::create_directories(bbs.dir.Sub("msgs"));
      t.push_back(TossOnce(g, queue));
      auto ents = files::ReadFDB(g, area);
      auto stored = platform::ListDir(bbs.dir.Sub("files"));
      if (!ents || ents->size() != static_cast<std::size_t>(n) || !stored ||
          stored->size() != static_cast<std::size_t>(n)) {
        std::fprintf(stderr, "the file area does not hold the %d attachments\n", n);
        std::exit(1);
      }
      floor.push_back(FileSystemFloor(bbs.dir.Sub("floor"), n));
    }
    double s = Median(t), f = Median(floor);
    if (first == 0) first = s, firstFloor = f;
    std::string label = n == 2000 ? "2,000 attachments" : "10,000 attachments";
    std::printf("  %-40s %9.1f ms  %8.3f ms/attachment", label.c_str(), s * 1e3, s / n * 1e3);
    if (n == 2000)
      std::printf("\n");
    else
      std::printf("   %.2f x 2,000\n", s / first);
    label = n == 2000 ? "file system alone, 2,000 files" : "file system alone, 10,000 files";
    std::printf("  %-40s %9.1f ms  %8.3f ms/file", label.c_str(), f * 1e3, f / n * 1e3);
    if (n == 2000)
      std::printf("\n");
    else
      std::printf("         %.2f x 2,000\n", f / firstFloor);
  }
}

// Runs before anything large is in this process, as PeakMemory does. The
// long line is a Subject (which ends up in a subfield) and a References
// line (an id list: the REPLY line and subfield are made of it).
void HugeHeaderLinePeakMemory() {
  constexpr std::size_t kLine = 50u << 20;
  std::printf("\nquorvin -T on one mail with a header line of %zu MB, peak resident set size:\n", kLine >> 20);
  for (const char* field : {"Subject", "References"}) {
    double peak[2] = {0, 0};
    for (int raw = 0; raw < 2; ++raw) {
      testing::BbsFixture bbs;
      bbs.config.LogFileName = "";
      bbs.AddArea(1, "email", "inet.mail");
      bbs.WriteAll();
      // Written piece by piece: this process must stay small.
      const std::string head = std::string("From: sender@example.org\r\nTo: John Smith <john@bbs.example.org>\r\n") +
                               field + ": <";
      const std::string tail = "@example.org>\r\nMessage-ID: <huge@example.org>\r\n\r\nThe text after it.\r\n";
      const std::size_t body = head.size() + kLine + tail.size() + 1;  // with its closing 0 byte
      std::string rec = testing::QueueRecord("John Smith", static_cast<std::int32_t>(body), "", 1, 1, queue::ArtEmail);
      std::FILE* f = std::fopen(bbs.dir.Sub("email_in.tvk").c_str(), "wb");
      const std::string chunk(1 << 20, 'x');
      bool ok = f && std::fwrite(rec.data(), 1, rec.size(), f) == rec.size() &&
                std::fwrite(head.data(), 1, head.size(), f) == head.size();
      for (std::size_t left = kLine; ok && left > 0; left -= std::min(left, chunk.size()))
        ok = std::fwrite(chunk.data(), 1, std::min(left, chunk.size()), f) == std::min(left, chunk.size());
      ok = ok && std::fwrite(tail.c_str(), 1, tail.size() + 1, f) == tail.size() + 1;
      if (!f || std::fclose(f) != 0 || !ok) std::exit(1);
      peak[raw] =
          BinaryPeakMB(bbs.dir.path(), raw ? std::vector<std::string>{"--raw-mail"} : std::vector<std::string>{});
    }
    std::printf("  %-40s %7.1f MB as a reader shows it   %7.1f MB in raw mode\n",
                ("a " + std::string(field) + " line").c_str(), peak[0], peak[1]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto want = [&](int section) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::atoi(argv[i]) == section) return true;
    return false;
  };
  // The peak memory figures first, while this process is small.
  if (want(3)) PeakMemory();
  if (want(6)) HugeHeaderLinePeakMemory();
  double peak[2];
  if (want(4)) {
    ReadablePeakMemory(peak);
    ReadableAgainstRaw(peak);
  }
  if (want(1)) FlatInBaseSize();
  if (want(2)) AttachmentsIntoFileArea();
  if (want(5)) ManyAttachments();
  return 0;
}
