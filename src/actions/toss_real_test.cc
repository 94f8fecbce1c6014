// The toss through the real binary: mails composed by Python's email
// package, with their attachments checked against what munpack extracts
// from the same messages, and a kill campaign that stops the binary with
// SIGKILL at random moments of a toss.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "actions/attach_in.h"
#include "base/base64.h"
#include "base/cp437.h"
#include "base/text.h"
#include "bbs/fdb.h"
#include "bbs/files.h"
#include "bbs/log.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/queue_files.h"
#include "support/queue_fixture.h"
#include "support/lines.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quorvin::actions {
namespace {

using testing::Lines;

using testing::BbsFixture;
namespace files = bbs::files;

std::string Rec(const std::string& group, std::int32_t area, const std::string& body) {
  return testing::QueueRecord(group, static_cast<std::int32_t>(body.size() + 1), body + std::string(1, '\0'), 1, area,
                              queue::ArtEmail);
}

// The first n characters of a UTF-8 text, as a name field of 12 shows it.
std::string FirstChars(const std::string& s, std::size_t n) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) base::AppendUtf8(out, base::NextUtf8(s, pos));
  return base::FromCP437(base::ToCP437(out));
}

// A BBS with one mail area (1) whose attachments also go to file area 5.
class TossBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    bbs.config.LogFileName = "";
    bbs.config.AttachPath = bbs.dir.Sub("attach");
    bbs.config.FileBase = bbs.dir.Sub("fdb");
    bbs.AddArea(1, "email", "inet.mail");
    bbs.tvk[0].AttachArea = 5;
    area.AreaNum = 5;
    area.FilePath = bbs.dir.Sub("files");
    bbs.WriteAll();
    bbs.dir.Write("FILES.RA", files::EncodeFilesArea(area));
    g = bbs.Load();
  }
  std::map<std::string, std::string> Env() const { return {{"TARVIK", ""}, {"RA", ""}, {"DSZLOG", ""}}; }
  std::vector<jam::Article> Msgs() { return bbs.Articles(); }
  // Tosses `queue` into an empty base with the program killed at the write
  // `tear` names (see TearWritesEnv), checks that it stored `stored`
  // articles by then, and tosses again to the end. *count: how many
  // articles carry each text afterwards.
  void KillAndTossAgain(const std::string& queue, const std::string& tear, int stored,
                        std::map<std::string, int>* count) {
    std::error_code ec;
    std::filesystem::remove_all(bbs.dir.Sub("msgs"), ec);
    std::filesystem::create_directories(bbs.dir.Sub("msgs"));
    bbs.dir.Write("email_in.tvk", queue);
    auto env = testing::TearWritesEnv(tear);
    env.insert({{"TARVIK", ""}, {"RA", ""}, {"DSZLOG", ""}});
    auto killed = testing::RunProgram(testing::QuorvinBinary(), {"-T"}, bbs.dir.path(), env);
    ASSERT_EQ(killed.exit_code, -1) << killed.out;
    ASSERT_EQ(Msgs().size(), static_cast<std::size_t>(stored));
    auto again = testing::RunProgram(testing::QuorvinBinary(), {"-T"}, bbs.dir.path(), Env());
    ASSERT_EQ(again.exit_code, 0) << again.out;
    for (const auto& m : Msgs()) (*count)[Lines(m.Body)]++;
  }
  std::vector<std::string> List(const std::string& dir) {
    auto l = platform::ListDir(dir);
    return l ? *l : std::vector<std::string>{};
  }

  BbsFixture bbs;
  files::FilesArea area;
  bbs::GlobalCfg g;
};

struct Expected {
  std::string name, type, data;
  bool b64 = false;
};

