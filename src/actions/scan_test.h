// The set-up that the scan action's tests share: a BBS with one mail area
// and its JAM base, and the helpers to fill the base and read the queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "actions/scan.h"
#include "bbs/log.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "mime/bbs_charset.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/queue_files.h"
#include "support/scan_area_test_base.h"

namespace quorvin::actions {
namespace {

using testing::BbsFixture;

constexpr std::int64_t kDate = 1796893507;  // Thu, 10 Dec 2026 09:05:07 UTC
constexpr msgOrigin kOrigin{1, 1796000000};
// The bytes of the base as they are, without MIME labels.
const mime::MailText kRaw{true};

jam::Article Msg(std::string from, std::string to, std::string subject, std::string body) {
  jam::Article a;
  a.From = std::move(from);
  a.To = std::move(to);
  a.Subject = std::move(subject);
  a.Body = std::move(body);
  a.Date = kDate;
  return a;
}

class Scan : public testing::ScanAreaTest {
 protected:
  void SetUp() override {
    bbs.AddArea(2, "");  // an area without a name is not scanned
    ScanAreaTest::SetUp();
  }
  static std::string Body(const queue::NewsArticle& a) {
    std::string b = a.Body;
    EXPECT_FALSE(b.empty());
    if (!b.empty() && b.back() == '\0') b.pop_back();
    return b;
  }
};

}  // namespace
}  // namespace quorvin::actions
