// The scan action: every message of one area that is not yet flagged as
// sent becomes an Internet message in the outbound queue, and is then
// flagged as sent in its JAM base. File attaches travel as MIME parts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bbs/addr.h"
#include "bbs/config.h"
#include "jam/jam.h"

namespace quorvin::actions {

inline constexpr std::string_view XMailer = "Tarvik/W32 v0.11.b1-kx";

// Scans area areaNum into the queue file outPath; addresses at emailHost, or
// in the FTN form when it is empty. An unknown area, an area without a name
// and a missing base end the scan quietly. Each message is appended whole to
// the queue and then flagged as sent, both under the base's JAM lock. When a
// message cannot be appended it stays unflagged and the scan ends with the
// append's error; a damaged queue ends the scan before anything is queued or
// flagged; a base that another program keeps locked ends the scan with the
// lock's error before the message is queued. A message whose stored text
// runs past the end of .jdt is not sent: it stays unflagged and is logged
// with '!' on every run.
Status ScanMsgArea(const bbs::GlobalCfg& g, std::int32_t areaNum, const std::string& outPath,
                   const std::string& emailHost);

// Where a message lies: its area's number and its base's creation date. With
// the message's number they name a message that has no FTN MSGID in its
// Message-ID.
struct msgOrigin {
  std::uint16_t Area = 0;
  std::uint32_t Created = 0;
};

// The Internet message of one article (header lines, empty line, body with
// CR LF line ends; kludges other than MSGID, CHRS, PID, TID, CODEPAGE,
// TZUTC and REPLY lead the body in parentheses). The header is Date,
// Message-ID, In-Reply-To and References when the REPLY names a message
// (mime/message_id.h), From, To, X-Mailer, Subject. Line breaks in From, To
// and Subject become blanks, so a message field cannot add header lines.
std::string composeScanMessage(const jam::Article& a, const std::string& emailHost, const bbs::Addr& aka,
                               const msgOrigin& origin);

}  // namespace quorvin::actions
