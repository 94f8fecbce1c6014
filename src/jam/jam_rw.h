// JAM message bases: writing. A base is only appended to or patched in
// place: a new message adds its text at the end of .jdt, its header at the
// end of .jhr and one record at the end of .jdx; an existing message changes
// only in its attribute word; the base header changes in its counters (and
// .jhd, in the jhd layout, is rewritten whole).
//
// Layouts (see jamLayout): a base that an append creates is a standard JAM
// base, which the BBS and every JAM program read: the 1024-byte base header
// at the start of .jhr (password CRC all ones: none; base message number 1),
// message headers after it, and an empty last-read file .jlr. A base in the
// jhd layout stays in it, and a standard base never gets a .jhd. A jhd base
// that also carries a base header at the start of .jhr (a standard base that
// an earlier version gave a .jhd) keeps both headers' counters in step.
//
// Locking: every change holds the JAM lock, a POSIX record lock on byte 0
// of .jhr that JAM programs share, for the whole operation. A base that
// another program keeps locked for longer than the lock wait (30 seconds)
// fails the operation with "JAM base <path> is locked by another program".
//
// After each append the base header holds the live-message count. Counting
// walks the base once per writer (a run makes its changes through one
// jamWriter); its later appends to the same base update the count it
// remembered as long as the index and header files are as it left them
// (size and modification time), and walk again when someone else changed
// them. The free functions are writers of one change each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "jam/jam.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quorvin::jam {

// How long a writer waits for another program's JAM lock, unless the
// environment says otherwise.
inline constexpr std::int64_t jamLockWaitMs = platform::DefaultLockWaitMs;

class jamBaseLock;

// The writer of one run: appends and attribute changes to any number of
// bases, remembering what it counted in each (see above). Not for use from
// two threads at once.
class jamWriter {
 public:
  jamWriter();
  jamWriter(jamWriter&&) noexcept;
  jamWriter& operator=(jamWriter&&) noexcept;
  ~jamWriter();

  // AppendMsg, SetSent, jamChangeAttr below, with this writer's counts.
  Result<std::int64_t> Append(std::string_view base, const Article& a);
  Status SetSent(std::string_view base, std::int64_t num);
  Status ChangeAttr(std::string_view base, std::int64_t num, const std::function<std::uint32_t(std::uint32_t)>& fn);
  // Takes the JAM lock of a base (creating .jhr when missing), waiting and
  // failing as the other changes do; see jamBaseLock.
  Result<jamBaseLock> Lock(std::string_view base);

 private:
  friend class jamBaseLock;
  struct State;
  std::unique_ptr<State> s_;
};

// Appends a as a new message of the base (creating a standard base when
// there is none) and returns its number: the base message number plus the
// number of index slots before it. A.Date 0 stands for now; Attr 0 for a
// locally entered message (jamTypeLocal | jamLocal); Private, FAttach,
// KillSent and Crash add their bits. Subfield texts longer than the JAM
// format gives them are cut (jamSubText), so that every reader shows the
// message with its names and subject. The header's MSGID and REPLY CRCs are
// the JAM CRCs of MsgID and ReplyID as stored (all ones when empty), its
// password CRC all ones; the index record's CRC is the JAM CRC of To as
// stored (jamTextCrc: the subfield's bytes, A to Z lowered). Errors are the file system's, or the lock's; a failed write
// cuts back what this append wrote, so the files end in whole records.
//
// An index whose size is not a multiple of 8 (a torn record at its end) gets
// the new record in place of the torn bytes, at slot 8 x (complete records),
// so that the new message lies in the slot its number names.
Result<std::int64_t> AppendMsg(std::string_view base, const Article& a);

