// The mistakes a new sysop makes, each through the real binary as cron runs
// it (standard output discarded): every one must end with the right exit
// code, say on standard error what failed, and leave a `!` line in the
// activity log whenever the log can be written at all.
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bbs/config.h"
#include "bbs/log.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "support/bbs_fixture.h"
#include "support/mail_servers.h"
#include "support/mail_servers_test_base.h"
#include "support/queue_files.h"
#include "support/run_binary.h"
#include "support/scripted_peer.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace quorvin::cli {
namespace {

using namespace std::chrono_literals;
using testing::MailServers;

std::string mail(const std::string& subject, std::size_t size = 0) {
  std::string text = "From: Sysop Name <sysop@quorvin.test>\nTo: alice@quorvin.test\nSubject: " + subject +
                     "\n\nHello.\n";
  while (text.size() < size) text += std::string(75, 'x') + "\n";
  return text;
}

// One case: what it sets up, the command line, and what the sysop must see.
struct World;
struct Mistake {
  const char* what;
  std::function<std::vector<std::string>(World&)> setup;  // returns the arguments
  int exit;
  std::string err;  // a piece of standard error that names the cause
  std::string log;  // a piece of the `!` line in the log; empty: no log can be written
  // Runs the binary in a way of its own (to signal it); RunProgram else.
  std::function<testing::RunResult(World&, const std::vector<std::string>&)> run = nullptr;
};

// What one case runs in: a fresh BBS with area 1 and its users, and what
// the case adds (a scripted server, a disk of its own, other environment).
struct World {
  const MailServers* ms;
  MailServers::Pop3Mailbox box;
  testing::BbsFixture bbs;
  std::unique_ptr<testing::ScriptedPeer> peer;
  std::unique_ptr<testing::SmallDisk> disk;
  std::unique_ptr<testing::RunningProgram> first;  // a run going on beside the case's
  std::map<std::string, std::string> env;
  std::string cwd;
  std::string logPath;

