// MAILFWD.CTL: reading the rules, and each kind of rule on a message, with
// the user base and the inbound queue of a fixture BBS.
#include "actions/fwd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bbs/log.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/queue_files.h"
#include "support/test_env.h"

namespace quorvin::actions {

// gtest finds this by argument-dependent lookup and uses it to print fwdRule values in failure
// messages.
void PrintTo(const fwdRule& r, std::ostream* os) {
  *os << "{" << r.cmd << "," << r.to << "," << r.alias << "," << r.area << "}";
}

namespace {

using ::testing::ElementsAre;

TEST(ParseMailFwd, LinesAndFields) {
  // The text covers CRLF and LF endings, plain and indented comments, mixed-case command words, a
  // blank line, LEAVE with no name, ALTFIELD alone and with a name, an unknown command, and a last
  // line with no LF.
  std::string text =
      "; forwarding rules\r\n"
      "fwd info\r\n"
      "Fwd postmaster Sysop 12\n"
      "   ; an indented comment\n"
      "FWD a b ;x\n"          // ';' after the fields is a field, area 0
      "FWD c d -1 ignored\n"  // further fields ignored
      "\n"
      "LEAVE\n"               // too short
      "AltField\n"            // takes no name
      "  leave   keeper  \n"
      "altfield x\n"
      "SOMETHING else\n"
      "FWD last\tone 7";      // no line end at the end, a tab between
  // Results follow file order; the nameless LEAVE line produces no rule.
  EXPECT_THAT(parseMailFwd(text), ElementsAre(fwdRule{"FWD", "info", "", 0}, fwdRule{"FWD", "postmaster", "Sysop", 12},
                                              fwdRule{"FWD", "a", "b", 0}, fwdRule{"FWD", "c", "d", -1},
                                              fwdRule{"ALTFIELD", "", "", 0}, fwdRule{"LEAVE", "keeper", "", 0},
                                              fwdRule{"ALTFIELD", "x", "", 0},
                                              fwdRule{"SOMETHING", "else", "", 0}, fwdRule{"FWD", "last", "one", 7}));
}

TEST(ParseMailFwd, OverlongLineEndsTheReading) {
  // "FWD b " is 6 bytes, so this line is exactly 65,535 bytes; the CRLF is not counted.
  std::string limit(65535 - 6, 'x');
  EXPECT_EQ(parseMailFwd("FWD a\nFWD b " + limit + "\r\nFWD c\n").size(), 3u);  // 65,535 bytes: read
  // One more byte makes 65,536: reading stops, and "FWD c" after it is lost too.
  EXPECT_THAT(parseMailFwd("FWD a\nFWD b " + limit + "y\nFWD c\n"), ElementsAre(fwdRule{"FWD", "a", "", 0}));
}

class Fwd : public ::testing::Test {
 protected:
  // John Doe has the handle jd, and Gone User is marked deleted. WriteAll must come before Load so
  // the configuration sees the files.
  void SetUp() override {
    fx_.AddUser("John Doe", "jd");
    fx_.AddUser("Sysop Name");
    fx_.AddUser("Gone User").Attribute = bbs::userbase::UserDeleted;
    fx_.WriteAll();
    g_ = fx_.Load();
    auto in = InboundQueue::Open(inPath());
    ASSERT_TRUE(in);
    in_.emplace(std::move(*in));
  }
  testing::TestEnv env;
  void rules(const std::string& text, const std::string& name = "MAILFWD.CTL") { fx_.dir.Write(name, text); }
  std::string inPath() const { return bbs::EmailInPath(g_); }
  // A failed read fails the test and yields an empty list.
  std::vector<queue::NewsArticle> queued() const {
    auto r = testing::readNewsFile(inPath());
    EXPECT_TRUE(r);
    return r ? *r : std::vector<queue::NewsArticle>{};
  }
  testing::BbsFixture fx_;
  bbs::GlobalCfg g_;
  std::optional<InboundQueue> in_;
};

// The To: line has the display name "Info Desk" and the local part "info".
const std::string kMsg = "From: someone@example.org\r\nTo: Info Desk <info@bbs.example>\r\nSubject: hi\r\n\r\nhello\r\n";

// A collect's rules are read once and looked at again for each message: an
// edit, a file in the other case found first, and no file at all count
// from the next message on.
TEST_F(Fwd, RunRulesChangeFromTheNextMessage) {
  routingFiles files(g_);
  // This first call finds no file and marks the rules as checked for this message.
  EXPECT_TRUE(files.rules().empty());
  rules("FWD info\n");
  // Written after the check, so it stays unseen until NextMessage.
  EXPECT_TRUE(files.rules().empty());  // the same message
  files.NextMessage();
  EXPECT_THAT(files.rules(), ElementsAre(fwdRule{"FWD", "info", "", 0}));
  rules("FWD info Sysop 3\nLEAVE keeper\n");
  files.NextMessage();
  EXPECT_THAT(files.rules(), ElementsAre(fwdRule{"FWD", "info", "Sysop", 3}, fwdRule{"LEAVE", "keeper", "", 0}));
  EXPECT_TRUE(tryLeaveOnServer(files, "To: keeper@bbs.example\r\n\r\nbody\r\n"));
  // MAILFWD.CTL is unchanged, yet the rules switch because the lower-case name now exists and is
  // looked at first.
  rules("ALTFIELD\n", "mailfwd.ctl");  // the lower-case name is looked for first
  files.NextMessage();
  EXPECT_THAT(files.rules(), ElementsAre(fwdRule{"ALTFIELD", "", "", 0}));
  ASSERT_TRUE(platform::Remove(fx_.dir.Sub("mailfwd.ctl")));
  ASSERT_TRUE(platform::Remove(fx_.dir.Sub("MAILFWD.CTL")));
  files.NextMessage();
  EXPECT_TRUE(files.rules().empty());
  // Looked up by handle, after both rule files are gone.
  EXPECT_EQ(files.knownUser("JD").value(), true);
  EXPECT_EQ(files.knownUser("Gone User").value(), false);
}

TEST_F(Fwd, KnownUser) {
  EXPECT_TRUE(knownUser(g_, "john doe").value());
  EXPECT_TRUE(knownUser(g_, "  JD ").value());  // the handle
  EXPECT_FALSE(knownUser(g_, "   ").value());
  EXPECT_FALSE(knownUser(g_, "Gone User").value());
  EXPECT_FALSE(knownUser(g_, "nobody").value());
}

TEST_F(Fwd, AliasesQueueOneCopyPerRule) {
  // Four FWD rules name info in different cases, and one names another name. Expected copies: info
  // (no alias, so the name as written), Sysop in area 12, jd with area 0, and x with area -1; the
  // last two go to the default area 5.
  rules("FWD info\nfwd INFO Sysop 12\nFWD info jd 0\nFWD info x -1\nFWD other Sysop\n", "mailfwd.ctl");
  // " Info " folds to INFO, the same as each folded rule name.
  fwdOutcome f = tryAliases(g_, " Info ", kMsg, 5, *in_);
  EXPECT_TRUE(f.matched);
  EXPECT_FALSE(f.failed);
  auto q = queued();
  ASSERT_EQ(q.size(), 4u);
  struct Want {
    std::string user;
    int area;
  } want[] = {{"info", 5}, {"Sysop", 12}, {"jd", 5}, {"x", 5}};
  for (std::size_t i = 0; i < q.size(); i++) {
    EXPECT_EQ(q[i].GroupName, want[i].user);
    EXPECT_EQ(q[i].AreaNum, want[i].area);
    EXPECT_EQ(q[i].ArticleNr, 999);
    EXPECT_EQ(q[i].Attribute, queue::ArtEmail);
    // The queued body carries a trailing NUL byte after the message.
    EXPECT_EQ(q[i].Body, kMsg + std::string(1, '\0'));
  }
  EXPECT_FALSE(tryAliases(g_, "nobody", kMsg, 5, *in_).matched);
  EXPECT_FALSE(tryAliases(g_, " ", kMsg, 5, *in_).matched);
  // Neither the unmatched name nor the blank one added an article.
  EXPECT_EQ(queued().size(), 4u);
}

TEST_F(Fwd, NoFileNoRules) {
  EXPECT_TRUE(loadMailFwd(g_).empty());
  EXPECT_FALSE(tryAliases(g_, "info", kMsg, 5, *in_).matched);
  EXPECT_FALSE(tryLeaveOnServer(g_, kMsg));
  // Opening the queue in SetUp created no file; only an append does.
  EXPECT_FALSE(platform::Exists(inPath()));
  // The current directory is the second place looked at.
  rules("FWD info\n", "cwd/mailfwd.ctl");
  std::string here = platform::Cwd();
  ASSERT_EQ(::chdir(fx_.dir.Sub("cwd").c_str()), 0);
  EXPECT_EQ(loadMailFwd(g_).size(), 1u);
  ASSERT_EQ(::chdir(here.c_str()), 0);
}

TEST_F(Fwd, FailedCopyIsReportedAndTheOthersStillTried) {
  rules("FWD info one\nFWD info two\nFWD info three\n");
  int writes = 0;
  // Only the first open of the inbound queue fails with ENOSPC; later opens succeed.
  env.fault = [&](std::string_view op, std::string_view path) -> std::error_code {
    if (op == "open" && path == inPath() && ++writes == 1) return std::make_error_code(std::errc::no_space_on_device);
    return {};
  };
  fwdOutcome f = tryAliases(g_, "info", kMsg, 5, *in_);
  env.fault = nullptr;
  EXPECT_TRUE(f.matched);
  ASSERT_TRUE(f.failed);
  EXPECT_THAT(f.failed->text(), ::testing::HasSubstr("No space left on device"));
  auto q = queued();
  // The copy for "one" is lost, while "two" and "three" are still queued.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].GroupName, "two");
  EXPECT_EQ(q[1].GroupName, "three");
}

TEST_F(Fwd, LeaveOnServer) {
  // One rule names a whole address, which can match only the display form of a bare address.
  rules("LEAVE info\nLEAVE Mary.Major@Example.Org\nLEAVE Big\n");
  struct Case {
    std::string to;
    bool leave;
  } cases[] = {
      {"To: Info Desk <info@bbs.example>", true},  // the address's local part
      {"To: \"INFO\" <desk@bbs.example>", true},   // the display name
      {"To: mary.major@example.org", true},        // a bare address is its own display form
      {"To: Big Boss <big.boss@example.org>", false},
      {"To: nobody@bbs.example", false},
      {"Subject: no To: line", false},
  };
  // Each case is turned into a message with a blank line and a body; streaming c.to labels a
  // failing case.
  for (const Case& c : cases) EXPECT_EQ(tryLeaveOnServer(g_, c.to + "\r\n\r\nbody\r\n"), c.leave) << c.to;
}

TEST_F(Fwd, AlternateFieldOnlyWithTheRule) {
  const std::string msg =
      "Delivered-To: john.doe@bbs.example\r\nTo: list@lists.example\r\nSubject: s\r\n\r\nbody\r\n";
  // No file, then a file without ALTFIELD: neither queues anything or creates the queue file.
  EXPECT_FALSE(tryAlternateField(g_, msg, 3, *in_).matched);  // no file
  rules("FWD x y\n");
  EXPECT_FALSE(tryAlternateField(g_, msg, 3, *in_).matched);  // no ALTFIELD line
  EXPECT_FALSE(platform::Exists(inPath()));

  // A lower-case command word still enables the step.
  rules("altfield\n");
  struct Case {
    std::string header;
    std::string user;  // "" when no user is found
  } cases[] = {
      {"Delivered-To: john.doe@bbs.example", "john doe"},
      {"Delivered-To: robot@bbs.example\r\nX-Original-To: jd@bbs.example", "jd"},
      {"X-Original-To: \"Sysop Name\" <sysop@bbs.example>", "Sysop Name"},  // the display form
      {"Delivered-To: gone.user@bbs.example", ""},                          // deleted
      {"Delivered-To: robot@bbs.example", ""},
      {"To: john.doe@bbs.example", ""},  // To: is not looked at here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    (void)platform::Remove(inPath());
    auto in = InboundQueue::Open(inPath());
    ASSERT_TRUE(in);
    // The default area is 3, which every queued copy must carry.
    fwdOutcome f = tryAlternateField(g_, c.header + "\r\nSubject: s\r\n\r\nbody\r\n", 3, *in);
    EXPECT_EQ(f.matched, !c.user.empty());
    auto q = queued();
    if (c.user.empty()) {
      EXPECT_TRUE(q.empty());
      continue;
    }
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].GroupName, c.user);
    EXPECT_EQ(q[0].AreaNum, 3);
    // Copies routed this way use article number 1, not the 999 that FWD copies get.
    EXPECT_EQ(q[0].ArticleNr, 1);
  }
}

}  // namespace
}  // namespace quorvin::actions
