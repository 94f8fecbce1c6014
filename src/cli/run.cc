#include "cli/run.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "actions/attach_in.h"
#include "actions/collect.h"
#include "actions/post.h"
#include "actions/scan.h"
#include "actions/toss.h"
#include "base/text.h"
#include "base/version.h"
#include "bbs/log.h"
#include "cli/args.h"
#include "platform/env.h"
#include "platform/fs.h"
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

void Usage(const actions::MailerOptions& o) {
  if (!o.Invalid.empty() && o.Invalid != "?") Out(" * Invalid option : " + o.Invalid + "\n");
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

int Fatal(std::string_view text) {
  Out("\n * Fatal error occured!\n * " + std::string(text) + "\n");
  return 255;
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
  if (!lock) {
    std::string why = fmt::format("Cannot create the lock file ({}), aborting", lock.error().text());
    bbs::Write(g, 0, '!', why + ".");
    return Fail(why);
  }
  if (!lock->held()) {
    bbs::Write(g, 0, '!', fmt::format("Quorvin is already running ({} exists), aborting.", LockName));
    return Fail(fmt::format("Quorvin is already running ({} exists), aborting", LockName));
  }
  if (lock->kind() == platform::RunLock::kTakenOver)
    bbs::Write(g, 0, '!',
               fmt::format("Taking over {} of process {}, which is no longer running", LockName, lock->oldPid()));
  removeLitter(g, *lock);

  bbs::Write(g, 0, '>', "Quorvin; POP3/SMTP mail utility fired up");

  if (o.Scan) {
    Out(fmt::format(" {}Scanning message area for new articles ({})\n", "* ", o.ScanArea));
    if (auto s = actions::ScanMsgArea(g, o.ScanArea, bbs::EmailOutPath(g), o.EmailHost, o.Text); !s) return s;
  }
  if (o.Send && !platform::Stat(bbs::EmailOutPath(g))) o.Send = false;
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

int ReportError(const Error& e) {
  const std::string& text = e.text();
  if (e.is_login_refused()) {
    Out(" * Fatal error occured!\n *  " + text + "\n");
    return 250;
  }
  return Fatal(text);
}

int Main(int argc, char** argv, platform::Env& env) {
  // Everything below works in the environment the run was given.
  platform::UseEnv use(env);
  // Passwords come with the command line: from the start, no core dump and
  // no other process of the user may read this one's memory.
  platform::ProtectProcessMemory();
  Out(kBanner);
  auto g = bbs::Load("", ExeDir());
  if (!g) return Fatal(g.error().text());

  std::vector<std::string> args(argv + 1, argv + argc);
  actions::MailerOptions o = ParseMailerArgs(args);
  BlankPasswords(argc, argv);
  for (std::string& a : args) platform::WipeSecret(a);
  args.clear();

  if (!o.Invalid.empty() || !(o.Get || o.Toss || o.Scan || o.Send)) {
    Usage(o);
    return 255;
  }
  ActiveOptions(o);
  bbs::Write(*g, 0, ' ', "");
  Status s = RunMailer(*g, std::move(o));
  // What the move left of the passwords (a short string keeps its bytes).
  platform::WipeSecret(o.POP3Pass);
  platform::WipeSecret(o.SMTPPass);
  if (!s) return ReportError(s.error());
  Out(" * Done\n");
  return 0;
}

}  // namespace quorvin::cli
