// Where a password or token comes from when it is not on the command line:
// a file only its owner may read, the output of a command, or an
// environment variable. Every function returns the secret alone; its
// errors name the file or the command, never what they held or printed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvin::platform {

// The most a password file or a password command may give.
inline constexpr std::size_t kSecretMaxBytes = 64u << 10;
// How long a password command may run before it is killed.
inline constexpr std::chrono::seconds kSecretCommandTime{60};

// Runs `/bin/sh -c command` with standard input from /dev/null, standard
// output a pipe and standard error inherited, in a process group of its
// own, and returns what it wrote to standard output. The command fails
// when it exits with a status other than 0 or by a signal, writes more than
// maxBytes, or runs past timeout (then its process group is killed). Error
// texts name the command and why, never its output.
Result<std::string> RunForOutput(std::string_view command, std::size_t maxBytes, std::chrono::milliseconds timeout);

// The first line of a text, without its line end (LF or CR LF).
std::string FirstLine(std::string_view text);

// The first line of a password file. Refused, as ssh refuses a private
// key, when the file (the opened one, checked with fstat) is not a regular
// file or may be read or written by its group or by others; also when it is
// longer than kSecretMaxBytes or its first line is empty.
Result<std::string> ReadSecretFile(const std::string& path);

// The first line of a password command's output (RunForOutput with the
// bounds above); an empty line is an error that names the command.
Result<std::string> SecretFromCommand(std::string_view command);

// The value of an environment variable, which is then wiped and removed
// from the environment so that no child process inherits it; nullopt when
// it is not set.
std::optional<std::string> TakeEnvSecret(const char* name);

}  // namespace quorvin::platform
