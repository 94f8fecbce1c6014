// The command line: options with '-' or '/' as switch character, a letter
// (any case) and a value glued to it ("-C12", "/Hpop.example.org:995").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/options.h"
#include "base/result.h"

namespace quorvin::cli {

using actions::MailerOptions;

MailerOptions ParseMailerArgs(const std::vector<std::string>& args);
// True for the arguments that ask for the usage text: --help, -h, -?, /?.
bool IsHelpRequest(std::string_view arg);
// Splits "user@pass" at the last '@'; without one, all is the user name.
std::pair<std::string, std::string> splitUserPass(std::string_view s);
// The usage text, ending with a line feed.
std::string MailerHelp();
// Overwrites the password parts of -U and -W in the process's own argument
// memory, so that the process list no longer shows them (not when the
// options take the password from elsewhere: the value is a user name then).
void BlankPasswords(int argc, char** argv, const MailerOptions& o);

// The environment variables that hold a POP3 and an SMTP password.
extern const char* const kPOP3PasswordVar;
extern const char* const kSMTPPasswordVar;
// Reads the passwords that come from a file, a command or the environment
// into POP3Pass and SMTPPass, for the logins the run makes (-R, -P). Both
// variables are removed from the environment in any case. Errors name the
// file, the command or the variable, never what it held.
Status ReadPasswords(MailerOptions& o);

}  // namespace quorvin::cli
