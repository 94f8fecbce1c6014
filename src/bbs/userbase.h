// The BBS's user base: USERS.BBS (one 1016-byte record per user) and
// USERSIDX.BBS (one 8-byte record of name checksums per user, in the same
// order). The gateway only reads them, to answer one question: is there a
// user, not deleted, whose name or handle is this name, and what is the
// record? Search finds and reads the files afresh on every call; a
// UserBase keeps them for a run. Missing files are an empty user base; any
// other failure to read them is returned.
//
// USERSIDX.BBS record: 0 NameCRC32, 4 HandleCRC32 (both RA checksums of the
// upper-cased text). USERS.BBS record (Pascal strings of capacity N take
// N + 1 bytes, integers little-endian):
//
//     0 Name[35]         36 Location[25]     62 Organisation[50]
//   113 Address1[50]    164 Address2[50]    215 Address3[50]
//   266 Handle[35]      302 Comment[80]     383 PasswordCRC i32
//   387 DataPhone[15]   403 VoicePhone[15]  419 LastTime[5]   425 LastDate[8]
//   434 Attribute u8 (bit 0: deleted)       435 Attribute2 u8
//   436 Flags[4]        440 Credit i32      444 Pending i32   448 MsgsPosted u16
//   450 Security u16    452 LastRead i32    456 NoCalls i32   460 Uploads i32
//   464 Downloads i32   468 UploadsK i32    472 DownloadsK i32
//   476 TodayK i32      480 Elapsed i16     482 ScreenLength u16 (0 reads as 25)
//   484 LastPwdChange u8  485 Group u16     487 Combined 200 x u16
//   887 FirstDate[8]    896 BirthDate[8]    905 SubDate[8]
//   914 ScreenWidth u8 (0 reads as 80)      915 Language u8  916 DateFormat u8
//   917 ForwardTo[35]   953 MsgArea u16     955 FileArea u16  957 DefaultProto u8
//   958 FileGroup u16   960 LastDOBCheck u8 961 Sex u8       962 XIRecord i32
//   966 MsgGroup u16    968 Attribute3 u8   969 Password[15]  985 reserved (31)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "bbs/config.h"
#include "platform/fs.h"

namespace quorvin::bbs::userbase {

inline constexpr std::size_t UserSize = 1016;
inline constexpr std::size_t UsersIdxSize = 8;

// Attribute bits; only UserDeleted is looked at here.
inline constexpr std::uint8_t UserDeleted = 1, UserClrScr = 2, UserMore = 4, UserANSI = 8,
                              UserNoKill = 16, UserXferPri = 32, UserFSEd = 64, UserQuiet = 128;
// Attribute2 bits.
inline constexpr std::uint8_t User2HotKeys = 1, User2Avatar = 2, User2FSView = 4, User2Hidden = 8,
                              User2PagePri = 16, User2NoEcho = 32, User2Guest = 64,
                              User2PostBill = 128;

struct User {
  std::string Name, Location, Organisation, Address1, Address2, Address3, Handle, Comment;
  std::int32_t PasswordCRC = 0;
  std::string DataPhone, VoicePhone, LastTime, LastDate;
  std::uint8_t Attribute = 0, Attribute2 = 0;
  Flag Flags{};
  std::int32_t Credit = 0, Pending = 0;
  std::uint16_t MsgsPosted = 0, Security = 0;
  std::int32_t LastRead = 0, NoCalls = 0, Uploads = 0, Downloads = 0, UploadsK = 0, DownloadsK = 0,
               TodayK = 0;
  std::int16_t Elapsed = 0;
  std::uint16_t ScreenLength = 0;
  std::uint8_t LastPwdChange = 0;
  std::uint16_t Group = 0;
  std::array<std::uint16_t, 200> Combined{};
  std::string FirstDate, BirthDate, SubDate;
  std::uint8_t ScreenWidth = 0, Language = 0, DateFormat = 0;
  std::string ForwardTo;  // name the user's mail goes to; empty for none
  std::uint16_t MsgArea = 0, FileArea = 0;
  std::uint8_t DefaultProto = 0;
  std::uint16_t FileGroup = 0;
  std::uint8_t LastDOBCheck = 0, Sex = 0;
  std::int32_t XIRecord = 0;
  std::uint16_t MsgGroup = 0;
  std::uint8_t Attribute3 = 0;
  std::string Password;
  std::int32_t Record = 0;  // position in USERS.BBS, from 0

