/*
 * Sorts failed reads into "absent" or a named error: a not-found failure becomes an empty
 * optional, and any other goes through ReadError, which puts the native path in front.
 * PresentOrError does this for an open already tried, and OpenIfPresent uses it.
 */
#include "platform/present.h"

namespace quorvin::platform {

Error ReadError(std::string_view path, const Error& cause) {
  std::string prefix = "cannot read " + NativePath(path) + ": ";
  // With a system code, the code's own message replaces the cause's text; otherwise the cause is
  // wrapped under the prefix.
  if (cause.code()) return Error(prefix + cause.code().message(), cause.code());
  return Error::Wrap(prefix, cause);
}

Result<std::optional<std::string>> ReadIfPresent(std::string_view path) {
  auto bytes = ReadFile(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().is_not_found()) return std::optional<std::string>();
  return Fail(ReadError(path, bytes.error()));
}

Result<std::optional<File>> PresentOrError(std::string_view path, Result<File> f) {
  if (f) return std::optional<File>(std::move(*f));
  if (f.error().is_not_found()) return std::optional<File>();
  return Fail(ReadError(path, f.error()));
}

Result<std::optional<File>> OpenIfPresent(std::string_view path) {
  return PresentOrError(path, File::Open(path, File::kRead));
}

}  // namespace quorvin::platform
