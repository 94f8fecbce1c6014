// The toss action: every record of the inbound queue (email_in.tvk, filled
// by collect) becomes a message in the JAM base of the area it names. On the
// way its MIME attachments are stored (attach_in.h), the Internet header
// gives sender, receiver, subject, date and MSGID/REPLY control lines, and
// the recipient's forwarding name from the user base is applied.
//
// Nothing is lost on the way: a record whose area does not exist, or whose
// toss failed, is written back to the queue in its order (atomically), and
// the queue file is removed only when every record was tossed. As soon as a
// record's message is in the message base, the record gets the tossed mark
// in the queue file (in place, before the next record): a toss killed at
// any moment tosses again at most the record it was working on, since a
// record that carries the mark is taken as done and dropped. The queue is
// read one record at a time (queue::Cursor: its framing checked whole
// first), so memory holds one message and the records' headers, not the
// queue; the records that go back are copied from the old file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/result.h"
#include "bbs/areas.h"
#include "bbs/config.h"
#include "bbs/userbase.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "mime/bbs_charset.h"
#include "queue/queue.h"

namespace quorvin::actions {

inline constexpr std::string_view UnknownSender = "Tarvik (unknown sender)";
// JAM attributes of a tossed message: local, sent, type local; file attach
// added when attachments were stored.
inline constexpr std::uint32_t TossAttr = 0x00800011;
inline constexpr std::uint32_t TossAttrFAttach = 0x00802011;

// Tosses the queue file at path. Prints one line per run of records for the
// same recipient (" * Processing mail from <name> (#<count>)") and the total,
// and logs the start and the end. Fails only when the queue cannot be read,
// a tossed record cannot be marked (the queue then stays as it is, and the
// log names the record) or what is left of it cannot be written back.
//
// mode says how the text is stored: by default as a mail reader shows it
// (mime/readable.h), converted to the BBS's set and named in a CHRS line;
// in raw mode as received (the MIME source of a message without
// attachments, the text part of one with attachments, header fields as
// they stand on their first line).
Status ProcessNewArticles(const bbs::GlobalCfg& g, const std::string& path, const mime::MailText& mode = {});

// Tosses one record into area. attachArea is the file area for its
// attachments (0 or less: none). Fails when its attachments cannot be
// stored or the message cannot be appended; nothing then stays behind in the
// message base or the attachment directory.
Status tossArticle(const bbs::GlobalCfg& g, const bbs::MessageArea& area, const queue::NewsArticle& art,
                   std::int32_t attachArea, const mime::MailText& mode = {});
// The same, passing over a message whose key (tossKey) is among `already`,
// appending through the run's writer, with the run's user base.
struct tossOutcome {
  bool tossed = false;    // appended (false: found among `already`)
  bool keyed = false;     // it carries a date of its own: a later run can find it in its base
  bool hadFiles = false;  // attachments were stored
};
Result<tossOutcome> tossArticle(const bbs::GlobalCfg& g, const bbs::MessageArea& area, const queue::NewsArticle& art,
                                std::int32_t attachArea, const mime::MailText& mode,
                                const std::unordered_set<std::string>& already, jam::jamWriter& writer,
                                bbs::userbase::UserBase& users);
// What tells a tossed message from another: its MSGID, sender, receiver,
// date and the CRC of its text (line ends and trailing line ends aside). The
// subject is not part of it (a file attach's names its attachment
// directory).
std::string tossKey(const jam::Article& a);
// The keys of the last messages of a base (none when it does not exist).
Result<std::unordered_set<std::string>> recentTossKeys(std::string_view base);

// The header fields the toss uses, and the text. Names are matched at the
// start of header lines without regard to case; folded lines are not
// joined. From, To, Subject, Reply-To, Message-ID and Date: the last one
// counts; References fills reply only while it is empty, with its last id
// (the parent; the last id of its last folded line that has one).
struct RFC822Parts {
  std::string to, from, subj, reply, msgid, date;
  std::string text;  // the lines after the first empty line, joined by CR LF
};
RFC822Parts splitRFC822(std::string_view body);

}  // namespace quorvin::actions
