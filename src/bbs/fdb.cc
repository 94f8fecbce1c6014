#include "bbs/fdb.h"

#include <algorithm>
#include <cstring>

#include "base/codec.h"
#include "base/cp437.h"
#include "base/crc.h"
#include "base/text.h"
#include "bbs/records.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace quorvin::bbs::files {

namespace {

// Replaces path by data atomically, unless it already holds exactly data.
Status replaceIfChanged(const std::string& path, std::string_view data) {
  if (auto st = platform::Stat(path); st && !st->is_dir && st->size == data.size()) {
    if (auto old = platform::ReadFile(path); old && *old == data) return Ok();
  }
  return platform::WriteFileAtomic(path, data);
}

// The name field of h as it is to be written.
std::array<char, FilesNameField> nameField(const FilesHdr& h) {
  std::array<char, FilesNameField> f = h.NameRaw;
  if (f[0] == 0 && !h.Name.empty()) base::PutString(f.data(), f.size(), h.Name);
  return f;
}

// A header record after its name field (which each direction handles on
// its own: see FilesHdr::NameRaw).
constexpr auto kHdrFields = [](auto& io, auto& h) {
  io.Skip(FilesNameField);
  io.Fields(h.Size, h.CRC32);
  io.Str(35, h.Uploader);
  io.Fields(h.UploadDate, h.FileDate, h.LastDL, h.TimesDL, h.Attrib);
  io.Str(15, h.Password);
  for (auto& k : h.Keywords) io.Str(15, k);
  io.Fields(h.Cost, h.LongDescPtr, h.LfnPtr);
};

constexpr auto kIdxFields = [](auto& io, auto& i) {
  io.Str(12, i.Name);
  io.Field(i.UploadDate);
  for (auto& c : i.KeywordCRC) io.Field(c);
  io.Field(i.LongDescPtr);
};

}  // namespace

FilesHdr ParseFilesHdr(std::string_view b, std::uint16_t rec) {
  FilesHdr h = base::DecodeRecord<FilesHdr>(b, kHdrFields);
  std::string_view name = b.substr(0, std::min(b.size(), FilesNameField));
  std::copy(name.begin(), name.end(), h.NameRaw.begin());
  h.Name = base::String(name);
  h.RecordNum = rec;
  return h;
}

std::string EncodeFilesHdr(const FilesHdr& h) {
  std::string b = base::EncodeRecord(h, FilesHdrSize, kHdrFields);
  auto name = nameField(h);
  std::copy(name.begin(), name.end(), b.begin());
  return b;
}

FilesIdx HeaderToIdx(const FilesHdr& h) {
  FilesIdx i;
  i.Name = h.Name;
  i.UploadDate = h.UploadDate;
  for (std::size_t k = 0; k < h.Keywords.size(); ++k) i.KeywordCRC[k] = base::RA(h.Keywords[k], true);
  i.LongDescPtr = h.LongDescPtr;
  return i;
}

std::string EncodeFilesIdx(const FilesIdx& i) { return base::EncodeRecord(i, FilesIdxSize, kIdxFields); }

std::string descAt(std::string_view txt, std::int64_t off) {
  if (off < 0 || static_cast<std::uint64_t>(off) >= txt.size()) return "";
  std::string_view rest = txt.substr(static_cast<std::size_t>(off));
  std::size_t end = rest.find_first_of(std::string_view("\0\x1A", 2));
  std::string text = base::FromCP437(rest.substr(0, end));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += '\n';
    } else {
      out += text[i];
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Result<std::vector<Entry>> ReadFDB(const GlobalCfg& g, const FilesArea& a) {
  auto txt = platform::ReadIfPresent(txtPath(g, a));
  if (!txt) return Fail(txt.error());
  std::string_view text = *txt ? std::string_view(**txt) : std::string_view();
  return LoadRecords<Entry>(hdrPath(g, a), FilesHdrSize, [&](std::string_view b, std::size_t i) {
    Entry e;
    e.Hdr = ParseFilesHdr(b, static_cast<std::uint16_t>(i));
    e.Desc = descAt(text, e.Hdr.LongDescPtr);
    return e;
  });
}

Status WriteFDB(const GlobalCfg& g, const FilesArea& a, const std::vector<Entry>& ents) {
  if (auto s = EnsureFDBDirs(g); !s) return s;
  // Where the files lie is settled before any of them changes.
  const std::string hdrFile = hdrPath(g, a), idxFile = idxPath(g, a), txtFile = txtPath(g, a);

  // The text file only grows: a description that the current file already
  // holds at the entry's pointer stays where it is, every other one is
  // added at the end. The old header records therefore read the same
  // descriptions from the new text file as from the old one, and there is
  // no moment at which the header points at the wrong text.
  auto oldTxt = platform::ReadIfPresent(txtFile);
  if (!oldTxt) return Fail(oldTxt.error());
  std::string txt = *oldTxt ? std::move(**oldTxt) : std::string();
  const std::size_t kept = txt.size();

  std::string hdr, idx;
  hdr.reserve(ents.size() * FilesHdrSize);
  idx.reserve(ents.size() * FilesIdxSize);
  for (std::size_t i = 0; i < ents.size(); ++i) {
    FilesHdr h = ents[i].Hdr;
    h.RecordNum = static_cast<std::uint16_t>(i);
    const std::string& desc = ents[i].Desc;
    if (base::Trim(desc).empty()) {
      h.LongDescPtr = -1;
    } else if (h.LongDescPtr < 0 || static_cast<std::size_t>(h.LongDescPtr) >= kept ||
               descAt(std::string_view(txt).substr(0, kept), h.LongDescPtr) != desc) {
      h.LongDescPtr = static_cast<std::int32_t>(txt.size());
      std::string crlf;
      crlf.reserve(desc.size() + 8);
      for (char c : desc) {
        if (c == '\n') crlf += '\r';
        crlf += c;
      }
      txt += base::ToCP437(crlf);
      txt += '\0';
    }
    h.NameRaw = nameField(h);
    hdr += EncodeFilesHdr(h);
    idx += EncodeFilesIdx(HeaderToIdx(h));
  }
  // The text first: it only grew, so the old header still reads from it
  // what it read before. Then the header, which makes the new entries
  // real. The index, derived from the header, comes last: until it is
  // replaced it lacks the new entries, but never names one the header
  // does not hold.
  if (txt.size() != kept || !platform::Exists(txtFile))
    if (auto s = platform::WriteFileAtomic(txtFile, txt); !s) return s;
  if (auto s = replaceIfChanged(hdrFile, hdr); !s) return s;
  return replaceIfChanged(idxFile, idx);
}

std::uint32_t PackDOSTime(std::int64_t unixSeconds) {
  std::tm tm = platform::ToLocal(unixSeconds).tm;
  int year = std::max(tm.tm_year + 1900, 1980) - 1980;
  return (static_cast<std::uint32_t>(year) << 25) | (static_cast<std::uint32_t>(tm.tm_mon + 1) << 21) |
         (static_cast<std::uint32_t>(tm.tm_mday) << 16) | (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
         (static_cast<std::uint32_t>(tm.tm_min) << 5) | static_cast<std::uint32_t>(tm.tm_sec / 2);
}

}  // namespace quorvin::bbs::files