TEST_F(TossBinary, MailComposedByPythonMatchesMunpack) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/munpack")) << "munpack (Debian's mpack) is needed";
  testing::TempDir gen;
  auto made = testing::RunProgram(
      "/usr/bin/env", {"python3", std::string(QUORVIN_SOURCE_DIR) + "/src/actions/testdata/make_inbound.py", gen.path()},
      gen.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto cases = List(gen.path());
  ASSERT_EQ(cases.size(), 6u);
  std::string queue;
  for (const auto& c : cases) queue += Rec("John Smith", 1, gen.Read(c + "/message.eml"));
  bbs.dir.Write("email_in.tvk", queue);

  // The bytes as received: the MIME source of a message without files.
  auto r = testing::RunProgram(testing::QuorvinBinary(), {"-T", "--raw-mail"}, bbs.dir.path(), Env());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" * Processing mail from John Smith (#6)\n   (6 messages processed)\n * Done\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("email_in.tvk")));

  auto msgs = Msgs();
  ASSERT_EQ(msgs.size(), cases.size());
  std::vector<std::string> allNames;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]);
    const std::string dir = gen.Sub(cases[i]);
    std::vector<Expected> want;
    std::istringstream lines(gen.Read(cases[i] + "/files"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      std::size_t p = 0;
      for (std::size_t t; (t = line.find('\t', p)) != std::string::npos; p = t + 1) f.push_back(line.substr(p, t - p));
      f.push_back(line.substr(p));
      ASSERT_EQ(f.size(), 4u) << line;
      want.push_back({f[0], f[1], gen.Read(cases[i] + "/" + f[3]), f[2] == "b64"});
    }
    const jam::Article& m = msgs[i];
    EXPECT_EQ(Lines(m.Body), Lines(gen.Read(cases[i] + "/text")));
    EXPECT_EQ(m.From, "Ann Example <ann@example.org>");
    EXPECT_EQ(m.To, "John Smith");
    EXPECT_EQ(m.MsgID, "case" + std::to_string(i + 1) + "@example.org");
    EXPECT_EQ(m.FAttach, !want.empty());
    if (want.empty()) {
      EXPECT_EQ(m.Subject, i == 0 ? "Plain" : "Alternative");
      continue;
    }

    // The attachment directory named in the subject holds exactly the
    // attachments, under their decoded names, with Python's bytes.
    ASSERT_TRUE(m.Subject.ends_with("\\")) << m.Subject;
    std::string atDir = platform::NativePath(m.Subject);
    std::vector<std::string> names;
    for (const auto& w : want) names.push_back(w.name);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(List(atDir), names);
    for (const auto& w : want) {
      EXPECT_TRUE(testing::ReadNative(platform::Join(atDir, w.name)) == w.data)
          << w.name << " differs: " << testing::ReadNative(platform::Join(atDir, w.name)).size() << " bytes";
      allNames.push_back(w.name);
    }

    // munpack takes the same parts out of the message, with the same bytes
    // (text parts not in base64 excepted: munpack rewrites their line ends).
    testing::TempDir mp;
    auto un = testing::RunProgram("/usr/bin/munpack", {"-q", "-C", mp.path(), dir + "/message.eml"}, mp.path(),
                                  {{"TMPDIR", mp.path()}});
    ASSERT_EQ(un.exit_code, 0) << un.out << un.err;
    std::vector<std::string> unpacked;
    for (const auto& n : List(mp.path()))
      if (!n.ends_with(".desc") && n != "tempdesc.txt") unpacked.push_back(testing::ReadNative(mp.Sub(n)));
    EXPECT_EQ(unpacked.size(), want.size());
    for (const auto& w : want) {
      if (!w.b64) continue;
      EXPECT_TRUE(std::count(unpacked.begin(), unpacked.end(), w.data) == 1) << w.name << ": not what munpack extracts";
    }
  }

  // Every attachment is also in the file area, with one entry each; the
  // entry holds the name in code page 437, cut to 12 characters.
  auto ents = files::ReadFDB(g, area);
  ASSERT_TRUE(ents);
  ASSERT_EQ(ents->size(), allNames.size());
  for (std::size_t i = 0; i < allNames.size(); ++i) {
    EXPECT_EQ((*ents)[i].Hdr.Name, FirstChars(allNames[i], 12));
    EXPECT_EQ((*ents)[i].Hdr.Uploader, "Quorvin");
    EXPECT_EQ((*ents)[i].Hdr.Size, std::filesystem::file_size(bbs.dir.Sub("files/" + allNames[i])));
  }
  std::string log = bbs.dir.Read("tarvik0.log");
  EXPECT_NE(log.find("  >  Converting attachment (mime: application/zip), file=na\xC3\xAFve.zip\r\n"), std::string::npos)
      << log;
}

