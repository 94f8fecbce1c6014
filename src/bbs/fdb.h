// The file database of one file area: a header file with one 194-byte record
// per file, an index file with one 41-byte record per file (name, upload
// date, keyword checksums) and a text file with the long descriptions, each
// in code page 437 with CR LF line ends and ended by a 0 byte. Where the
// files lie is decided by files.h.
//
// A database is read whole into a list of entries and written back whole.
// Each of the three files is replaced atomically (written to "<file>.tmp",
// flushed, renamed over the file), in the order text, header, index. The
// text file only ever grows: descriptions it holds stay at their offsets
// and new ones are added at its end, so the old header reads the same
// descriptions from the new text file as from the old one. The index is
// made from the header and replaced after it, so it may lag behind the
// header but never runs ahead of it. A crash at any point thus leaves the
// old or the new database. A file whose bytes would not change is not
// written, so adding an entry without a description leaves the text file
// alone.
//
// Header record (integers little-endian, texts Pascal strings):
//   0 Name[13]  13 Size  17 CRC32  21 Uploader[36]  57 UploadDate
//   61 FileDate  65 LastDL  69 TimesDL(16)  71 Attrib(8)  72 Password[16]
//   88 Keywords[5][16]  168 Cost(16)  170 LongDescPtr  174 LfnPtr  178 zero[16]
// Index record:
//   0 Name[13]  13 UploadDate  17 KeywordCRC[5]  37 LongDescPtr
// Dates are DOS packed local date and time (PackDOSTime).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bbs/config.h"
#include "bbs/files.h"

namespace quorvin::bbs::files {

inline constexpr std::size_t FilesHdrSize = 194;
inline constexpr std::size_t FilesIdxSize = 41;
inline constexpr std::size_t FilesNameField = 13;  // capacity 12

// Flags of Attrib. Nothing here sets or reads them; read entries keep
// theirs and new entries get 0.
inline constexpr std::uint8_t AttrDeleted = 1;
inline constexpr std::uint8_t AttrUnlisted = 2;
inline constexpr std::uint8_t AttrFree = 4;
inline constexpr std::uint8_t AttrNotAvail = 8;
inline constexpr std::uint8_t AttrLocked = 16;
inline constexpr std::uint8_t AttrMissing = 32;
inline constexpr std::uint8_t AttrNoTime = 64;

struct FilesHdr {
  std::string Name;
  // The 13 bytes of the name field as read; all zero for a new entry, which
  // then gets its field from Name.
  std::array<char, FilesNameField> NameRaw{};
  std::uint32_t Size = 0;
  std::uint32_t CRC32 = 0;
  std::string Uploader;
  std::uint32_t UploadDate = 0, FileDate = 0, LastDL = 0;
  std::uint16_t TimesDL = 0;
  std::uint8_t Attrib = 0;
  std::string Password;
  std::array<std::string, 5> Keywords;
  std::uint16_t Cost = 0;
  std::int32_t LongDescPtr = -1;  // offset in the text file; -1 for none
  std::int32_t LfnPtr = -1;       // carried through, never followed
  std::uint16_t RecordNum = 0;    // position in the header file, in memory only

  bool Deleted() const { return Attrib & AttrDeleted; }
  bool Unlisted() const { return Attrib & AttrUnlisted; }
  bool NotAvail() const { return Attrib & AttrNotAvail; }
  bool Locked() const { return Attrib & AttrLocked; }
  bool Missing() const { return Attrib & AttrMissing; }
};

struct FilesIdx {
  std::string Name;
  std::uint32_t UploadDate = 0;
  std::array<std::int32_t, 5> KeywordCRC{};
  std::int32_t LongDescPtr = -1;
};

struct Entry {
  FilesHdr Hdr;
  std::string Desc;  // long description, lines joined by LF; empty for none
};

FilesHdr ParseFilesHdr(std::string_view b, std::uint16_t rec);
// Exactly 194 bytes. The name field is NameRaw, or, when its length byte is
// 0 and Name is not empty, Name cut to 12 characters.
std::string EncodeFilesHdr(const FilesHdr& h);
// Name, upload date, the upper-cased name checksum of each keyword (an empty
// keyword gives 0xFFFFFFFF) and the description pointer.
FilesIdx HeaderToIdx(const FilesHdr& h);
// Exactly 41 bytes.
std::string EncodeFilesIdx(const FilesIdx& i);

// The description at off of a text file: up to a 0 byte, a Ctrl-Z or the
// end, from code page 437, line ends made LF, trailing line ends dropped.
// Empty when off lies outside the text.
std::string descAt(std::string_view txt, std::int64_t off);

// The entries of an area's database, in record order. A missing header file
// is an empty database, a missing text file gives entries without
// descriptions; any other failure to read either is returned. A trailing
// part of the header file shorter than a record is ignored.
Result<std::vector<Entry>> ReadFDB(const GlobalCfg& g, const FilesArea& a);
// Writes ents as the area's complete database (record numbers given
// afresh; a description keeps its offset when the text file holds it there,
// else it is added at the end), after making the file base's directories.
// A text file that exists but cannot be read fails it before anything is
// written (its descriptions would be lost). The first failure is returned;
// the files replaced before it stay replaced, each one whole.
Status WriteFDB(const GlobalCfg& g, const FilesArea& a, const std::vector<Entry>& ents);

// DOS packed local date and time: year-1980 (a year before 1980 as 1980) in
// bits 25-31, month 21-24, day 16-20, hour 11-15, minute 5-10, second/2 0-4.
std::uint32_t PackDOSTime(std::int64_t unixSeconds);

}  // namespace quorvin::bbs::files
