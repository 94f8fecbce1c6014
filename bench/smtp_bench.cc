// Posting speed.
//
// 1. The post action (sendSMTP, in this process) sends 1,000 queued
//    messages of about 2 KB over one SMTP connection, against Python's
//    smtplib sending the same messages over one connection to the same
//    server, and against the floor: bench/smtp_floor.py, a client that
//    sends the same messages from a queue file with MAIL, RCPT and DATA,
//    pipelined so that a message costs one round trip (the most the
//    protocol allows without BDAT). Each times itself from reading its
//    messages to the answer to QUIT. Two servers: the private Postfix of
//    the tests (plain-text listener, mail delivered to a maildir), and a
//    sink in this process that answers at once, which shows the clients'
//    own cost. Best of 5 runs (3 for the floor).
// 2. The real binary, `quorvin -P` on a demo BBS whose outbound queue holds
//    10,000 messages of about 2 KB, posting to the sink: its wall time
//    against smtp_floor.py on the same queue file (both whole processes,
//    run by quorvin_child_usage), and its peak resident set size. Median of
//    3 runs; the sink counts the messages it took.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actions/post.h"
#include "bench_util.h"
#include "bbs/log.h"
#include "net/conn.h"
#include "platform/system.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/mail_servers.h"
#include "support/queue_files.h"
#include "support/scripted_peer.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace {

using namespace quorvin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kMessages = 1000;

std::vector<std::string> makeMessages(int count) {
  std::vector<std::string> out;
  std::string line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
  for (int i = 0; i < count; i++) {
    std::string m = "From: \"Sysop Name\" <sysop@quorvin.test>\r\nTo: Bob <bob@quorvin.test>\r\n"
                    "Subject: bench message " + std::to_string(i) +
                    "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <bench" + std::to_string(i) +
                    "@bbs.quorvin.test>\r\nX-Mailer: quorvin\r\n\r\n";
    while (m.size() < 2000) m += line;
    m += ".a line that starts with a dot\r\n";
    out.push_back(std::move(m));
  }
  return out;
}

const std::vector<std::string>& messages() {
  static const std::vector<std::string> m = makeMessages(kMessages);
  return m;
}

// A server that takes everything at once: 250, 354 for DATA, 221 for QUIT;
// it offers PIPELINING, as Postfix does.
struct Sink {
  std::atomic<long> received{0};  // messages taken (DATA answered)
  Sink()
      : peer([this](testing::PeerSession& s) {
          // Replies go out at once, as a server's do; with Nagle's algorithm
          // the second small reply of a pipelined group would wait for the
          // client's delayed acknowledgement.
          int one = 1;
          ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          s.Send("220 sink\r\n");
          while (auto line = s.ReadLine(std::chrono::seconds(30))) {
            for (char& ch : *line) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (*line == "DATA") {
              s.Send("354 go\r\n");
              s.ReadData(std::chrono::seconds(30));
              received++;
              s.Send("250 ok\r\n");
            } else if (line->rfind("EHLO", 0) == 0) {
              s.Send("250-sink\r\n250 PIPELINING\r\n");  // as Postfix does
            } else if (*line == "QUIT") {
              s.Send("221 bye\r\n");
              return;
            } else {
              s.Send("250 ok\r\n");
            }
          }
        }) {}
  testing::ScriptedPeer peer;
};

struct Target {
  std::string name;
  int port = 0;
  std::string maildir;  // Postfix: where delivered mail lands; "" for the sink
};

// Best (lowest) seconds per run, by target and client.
std::map<std::string, std::map<std::string, double>> g_best;
void record(const std::string& target, const std::string& client, double secs) {
  auto& slot = g_best[target][client];
  if (slot == 0 || secs < slot) slot = secs;
}

