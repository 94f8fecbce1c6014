// Runs the real quorvin binary (or any program) as a child process and
// collects its standard output and exit code. The child is killed when it
// runs past the time limit.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorvin::testing {

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_code = -1;  // -1 when killed by a signal or the time limit
};

// `env` entries are added to (or, with an empty value, removed from) the
// current environment for the child.
RunResult RunProgram(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                     const std::map<std::string, std::string>& env = {}, int timeout_seconds = 60);

// The quorvin binary built beside the tests (the test executables are
// compiled with its path).
inline std::string QuorvinBinary() {
#ifdef QUORVIN_BINARY
  return QUORVIN_BINARY;
#else
  return "quorvin";
#endif
}

}  // namespace quorvin::testing