// A child process running the binary, killed when the test says so.
// Everything the child needs is made before the fork: between fork and exec
// it only calls what is safe in a copy of a process with threads.
class Child {
 public:
  Child(const std::string& cwd, const std::vector<std::string>& args) {
    std::string bin = testing::QuorvinBinary();
    std::vector<std::string> argStore{bin};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!kv.starts_with("TARVIK=") && !kv.starts_with("RA=")) envStore.push_back(std::move(kv));
    }
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  // Kills the child (when it still runs) and returns its exit code, -1 for
  // a kill.
  int KillAndWait() {
    kill(pid_, SIGKILL);
    return Wait();
  }
  // Waits for the child, at most 60 seconds (then it is killed).
  int Wait() {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// SIGKILL at any moment of a toss loses nothing: afterwards the queue reads
// cleanly and every mail is in the message base or still queued (a mail may
// be tossed twice), the base reads cleanly, every database entry names a
// complete file, and a run to the end leaves every mail in the base.
// One run that looks up what it made itself a moment before: a base that
// its first message for an area makes, found for the area's next messages
// and for another area that names it in other case; a base that exists
// under other case; and the attachment root, two attachment directories
// and the file area's directory, made for two mails that carry a file of
// the same name.
TEST_F(TossBinary, FindsWhatTheRunMadeAndWhatIsInOtherCase) {
  bbs.AddArea(2, "Second", "inet.second");
  bbs.AddArea(3, "third", "inet.third").JAMBase = bbs.dir.path() + "/MSGS/SECOND";
  bbs.AddArea(4, "old", "inet.old");
  bbs.WriteAll();
  jam::Article before;
  before.From = "Sysop";
  before.To = "All";
  before.Subject = "there before";
  before.Body = "there before\r";
  ASSERT_TRUE(jam::AppendMsg(bbs.dir.Sub("msgs/OLD"), before));
  auto plain = [](const std::string& text) { return "From: s@example.org\r\nSubject: s\r\n\r\n" + text + "\r\n"; };
  auto withFile = [](const std::string& data) {
    return "From: s@example.org\r\nSubject: file\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nThe file.\r\n"
           "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"report.txt\"\r\n\r\n" +
           data + "\r\n--b--\r\n";
  };
  bbs.dir.Write("email_in.tvk", Rec("John Smith", 2, plain("made-by-the-run")) +
                                    Rec("John Smith", 3, plain("through-upper-case")) +
                                    Rec("John Smith", 2, plain("once-more")) + Rec("John Smith", 4, plain("into-old")) +
                                    Rec("John Smith", 1, withFile("first")) + Rec("John Smith", 1, withFile("second")));

  auto r = testing::RunProgram(testing::QuorvinBinary(), {"-T"}, bbs.dir.path(), Env());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("email_in.tvk")));

  // One base of each name, in the case it was first made (or found) in.
  for (const std::string& n : List(bbs.dir.Sub("msgs"))) {
    std::string lower = base::AsciiLower(n);
    if (lower.starts_with("second.")) {
      EXPECT_TRUE(n.starts_with("Second.")) << n;
    }
    if (lower.starts_with("old.")) {
      EXPECT_TRUE(n.starts_with("OLD.")) << n;
    }
  }
  std::vector<std::string> texts;
  for (const auto& m : bbs.Articles(1)) texts.push_back(Lines(m.Body));
  EXPECT_EQ(texts, (std::vector<std::string>{"made-by-the-run", "through-upper-case", "once-more"}));
  texts.clear();
  for (const auto& m : bbs.Articles(3)) texts.push_back(Lines(m.Body));
  EXPECT_EQ(texts, (std::vector<std::string>{"there before", "into-old"}));

  // Each mail has an attachment directory of its own holding its file; the
  // file area holds both, the second under a free name.
  auto mails = Msgs();
  ASSERT_EQ(mails.size(), 2u);
  std::set<std::string> dirs;
  for (std::size_t i = 0; i < mails.size(); ++i) {
    ASSERT_TRUE(mails[i].FAttach);
    std::string atDir = platform::NativePath(mails[i].Subject);
    dirs.insert(atDir);
    EXPECT_EQ(List(atDir), std::vector<std::string>{"report.txt"}) << atDir;
    EXPECT_EQ(testing::ReadNative(atDir + "/report.txt"), i == 0 ? "first" : "second");
  }
  EXPECT_EQ(dirs.size(), 2u);
  EXPECT_EQ(List(area.FilePath), (std::vector<std::string>{"report-1.txt", "report.txt"}));
  EXPECT_EQ(testing::ReadNative(area.FilePath + "/report.txt"), "first");
  EXPECT_EQ(testing::ReadNative(area.FilePath + "/report-1.txt"), "second");
}

