// File areas: their definitions in FILES.RA and where each area's file
// database lies.
//
// FILES.RA is a sequence of 168-byte records, one per area, read afresh on
// every call; a missing file reads as no areas. The database
// of area N lives under the file base directory B (FileBase of CONFIG.RA,
// else the system directory's "filebase"):
//
//   B\hdr\fdbN.hdr   one 194-byte record per file entry
//   B\idx\fdbN.idx   one 41-byte record per file entry
//   B\txt\fdbN.txt   the long descriptions
//   B\lfn            made with the others, never written to here
//
// Older layouts keep fdbN.hdr and fdbN.txt directly in B or in the area's
// own directory; the header and text paths look there before they fall back
// to the primary place. The index is always at its primary place.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bbs/config.h"

namespace quorvin::bbs::files {

inline constexpr std::size_t FilesAreaSize = 168;

struct FilesArea {
  std::uint16_t AreaNum = 0;
  std::string Name;
  std::uint8_t Attrib = 0;
  std::string FilePath;  // directory that holds the area's files
  std::uint16_t KillDaysDL = 0, KillDaysFD = 0;
  std::string Password;
  std::uint16_t MoveArea = 0;
  std::uint8_t Age = 0, ConvertExt = 0;
  std::uint16_t Group = 0;
  std::uint8_t Attrib2 = 0;
  std::uint16_t DefCost = 0, UploadArea = 0, UploadSecurity = 0, Security = 0, ListSecurity = 0;
  std::array<std::uint16_t, 3> AltGroup{};
  std::uint8_t Device = 0;
};

// Decodes one record (a short record reads as zeros).
FilesArea ParseFilesArea(std::string_view b);
// The 168 bytes of a record; the fields this program does not read are
// written as zeros (fixtures and tools build FILES.RA with it).
std::string EncodeFilesArea(const FilesArea& a);

// files.ra in the system directory when it exists, else FILES.RA there.
std::string AreasPath(const GlobalCfg& g);
// Every complete record of FILES.RA, in file order; none when it does not
// exist. Any other failure to read it is returned.
Result<std::vector<FilesArea>> LoadAll(const GlobalCfg& g);
// The first area whose number is num (as unsigned 16-bit numbers); else,
// when num is 1 to the number of areas, the area at that position counted
// from 1 (for lists of unnumbered records); else none.
std::optional<FilesArea> FindArea(const std::vector<FilesArea>& areas, std::int64_t num);

// The file base directory, without trailing separators.
std::string FileBase(const GlobalCfg& g);
// The primary path of database file kind ("hdr", "idx", "txt"; any case) of
// an area: B\kind\fdbN.kind.
std::string FDBPath(const GlobalCfg& g, std::string_view kind, std::uint16_t area);
// The header file: the primary path when it exists, else B\fdbN.hdr, else
// the area's directory's fdbN.hdr, else the primary path.
std::string hdrPath(const GlobalCfg& g, const FilesArea& a);
// Always the primary path.
std::string idxPath(const GlobalCfg& g, const FilesArea& a);
// The text file: the primary path when it exists, else fdbN.txt in B, beside
// the header file, in the area's directory, else the primary path.
std::string txtPath(const GlobalCfg& g, const FilesArea& a);
// Creates B\hdr, B\idx, B\txt and B\lfn with their parents; the first
// failure is returned.
Status EnsureFDBDirs(const GlobalCfg& g);
// Whether name is one a file database's own file may have: fdb*.hdr,
// fdb*.txt or fdb*.idx, in any case. A file of such a name in an area's
// directory or the file base is taken for the area's database (see
// hdrPath), so no file from outside may ever be stored under one.
bool IsFDBName(std::string_view name);

}  // namespace quorvin::bbs::files
