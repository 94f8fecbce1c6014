// Helpers shared by the benchmarks: timing, a large JAM base as a BBS has
// it, and the time of reading a base's files once with cat.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "jam/jam.h"
#include "platform/fs.h"
#include "support/jam_fixture.h"

extern char** environ;

namespace quorvin::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double Time(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return Seconds(t0, Clock::now());
}

inline std::string Line(std::mt19937& rng) {
  static const char* words[] = {"the", "message", "base", "echo", "mail", "gateway", "reply", "sysop",
                                "quoted", "network", "node", "point", "area", "text", "again", "today"};
  std::string l;
  std::size_t len = 40 + rng() % 36;
  while (l.size() < len) {
    if (!l.empty()) l += ' ';
    l += words[rng() % 16];
  }
  return l;
}

// A base of n messages as a BBS has them: kludges, 5 to 30 lines of text,
// sender, receiver, subject and MSGID; all sent except `unsent` of them.
// A base of n messages, `unsent` of them not flagged as sent; in the jhd
// layout (.jhd), or in the standard layout (the base header in .jhr).
inline void MakeBase(const std::string& base, int n, int unsent, bool standard = false) {
  std::mt19937 rng(42);
  testing::JamFixtureBase f;
  f.BaseNum = standard ? 0 : 1;
  f.JhrHeader = standard;
  f.JhrActive = static_cast<std::uint32_t>(n);
  for (int i = 0; i < n; ++i) {
    testing::JamFixtureMsg m;
    m.Attr = jam::jamLocal | jam::jamTypeLocal | ((i % (n / unsent) == 7) ? 0 : jam::jamSent);
    m.Date = 1700000000u + static_cast<std::uint32_t>(i) * 60;
    m.Num = i + 1;
    std::string id = "2:280/1 " + std::to_string(0x10000000 + i);
    m.Subs = {{jam::jamSubFrom, "User " + std::to_string(i % 500)},
              {jam::jamSubTo, "All"},
              {jam::jamSubSubject, "Re: topic " + std::to_string(i % 2000)},
              {jam::jamSubMsgID, id}};
    m.Text = "\x01MSGID: " + id + "\r\x01PID: bench 1\r";
    int lines = 5 + static_cast<int>(rng() % 26);
    for (int k = 0; k < lines; ++k) m.Text += Line(rng) + "\r";
    f.Msgs.push_back(std::move(m));
  }
  testing::WriteJamBase(base, f);
}

inline std::uint64_t SizeOf(const std::string& path) {
  auto s = platform::Stat(path);
  return s ? s->size : 0;
}

// Time of `cat base.jhr base.jdx base.jdt > /dev/null`.
inline double Cat(const std::string& base) {
  std::string jhr = base + ".jhr", jdx = base + ".jdx", jdt = base + ".jdt";
  char* argv[] = {const_cast<char*>("cat"), jhr.data(), jdx.data(), jdt.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) != 0) std::exit(1);
  int st = 0;
  waitpid(pid, &st, 0);
  double s = Seconds(t0, Clock::now());
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

}  // namespace quorvin::bench