TEST_F(TossBinary, KillAtAnyMomentLosesNothing) {
  constexpr int kMails = 12, kRounds = 16;
  std::mt19937 rng(20261210);
  std::string big(150000, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  std::vector<std::string> markers;
  std::string queue;
  for (int i = 0; i < kMails; ++i) {
    std::string marker = "mail-marker-" + std::to_string(i);
    markers.push_back(marker);
    std::string body = "From: sender" + std::to_string(i) + "@example.org\r\nSubject: s\r\n";
    if (i % 3 == 0) {
      body += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"k\"\r\n\r\n--k\r\n"
              "Content-Type: text/plain\r\n\r\n" + marker + "\r\n--k\r\nContent-Type: application/octet-stream\r\n"
              "Content-Disposition: attachment; filename=\"big" + std::to_string(i) + ".bin\"\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n" + base::EncodeBase64Lines(big.substr(i * 1000)) + "--k--\r\n";
    } else {
      body += "\r\n" + marker + "\r\n";
    }
    queue += Rec("John Smith", 1, body);
  }
  // A record for an area that does not exist stays queued: the end of every
  // run rewrites the queue instead of removing it.
  const std::string stray = Rec("Nobody", 9, "Subject: stray\r\n\r\nstray-marker\r\n");
  queue += stray;

  // How long an undisturbed toss takes, to spread the kills over it.
  bbs.dir.Write("email_in.tvk", queue);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Child(bbs.dir.path(), {"-T"}).Wait(), 0);
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(Msgs().size(), static_cast<std::size_t>(kMails));

  const std::string queuePath = bbs.dir.Sub("email_in.tvk");
  int killedMidway = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::error_code ec;
    for (const char* d : {"msgs", "attach", "files", "fdb"}) std::filesystem::remove_all(bbs.dir.Sub(d), ec);
    std::filesystem::create_directories(bbs.dir.Sub("msgs"));
    bbs.dir.Write("email_in.tvk", queue);

    Child c(bbs.dir.path(), {"-T"});
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, full * 6 / 5)(rng)));
    if (c.KillAndWait() == -1) ++killedMidway;
    std::filesystem::remove(bbs.dir.Sub("runmail.lck"), ec);  // a killed run leaves its lock file

    // The queue reads cleanly and holds only whole original records.
    auto left = testing::readNewsFile(queuePath);
    ASSERT_TRUE(left) << left.error().text();
    std::multiset<std::string> present;
    for (const auto& m : Msgs()) present.insert(Lines(m.Body).substr(0, Lines(m.Body).find('\n')));
    for (const auto& rec : *left) ASSERT_NE(queue.find(rec.Body), std::string::npos);
    for (const auto& marker : markers) {
      bool queued = std::any_of(left->begin(), left->end(),
                                [&](const queue::NewsArticle& a) { return a.Body.find(marker + "\r\n") != std::string::npos; });
      EXPECT_TRUE(queued || present.count(marker)) << marker << " lost";
    }
    // Every database entry names a complete file.
    auto ents = files::ReadFDB(g, area);
    ASSERT_TRUE(ents) << ents.error().text();
    for (const auto& e : *ents) {
      auto st = platform::Stat(bbs.dir.Sub("files/" + e.Hdr.Name));
      ASSERT_TRUE(st) << e.Hdr.Name;
      EXPECT_EQ(st->size, e.Hdr.Size) << e.Hdr.Name;
    }

    ASSERT_TRUE(std::any_of(left->begin(), left->end(), [](const queue::NewsArticle& a) { return a.AreaNum == 9; }));

    // The next run finishes the job: every mail in the base, and at most
    // the one the kill interrupted twice.
    ASSERT_EQ(Child(bbs.dir.path(), {"-T"}).Wait(), 0);
    EXPECT_EQ(testing::ReadNative(queuePath), stray);
    present.clear();
    for (const auto& m : Msgs()) present.insert(Lines(m.Body).substr(0, Lines(m.Body).find('\n')));
    std::size_t twice = 0;
    for (const auto& marker : markers) {
      EXPECT_GE(present.count(marker), 1u) << marker;
      twice += present.count(marker) > 1 ? present.count(marker) - 1 : 0;
    }
    EXPECT_LE(twice, 1u);
  }
  std::cout << "[ kills ] " << killedMidway << " of " << kRounds << " runs killed before they ended (full toss " << full / 1000
            << " ms)\n";
  EXPECT_GT(killedMidway, kRounds / 3);
}

