// A directory under $TMPDIR (or /tmp) that is removed with everything in it
// when the object goes out of scope.
#pragma once

#include <string>
#include <string_view>

namespace quorvin::testing {

class TempDir {
 public:
  // Under `parent` when given, else under $TMPDIR or /tmp.
  explicit TempDir(const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string Sub(std::string_view name) const;
  // Writes a file below the directory (creating parent directories) and
  // returns its path.
  std::string Write(std::string_view name, std::string_view data) const;
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

// /dev/shm when it can be written (files there never reach a disk, which
// keeps fuzzers that flush files fast), else "".
std::string MemoryTempParent();

// Reads a whole file (native path); "" when it cannot be read.
std::string ReadNative(const std::string& path);
// A path with every separator, '/' or '\\', written as sep (a DOS path
// from a native one, or the other way round).
std::string WithSeparators(std::string path, char sep);

}  // namespace quorvin::testing
