// JAM message bases: layout and reading.
//
// A base is a group of files that share one path B and differ in extension:
//
//   B.jhd  base header, 1024 bytes: "JAM\0", creation date, modification
//          counter, active count, password CRC, base message number (only in
//          the jhd layout; in the standard layout the base header is the
//          first 1024 bytes of B.jhr, see jamLayout)
//   B.jhr  message headers: a fixed part of 76 bytes, then its subfields
//   B.jdt  message texts, one after the other
//   B.jdx  index: one 8-byte record per slot (recipient CRC, header offset;
//          a negative offset marks an empty slot)
//   B.jlr  the users' last-read records (standard layout); never read here
//
// All integers are little-endian. A message's number is the number stored in
// its header when that is above 0, else the base message number plus its
// index slot.
//
// A missing base reads as empty; a file of the base that is there but
// cannot be opened (no permission, a directory in its place) is an error
// naming it. Damage is no error: a message whose header is damaged or
// deleted, or cannot be read from the open files, is "not found". Reading
// takes no lock (the writers of jam_rw.h do). Stored lengths are checked
// against the bytes actually present before memory is reserved for them: a
// subfield block is read when .jhr holds all of it, whatever its length. The
// free functions open the files they need and close them before they
// return; Reader keeps one base open for a walk over many messages and
// reads it in large blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

