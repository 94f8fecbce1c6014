// Helpers shared by the benchmarks: timing, a large JAM base as a BBS has
// it, the time of reading a base's files once with cat, and whole programs
// run and measured (wall and CPU time, peak memory) by quorvin_child_usage.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/system.h"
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

// A program built beside this one.
inline std::string Beside(const char* name) {
  return platform::Join(platform::DirName(platform::ExePath()), name);
}

// What one run of a program cost, as quorvin_child_usage reports it.
struct Usage {
  double wall = 0, user = 0, sys = 0;
  long rssKib = 0;
  int status = -1;
  double Cpu() const { return user + sys; }
  double RssMB() const { return static_cast<double>(rssKib) / 1024.0; }
};

struct RunOpts {
  std::string dir;                  // working directory ("" = this one's)
  std::string in, out, err;         // standard input, output, error ("" = /dev/null)
  double timeout = 600;             // seconds, then SIGKILL
};

// Runs argv through quorvin_child_usage (which forks it, so that this
// process's pages are not counted in its peak memory) and returns what it
// cost. Exits when the helper cannot run; the program's own exit status is
// in the result.
inline Usage Measure(const std::vector<std::string>& argv, const RunOpts& o = {}) {
  std::vector<std::string> args = {Beside("quorvin_child_usage"), "-t", std::to_string(o.timeout)};
  for (auto [flag, v] : {std::pair<const char*, const std::string*>{"-C", &o.dir}, {"-i", &o.in}, {"-o", &o.out},
                         {"-e", &o.err}})
    if (!v->empty()) args.insert(args.end(), {flag, *v});
  args.push_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  if (posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", cargs[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string line;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  Usage u;
  if (std::sscanf(line.c_str(), "wall=%lf user=%lf sys=%lf maxrss_kib=%ld status=%d", &u.wall, &u.user, &u.sys,
                  &u.rssKib, &u.status) != 5) {
    std::fprintf(stderr, "quorvin_child_usage gave no figures for %s\n", argv[0].c_str());
    std::exit(1);
  }
  return u;
}

// Measure that must succeed: a failing run ends the benchmark with the
// program's standard error (when o.err names a file).
inline Usage MeasureOk(const std::vector<std::string>& argv, const RunOpts& o = {}) {
  Usage u = Measure(argv, o);
  if (u.status != 0) {
    std::string all;
    for (const auto& a : argv) all += a + " ";
    std::fprintf(stderr, "%sfailed (status %d) in %s\n", all.c_str(), u.status, o.dir.c_str());
    if (!o.err.empty()) {
      auto e = platform::ReadFile(o.err);
      if (e) std::fprintf(stderr, "%s\n", e->substr(e->size() > 4000 ? e->size() - 4000 : 0).c_str());
    }
    std::exit(1);
  }
  return u;
}

// The peak memory quorvin_child_usage lends every program it runs: that of
// /bin/true run through it.
inline double HarnessFloorMB() { return MeasureOk({"/bin/true"}).RssMB(); }

// A standard-layout base of n messages (the base header in .jhr, base
// message number baseNum, messages numbered from it), `unsent` of them
// spread evenly and not flagged as sent, the others sent: the messages of
// MakeBase, written straight into the three files in large writes so that a
// base of a million messages takes seconds. The texts come from a pool of
// 4,096 made as MakeBase makes them, each behind its own MSGID kludge.
// Returns the bytes of .jdt.
inline std::uint64_t WriteStandardBase(const std::string& base, int n, int unsent, std::int32_t baseNum) {
  std::mt19937 rng(42);
  std::vector<std::string> pool(4096);
  for (auto& t : pool) {
    int lines = 5 + static_cast<int>(rng() % 26);
    for (int k = 0; k < lines; ++k) t += Line(rng) + "\r";
  }
  auto put16 = [](char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
  };
  auto put32 = [](char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto sub = [&](std::string& out, std::uint16_t id, const std::string& data) {
    char h[8] = {};
    put16(h, id);
    put32(h + 4, static_cast<std::uint32_t>(data.size()));
    out.append(h, 8);
    out += data;
  };
  struct Out {
    std::FILE* f;
    std::string buf;
    std::uint64_t size = 0;
    void Add(const std::string& s) {
      buf += s;
      size += s.size();
      if (buf.size() >= (8u << 20)) Flush();
    }
    void Flush() {
      if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) std::exit(1);
      buf.clear();
    }
  };
  Out jhr{std::fopen((base + ".jhr").c_str(), "wb")}, jdt{std::fopen((base + ".jdt").c_str(), "wb")},
      jdx{std::fopen((base + ".jdx").c_str(), "wb")};
  if (!jhr.f || !jdt.f || !jdx.f) {
    std::fprintf(stderr, "cannot write %s\n", base.c_str());
    std::exit(1);
  }
  (void)platform::Remove(base + ".jhd");
  jhr.Add(testing::JamBaseHeader(1600000000, 0, static_cast<std::uint32_t>(n), baseNum));
  const std::uint32_t toCrc = jam::jamTextCrc("All");
  const int every = n / unsent;
  std::string subs, h(76, '\0'), text;
  for (int i = 0; i < n; ++i) {
    std::string id = "2:280/1 " + std::to_string(0x10000000 + i);
    subs.clear();
    sub(subs, jam::jamSubFrom, "User " + std::to_string(i % 500));
    sub(subs, jam::jamSubTo, "All");
    sub(subs, jam::jamSubSubject, "Re: topic " + std::to_string(i % 2000));
    sub(subs, jam::jamSubMsgID, id);
    text = "\x01MSGID: " + id + "\r\x01PID: bench 1\r" + pool[static_cast<std::size_t>(i) % pool.size()];
    std::fill(h.begin(), h.end(), '\0');
    std::memcpy(h.data(), "JAM", 4);
    put16(&h[4], 1);
    put32(&h[8], static_cast<std::uint32_t>(subs.size()));
    put32(&h[16], jam::jamTextCrc(id));
    put32(&h[20], 0xFFFFFFFFu);
    put32(&h[36], 1700000000u + static_cast<std::uint32_t>(i) * 60);
    put32(&h[48], static_cast<std::uint32_t>(baseNum + i));
    put32(&h[52], jam::jamLocal | jam::jamTypeLocal | (i % every == 7 ? 0 : jam::jamSent));
    put32(&h[60], static_cast<std::uint32_t>(jdt.size));
    put32(&h[64], static_cast<std::uint32_t>(text.size()));
    put32(&h[68], 0xFFFFFFFFu);
    char idx[8];
    put32(idx, toCrc);
    put32(idx + 4, static_cast<std::uint32_t>(jhr.size));
    jdx.Add(std::string(idx, 8));
    jhr.Add(h);
    jhr.Add(subs);
    jdt.Add(text);
  }
  for (Out* o : {&jhr, &jdt, &jdx}) {
    o->Flush();
    if (std::fclose(o->f) != 0) std::exit(1);
  }
  return jdt.size;
}

}  // namespace quorvin::bench
