/*
 * Checks the NNTP date helpers under fixed TZ rules. MakeNntpDate formats a Unix time as a date
 * line with the local offset, or formats the test clock's time when given 0. parseNntpDate reads
 * the forms listed below back to Unix time, and returns the test clock's time for any input it
 * cannot match. The fixture sets TZ for each test and restores it afterwards.
 */
#include "actions/nntp_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/system.h"
#include "support/test_env.h"

namespace quorvin::actions {
namespace {

// Runs a test body with TZ set, and puts the old value back.
class ZoneTest : public ::testing::Test {
 protected:
  // tzset after setenv makes the C library reload the zone rules; without it, conversions keep
  // using the old ones.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // had_none_ tells an absent TZ from an empty one, so TearDown can unset the variable rather than
  // set it.
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    else had_none_ = true;
  }
  void TearDown() override {
    if (had_none_) unsetenv("TZ");
    else setenv("TZ", saved_.c_str(), 1);
    tzset();
  }
  testing::TestEnv env;

 private:
  std::string saved_;
  bool had_none_ = false;
};

constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST_F(ZoneTest, MakeNntpDate) {
  SetZone(kCET);
  EXPECT_EQ(MakeNntpDate(1797235500), "Mon, 14 Dec 2026 09:05:00 +0100");
  EXPECT_EQ(MakeNntpDate(1784099100), "Wed, 15 Jul 2026 09:05:00 +0200");
  SetZone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(MakeNntpDate(1797235500), "Mon, 14 Dec 2026 03:05:00 -0500");
  SetZone("UTC0");
  EXPECT_EQ(MakeNntpDate(1797235500), "Mon, 14 Dec 2026 08:05:00 +0000");
  env.clock = 1709208000;
  EXPECT_EQ(MakeNntpDate(0), "Thu, 29 Feb 2024 12:00:00 +0000");
}

// Two-digit years split between 69 and 68: 69 gives 1969 (a negative time) and 68 gives 2068.
// Offsets are checked loosely: +2400 is taken as 24 hours east, so 15:04:05 lands 31 hours before
// its -0700 reading, while -2500 fails. GMT+2 reads 10:00 as 08:00 UTC, and a local zone name
// keeps its offset out of season.
TEST_F(ZoneTest, ParseNntpDateForms) {
  SetZone(kCET);
  const std::int64_t now = 1700000000;
  env.clock = now;
  struct Case {
    std::string in;
    std::int64_t want;
  } cases[] = {
      {"Tue, 15 Dec 2026 09:05:00 -0800", 1797354300},          // form 1
      {"  tue,  15   DEC 2026 09:05:00.123 -0800 ", 1797354300},  // runs of blanks, case, fraction
      {"Fri, 15 Dec 2026 09:05:00 -0800", 1797354300},          // weekday not checked
      {"Tue, 15 Dec 2026 09:05:00 CET", 1797321900},            // form 2, the local zone's name
      {"Wed, 15 Jul 2026 09:05:00 CEST", 1784099100},
      {"Tue, 15 Dec 2026 09:05:00 CEST", 1797318300},           // local name out of season
      {"Mon, 02 Jan 2006 15:04:00 EST", 1136214240},            // unknown name: offset 0
      {"Tue, 04 Mar 2025 10:00:00 GMT+2", 1741075200},
      {"Tue, 04 Mar 2025 10:00:00 GMT-11", 1741122000},
      {"Tue, 04 Mar 2025 10:00:00 UTC", 1741082400},
      {"02 Jan 69 15:04 -0700", -31370160},                      // form 3
      {"02 Jan 68 15:04 -0700", 3092767440},
      {"02 Jan 06 15:04 EST", 1136214240},                       // form 4
      {"Mon, 2 Jan 2006 15:04:05 -0700", 1136239445},           // form 5
      {"2 Jan 2006 15:04:05 -0700", 1136239445},                // form 6
      {"04 Mar 2025 10:00:00 GMT", 1741082400},                 // form 7
      {"Mon, 02 Jan 2006 15:04:05 +2400", 1136127845},
      {"29 Feb 2024 12:00:00 +0000", 1709208000},
      // Not matched: the current time.
      {"", now},
      {"Tue, 15 Dec 2026 09:05:00 -0800 (PST)", now},
      {"4 Mar 2025 10:00:00 GMT", now},
      {"Tue, 15 Dec 2026 09:05 -0800", now},
      {"Tue,15 Dec 2026 09:05:00 -0800", now},
      {"Tue, 15 Dec 2026 24:00:00 -0800", now},
      {"Tue, 15 Dec 2026 09:05:00 -2500", now},
      {"Tue, 15 Dec 2026 09:05:00 est", now},
      {"Tue, 15 Dec 2026 09:05:00 GMT+24", now},
      {"29 Feb 2025 12:00:00 +0000", now},
      {"Xyz, 15 Dec 2026 09:05:00 -0800", now},
      {"15 December 2026 09:05:00 -0800", now},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNntpDate(c.in), c.want) << c.in;
}

TEST_F(ZoneTest, ParseNntpDateUsesTheLocalZonesNames) {
  SetZone("EST5EDT,M3.2.0,M11.1.0");
  // In a zone whose names are EST and EDT, those names take its offsets. So 15:04 EST lands five
  // hours after the offset-0 reading it gets under CET, while CET, unknown here, loses its hour.
  EXPECT_EQ(parseNntpDate("Mon, 02 Jan 2006 15:04:00 EST"), 1136214240 + 5 * 3600);
  EXPECT_EQ(parseNntpDate("Wed, 15 Jul 2026 09:05:00 EDT"), 1784099100 + 6 * 3600);
  EXPECT_EQ(parseNntpDate("Tue, 15 Dec 2026 09:05:00 CET"), 1797321900 + 3600);
}

TEST_F(ZoneTest, DateRoundTrip) {
  // Includes a zone with a half-hour offset west of UTC; every time must survive formatting and
  // parsing unchanged.
  for (const char* tz : {kCET, "UTC0", "NZST-12NZDT,M9.5.0,M4.1.0/3", "<-0330>3:30"}) {
    SetZone(tz);
    for (std::int64_t t : {std::int64_t{1}, std::int64_t{951782400}, std::int64_t{1797235500},
                           std::int64_t{4102444799}})
      EXPECT_EQ(parseNntpDate(MakeNntpDate(t)), t) << tz << " " << MakeNntpDate(t);
  }
}

}  // namespace
}  // namespace quorvin::actions
