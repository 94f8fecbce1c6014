// The program's run: banner, usage and active options, the lock file that
// keeps a second run away, the actions in their fixed order, and the final
// console lines with the exit code.
#pragma once

#include <string>
#include <string_view>

#include "actions/options.h"
#include "base/result.h"
#include "bbs/config.h"
#include "platform/env.h"

namespace quorvin::cli {

inline constexpr const char* LockName = "runmail.lck";

// The directory of the running program's file; "." when unknown.
std::string ExeDir();
// Runs the chosen actions (scan, collect, post, toss) under the lock file.
Status RunMailer(const bbs::GlobalCfg& g, actions::MailerOptions o);
// The whole program, in the environment given (the operating system's, or a
// test's); returns the exit code (0, 250 or 255).
int Main(int argc, char** argv, platform::Env& env = platform::OsEnv());
// For the program itself, before anything else: SIGINT, SIGTERM and SIGHUP
// are taken by a thread of their own, which says on standard error and in
// the activity log that the run was stopped, and ends the process with exit
// code 255. What the run did so far is kept as a killed run keeps it; the
// next run takes the lock file over and goes on.
void CatchStopSignals();
// Exit code and console lines for an action's error: 250 when the server
// refused the login (the error's kind, whatever its text says), else 255.
int ReportError(const Error& e);

}  // namespace quorvin::cli
