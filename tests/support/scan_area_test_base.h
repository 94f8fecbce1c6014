// The set-up that tests of the scan share: a BBS whose message area 1
// ("email", group inet.mail) is the one scanned, its JAM base and the
// outbound queue. A test adds further areas in its SetUp before calling
// this one's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bbs/config.h"
#include "bbs/log.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "platform/path.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/jam_read.h"
#include "support/queue_files.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace quorvin::testing {

class ScanAreaTest : public ::testing::Test {
 protected:
  ScanAreaTest() { bbs.AddArea(1, "email", "inet.mail"); }
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    bbs.config.LogFileName = "";
    bbs.WriteAll();
    g = bbs.Load();
    base = jam::jamBase(bbs.areas[0].JAMBase);
  }
  // Appends a to the scanned area; its number (0 when the append failed).
  std::int64_t Add(const jam::Article& a) {
    auto n = jam::AppendMsg(base, a);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : 0;
  }
  // The outbound queue as records, and as the bytes of its file.
  std::vector<queue::NewsArticle> Queue() {
    auto q = readNewsFile(bbs::EmailOutPath(g));
    EXPECT_TRUE(q) << q.error().text();
    return q ? *q : std::vector<queue::NewsArticle>{};
  }
  std::string QueueRaw() { return ReadNative(platform::NativePath(bbs::EmailOutPath(g))); }
  // Whether message num of the scanned area is flagged sent.
  bool Sent(std::int64_t num) {
    auto a = ReadMsgOf(base, num);
    return a && a->Sent;
  }

  TestEnv env;
  BbsFixture bbs;
  bbs::GlobalCfg g;
  std::string base;
};

}  // namespace quorvin::testing
