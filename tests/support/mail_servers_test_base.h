// The base of a test against the private mail servers: SetUp starts them
// (once per test program) and fails the test when they cannot be started.
// Header only: the script's path comes from the test program's build.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/mail_servers.h"

namespace quorvin::testing {

class MailServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ms_ = MailServers::Start(QUORVIN_SOURCE_DIR "/scripts/mailservers.sh", &why);
    ASSERT_NE(ms_, nullptr) << "the mail servers could not be started: " << why;
  }
  const MailServers* ms_ = nullptr;
};

}  // namespace quorvin::testing
