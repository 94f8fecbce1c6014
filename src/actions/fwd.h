// The sysop's forwarding rules for incoming mail, MAILFWD.CTL: a text file
// in the system directory (or the current one), named in lower or upper
// case, one rule per line:
//
//   FWD     <name> [<user> [<area>]]   mail for <name> goes to the BBS user
//                                      <user> (else <name>) in message area
//                                      <area> (else the default toss area)
//   LEAVE   <name>                     mail for <name> stays on the server
//   ALTFIELD                           also look for the user in the header
//                                      fields that name the envelope
//                                      recipient (Delivered-To:,
//                                      X-Original-To:)
//
// Command words are case-insensitive; fields are separated by white space
// (so a name never holds a blank); lines starting with ';' are comments; a
// line with a command word and no name is ignored, except ALTFIELD, which
// takes none; other command words are ignored. Names are compared trimmed and in the
// BBS's upper case. An edit counts from the next message on: the functions
// that take the configuration read the file afresh for every use, and
// routingFiles, which a collect keeps for its run, looks at it again for
// each message. No file, or one that cannot be read, means no rules.
//
// The steps that queue mail report a failed append, so that the collect
// action keeps the message on the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/inbound.h"
#include "base/result.h"
#include "bbs/config.h"
#include "bbs/userbase.h"
#include "platform/fs.h"

namespace quorvin::actions {

struct fwdRule {
  std::string cmd;    // the command word in upper case
  std::string to;     // the name, as written
  std::string alias;  // the user mail goes to, as written; "" when absent
  std::int32_t area = 0;  // 0 when absent or not a number
  bool operator==(const fwdRule&) const = default;
};

// The rules of a MAILFWD.CTL text. A line longer than 65,535 bytes (line end
// not counted) ends the reading; the rules before it count.
std::vector<fwdRule> parseMailFwd(std::string_view text);
// The rules of the file found for g; none when there is no readable file.
std::vector<fwdRule> loadMailFwd(const bbs::GlobalCfg& g);

// The files routing reads, kept for a run: MAILFWD.CTL and the user base,
// each read at its first use. After NextMessage() the next use looks at
// them again (which MAILFWD.CTL is found, its size, modification time and
// identity; the same of the user files) and reads a file again only when
// it changed.
class routingFiles {
 public:
  explicit routingFiles(const bbs::GlobalCfg& cfg) : g(cfg), users_(cfg) {}
  routingFiles(const routingFiles&) = delete;
  routingFiles& operator=(const routingFiles&) = delete;

  void NextMessage() {
    rulesChecked_ = false;
    users_.Recheck();
  }
  // The rules of the file found for g, as loadMailFwd gives them.
  const std::vector<fwdRule>& rules();
  // As knownUser(g, name).
  Result<bool> knownUser(std::string_view name);

  const bbs::GlobalCfg& g;

 private:
  bbs::userbase::UserBase users_;
  bool rulesChecked_ = false;
  std::optional<std::pair<std::string, platform::FileInfo>> rulesRead_;  // the file the rules came from
  std::vector<fwdRule> rules_;
};

// What a step that may queue mail did.
struct fwdOutcome {
  bool matched = false;        // a rule (or the user base) took the message
  std::optional<Error> failed; // the first append that failed; the others were still tried
};

// True when name is not blank and the user base has a user of that name or
// handle; an error when the user base cannot be read.
Result<bool> knownUser(const bbs::GlobalCfg& g, std::string_view name);
// Queues one copy (article number 999) for every FWD rule whose name is
// username. A blank username matches nothing and reads no file.
fwdOutcome tryAliases(const bbs::GlobalCfg& g, std::string_view username, std::string_view body,
                      std::int32_t defArea, InboundQueue& in);
// True when a LEAVE rule names the message's To: recipient (its display
// name or the local part of its address).
bool tryLeaveOnServer(const bbs::GlobalCfg& g, std::string_view body);
// Only when the file holds an ALTFIELD rule: takes the envelope recipient
// that the receiving server recorded, Delivered-To: and then X-Original-To:,
// each as the local part of its address and then as its display form, and
// queues the message (article number 1, default area) for the first of
// these that names a user.
fwdOutcome tryAlternateField(const bbs::GlobalCfg& g, std::string_view body, std::int32_t defArea,
                             InboundQueue& in);
// The same with the run's files.
fwdOutcome tryAliases(routingFiles& f, std::string_view username, std::string_view body, std::int32_t defArea,
                      InboundQueue& in);
bool tryLeaveOnServer(routingFiles& f, std::string_view body);
fwdOutcome tryAlternateField(routingFiles& f, std::string_view body, std::int32_t defArea, InboundQueue& in);

}  // namespace quorvin::actions