std::size_t countDelivered(const std::string& maildir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(maildir + "/new", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    n++;
  return n;
}

// Lets Postfix finish delivering what it took, so one run's backlog does
// not slow the next. Bounded.
void drain(const Target& t, std::size_t& expected) {
  if (t.maildir.empty()) return;
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (countDelivered(t.maildir) < expected && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void BM_PostAction(benchmark::State& state, Target t, std::size_t* expected) {
  std::string out;
  for (auto _ : state) {
    testing::BbsFixture fx;
    fx.WriteAll();
    bbs::GlobalCfg g = fx.Load();
    for (const std::string& m : messages())
      if (!testing::AddMsgToBase(bbs::EmailOutPath(g), "mail", 1, -1, m, false)) state.SkipWithError("queue");
    actions::MailerOptions o;
    o.Send = true;
    o.SMTP = net::ServerSpec{"127.0.0.1", t.port, net::TLSOff};
    o.EmailHost = "bbs.quorvin.test";
    testing::TestEnv quiet;
    quiet.Capture();
    auto start = Clock::now();
    Status s = actions::sendSMTP(g, o);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    out = std::move(quiet.out);
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      break;
    }
    if (out.find("(1000 messages processed)") == std::string::npos) {
      state.SkipWithError(("not all sent: " + out).c_str());
      break;
    }
    state.SetIterationTime(secs);
    record(t.name, "quorvin", secs);
    *expected += kMessages;
    drain(t, *expected);
  }
  state.counters["msgs/s"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PythonSmtplib(benchmark::State& state, Target t, std::size_t* expected) {
  testing::TempDir dir;
  for (std::size_t i = 0; i < messages().size(); i++) {
    char name[32];
    std::snprintf(name, sizeof name, "m%04zu.eml", i);
    dir.Write(name, messages()[i]);
  }
  std::string script = dir.Write("send.py",
                                 "import os, smtplib, sys, time\n"
                                 "host, port, d = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
                                 "msgs = [open(os.path.join(d, n), 'rb').read() for n in sorted(os.listdir(d))"
                                 " if n.endswith('.eml')]\n"
                                 "t = time.perf_counter()\n"
                                 "s = smtplib.SMTP(host, port, 'bbs.quorvin.test', timeout=60)\n"
                                 "s.ehlo('bbs.quorvin.test')\n"
                                 "for m in msgs:\n"
                                 "    s.sendmail('sysop@quorvin.test', ['bob@quorvin.test'], m)\n"
                                 "s.quit()\n"
                                 "print(len(msgs), time.perf_counter() - t)\n");
  for (auto _ : state) {
    std::string cmd = "timeout 300 python3 '" + script + "' 127.0.0.1 " + std::to_string(t.port) + " '" +
                      dir.path() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    int n = 0;
    double secs = 0;
    if (!p || std::fscanf(p, "%d %lf", &n, &secs) != 2 || n != kMessages) {
      if (p) ::pclose(p);
      state.SkipWithError("python3 smtplib run failed");
      break;
    }
    ::pclose(p);
    state.SetIterationTime(secs);
    record(t.name, "python", secs);
    *expected += kMessages;
    drain(t, *expected);
  }
  state.counters["msgs/s"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

std::string benchDir() { return fs::path(__FILE__).parent_path(); }

// The pipelined client of bench/smtp_floor.py sending the same messages,
// read from a queue file like the one quorvin posts, to the same server.
void BM_PipelinedFloor(benchmark::State& state, Target t, std::size_t* expected) {
  testing::TempDir dir;
  const std::string queue = dir.Sub("emailout.tvk");
  for (const std::string& m : messages())
    if (!testing::AddMsgToBase(queue, "mail", 1, -1, m, false)) state.SkipWithError("queue");
  for (auto _ : state) {
    std::string cmd = "timeout 300 python3 '" + benchDir() + "/smtp_floor.py' 127.0.0.1 " + std::to_string(t.port) +
                      " '" + queue + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    int n = 0;
    double secs = 0;
    if (!p || std::fscanf(p, "%d %lf", &n, &secs) != 2 || n != kMessages) {
      if (p) ::pclose(p);
      state.SkipWithError("the pipelined floor client failed");
      break;
    }
    ::pclose(p);
    state.SetIterationTime(secs);
    record(t.name, "floor", secs);
    *expected += kMessages;
    drain(t, *expected);
  }
  state.counters["msgs/s"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

// The real binary posting a queue of 10,000 messages to the sink, against
// the pipelined floor on the same queue file.
void PostBinary(Sink& sink) {
  constexpr int kBig = 10000, kReps = 3;
  setenv("TARVIK", "", 1);
  setenv("RA", "", 1);
  testing::TempDir work;
  const std::string bbs = work.Sub("bbs"), queue = work.Sub("queue.tvk"), quorvin = bench::Beside("quorvin");
  bench::MeasureOk({bench::Beside("quorvin_mkdemo"), bbs, "--messages", "0", "--tag", "P"});
  {
    auto out = queue::Appender::Open(queue);
    for (const std::string& m : makeMessages(kBig))
      if (!out || !out->Add("email", 1, -1, m, false)) std::exit(1);
  }
  const std::string bytes = *platform::ReadFile(queue);
  const std::string port = std::to_string(sink.peer.port()), floorOut = work.Sub("floor.out");
  std::vector<double> tq, tf, cpu;
  std::string small;
  long rss = 0;
  for (int r = 0; r < kReps; ++r) {
    if (!platform::WriteFileAtomic(bbs + "/emailout.tvk", bytes)) std::exit(1);
    ::sync();
    bench::MeasureOk({"cat", quorvin, queue});
    long before = sink.received;
    bench::Usage u = bench::MeasureOk({quorvin, "-P", "-I127.0.0.1:" + port},
                                      bench::RunOpts{.dir = bbs, .err = work.Sub("post.err")});
    if (sink.received - before != kBig) {
      std::fprintf(stderr, "quorvin -P: the sink took %ld of %d messages\n", sink.received - before, kBig);
      std::exit(1);
    }
    tq.push_back(u.wall);
    cpu.push_back(u.Cpu());
    rss = std::max(rss, u.rssKib);
    before = sink.received;
    bench::Usage f = bench::MeasureOk({"python3", benchDir() + "/smtp_floor.py", "127.0.0.1", port, queue},
                                      bench::RunOpts{.out = floorOut, .err = work.Sub("floor.err")});
    if (sink.received - before != kBig) {
      std::fprintf(stderr, "smtp_floor.py: the sink took %ld of %d messages\n", sink.received - before, kBig);
      std::exit(1);
    }
    tf.push_back(f.wall);
  }
  // The same post of a queue of 1,000: how the peak grows with the queue.
  (void)platform::Remove(bbs + "/emailout.tvk");
  {
    auto out = queue::Appender::Open(bbs + "/emailout.tvk");
    for (const std::string& m : messages())
      if (!out || !out->Add("email", 1, -1, m, false)) std::exit(1);
  }
  long rss1k = 0;
  for (int r = 0; r < kReps; ++r) {
    long before = sink.received;
    if (r > 0 && !platform::WriteFileAtomic(bbs + "/emailout.tvk", small)) std::exit(1);
    if (r == 0) small = *platform::ReadFile(bbs + "/emailout.tvk");
    rss1k = std::max(rss1k, bench::MeasureOk({quorvin, "-P", "-I127.0.0.1:" + port},
                                             bench::RunOpts{.dir = bbs, .err = work.Sub("post.err")})
                                .rssKib);
    if (sink.received - before != kMessages) std::exit(1);
  }
  const double q = bench::Median(tq), f = bench::Median(tf);
  std::printf("\nquorvin -P posting a queue of %d messages (%zu bytes) to the sink, against smtp_floor.py on the same"
              " queue,\nboth whole processes (median of %d runs):\n",
              kBig, bytes.size(), kReps);
  std::printf("  quorvin -P %.3f s, cpu %.3f s, peak RSS %.1f MB; pipelined floor %.3f s; quorvin/floor %.2fx\n", q,
              bench::Median(cpu), rss / 1024.0, f, q / f);
  std::printf("  quorvin -P peak RSS with a queue of %d messages: %.1f MB\n", kMessages, rss1k / 1024.0);
  std::printf("  (quorvin_child_usage lends each program %.1f MB)\n", bench::HarnessFloorMB());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static std::size_t postfixExpected = 0, sinkExpected = 0;
  Sink sink;
  Target sinkT{"sink", sink.peer.port(), ""};

  std::string script = fs::path(__FILE__).parent_path().parent_path() / "scripts" / "mailservers.sh";
  std::string why;
  const testing::MailServers* ms = testing::MailServers::Start(script, &why);
  std::vector<Target> targets;
  if (ms) {
    targets.push_back(Target{"postfix", ms->bare, ms->maildir});
    postfixExpected = countDelivered(ms->maildir);
  } else {
    std::fprintf(stderr, "Postfix not available, measuring the sink only: %s\n", why.c_str());
  }
  targets.push_back(sinkT);

  // The two clients take turns, one run each, so that a change in the
  // machine's load hits both alike; the summary keeps each one's best run.
  constexpr int kRounds = 5;
  for (const Target& t : targets) {
    std::size_t* expected = t.name == "postfix" ? &postfixExpected : &sinkExpected;
    for (int r = 1; r <= kRounds; r++) {
      std::string round = "/" + t.name + "/round:" + std::to_string(r);
      benchmark::RegisterBenchmark(("post_1000/quorvin" + round).c_str(), BM_PostAction, t, expected)
          ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("post_1000/python_smtplib" + round).c_str(), BM_PythonSmtplib, t, expected)
          ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("post_1000/pipelined_floor/" + t.name).c_str(), BM_PipelinedFloor, t, expected)
        ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PostBinary(sink);

  std::printf("\nPosting %d messages of ~2 KB on one connection (best of %d runs each):\n", kMessages, kRounds);
  for (const auto& [target, m] : g_best) {
    auto get = [&](const char* k) {
      auto it = m.find(k);
      return it == m.end() ? 0.0 : it->second;
    };
    double q = get("quorvin"), py = get("python"), fl = get("floor");
    if (q <= 0) continue;
    std::printf("  %-8s quorvin %.0f msg/s (%.3f s)", target.c_str(), kMessages / q, q);
    if (py > 0) std::printf(", python smtplib %.0f msg/s (%.3f s), python/quorvin time %.2fx", kMessages / py, py, py / q);
    if (fl > 0) std::printf(", pipelined floor %.3f s, quorvin/floor %.2fx", fl, q / fl);
    std::printf("\n");
  }
  return 0;
}