// The toss killed right after the k-th mail went into the message base (its
// index record written) and before its queue record was marked, then run
// again: every mail is in the base once, the k-th twice. Killed right after
// the k-th mark, every mail is there once. (Without the marks every mail up
// to the k-th would be tossed twice.)
TEST_F(TossBinary, KilledTossRepeatsAtMostTheMailInFlight) {
  if (testing::TearWritesEnv("x:1:before").empty()) GTEST_SKIP() << "built without the write-killing library";
  constexpr int kMails = 6;
  std::string queue;
  for (int i = 1; i <= kMails; ++i)
    queue += Rec("John Smith", 1, "From: s@example.org\r\nSubject: s\r\n\r\nmail-" + std::to_string(i) + "\r\n");
  const std::string queuePath = bbs.dir.Sub("email_in.tvk");
  for (int k : {1, 3, kMails}) {
    for (auto [spec, repeats] : {std::pair{".jdx:" + std::to_string(k) + ":after", 1},
                                 std::pair{"email_in.tvk:" + std::to_string(k) + ":after", 0}}) {
      SCOPED_TRACE(spec);
      std::map<std::string, int> count;
      ASSERT_NO_FATAL_FAILURE(KillAndTossAgain(queue, spec + ":0", k, &count));
      EXPECT_FALSE(platform::Exists(queuePath));
      ASSERT_EQ(count.size(), static_cast<std::size_t>(kMails));
      for (const auto& [text, n] : count) EXPECT_EQ(n, text == "mail-" + std::to_string(k) ? 1 + repeats : 1) << text;
    }
  }
}