namespace quorvin::jam {

// Attribute bits of a message header.
inline constexpr std::uint32_t jamLocal = 0x00000001;
inline constexpr std::uint32_t jamPrivate = 0x00000004;
inline constexpr std::uint32_t jamRcvd = 0x00000008;
inline constexpr std::uint32_t jamSent = 0x00000010;
inline constexpr std::uint32_t jamKillSent = 0x00000020;
inline constexpr std::uint32_t jamCrash = 0x00000100;
inline constexpr std::uint32_t jamFAttach = 0x00002000;
inline constexpr std::uint32_t jamTypeLocal = 0x00800000;
// The sign bit: a deleted message, never returned by any read.
inline constexpr std::uint32_t jamDeleted = 0x80000000;

inline constexpr std::size_t jamMsgHdrSize = 76;  // fixed part of a message header
inline constexpr std::size_t jamIdxSize = 8;      // index record
inline constexpr std::size_t jamJhdSize = 1024;   // base header file
// The largest subfield block that other JAM readers take: a reader with
// this cap shows a message whose block is longer without its names and
// subject. Every block written here stays well below it (jamSubDataMax).
// Reading takes blocks of any size that .jhr really holds.
inline constexpr std::size_t jamSubMax = 4000;
// The longest subfield data written (names, subject, addresses, MSGID and
// REPLY), the lengths the JAM format gives them; longer texts are cut, on a
// character boundary in UTF-8 text.
inline constexpr std::size_t jamSubDataMax = 100;
inline constexpr std::size_t jamIdxChunk = 512;   // index records read at once while searching

// Offsets in the fixed part of a message header.
inline constexpr std::size_t jamHdrSubLen = 8;
inline constexpr std::size_t jamHdrMsgIdCrc = 16;
inline constexpr std::size_t jamHdrReplyCrc = 20;
inline constexpr std::size_t jamHdrDate = 36;
inline constexpr std::size_t jamHdrNum = 48;
inline constexpr std::size_t jamHdrAttr = 52;
inline constexpr std::size_t jamHdrTxtOff = 60;
inline constexpr std::size_t jamHdrTxtLen = 64;
inline constexpr std::size_t jamHdrPwdCrc = 68;
// A password CRC of all ones: no password.
inline constexpr std::uint32_t jamNoPassword = 0xFFFFFFFF;

// Offsets in the base header (.jhd, or the first 1024 bytes of .jhr in the
// standard layout).
inline constexpr std::size_t jamJhdCreated = 4;
inline constexpr std::size_t jamJhdModCount = 8;
inline constexpr std::size_t jamJhdActive = 12;
inline constexpr std::size_t jamJhdPwdCrc = 16;
inline constexpr std::size_t jamJhdBaseMsg = 20;

// Subfield identifiers that are read and written.
inline constexpr std::uint16_t jamSubOrig = 0;
inline constexpr std::uint16_t jamSubDest = 1;
inline constexpr std::uint16_t jamSubFrom = 2;
inline constexpr std::uint16_t jamSubTo = 3;
inline constexpr std::uint16_t jamSubMsgID = 4;
inline constexpr std::uint16_t jamSubReplyID = 5;
inline constexpr std::uint16_t jamSubSubject = 6;

// One message as the system reads and writes it. Texts are the bytes of the
// base, unconverted.
struct Article {
  std::int64_t Num = 0;
  std::string From;
  std::string To;
  std::string Subject;
  std::int64_t Date = 0;  // seconds since 1970-01-01 00:00 UTC; 0 = unset when appending
  std::string MsgID;
  std::string ReplyID;
  std::string Body;                  // without kludge lines, lines joined by LF
  std::vector<std::string> Kludges;  // without their leading 0x01, in text order
  std::int64_t Bytes = 0;            // length of Body
  std::int64_t Lines = 0;            // lines of Body
  bool Deleted = false;              // never set by reading, ignored by writing
  bool Received = false;
  bool Sent = false;
  bool Private = false;
  bool FAttach = false;
  bool KillSent = false;
  bool Crash = false;
  std::string Orig;
  std::string Dest;
  std::uint32_t Attr = 0;  // the attribute word as stored
  // Set by reading when the header's text (offset plus length, taken as
  // unsigned and added without overflow) reaches past the end of .jdt, or
  // there is no .jdt: Body then holds only what is there.
  bool TextCut = false;
};

// Counts of a base: live messages and the lowest and highest live number
// (0 when there is none).
struct AreaStats {
  std::int64_t Active = 0;
  std::int64_t First = 0;
  std::int64_t High = 0;
};

// The base path of an area's JAMBase: white space around it removed, then
// every trailing '\' and '/'.
std::string jamBase(std::string_view path);
// Opens base + ext for reading; when that fails, base + ext in upper case
// (".JDX"); the error is that of the second attempt.
Result<platform::File> jamOpenFile(std::string_view base, std::string_view ext);
// The same two attempts for reading and writing, creating the file (0644).
Result<platform::File> jamOpenRW(std::string_view base, std::string_view ext);
// The base message number from .jhd: at least 1 (1 when the file is missing,
// shorter than 24 bytes or holds 0 or less).
Result<std::int32_t> jamBaseMsg(std::string_view base);
// The creation date of a base (seconds since 1970 UTC) from its base header:
// .jhd, or, in a standard base, the start of .jhr. 0 when there is neither
// (or .jhr begins with a message header: a jhd-layout base that lost its
// .jhd).
Result<std::uint32_t> jamCreated(std::string_view base);
// Number of complete 8-byte records of an index file (0 when its size cannot
// be had).
std::int64_t idxSlots(const platform::File& idx);

// Counts the live messages of a base. A missing index gives zeros; a missing
// header file gives High = base number + slots - 1 and nothing else.
Result<AreaStats> Stats(std::string_view base);

// Where jamFindMsg found a message.
struct jamLoc {
  std::int64_t Offset = 0;  // of the header in .jhr
  std::int64_t Num = 0;     // base number + slot
  bool Found = false;
};
// The base number in a base header at the start of hdr (.jhr of a standard
// base), 0 when hdr does not begin with "JAM\0" or holds 0 or less there. In
// a jhd-layout base .jhr begins with a message header, and this is garbage:
// use it only as a guess that is checked.
std::int32_t jamJhrBaseNum(const platform::File& hdr);
// Finds live message num: first at slot num - baseNum (where it lies when
// numbers are dense), then at slot num - jamJhrBaseNum(hdr) (where it lies in
// a renumbered standard base), else the first slot in index order that
// holds it. A null file means that file is missing.
jamLoc jamFindMsg(const platform::File* idx, const platform::File* hdr, std::int64_t baseNum,
                  std::int64_t num, std::int64_t n);

// Reads message num; nullopt when it does not exist, its header is damaged
// or it is deleted. A missing .jdt reads as an empty text.
Result<std::optional<Article>> ReadMsg(std::string_view base, std::int64_t num);
// Reads the message whose header lies at loc; fallback is the number given
// when the stored number is 0. txt may be null (no text).
std::optional<Article> articleAt(const platform::File& hdr, const platform::File* txt, std::int64_t loc,
                                 std::int64_t fallback);
// The live messages among the last n index slots of a base, whole, in slot
// order (none when the base does not exist): what a writer that may have
// been cut off appended last.
Result<std::vector<Article>> jamRecentMessages(std::string_view base, std::size_t n);
// Fills the fields of the handled subfields from a subfield block; stops at a
// subfield that runs past the block.
void parseJamSubs(std::string_view buf, Article& a);

struct jamText {
  std::string Body;
  std::vector<std::string> Kludges;
};
// Splits a stored text at CR, CR LF and LF into body lines (joined by LF) and
// kludge lines (those that begin with 0x01, without it).
jamText splitJamText(std::string_view raw);

// The fixed part of a message header, as far as it is read.
struct jamFixedHdr {
  std::uint32_t SubLen = 0;
  std::uint32_t Date = 0;
  std::int32_t Num = 0;
  std::uint32_t Attr = 0;
  std::uint32_t TxtOff = 0;
  // Unsigned, as JAM programs write it: a length of 0x80000000 or more is
  // one that no .jdt holds, never a negative (or no) text.
  std::uint32_t TxtLen = 0;
  // The JAM CRCs of the MSGID and REPLY subfields, all ones when there is
  // none, and of the password (all ones: none).
  std::uint32_t MsgIdCrc = 0xFFFFFFFFu;
  std::uint32_t ReplyCrc = 0xFFFFFFFFu;
  std::uint32_t PwdCrc = 0xFFFFFFFFu;
};
// Decodes the 76 bytes of a fixed header; false when fewer bytes are given or
// the signature is not "JAM".
bool jamDecodeHdr(std::string_view b, jamFixedHdr* h);
// The 76 bytes of a fixed header as jamDecodeHdr reads them: signature,
// revision 1, the fields of h, every other byte 0.
std::string jamEncodeHdr(const jamFixedHdr& h);
// True for a header that decodes and is not deleted.
bool jamLiveHdr(std::string_view b, jamFixedHdr* h);

// Visits the first `slots` index records of an open base in slot order, in
// large blocks: fn(slot, header offset, the 76 bytes at that offset), the
// bytes empty when the offset is negative and fewer than 76 when the header
// file ends early. A failed index read ends the walk.
void jamWalkIndex(const platform::File& idx, const platform::File& hdr, std::int64_t slots,
                  const std::function<void(std::int64_t, std::int32_t, std::string_view)>& fn);

// A live message's place and attributes, as a walk sees it without reading
// subfields or text.
struct MsgHeader {
  std::int64_t Slot = 0;
  std::int64_t Offset = 0;  // of the header in .jhr
  std::int64_t Num = 0;     // stored number when above 0, else base number + slot
  std::uint32_t Attr = 0;
};

// Reads positioned byte ranges of one file through a buffer of large blocks,
// so that a walk in file order costs one read per block. Never reads beyond
// the size given to Reset (the file's size when it was opened).
class blockReader {
 public:
  void Reset(std::uint64_t size);
  // Up to n bytes of f at off (fewer at the end of the file or after an
  // error); the view is valid until the next call.
  std::string_view Get(const platform::File& f, std::uint64_t off, std::size_t n);

