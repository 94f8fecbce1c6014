// MIME decoding speed on a message with a 4 MiB base64 attachment (lines of
// 76 characters), in MB/s of message input; and the same message unpacked by
// munpack (Debian's mpack) as a separate process, for comparison. The
// munpack run reports the ratio of our rate to its rate.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <random>
#include <string>

#include "base/base64.h"
#include "mime/mime.h"
#include "support/temp_dir.h"

namespace {

using quorvin::base::EncodeBase64Lines;
using quorvin::mime::parseMIME;

const std::string& Attachment() {
  static const std::string data = [] {
    std::mt19937_64 rng(4);
    std::string d(4 << 20, '\0');
    for (std::size_t i = 0; i + 8 <= d.size(); i += 8) {
      std::uint64_t v = rng();
      for (int k = 0; k < 8; ++k) d[i + k] = static_cast<char>(v >> (8 * k));
    }
    return d;
  }();
  return data;
}

const std::string& Message() {
  static const std::string msg =
      "From: Ann Example <ann@example.org>\r\n"
      "To: John Smith <john.smith@example.org>\r\n"
      "Subject: big attachment\r\n"
      "Date: Mon, 14 Dec 2026 09:05:00 +0100\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"=_bench_boundary_1234\"\r\n"
      "\r\n"
      "This is a multi-part message in MIME format.\r\n"
      "--=_bench_boundary_1234\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n"
      "\r\n"
      "Here is the file.\r\n"
      "--=_bench_boundary_1234\r\n"
      "Content-Type: application/octet-stream; name=\"data.zip\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"data.zip\"\r\n"
      "\r\n" +
      EncodeBase64Lines(Attachment()) + "--=_bench_boundary_1234--\r\n";
  return msg;
}

// Our rates in bytes per second, from BM_ParseMIME: on wall time and on CPU
// time (the machine may be shared, so both are kept).
double g_quorvinWall = 0, g_quorvinCpu = 0;

void BM_ParseMIME(benchmark::State& state) {
  const std::string& msg = Message();
  std::size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  std::clock_t cpuStart = std::clock();
  for (auto _ : state) {
    auto r = parseMIME(msg);
    if (r.files.size() != 1 || r.files[0].Data.size() != Attachment().size()) {
      state.SkipWithError("attachment not decoded");
      return;
    }
    benchmark::DoNotOptimize(r);
    bytes += msg.size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  g_quorvinWall = static_cast<double>(bytes) / secs;
  g_quorvinCpu = static_cast<double>(bytes) / cpu;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MBps_wall"] = g_quorvinWall / 1e6;
  state.counters["MBps_cpu"] = g_quorvinCpu / 1e6;
}
BENCHMARK(BM_ParseMIME)->Unit(benchmark::kMillisecond);

void BM_DecodeBase64(benchmark::State& state) {
  std::string text = EncodeBase64Lines(Attachment());
  for (auto _ : state) benchmark::DoNotOptimize(quorvin::base::DecodeBase64(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBase64)->Unit(benchmark::kMillisecond);

// CPU seconds used by finished child processes so far.
double ChildCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// munpack run as a process on the same message (its process start counts).
// Its rate is reported on wall time and on the CPU time of the munpack
// processes, each with the ratio of our rate (same clock) to it.
void BM_Munpack(benchmark::State& state) {
  if (std::system("command -v munpack >/dev/null 2>&1") != 0) {
    state.SkipWithError("munpack not installed");
    return;
  }
  quorvin::testing::TempDir dir;
  std::string file = dir.Write("message.eml", Message());
  std::string out = dir.Sub("out");
  dir.Write("out/.keep", "");
  std::string cmd = "munpack -f -q -C '" + out + "' '" + file + "' >/dev/null 2>&1";
  std::size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  double cpuStart = ChildCpuSeconds();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("munpack failed");
      return;
    }
    bytes += Message().size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = ChildCpuSeconds() - cpuStart;
  double wallRate = static_cast<double>(bytes) / secs, cpuRate = static_cast<double>(bytes) / cpu;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MBps_wall"] = wallRate / 1e6;
  state.counters["MBps_cpu"] = cpuRate / 1e6;
  if (g_quorvinWall > 0) {
    state.counters["ours_vs_munpack_wall"] = g_quorvinWall / wallRate;
    state.counters["ours_vs_munpack_cpu"] = g_quorvinCpu / cpuRate;
  }
}
BENCHMARK(BM_Munpack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
