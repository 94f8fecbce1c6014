// Reading files that may be absent. A file that is not there is a normal
// state for most of the BBS's files (a BBS that never made it) and reads as
// nothing; any other failure (no permission, a directory in its place, an
// I/O error) is an error that names the file as the operating system knows
// it, so the sysop can find it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace quorvin::platform {

// The error of reading path: "cannot read <native path>: <reason>".
Error ReadError(std::string_view path, const Error& cause);
// The whole file at path; nullopt when it does not exist.
Result<std::optional<std::string>> ReadIfPresent(std::string_view path);
// path opened for reading; nullopt when it does not exist.
Result<std::optional<File>> OpenIfPresent(std::string_view path);
// The same for a file already tried: f itself, nullopt when the failure was
// that path does not exist, else the failure named by ReadError.
Result<std::optional<File>> PresentOrError(std::string_view path, Result<File> f);

}  // namespace quorvin::platform