// Sets the sent bit of message num and raises the base header's
// modification counter. A message that does not exist (or a base without an
// index) changes nothing and is no error; a base locked by another program,
// or a failed read or write of the attribute word, is.
Status SetSent(std::string_view base, std::int64_t num);
// ORs bit into the attribute word of message num (as SetSent).
Status jamSetAttrBit(std::string_view base, std::int64_t num, std::uint32_t bit);
// Replaces the attribute word of message num by fn(word); when that changes
// it, the modification counter of the base header (.jhd, the one at the
// start of .jhr, or both) goes up by one. Errors as SetSent.
Status jamChangeAttr(std::string_view base, std::int64_t num,
                     const std::function<std::uint32_t(std::uint32_t)>& fn);
// The JAM lock of one base, held while the object lives, for a caller that
// must hold the base across two steps: the scan takes it before it queues a
// message and flags the message under it, so that a base another program
// keeps locked stops the scan before the message is queued (and not after,
// when the next scan would queue it a second time). Reading the base
// meanwhile is fine; changing it through the free functions is not (they
// would wait for this lock).
class jamBaseLock {
 public:
  // Taken through jamWriter::Lock; the writer outlives its locks.
  jamBaseLock(jamBaseLock&& o) noexcept;
  jamBaseLock& operator=(jamBaseLock&&) = delete;
  ~jamBaseLock();

  // SetSent and jamChangeAttr under this lock.
  Status SetSent(std::int64_t num);
  // SetSent of message num where a Reader of this base found it: when that
  // slot still holds it (live, numbered num) it is flagged without a search,
  // whatever the base's numbering; otherwise as SetSent(num).
  Status SetSent(std::int64_t num, const MsgHeader& where);
  // Flushes .jhr to disk (the attribute words changed under this lock).
  Status Sync() { return hdr_.Sync(); }
  Status ChangeAttr(std::int64_t num, const std::function<std::uint32_t(std::uint32_t)>& fn);

 private:
  friend class jamWriter;
  // Learns what the changes under this lock need (see ChangeAttr); false
  // when the base has no index.
  bool prepare();
  // Replaces the attribute word of the live header at loc by fn(word).
  Status patch(const jamLoc& loc, const std::function<std::uint32_t(std::uint32_t)>& fn);
  jamBaseLock(jamWriter& w, std::string base, platform::File hdr)
      : w_(&w), base_(std::move(base)), hdr_(std::move(hdr)) {}
  jamWriter* w_;         // what it learns of the base is the writer's
  std::string base_;     // jamBase of the base
  platform::File hdr_;   // .jhr, open for writing, locked on byte 0
  // Learnt on the first change (see ChangeAttr).
  std::optional<platform::File> idx_, jhd_;
  bool jhdWritable_ = false;  // jhd_ is open for writing too
  bool jhrHeader_ = false;    // .jhr begins with a base header
  std::int32_t baseNum_ = 1;
  std::int64_t slots_ = 0;
};

// Rewrites .jhd (creating it): signature, creation date when unset, the
// modification counter plus one, the active count, and the base message
// number when unset; the password CRC is kept (all ones in a new file).
// Failures are ignored. Only for bases in the jhd layout.
void jamEnsureJhd(std::string_view base, std::int32_t active, std::int32_t baseNum);
// The JAM CRC of a text as stored (MSGID and REPLY CRCs of a header): CRC-32
// of the bytes with A to Z lowered, started at all ones, not inverted.
std::uint32_t jamTextCrc(std::string_view text);

// The stored text of a: the body with CR LF line ends (one added when it
// does not end in a line break), then each kludge as 0x01, text, CR; 0
// bytes left out (readers end a text at the first one).
std::string jamBuildText(const Article& a);
// The subfield block of a: sender, receiver and subject always; origin,
// destination, MSGID and REPLY when not empty; each cut by jamSubText.
std::string jamBuildSubs(const Article& a);
// A text as a subfield holds it: at most jamSubDataMax bytes, cut before a
// character when the text is UTF-8 (a single-byte set is cut at the byte).
std::string_view jamSubText(std::string_view text);

}  // namespace quorvin::jam
