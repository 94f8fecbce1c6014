// Appending to a queue that already holds many records. An Appender finds
// the end once (the walk over the headers, BM_OpenWalk) and then appends at
// a cost that does not depend on the queue's size (BM_AppenderAppend);
// AddMsgToBase walks the queue for every record (BM_AddMsgToBase), which is
// what a scan of thousands of messages must not do.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/fs.h"
#include "queue/queue.h"
#include "support/queue_files.h"
#include "support/temp_dir.h"

using namespace quorvin;

namespace {

constexpr int kAppends = 200;

const std::string& Body() {
  static const std::string body = [] {
    std::string b = "From: \"John Smith\" <john.smith@bbs.example.org>\r\nTo: jane@example.org\r\nSubject: x\r\n\r\n";
    while (b.size() < 2000) b += "a line of text in the body of a queued message, as a user wrote it\r\n";
    return b;
  }();
  return body;
}

// A queue file of n records of about 2 KB; returns its path.
std::string MakeQueue(const testing::TempDir& dir, int n) {
  std::string path = dir.Sub("emailout.tvk");
  (void)platform::Remove(path);
  auto out = queue::Appender::Open(path);
  for (int i = 0; i < n; ++i)
    if (!out->Add("inet.mail", 1, -1, Body(), false)) std::abort();
  return path;
}

void BM_OpenWalk(benchmark::State& state) {
  testing::TempDir dir(testing::MemoryTempParent());
  std::string path = MakeQueue(dir, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = queue::Appender::Open(path);
    if (!out) std::abort();
    benchmark::DoNotOptimize(out->end());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_AppenderAppend(benchmark::State& state) {
  testing::TempDir dir(testing::MemoryTempParent());
  std::string path = MakeQueue(dir, static_cast<int>(state.range(0)));
  auto size = platform::Stat(path);
  for (auto _ : state) {
    auto out = queue::Appender::Open(path);
    for (int i = 0; i < kAppends; ++i)
      if (!out->Add("inet.mail", 1, -1, Body(), false)) std::abort();
    state.PauseTiming();
    auto f = platform::File::Open(path, platform::File::kWrite);
    if (!f || !f->Truncate(size ? size->size : 0)) std::abort();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}

void BM_AddMsgToBase(benchmark::State& state) {
  testing::TempDir dir(testing::MemoryTempParent());
  std::string path = MakeQueue(dir, static_cast<int>(state.range(0)));
  auto size = platform::Stat(path);
  for (auto _ : state) {
    for (int i = 0; i < kAppends; ++i)
      if (!testing::AddMsgToBase(path, "inet.mail", 1, -1, Body(), false)) std::abort();
    state.PauseTiming();
    auto f = platform::File::Open(path, platform::File::kWrite);
    if (!f || !f->Truncate(size ? size->size : 0)) std::abort();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}

}  // namespace

BENCHMARK(BM_OpenWalk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppenderAppend)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddMsgToBase)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
