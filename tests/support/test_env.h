// A test's environment: made current while it lives (and the one before it
// put back when it ends, a failed assertion included), so that no test
// switches anything of the process by hand. EnvVars below does the same for
// the process's environment variables.
//
//   testing::TestEnv env;
//   env.fault = [](std::string_view op, std::string_view) { ... };
//   env.clock = 1700000000;      // fixed clock; 0: the real one
//   env.Capture();               // console into env.out and env.err
//   env.terminal = true;         // standard output counts as a terminal
//   env.lockWaitMs = 200;        // JAM lock wait
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace quorvin::testing {

class TestEnv : public platform::Env {
 public:
  using Fault = std::function<std::error_code(std::string_view op, std::string_view path)>;

  TestEnv() : use_(*this) {}

  // Fails the file operations it returns an error for (see Env::FileFault).
  Fault fault;
  // Seconds since 1970 that the clock stands at; 0 follows the real clock.
  std::int64_t clock = 0;
  // How long a writer waits for another program's lock.
  std::int64_t lockWaitMs = platform::DefaultLockWaitMs;
  // What the program printed to standard output and standard error, once
  // Capture() is called.
  std::string out;
  std::string err;
  // Whether standard output counts as a terminal.
  bool terminal = false;

  // From now on the console goes into out and err instead of stdout and
  // stderr.
  void Capture(bool on = true) { capturing_ = on; }

  std::error_code FileFault(std::string_view op, std::string_view path) override {
    return fault ? fault(op, path) : std::error_code();
  }
  std::int64_t Now() override { return clock != 0 ? clock : Env::Now(); }
  std::int64_t NowNanos() override { return clock != 0 ? clock * 1000000000 : Env::NowNanos(); }
  void Out(std::string_view text) override {
    if (capturing_) out.append(text);
    else Env::Out(text);
  }
  void Err(std::string_view text) override {
    if (capturing_) err.append(text);
    else Env::Err(text);
  }
  bool OutIsTerminal() override { return terminal; }
  std::int64_t LockWaitMs() override { return lockWaitMs; }

 private:
  bool capturing_ = false;
  platform::UseEnv use_;
};

// Environment variables of the process changed for a scope: each one it
// touched is put back as it was (or removed again) when the scope ends, on
// every way out of it.
class EnvVars {
 public:
  EnvVars() = default;
  EnvVars(const EnvVars&) = delete;
  EnvVars& operator=(const EnvVars&) = delete;
  ~EnvVars() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? (void)::setenv(it->first.c_str(), it->second->c_str(), 1) : (void)::unsetenv(it->first.c_str());
  }
  void Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorvin::testing