  World(const MailServers* servers) : ms(servers), box(servers->Pop3Box()) {
    bbs.AddArea(1, "email", "inet.mail");
    bbs.AddUser("Sysop Name");
    bbs.AddUser(box.user);
    bbs.config.LogFileName = "";
    bbs.WriteAll();
    cwd = bbs.dir.path();
    logPath = bbs.dir.Sub("tarvik0.log");
    env = {{"TARVIK", ""}, {"RA", ""}, {"TZ", "UTC"}, {"SSL_CERT_FILE", ms->caFile}};
  }
  bbs::GlobalCfg g() const { return bbs.Load(); }
  std::string pop3(int port, const char* suffix = "") const {
    return "-H127.0.0.1:" + std::to_string(port) + suffix;
  }
  std::string user(const std::string& pass = MailServers::kPass) const { return "-U" + box.user + "@" + pass; }
  // One message in the outbound queue.
  void queueOne(std::size_t size = 0) {
    ASSERT_TRUE(testing::AddMsgToBase(bbs::EmailOutPath(g()), "inet.mail", 1, -1, mail("queued", size), false));
  }
  // One unsent message in area 1's JAM base.
  void unsentOne() {
    jam::Article a;
    a.From = "Sysop Name";
    a.To = "alice@quorvin.test";
    a.Subject = "unsent";
    a.Body = "Hello.\n";
    auto n = jam::AppendMsg(jam::jamBase(bbs.areas[0].JAMBase), a);
    ASSERT_TRUE(n) << n.error().text();
  }
  // A server on loopback that takes the connection and says nothing.
  int silentPeer() {
    peer = std::make_unique<testing::ScriptedPeer>([](testing::PeerSession& s) { s.WaitClosed(30s); });
    return peer->port();
  }
};

// A port that nothing listens on: one a server had a moment ago.
int closedPort() {
  testing::ScriptedPeer gone([](testing::PeerSession&) {});
  return gone.port();
}

class Mistakes : public testing::MailServersTest {};

TEST_F(Mistakes, EachOneIsReportedOnStandardErrorAndInTheLog) {
  const int smtpSub = ms_->sub;
  const std::vector<Mistake> cases = {
      // The servers and the logins.
      {"wrong POP3 password",
       [](World& w) { return std::vector<std::string>{"-R", w.pop3(w.ms->pop3), w.user("wrong"), "-A1"}; }, 250,
       "Authentication failed", "refused authentication"},
      {"wrong SMTP password",
       [smtpSub](World& w) {
         w.queueOne();
         return std::vector<std::string>{"-P", "-Ilocalhost:" + std::to_string(smtpSub) + "t", "-Walice@wrong"};
       },
       250, "authentication failed", "refused authentication"},
      {"password holding @ (split at the last @)",
       [](World& w) { return std::vector<std::string>{"-R", w.pop3(w.ms->pop3), w.user("pa@ss"), "-A1"}; }, 250,
       "Authentication failed", "refused authentication"},
      {"unknown host",
       [](World& w) { return std::vector<std::string>{"-R", "-Hauthserver.invalid", w.user(), "-A1"}; }, 255,
       "authserver.invalid", "authserver.invalid"},
      {"closed port",
       [](World& w) { return std::vector<std::string>{"-R", w.pop3(closedPort()), w.user(), "-A1"}; }, 255,
       "refused", "refused"},
      {"CA not trusted",
       [](World& w) {
         w.env["SSL_CERT_FILE"] = "";
         w.env["SSL_CERT_DIR"] = w.bbs.dir.path();
         return std::vector<std::string>{"-R", "-Hlocalhost:" + std::to_string(w.ms->pop3s) + "s", w.user(), "-A1"};
       },
       255, "SSL_CERT_FILE", "localhost"},
      {"TLS port without s",
       [](World& w) { return std::vector<std::string>{"-R", w.pop3(w.ms->pop3s), w.user(), "-A1"}; }, 255,
       "suffix", "greeting"},
      {"s on a plain port",
       [](World& w) { return std::vector<std::string>{"-R", w.pop3(w.ms->pop3, "s"), w.user(), "-A1"}; }, 255,
       "suffix", "127.0.0.1"},
      {"SMTP port given to -H",
       [](World& w) { return std::vector<std::string>{"-R", w.pop3(w.ms->bare), w.user(), "-A1"}; }, 255,
       "SMTP server", "127.0.0.1"},
      {"server that never greets",
       [](World& w) { return std::vector<std::string>{"-R", w.pop3(w.silentPeer()), w.user(), "-A1"}; }, 255,
       "greeting", "greeting"},
      {"sender refused",
       [](World& w) {
         w.queueOne();
         w.peer = std::make_unique<testing::ScriptedPeer>([](testing::PeerSession& s) {
           s.Send("220 ready\r\n");
           while (auto line = s.ReadLine()) {
             if (line->starts_with("EHLO")) s.Send("250 hello\r\n");
             else if (line->starts_with("MAIL")) s.Send("553 5.7.1 Sender address rejected\r\n");
             else if (line->starts_with("QUIT")) return (void)s.Send("221 bye\r\n");
             else s.Send("250 ok\r\n");
           }
         });
         return std::vector<std::string>{"-P", "-I127.0.0.1:" + std::to_string(w.peer->port())};
       },
       0, "Sender address rejected", "Sender address rejected"},
      {"mail too large for the SMTP server",
       [](World& w) {
         w.queueOne(21 * 1024 * 1024);
         return std::vector<std::string>{"-P", "-I127.0.0.1:" + std::to_string(w.ms->bare)};
       },
       0, "too big", "too big"},
      {"mail too large to collect",
       [](World& w) {
         testing::PutMaildirMessage(w.box.maildir, mail("big", 6 * 1024 * 1024), 1);
         return std::vector<std::string>{"-R", w.pop3(w.ms->pop3), w.user(), "-A1"};
       },
       0, "too large", "too large"},
      {"forwarding rule naming an area that does not exist",
       [](World& w) {
         w.bbs.dir.Write("MAILFWD.CTL", "FWD info Sysop_Name 77\n");
         return std::vector<std::string>{"-R", w.pop3(w.ms->pop3), w.user(), "-A1"};
       },
       0, "names message area 77", "names message area 77"},
      {"disclaimer file missing",
       [](World& w) {
         w.queueOne();
         return std::vector<std::string>{"-P", "-I127.0.0.1:" + std::to_string(w.ms->bare), "-Dno-such-file.txt"};
       },
       0, "no-such-file.txt", "no-such-file.txt"},

      // The command line.
      {"option typo", [](World&) { return std::vector<std::string>{"-T", "--charst=utf-8"}; }, 255, "--charst=utf-8",
       "--charst=utf-8"},
      {"character set misspelt", [](World&) { return std::vector<std::string>{"-T", "--charset=cp473"}; }, 255,
       "cp437, utf-8 or latin-1", "cp473"},
      {"blank after -C", [](World&) { return std::vector<std::string>{"-S", "-C", "1"}; }, 255, "write -C1",
       "write -C1"},
      {"-R without -A", [](World& w) { return std::vector<std::string>{"-R", w.pop3(w.ms->pop3), w.user()}; }, 255,
       "-R needs -A", "-R needs -A"},
      {"-S without -C", [](World&) { return std::vector<std::string>{"-S"}; }, 255, "-S needs -C", "-S needs -C"},
      {"-P without -I", [](World&) { return std::vector<std::string>{"-P"}; }, 255, "-P needs -I", "-P needs -I"},
      {"-R without -U", [](World& w) { return std::vector<std::string>{"-R", w.pop3(w.ms->pop3), "-A1"}; }, 255,
       "-R needs -U", "-R needs -U"},
      {"unknown area to scan", [](World&) { return std::vector<std::string>{"-S", "-C99"}; }, 255,
       "no message area 99", "no message area 99"},
      {"unknown area to collect into",
       [](World& w) { return std::vector<std::string>{"-R", w.pop3(w.ms->pop3), w.user(), "-A99"}; }, 255,
       "no message area 99", "no message area 99"},

      // The BBS's files.
      {"no CONFIG.RA",
       [](World& w) {
         w.cwd = w.bbs.dir.Sub("empty");
         EXPECT_TRUE(platform::MakeDirs(w.cwd));
         return std::vector<std::string>{"-T"};
       },
       255, "CONFIG.RA not found", ""},
      {"CONFIG.RA of a tree that was moved",
       [](World& w) {
         w.bbs.config.SysPath = "/nonexistent/bbs";
         w.bbs.WriteAll();
         return std::vector<std::string>{"-T"};
       },
       255, "/nonexistent/bbs", ""},
      {"CONFIG.RA holding garbage",
       [](World& w) {
         std::string junk;
         for (std::size_t i = 0; i < bbs::ConfigSize; ++i) junk += static_cast<char>((i * 7919 + 13) % 251 + 3);
         w.bbs.dir.Write("CONFIG.RA", junk);
         return std::vector<std::string>{"-T"};
       },
       255, "not a BBS configuration", ""},
      {"MESSAGES.RA unreadable",
       [](World& w) {
         EXPECT_TRUE(platform::Remove(w.bbs.dir.Sub("MESSAGES.RA")));
         EXPECT_TRUE(platform::MakeDirs(w.bbs.dir.Sub("MESSAGES.RA")));
         return std::vector<std::string>{"-S", "-C1"};
       },
       255, "MESSAGES.RA", "MESSAGES.RA"},
      {"damaged inbound queue",
       [](World& w) {
         // A whole record whose body does not end in its 0 byte.
         const std::string in = bbs::EmailInPath(w.g());
         EXPECT_TRUE(testing::AddMsgToBase(in, "alice", 1, 1, mail("damaged"), true));
         std::string bytes = w.bbs.dir.Read("email_in.tvk");
         bytes.back() = 'X';
         w.bbs.dir.Write("email_in.tvk", bytes);
         return std::vector<std::string>{"-T"};
       },
       255, "email_in.tvk", "email_in.tvk"},
      {"two runs at once",
       [](World& w) {
         // A first run that holds the lock while it waits for a server's
         // greeting; the second one starts meanwhile.
         w.first = std::make_unique<testing::RunningProgram>(
             testing::QuorvinBinary(), std::vector<std::string>{"-R", w.pop3(w.silentPeer()), w.user(), "-A1"}, w.cwd,
             w.env);
         for (int i = 0; i < 200 && !platform::Exists(w.bbs.dir.Sub("runmail.lck")); ++i)
           std::this_thread::sleep_for(25ms);
         EXPECT_TRUE(platform::Exists(w.bbs.dir.Sub("runmail.lck")));
         return std::vector<std::string>{"-T"};
       },
       255, "already running", "already running"},
      {"read-only BBS",
       [](World& w) {
         // The system directory on a disk of its own, read-only under the run.
         w.disk = std::make_unique<testing::SmallDisk>(w.bbs.dir.Sub("ro"), "1m");
         if (!w.disk->mounted()) return std::vector<std::string>{};
         w.bbs.config.SysPath = w.bbs.dir.Sub("ro");
         w.bbs.WriteAll();
         for (const char* f : {"CONFIG.RA", "CONFIG.TVK", "MESSAGES.RA", "MESSAGES.TVK"})
           EXPECT_TRUE(platform::WriteFileAtomic(w.bbs.dir.Sub("ro/") + f, w.bbs.dir.Read(f)));
         EXPECT_TRUE(w.disk->ReadOnly());
         w.cwd = w.bbs.dir.Sub("ro");
         return std::vector<std::string>{"-T"};
       },
       255, "Read-only file system", ""},
      {"read-only message base",
       [](World& w) {
         w.unsentOne();
         // The base's directory on a disk of its own, read-only under the run.
         std::string msgs = w.bbs.dir.Sub("msgs");
         std::map<std::string, std::string> files;
         for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
           if (platform::Exists(msgs + "/email" + ext)) files[ext] = w.bbs.dir.Read(std::string("msgs/email") + ext);
         w.disk = std::make_unique<testing::SmallDisk>(msgs, "1m");
         if (!w.disk->mounted()) return std::vector<std::string>{};
         for (const auto& [ext, bytes] : files) EXPECT_TRUE(platform::WriteFileAtomic(msgs + "/email" + ext, bytes));
         EXPECT_TRUE(w.disk->ReadOnly());
         return std::vector<std::string>{"-S", "-C1"};
       },
       255, "Read-only file system", "Read-only file system"},
      {"disk full",
       [](World& w) {
         w.disk = std::make_unique<testing::SmallDisk>(w.bbs.dir.Sub("sys"), "64k");
         if (!w.disk->mounted()) return std::vector<std::string>{};
         // The log stays where there is room.
         w.bbs.config.SysPath = w.bbs.dir.Sub("sys");
         w.bbs.config.LogFileName = w.logPath;
         w.bbs.WriteAll();
         for (const char* f : {"CONFIG.RA", "CONFIG.TVK", "MESSAGES.RA", "MESSAGES.TVK"})
           EXPECT_TRUE(platform::WriteFileAtomic(w.bbs.dir.Sub("sys/") + f, w.bbs.dir.Read(f)));
         for (int i = 0; i < 8; ++i) {
           jam::Article a;
           a.From = "Sysop Name";
           a.To = "alice@quorvin.test";
           a.Subject = "big";
           a.Body = std::string(20000, 'y') + "\n";
           EXPECT_TRUE(jam::AppendMsg(jam::jamBase(w.bbs.areas[0].JAMBase), a));
         }
         return std::vector<std::string>{"-S", "-C1"};
       },
       255, "No space left on device", "No space left on device"},
      {"SIGINT",
       [](World& w) { return std::vector<std::string>{"-R", w.pop3(w.silentPeer()), w.user(), "-A1"}; }, 255,
       "Stopped by SIGINT", "Stopped by SIGINT",
       [](World& w, const std::vector<std::string>& args) {
         testing::RunningProgram p(testing::QuorvinBinary(), args, w.cwd, w.env);
         // Once it waits for the greeting.
         for (int i = 0; i < 100 && w.peer->Finished() == 0 && !platform::Exists(w.bbs.dir.Sub("runmail.lck")); ++i)
           std::this_thread::sleep_for(50ms);
         std::this_thread::sleep_for(300ms);
         ::kill(p.pid(), SIGINT);
         return p.Wait(30);
       }},
  };

  for (const Mistake& c : cases) {
    SCOPED_TRACE(c.what);
    World w(ms_);
    std::vector<std::string> args = c.setup(w);
    if (HasFatalFailure()) return;
    if (args.empty()) {
      std::printf("[  SKIPPED ] %s: cannot mount a tmpfs here\n", c.what);
      continue;
    }
    testing::RunResult r =
        c.run ? c.run(w, args) : testing::RunProgram(testing::QuorvinBinary(), args, w.cwd, w.env, 60);
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    // Standard error names the cause; standard output may be thrown away.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << "standard error:\n" << r.err;
    const std::string log = platform::Exists(w.logPath) ? w.bbs.dir.Read("tarvik0.log") : "";
    if (c.log.empty()) {
      EXPECT_EQ(log.find("  !  "), std::string::npos) << log;
    } else {
      bool found = false;
      for (std::size_t at = log.find("  !  "); at != std::string::npos && !found; at = log.find("  !  ", at + 1))
        found = log.substr(at, log.find('\n', at) - at).find(c.log) != std::string::npos;
      EXPECT_TRUE(found) << "no ! line with \"" << c.log << "\" in the log:\n" << log;
    }
    // No password in anything the sysop sees.
    for (const std::string& seen : {r.out, r.err, log}) EXPECT_EQ(seen.find(MailServers::kPass), std::string::npos);
    // The lock file goes on every way out (a stopped run leaves it for the next to take over).
    if (c.run == nullptr && c.err != "already running" && w.disk == nullptr) {
      EXPECT_FALSE(platform::Exists(w.bbs.dir.Sub("runmail.lck")));
    }
  }
}

}  // namespace
}  // namespace quorvin::cli