  bool Deleted() const { return (Attribute & UserDeleted) != 0; }
};

struct UsersIdx {
  std::int32_t NameCRC32 = 0;
  std::int32_t HandleCRC32 = 0;
};

// Decode one record (a short record reads as zeros). ParseUser sets Record to
// rec and reads a ScreenLength of 0 as 25 and a ScreenWidth of 0 as 80.
UsersIdx ParseUsersIdx(std::string_view b);
User ParseUser(std::string_view b, std::int32_t rec);
// The 1016 bytes of a record, and the index record that belongs to it (test
// fixtures write user bases with these; the program never writes them).
std::string EncodeUser(const User& u);
std::string EncodeUsersIdx(const User& u);

// Full path of a user base file ("users.bbs", "usersidx.bbs") in the user
// directory; the bare name when there is none.
std::string Path(const GlobalCfg& g, std::string_view name);
// The not deleted user whose name or handle is name (compared trimmed, in
// the BBS's upper case, with single blanks), through the index when it
// helps and by walking USERS.BBS when it does not; nullopt when none.
Result<std::optional<User>> Search(const GlobalCfg& g, std::string_view name);
// Record rec of USERS.BBS; nullopt when there is no such file or the file
// ends before the whole record.
Result<std::optional<User>> Read(const GlobalCfg& g, std::int32_t rec);

// The user base as a run reads it, message after message. The directory
// that holds it is chosen at the first search (as Search chooses it) and
// both files are read then; after Recheck() the next search looks at the
// files again (size, modification time, which file) and reads them again
// only when one changed. A run rechecks once per message, so a user the
// BBS adds or changes counts from the next message on.
class UserBase {
 public:
  explicit UserBase(const GlobalCfg& g) : g_(g) {}
  UserBase(const UserBase&) = delete;
  UserBase& operator=(const UserBase&) = delete;

  // As Search(g, name), from what was read.
  Result<std::optional<User>> Search(std::string_view name);
  void Recheck() { checked_ = false; }

 private:
  // What a file was when it was read: absent, or its size, time and identity.
  struct Seen {
    bool present = false;
    platform::FileInfo info;
    bool operator==(const Seen& o) const;
  };
  Status check();

  const GlobalCfg& g_;
  std::string dir_;
  bool chosen_ = false, checked_ = false, loaded_ = false;
  Seen usersSeen_, idxSeen_;
  std::string users_;  // USERS.BBS as read, whole records only
  // Index entries by name or handle checksum (in index order), and the first
  // record not deleted of each name or handle in comparison form.
  std::unordered_map<std::int32_t, std::vector<std::size_t>> byCrc_;
  std::unordered_map<std::string, std::size_t> byName_;
};

// The comparison form of a name: trimmed, upper case, single blanks.
std::string foldName(std::string_view s);
// A configured directory made usable: a path without a drive is given the
// volume the configuration lives on, or looked for beside the configuration
// file; a relative one is taken from the system directory.
std::string absDir(const GlobalCfg& g, std::string_view p);
// The directories that may hold the user files, in order of preference, and
// the one chosen: the candidate with the largest users.bbs (the earlier on a
// tie), else the first candidate, else "".
std::vector<std::string> userDirs(const GlobalCfg& g);
std::string userDir(const GlobalCfg& g);

}  // namespace quorvin::bbs::userbase