 private:
  std::uint64_t size_ = 0;
  std::vector<char> buf_;     // capacity of one block
  std::size_t len_ = 0;       // bytes of buf_ that hold file data
  std::uint64_t start_ = 0;   // file offset of buf_[0]
  std::vector<char> big_;     // for reads larger than a block
};

// One base opened for a walk: the index is read once and every header's
// fixed part at the start, in large blocks; subfields and texts are read only
// for the messages asked for. It sees the base as it was when opened. Results
// are those of the free functions (Stats, jamFindMsg, ReadMsg).
class Reader {
 public:
  // Opens a base for a walk; a missing base gives a reader without messages.
  // Stats count every live message; Headers and Find know only those that
  // `keep` keeps (all when it is empty), so that a walk for a few messages
  // of a large base holds only those.
  static Result<Reader> Open(std::string_view base, const std::function<bool(const MsgHeader&)>& keep = {});
  Reader(Reader&&) = default;
  Reader& operator=(Reader&&) = default;

  std::int32_t BaseNum() const { return baseNum_; }
  std::int64_t Slots() const { return slots_; }
  AreaStats Stats() const { return stats_; }
  // Every live message that was kept, in slot order.
  const std::vector<MsgHeader>& Headers() const { return live_; }
  // The kept live message num, found the way jamFindMsg finds it.
  std::optional<MsgHeader> Find(std::int64_t num);
  // The whole message (subfields and text) of a header from this reader.
  std::optional<Article> Read(const MsgHeader& h);
  std::optional<Article> ReadMsg(std::int64_t num);

