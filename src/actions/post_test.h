// The set-up that the post action's tests share: a BBS with its queue, the
// console captured, and the helpers to fill and read the queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "actions/post.h"
#include "bbs/log.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "queue/queue.h"
#include "support/bbs_fixture.h"
#include "support/queue_files.h"
#include "support/test_env.h"

namespace quorvin::actions {
namespace {

using namespace std::chrono_literals;

// A file's bytes through the platform layer (queue and log paths are in
// the BBS's DOS form); "" when it cannot be read.
std::string readAll(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : std::string();
}

net::SmtpTimeouts fast() { return {.dial = 5s, .first = 10s, .cmd = 10s, .grace = 200ms}; }

std::string message(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& text = "Hello there.\r\n") {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n\r\n" + text;
}

class Post : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.WriteAll();
    g_ = fx_.Load();
    env.Capture();
  }
  std::string queuePath() const { return bbs::EmailOutPath(g_); }
  void queueMessages(const std::vector<std::string>& bodies) {
    for (const std::string& b : bodies) ASSERT_TRUE(testing::AddMsgToBase(queuePath(), "mail", 1, -1, b, false));
  }
  std::vector<queue::NewsArticle> records() const {
    auto r = testing::readNewsFile(queuePath());
    EXPECT_TRUE(r);
    return r ? *r : std::vector<queue::NewsArticle>{};
  }
  std::string log() const { return readAll(bbs::Path(g_, 0)); }
  MailerOptions options(int port, const std::string& host = "127.0.0.1") const {
    MailerOptions o;
    o.Send = true;
    o.SMTP = net::ServerSpec{host, port, net::TLSOff};
    o.EmailHost = "bbs.quorvin.test";
    return o;
  }

  testing::BbsFixture fx_;
  bbs::GlobalCfg g_;
  testing::TestEnv env;
  std::string& out_ = env.out;
};

}  // namespace
}  // namespace quorvin::actions
