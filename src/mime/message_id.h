// Message identifiers of the mail the scan composes.
//
// Every id is a msg-id in the strict form of RFC 5322, "<" dot-atom-text "@"
// dot-atom-text ">", and is made only from what the message base holds, so a
// message composed again (after a crash, for a retry) carries the id it had
// the first time and the receiving side can tell it is the same message:
//
//   FTN MSGID "2:280/1.5@fidonet 1A2B3C"   <001a2b3c.2-280-1-5@host>
//   no FTN MSGID: message 42 of area 7,     <42.7.1796893507@host>
//   base created at 1796893507
//
// The two forms cannot meet: the left part of the first has two dot-separated
// pieces, that of the second three. host is the mail domain when it is a
// valid domain, else the FTN host name of the area's address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/addr.h"
#include "mime/rfc822.h"

namespace quorvin::mime {

// Longest id written, brackets included: "References: " and the id stay
// within the 998 characters RFC 5322 allows a line.
inline constexpr std::size_t MaxMsgIdLen = 900;

// The part after '@' of our ids: emailHost when it is a dot-atom (a domain
// such as bbs.example.org), else p<point>.f<node>.n<net>.z<zone>.<ftnDomain>.
std::string msgIdHost(std::string_view emailHost, const base::Addr& aka,
                      std::string_view ftnDomain = DefaultFtnDomain);

// Whether s is dot-atom-text: runs of atext (letters, digits and
// !#$%&'*+-/=?^_`{|}~) joined by single dots.
bool isDotAtom(std::string_view s);
// Whether id, without its angle brackets, is id-left "@" id-right of RFC
// 5322 (dot-atom-text, and dot-atom-text or a [literal] on the right), at
// most MaxMsgIdLen - 2 bytes.
bool isBareMsgId(std::string_view id);

// The FTN address and serial of an FTN MSGID or REPLY value
// ("zone:net/node[.point][@domain] serial", the serial one to eight hex
// digits); nullopt for any other text.
struct ftnMsgRef {
  base::Addr Addr;
  std::uint32_t Serial = 0;
};
std::optional<ftnMsgRef> parseFtnMsgRef(std::string_view value);

// <serial.zone-net-node-point@host> of an FTN message (serial as eight lower-
// case hex digits).
std::string ftnMessageID(const ftnMsgRef& ref, std::string_view host);
// <num.area.created@host> of a message that has no FTN MSGID.
std::string localMessageID(std::int64_t num, std::uint16_t area, std::uint32_t created, std::string_view host);

// The Message-ID of a message whose MSGID value is msgid (empty when it has
// none): the FTN form when msgid is an FTN MSGID, else the local form.
std::string MakeMessageID(std::string_view msgid, std::int64_t num, std::uint16_t area, std::uint32_t created,
                          std::string_view host);

// The Internet id that a REPLY value names, in angle brackets: an Internet
// id as the toss stores it ("0:0/0 <id>", "0:0/0 id", or the bare id with
// or without brackets), or, for an FTN REPLY, the id MakeMessageID gives that
// message. nullopt when the value names neither.
std::optional<std::string> replyMessageID(std::string_view reply, std::string_view host);

}  // namespace quorvin::mime