 private:
  Reader() = default;
  std::optional<platform::File> idx_, hdr_, txt_;
  std::int32_t baseNum_ = 1;
  std::int32_t jhrBaseNum_ = 0;  // jamJhrBaseNum of .jhr: the second guess of Find
  std::int64_t slots_ = 0;
  AreaStats stats_;
  std::vector<MsgHeader> live_;                            // in slot order
  std::unordered_map<std::int64_t, std::size_t> byNum_;  // built on first need
  bool byNumBuilt_ = false;
  blockReader hdrBlocks_, txtBlocks_;
};

// The two layouts of a base. Both keep message headers in .jhr, texts in
// .jdt and the index in .jdx; they differ in where the base header lies.
//
//   standard  the layout of every JAM program: the base header is the first
//             1024 bytes of .jhr, message headers follow it, and a last-read
//             file .jlr belongs to the base. Bases have no .jhd.
//   jhd       the base header in its own file .jhd, message headers from
//             offset 0 of .jhr (bases that earlier versions made).
//
// A base with a .jhd is in the jhd layout, always. A base without one is
// standard only when .jhr begins with a whole base header and no index
// record points below 1024; a base without .jhd, without index records and
// with fewer than 1024 bytes of .jhr is new (nothing in it is referenced).
enum class jamLayout { Standard, Jhd, New };

// Whether b, the first bytes of .jhr, begin with a whole base header: 1024
// bytes starting "JAM\0". A message header at offset 0 (the jhd layout)
// starts the same way; it shows itself by its revision 1 (the bytes that
// hold a base header's creation date read 1) together with non-zero bytes
// in the base header's reserved area (its own fields, subfields and the
// next header). Every message header this program writes has both.
bool jamIsBaseHeader(std::string_view b);
// Whether some index record of idx (its first `slots` records) points at a
// header offset from 0 to 1023.
bool jamIdxBelowHeader(const platform::File& idx, std::int64_t slots);
// The layout from what was found: whether .jhd exists, the first bytes of
// .jhr (up to 1024), the size of .jhr, the index slots, and whether an index
// record points below 1024.
jamLayout jamLayoutOf(bool hasJhd, std::string_view jhrHead, std::uint64_t jhrSize, std::int64_t slots,
                      bool idxBelowHeader);
// The layout of a base on disk (opens its files for reading).
jamLayout jamDetectLayout(std::string_view base);

}  // namespace quorvin::jam
