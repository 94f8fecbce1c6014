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
// BBS's upper case. The file is read afresh for every use: an edit counts
// from the next message on. No file, or one that cannot be read, means no
// rules.
//
// The steps that queue mail report a failed append, so that the collect
// action keeps the message on the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/inbound.h"
#include "base/result.h"
#include "bbs/config.h"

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

}  // namespace quorvin::actions
