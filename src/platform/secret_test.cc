#include "platform/secret.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "support/temp_dir.h"
#include "support/test_env.h"

namespace quorvin::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A password file is used only when its owner alone may read or write it;
// the error names the file and its mode, and never what it holds.
TEST(ReadSecretFile, ModesLinesAndErrors) {
  TempDir dir;
  struct Case {
    std::string text;
    mode_t mode;
    std::string want;  // the secret, or a piece of the error
    bool ok;
  } cases[] = {
      {"p@ss:w0rd\n", 0600, "p@ss:w0rd", true},
      {"first\r\nsecond\n", 0400, "first", true},
      {"no line end", 0600, "no line end", true},
      {"hunter2\n", 0640, "may be read or written by others (mode 0640)", false},
      {"hunter2\n", 0604, "(mode 0604)", false},
      {"hunter2\n", 0620, "(mode 0620)", false},
      {"\nhunter2\n", 0600, "has an empty first line", false},
      {"", 0600, "has an empty first line", false},
      {std::string(kSecretMaxBytes + 1, 'x'), 0600, "is longer than 65536 bytes", false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Sub("pw");
    dir.Write("pw", c.text);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto got = ReadSecretFile(path);
    ASSERT_EQ(got.has_value(), c.ok) << c.text.substr(0, 20) << (got ? "" : got.error().text());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      continue;
    }
    EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
    EXPECT_NE(got.error().text().find(path), std::string::npos) << got.error().text();
    EXPECT_EQ(got.error().text().find("hunter2"), std::string::npos) << got.error().text();
  }
  auto missing = ReadSecretFile(dir.Sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find(dir.Sub("none")), std::string::npos);
  auto directory = ReadSecretFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().text().find("not a regular file"), std::string::npos) << directory.error().text();
}

// The command's first line is the secret; every failure names the command
// and how it failed, never a byte of what it printed.
TEST(SecretFromCommand, OutputStatusAndEmpty) {
  auto ok = SecretFromCommand("printf 'to@ken\\r\\nnext line\\n'");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "to@ken");
  struct Case {
    const char* command;
    const char* want;
  } cases[] = {
      {"echo hunter2; exit 3", "exited with status 3"},
      {"echo hunter2; kill -TERM $$", "was ended by signal 15"},
      {"printf ''", "printed an empty first line"},
      {"printf '\\nhunter2\\n'", "printed an empty first line"},
      {"/nonexistent/helper hunter2-arg", "exited with status 127"},
  };
  for (const auto& c : cases) {
    auto got = SecretFromCommand(c.command);
    ASSERT_FALSE(got) << c.command;
    const std::string& e = got.error().text();
    EXPECT_NE(e.find(c.want), std::string::npos) << e;
    EXPECT_NE(e.find(std::string("\"") + c.command + "\""), std::string::npos) << e;
    EXPECT_EQ(e.find("hunter2\n"), std::string::npos) << e;
  }
}

// Bounds: output past the limit, and a command that does not end (nor its
// children, which hold the pipe open), are stopped; the run waits no
// longer than the time-out for either.
TEST(RunForOutput, BoundedOutputAndTime) {
  auto big = RunForOutput("yes hunter2", 1000, 10s);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "command \"yes hunter2\" wrote more than 1000 bytes and was stopped");

  const auto start = std::chrono::steady_clock::now();
  auto slow = RunForOutput("echo partial; sleep 30 & sleep 30", 1000, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().text().find("did not finish within"), std::string::npos) << slow.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Output that ends while the command goes on: it still has to exit.
  auto closed = RunForOutput("exec >&-; sleep 30", 1000, 300ms);
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().text().find("did not finish within"), std::string::npos) << closed.error().text();

  // The program blocks the stop signals; the command must not inherit that.
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &old), 0);
  auto term = RunForOutput("kill -TERM $$; sleep 5", 1000, 10s);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(term);
  EXPECT_NE(term.error().text().find("ended by signal 15"), std::string::npos) << term.error().text();
}

// The variable is read once and leaves the environment, bytes and all.
TEST(TakeEnvSecret, ReadsAndRemoves) {
  testing::EnvVars vars;
  vars.Set("QUORVIN_TEST_SECRET", "s3cr@t");
  const char* before = std::getenv("QUORVIN_TEST_SECRET");
  ASSERT_NE(before, nullptr);
  auto got = TakeEnvSecret("QUORVIN_TEST_SECRET");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "s3cr@t");
  EXPECT_EQ(std::getenv("QUORVIN_TEST_SECRET"), nullptr);
  EXPECT_FALSE(TakeEnvSecret("QUORVIN_TEST_SECRET"));
  auto echoed = RunForOutput("printf '%s' \"${QUORVIN_TEST_SECRET-unset}\"", 100, 10s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "unset");
}

}  // namespace
}  // namespace quorvin::platform
