/*
 * Makes and removes a test's scratch directory and gives small file helpers. The constructor picks
 * the parent (the argument, else a non-empty $TMPDIR, else /tmp) and creates a uniquely named
 * directory, throwing when it cannot. The destructor removes the whole tree and ignores errors.
 * Write and Read go through Sub, so their names are relative to that directory.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvin::testing {

TempDir::TempDir(const std::string& parent) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = !parent.empty() ? parent : (base && *base ? base : "/tmp");
  std::string tmpl = dir + "/quorvin-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string MemoryTempParent() { return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ""; }

std::string TempDir::Sub(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::Write(std::string_view name, std::string_view data) const {
  std::string p = Sub(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return p;
}

std::string TempDir::Read(std::string_view name) const { return ReadNative(Sub(name)); }

std::string ReadNative(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing or unreadable file reads as "", the same as an empty one.
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string WithSeparators(std::string path, char sep) {
  for (char& c : path)
    if (c == '/' || c == '\\') c = sep;
  return path;
}

}  // namespace quorvin::testing
