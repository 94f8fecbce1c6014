#include "cli/run.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "actions/attach_in.h"
#include "actions/collect.h"
#include "actions/fwd.h"
#include "actions/post.h"
#include "actions/scan.h"
#include "actions/toss.h"
#include "base/text.h"
#include "base/version.h"
#include "bbs/areas.h"
#include "bbs/log.h"
#include "cli/args.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path_cache.h"
#include "platform/run_lock.h"
#include "platform/system.h"

namespace quorvin::cli {

using platform::Out;

namespace {

constexpr const char* kBanner =
    "\n"
    "QUORVIN; Tarvik POP3-mail retrieval utility, Version " QUORVIN_VERSION "\n"
    "         Internet mail gateway for JAM message bases.\n"
    "         Kx/Win32 port (POP3S/SMTPS).\n"
    "\n";

// The usage text, on standard output. What is wrong with a command line
// that cannot run is the one line that goes to standard error.
void Usage(const actions::MailerOptions& o) {
  if (!o.Problem.empty()) platform::Err(" * " + o.Problem + "\n");
  else if (!o.Invalid.empty() && o.Invalid != "?") platform::Err(" * Invalid option : " + o.Invalid + "\n");
  Out(MailerHelp());
  Out("\n");
  if (o.Invalid == "POP3" || o.Invalid == "SMTP") Out(" * You need to specify a server for this action!\n");
  if (o.Invalid == "AREA") Out(" * You need to specify an areanumber when retrieving messages!\n");
  if (o.Invalid == "SCAN") Out(" * You need to specify an areanumber when scanning for messages!\n");
  Out(" * Please refer to the documentation for a more complete command summary\n");
  Out("\n");
}

void ActiveOptions(const actions::MailerOptions& o) {
  Out(" * Active options:\n");
  Out(o.Scan ? "   - Scanning messagebase for new mail\n" : "   - Not scanning messagebase\n");
  Out(o.Send ? "   - Posting articles to mail server\n" : "   - Not posting articles to mail server\n");
  Out(o.Get ? "   - Collecting messages from " + o.POP3.Host + "\n" : "   - Not collecting messages\n");
  Out(o.Toss ? "   - Tossing messages into messagebase\n" : "   - Not tossing messages\n");
  Out("\n");
}

// The error that ends a run, reported once: the fatal-error lines on
// standard error and, when the configuration was read, a `!` line in the
// activity log. The exit code comes from the error's kind.
int reportFailure(const bbs::GlobalCfg* g, const Error& e) {
  const int code = e.is_login_refused() ? 250 : 255;
  if (code == 250) platform::Err(" * Fatal error occured!\n *  " + e.text() + "\n");
  else platform::Err("\n * Fatal error occured!\n * " + e.text() + "\n");
  if (g) bbs::WriteLogOnly(*g, 0, '!', fmt::format("Run failed (exit {}): {}", code, e.text()));
  return code;
}

// An area that the command line names must be one of MESSAGES.RA's, or the
// run would report success for ever while nothing is scanned, or keep the
// mail it collected in the queue.
Status checkAreas(const bbs::GlobalCfg& g, const actions::MailerOptions& o) {
  // A CA file that cannot be read would only fail the handshake, later and
  // less clearly.
  if (!o.CAFile.empty() && (o.Get || o.Send)) {
    auto st = platform::Stat(o.CAFile);
    if (!st) return Fail(Error::Wrap("--ca-file: ", st.error()));
    if (st->is_dir) return Fail(fmt::format("--ca-file: {} is a directory, not a PEM file", o.CAFile));
  }
  if (!o.Scan && !o.Get) return Ok();
  auto areas = bbs::LoadAll(g);
  if (!areas) return Fail(areas.error());
  const std::string file = platform::NativePath(bbs::AreasPath(g));
  auto known = [&](std::int32_t n) {
    return n > 0 && n <= 0xFFFF && bbs::FindArea(*areas, static_cast<std::uint16_t>(n)).AreaNum == n;
  };
  for (auto [on, n, letter] : {std::tuple{o.Scan, o.ScanArea, 'C'}, std::tuple{o.Get, o.MsgArea, 'A'}})
    if (on && !known(n))
      return Fail(fmt::format("no message area {} (-{}{}) in {}{}", n, letter, n, file,
                              areas->empty() ? " (the file is missing or empty)" : ""));
  return Ok();
}

// Forwarding rules that name an area MESSAGES.RA does not have: their mail
// could never be tossed. Each is reported before the collect starts.
void warnBadRules(const bbs::GlobalCfg& g, const actions::MailerOptions& o) {
  if (!o.Get) return;
  auto areas = bbs::LoadAll(g);
  if (!areas) return;
  for (const actions::fwdRule& r : actions::loadMailFwd(g)) {
    if (r.cmd != "FWD" || r.area <= 0) continue;
    if (r.area <= 0xFFFF && bbs::FindArea(*areas, static_cast<std::uint16_t>(r.area)).AreaNum == r.area) continue;
    std::string why = fmt::format("MAILFWD.CTL: the rule FWD {} names message area {}, which {} does not have; "
                                  "its mail stays in the inbound queue",
                                  r.to, r.area, platform::NativePath(bbs::AreasPath(g)));
    bbs::Write(g, 0, '!', why);
  }
}

// What killed runs leave behind goes, now that this run holds the lock:
// their lock files of their own names, the queues' replacements that were
// never renamed into place, and, after a run that died while it held the
// lock, its attachments' temporary files. Each is logged.
void removeLitter(const bbs::GlobalCfg& g, const platform::RunLock& lock) {
  std::vector<std::string> removed = lock.RemoveDeadOwnNames();
  for (const std::string& queue : {bbs::EmailOutPath(g), bbs::EmailInPath(g)})
    if (platform::Exists(queue + ".tmp") && platform::Remove(queue + ".tmp")) removed.push_back(queue + ".tmp");
  if (lock.kind() == platform::RunLock::kTakenOver)
    for (auto& p : actions::removeAttachLitter(g)) removed.push_back(std::move(p));
  for (const auto& p : removed) bbs::Write(g, 0, '>', fmt::format("Removed {}, left behind by a run that was stopped", p));
}

// The time-outs of a mail session (POP3 or SMTP), with the options'
// minimum rate.
template <typename Timeouts>
Timeouts rated(const actions::MailerOptions& o) {
  Timeouts t;
  t.minRate = static_cast<std::uint64_t>(o.SpeedLimit);
  t.rateWindow = std::chrono::seconds(o.SpeedTime);
  return t;
}

}  // namespace

std::string ExeDir() {
  std::string exe = platform::ExePath();
  if (exe.empty()) return ".";
  std::string dir = platform::DirName(exe);
  return dir.empty() ? "." : dir;
}

Status RunMailer(const bbs::GlobalCfg& g, actions::MailerOptions o) {
  if (o.BounceName.empty()) o.BounceName = base::Trim(g.RaConfig.Sysop);
  // The passwords go as soon as their sessions are over, and on every way
  // out.
  struct WipePasswords {
    actions::MailerOptions& o;
    ~WipePasswords() {
      platform::WipeSecret(o.POP3Pass);
      platform::WipeSecret(o.SMTPPass);
    }
  } wipe{o};

  // The lock file is removed on every way out of the run (by the lock's
  // destructor); a run that is killed leaves it behind, locked by nobody,
  // and the next run takes it over.
  std::string lockPath = platform::Join(g.RaConfig.SysPath, LockName);
  auto lock = platform::RunLock::Acquire(lockPath, "quorvin");
  if (!lock)
    return Fail(
        Error(fmt::format("Cannot create the lock file ({}), aborting", lock.error().text()), lock.error().code()));
  if (!lock->held()) {
    bbs::Write(g, 0, '!', fmt::format("Quorvin is already running ({} exists), aborting.", LockName));
    return Fail(fmt::format("Quorvin is already running ({} exists), aborting", LockName));
  }
  if (lock->kind() == platform::RunLock::kTakenOver)
    bbs::Write(g, 0, '!',
               fmt::format("Taking over {} of process {}, which is no longer running", LockName, lock->oldPid()));
  // The run owns the BBS's tree while it holds the lock: the directories
  // its paths go through are read once, and what it changes itself is
  // kept up to date (path_cache.h). Ends before the lock file goes.
  platform::PathCache paths;
  removeLitter(g, *lock);

  bbs::Write(g, 0, '>', "Quorvin; POP3/SMTP mail utility fired up");

  if (o.Scan) {
    Out(fmt::format(" {}Scanning message area for new articles ({})\n", "* ", o.ScanArea));
    if (auto s = actions::ScanMsgArea(g, o.ScanArea, bbs::EmailOutPath(g), o.EmailHost, o.Text); !s) return s;
  }
  if (o.Send && !platform::Stat(bbs::EmailOutPath(g))) o.Send = false;
  // A disclaimer that cannot be read leaves the messages without it, as
  // they always were; the sysop hears of it.
  if (o.Send && !o.Disclaimer.empty())
    if (auto st = platform::Stat(o.Disclaimer); !st || st->is_dir)
      bbs::Write(g, 0, '!',
                 fmt::format("Disclaimer file {} cannot be read ({}), messages are sent without it",
                             platform::NativePath(o.Disclaimer), st ? "it is a directory" : st.error().text()));
  if (o.Get) {
    Status s = actions::collectPOP3(g, o, rated<net::Pop3Timeouts>(o));
    platform::WipeSecret(o.POP3Pass);
    if (!s) return s;
  }
  if (o.Send) {
    Status s = actions::sendSMTP(g, o, rated<net::SmtpTimeouts>(o));
    platform::WipeSecret(o.SMTPPass);
    if (!s) return s;
  }
  if (o.Toss) {
    if (auto s = actions::ProcessNewArticles(g, bbs::EmailInPath(g), o.Text); !s) return s;
  }
  return Ok();
}

int ReportError(const Error& e) { return reportFailure(nullptr, e); }

namespace {
// The configuration of the run under way, for the stop report; null before
// it is loaded and after the run.
std::atomic<const bbs::GlobalCfg*> g_running{nullptr};
}  // namespace

void CatchStopSignals() {
  platform::CatchStopSignals([](std::string_view name) {
    const std::string why =
        fmt::format("Stopped by {}: what was done so far is kept, the next run goes on from there", name);
    platform::Err("\n * Fatal error occured!\n * " + why + "\n");
    if (const bbs::GlobalCfg* g = g_running.load())
      bbs::WriteLogOnly(*g, 0, '!', fmt::format("Run failed (exit 255): {}", why));
  }, 255);
}

int Main(int argc, char** argv, platform::Env& env) {
  // Everything below works in the environment the run was given.
  platform::UseEnv use(env);
  // Passwords come with the command line: from the start, no core dump and
  // no other process of the user may read this one's memory.
  platform::ProtectProcessMemory();

  std::vector<std::string> args(argv + 1, argv + argc);
  // Help and version need no configuration.
  for (const std::string& a : args) {
    if (a == "--version") {
      for (std::string& x : args) platform::WipeSecret(x);
      Out("quorvin " QUORVIN_VERSION "\n");
      return 0;
    }
    if (IsHelpRequest(a)) {
      for (std::string& x : args) platform::WipeSecret(x);
      Out(kBanner);
      Usage(actions::MailerOptions{.Invalid = "?"});
      return 0;
    }
  }
  Out(kBanner);
  if (args.empty()) {
    platform::Err(" * No action given: -R, -T, -S or -P (quorvin --help lists the options)\n");
    Usage(actions::MailerOptions{});
    return 255;
  }
  auto g = bbs::Load("", ExeDir());
  if (!g) return reportFailure(nullptr, g.error());
  if (Status s = bbs::CheckConfig(*g); !s) return reportFailure(nullptr, s.error());
  g_running = &*g;
  struct Forget {
    ~Forget() { g_running = nullptr; }
  } forget;
  Out(fmt::format(" * Configuration {}, system directory {}\n\n", platform::NativePath(g->CfgPath),
                  platform::NativePath(g->RaConfig.SysPath)));

  actions::MailerOptions o = ParseMailerArgs(args);
  BlankPasswords(argc, argv, o);
  for (std::string& a : args) platform::WipeSecret(a);
  args.clear();

  if (!o.Invalid.empty() || !(o.Get || o.Toss || o.Scan || o.Send)) {
    if (o.Invalid.empty()) o.Problem = "No action given: -R, -T, -S or -P (quorvin --help lists the options)";
    Usage(o);
    bbs::WriteLogOnly(*g, 0, '!', "Usage error: " + (!o.Problem.empty() ? o.Problem : "invalid option " + o.Invalid));
    return 255;
  }
  ActiveOptions(o);
  bbs::Write(*g, 0, ' ', "");
  // Passwords from files, commands and the environment: a source that
  // fails ends the run before anything connects.
  Status s = ReadPasswords(o);
  if (s) s = checkAreas(*g, o);
  if (s) {
    warnBadRules(*g, o);
    s = RunMailer(*g, std::move(o));
  }
  // What the move left of the passwords (a short string keeps its bytes).
  platform::WipeSecret(o.POP3Pass);
  platform::WipeSecret(o.SMTPPass);
  if (!s) return reportFailure(&*g, s.error());
  Out(" * Done\n");
  return 0;
}

}  // namespace quorvin::cli