// Mails with a date of their own are marked a batch at a time: the toss
// killed after the k-th went into the message base leaves them all
// unmarked, and the next run finds each of them in the base and marks it
// without tossing it again.
TEST_F(TossBinary, KilledTossFindsDatedMailInTheBase) {
  if (testing::TearWritesEnv("x:1:before").empty()) GTEST_SKIP() << "built without the write-killing library";
  constexpr int kMails = 6;
  std::string queue;
  for (int i = 1; i <= kMails; ++i)
    queue += Rec("John Smith", 1,
                 "From: s@example.org\r\nSubject: s\r\nDate: Mon, 14 Dec 2026 09:05:0" + std::to_string(i) +
                     " +0100\r\nMessage-ID: <m" + std::to_string(i) + "@example.org>\r\n\r\nmail-" +
                     std::to_string(i) + "\r\n");
  for (int k : {1, 3, kMails}) {
    SCOPED_TRACE(k);
    std::map<std::string, int> count;
    ASSERT_NO_FATAL_FAILURE(KillAndTossAgain(queue, ".jdx:" + std::to_string(k) + ":after:0", k, &count));
    EXPECT_FALSE(platform::Exists(bbs.dir.Sub("email_in.tvk")));
    ASSERT_EQ(count.size(), static_cast<std::size_t>(kMails));
    for (const auto& [text, n] : count) EXPECT_EQ(n, 1) << text;
  }
}

