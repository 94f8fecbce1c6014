// JAM message bases: writing. A base is only appended to or patched in
// place: a new message adds its text at the end of .jdt, its header at the
// end of .jhr and one record at the end of .jdx; an existing message changes
// only in its attribute word; the base header (.jhd) is rewritten whole.
// Nothing is locked and nothing is made atomic: nobody else is expected to
// write the base while an operation runs.
//
// After each append the base header holds the live-message count. Counting
// walks the base once per process; later appends to the same base update the
// count they remembered (keyed by base path) as long as the index and header
// files are as this process left them (size and modification time), and walk
// again when someone else changed them.
//
// A base made by other JAM programs may carry a copy of the base header at
// the start of .jhr (1024 bytes beginning "JAM\0" that no index record points
// at). Appends keep its active count and modification counter in step too,
// and when such a base has no .jhd its base message number is taken from
// that copy, so that the new message gets the number the other programs give
// it (base number + slot).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "jam/jam.h"

namespace quorvin::jam {

// Appends a as a new message of the base (creating the files of a base that
// does not exist) and returns its number: the base message number plus the
// number of index slots before it. A.Date 0 stands for now; Attr 0 for a
// locally entered message (jamTypeLocal | jamLocal); Private, FAttach,
// KillSent and Crash add their bits. Errors are the file system's; what was
// written before a failed write stays unreferenced by the index.
//
// An index whose size is not a multiple of 8 (a torn record at its end) gets
// the new record in place of the torn bytes, at slot 8 x (complete records),
// so that the new message lies in the slot its number names.
Result<std::int64_t> AppendMsg(std::string_view base, const Article& a);

// Sets the sent bit of message num. Silent: nothing happens when the message
// or the files cannot be found or written.
void SetSent(std::string_view base, std::int64_t num);
// ORs bit into the attribute word of message num (silently, as SetSent).
void jamSetAttrBit(std::string_view base, std::int64_t num, std::uint32_t bit);
// Replaces the attribute word of message num by fn(word) (silently).
void jamChangeAttr(std::string_view base, std::int64_t num,
                   const std::function<std::uint32_t(std::uint32_t)>& fn);
// Rewrites .jhd (creating it): signature, creation date when unset, the
// modification counter plus one, the active count, and the base message
// number when unset; the password CRC is kept. Failures are ignored.
void jamEnsureJhd(std::string_view base, std::int32_t active, std::int32_t baseNum);

// The stored text of a: the body with CR LF line ends (one added when it
// does not end in a line break), then each kludge as 0x01, text, CR.
std::string jamBuildText(const Article& a);
// The subfield block of a: sender, receiver and subject always; origin,
// destination, MSGID and REPLY when not empty.
std::string jamBuildSubs(const Article& a);

// Forgets every remembered count, so that the next append walks its base.
void jamForgetCounts();

}  // namespace quorvin::jam
