// The scan action: every message of one area that is not yet flagged as
// sent becomes an Internet message in the outbound queue, and is then
// flagged as sent in its JAM base. File attaches travel as MIME parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/addr.h"
#include "base/result.h"
#include "base/version.h"
#include "bbs/config.h"
#include "jam/jam.h"
#include "mime/bbs_charset.h"

namespace quorvin::actions {

inline constexpr std::string_view XMailer = "Tarvik/W32 v" QUORVIN_VERSION;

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
//
// mode says how the text goes out. By default it is read in the set its
// CHRS line names (else the BBS's) and written as UTF-8 with MIME labels
// (composeScanMessage); in raw mode the bytes of the base go out as they
// are, without MIME labels.
Status ScanMsgArea(const bbs::GlobalCfg& g, std::int32_t areaNum, const std::string& outPath,
                   const std::string& emailHost, const mime::MailText& mode = {});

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
//
// By default (mode not raw) the texts are read in the set the message's
// CHRS line names, else the BBS's, and the message is UTF-8: the sender's
// display name and the Subject in encoded words where they are not ASCII,
// header lines folded at 78, MIME-Version, a text/plain Content-Type with
// its charset (US-ASCII when the text is) and a transfer encoding (7bit,
// 8bit, or quoted-printable when a line passes 998 octets). The local part
// of the sender's address is made of the name transliterated to ASCII
// (asciiLocalName). subject, when given, replaces the message's (as UTF-8
// text; a file attach's file name).
std::string composeScanMessage(const jam::Article& a, const std::string& emailHost, const base::Addr& aka,
                               const msgOrigin& origin, const mime::MailText& mode = {},
                               const std::optional<std::string>& subject = std::nullopt);

// A name fit to make an address's local part of: ASCII names as they are;
// others transliterated ("Jürgen Müller" gives "Jurgen Muller"), keeping
// only letters, digits, blanks and the other characters an address's local
// part may hold; "user" and the name's CRC-32 in hex when no letter is left.
std::string asciiLocalName(std::string_view name);

}  // namespace quorvin::actions