// Killed while it writes an attachment (into the attachment directory or
// the file area, before the write, or with the write cut at a page), the
// binary leaves no partial or empty file under a real name: only a
// temporary one, which the next run removes, as it removes a killed run's
// lock file of its own name and a queue's replacement that was never
// renamed into place. Everything of our names, and only that, goes; the
// mails all end up tossed with complete files.
TEST_F(TossBinary, KilledRunsLeaveNoLitter) {
  if (testing::TearWritesEnv("x:1:before").empty()) GTEST_SKIP() << "built without the write-killing library";
  std::mt19937 rng(1912);
  std::map<std::string, std::string> want;  // attachment name -> data
  std::string queue;
  for (int i = 0; i < 3; ++i) {
    std::string body = "From: s@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: multipart/mixed; boundary=\"k\"\r\n\r\n--k\r\n\r\nmail " +
                       std::to_string(i) + "\r\n";
    for (int k = 0; k < 2; ++k) {
      std::string name = "file" + std::to_string(i) + std::to_string(k) + ".bin";
      std::string data(20000 + 5000 * static_cast<std::size_t>(k), '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      want[name] = data;
      body += "--k\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + name +
              "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base::EncodeBase64Lines(data);
    }
    queue += Rec("John Smith", 1, body + "--k--\r\n");
  }
  queue += Rec("Nobody", 9, "Subject: stray\r\n\r\nstays queued\r\n");  // the queue is rewritten at the end
  auto env = [&](const std::string& spec) {
    auto e = testing::TearWritesEnv(spec);
    e.insert({{"TARVIK", ""}, {"RA", ""}, {"DSZLOG", ""}});
    return e;
  };
  // Files under attach/ and files/: every one of a real name is a complete
  // attachment (stored under its name or a numbered one); returns the
  // temporary ones.
  auto check = [&](const std::string& when) {
    std::vector<std::string> temps;
    for (const char* top : {"attach", "files"}) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(bbs.dir.Sub(top), ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!it->is_regular_file() || name == "quorvin-1-1.tmp") continue;  // not ours (see below)
        if (isAttachTempName(name)) {
          temps.push_back(it->path().string());
          continue;
        }
        std::string own = name.substr(0, 6) + ".bin";  // file01-1.bin is file01.bin stored a second time
        EXPECT_TRUE(want.count(own) && testing::ReadNative(it->path().string()) == want[own])
            << when << ": " << it->path() << " is no whole attachment";
      }
    }
    return temps;
  };
  struct Kill {
    std::string spec;
    bool temps;  // the kill leaves a temporary attachment file
  } kills[] = {
      {"attach/AT:1:before", true},   {"attach/AT:2:tear:1", true}, {"attach/AT:3:tear:5", true},
      {"files/:1:tear:2", true},      {"files/:4:before", true},     {"runmail.lck.:1:before", false},
      {"email_in.tvk.tmp:1:after", false},
  };
  for (const auto& k : kills) {
    SCOPED_TRACE(k.spec);
    std::error_code ec;
    for (const char* d : {"msgs", "attach", "files", "fdb"}) std::filesystem::remove_all(bbs.dir.Sub(d), ec);
    std::filesystem::create_directories(bbs.dir.Sub("msgs"));
    bbs.dir.Write("email_in.tvk", queue);
    // Names that look like ours but are not ours to remove.
    const std::string livePid = std::to_string(::getpid());
    bbs.dir.Write("runmail.lck." + livePid, "a run that still runs");
    bbs.dir.Write("runmail.lck.x1", "not a process id");
    bbs.dir.Write("files/.quorvin-" + livePid + "-1.tmp", "a live process's");
    bbs.dir.Write("files/quorvin-1-1.tmp", "not our pattern");
    bbs.dir.Write("emailout.tvk.tmp", "a replacement never renamed");

    auto killed = testing::RunProgram(testing::QuorvinBinary(), {"-T"}, bbs.dir.path(), env(k.spec));
    ASSERT_EQ(killed.exit_code, -1) << killed.out;
    std::vector<std::string> temps = check("after the kill");
    if (k.temps) {
      EXPECT_GE(temps.size(), 2u);  // the live process's, and the killed run's
    }
    if (k.spec.starts_with("runmail")) {
      EXPECT_FALSE(platform::Exists(bbs.dir.Sub("runmail.lck")));
      auto names = List(bbs.dir.path());
      EXPECT_EQ(std::count_if(names.begin(), names.end(),
                              [](const std::string& n) { return n.starts_with("runmail.lck."); }),
                3);
    }
    if (k.spec.starts_with("email_in")) {
      EXPECT_TRUE(platform::Exists(bbs.dir.Sub("email_in.tvk.tmp")));
    }

    auto again = testing::RunProgram(testing::QuorvinBinary(), {"-T"}, bbs.dir.path(), env(""));
    ASSERT_EQ(again.exit_code, 0) << again.out;
    temps = check("after the next run");
    EXPECT_EQ(temps, std::vector<std::string>{bbs.dir.Sub("files/.quorvin-" + livePid + "-1.tmp")});
    EXPECT_TRUE(platform::Exists(bbs.dir.Sub("files/quorvin-1-1.tmp")));
    std::vector<std::string> left;
    for (const auto& n : List(bbs.dir.path()))
      if (n.starts_with("runmail.lck") || n.ends_with(".tmp")) left.push_back(n);
    EXPECT_EQ(left, (std::vector<std::string>{"runmail.lck." + livePid, "runmail.lck.x1"}));
    // Every mail tossed, every file area entry names a whole file.
    std::set<std::string> texts;
    for (const auto& m : Msgs()) texts.insert(Lines(m.Body));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(texts.count("mail " + std::to_string(i))) << i;
    auto ents = files::ReadFDB(g, area);
    ASSERT_TRUE(ents);
    EXPECT_GE(ents->size(), want.size());
    for (const auto& e : *ents) EXPECT_EQ(platform::Stat(bbs.dir.Sub("files/" + e.Hdr.Name))->size, e.Hdr.Size);
    std::string log = testing::ReadNative(bbs.dir.Sub("tarvik0.log"));
    EXPECT_NE(log.find("  >  Removed " + bbs::EmailOutPath(g) + ".tmp, left behind by a run that was stopped\r\n"),
              std::string::npos)
        << log;
    if (k.temps) {
      EXPECT_NE(log.find(".quorvin-"), std::string::npos) << log;  // the killed run's temporary file, removed
    }
    (void)std::filesystem::remove(bbs.dir.Sub("runmail.lck." + livePid), ec);
    (void)std::filesystem::remove(bbs.dir.Sub("runmail.lck.x1"), ec);
  }
}

}  // namespace
}  // namespace quorvin::actions
