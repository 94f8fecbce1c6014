#include "actions/attach_in.h"

#include <fmt/format.h>

#include "actions/attach_out.h"
#include "base/cp437.h"
#include "base/text.h"
#include "bbs/fdb.h"
#include "bbs/files.h"
#include "bbs/log.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace quorvin::actions {

namespace {

constexpr int kMaxDirTries = 10000;
constexpr int kMaxNameTries = 10000;
// Longest file name stored, in bytes; longer names are cut before their
// extension (file systems take 255 bytes at most).
constexpr std::size_t kMaxNameBytes = 200;

std::string StripTrailingSeparators(std::string s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

std::string CleanDir(std::string_view dir) { return StripTrailingSeparators(base::Trim(dir)); }

// Where the extension of a name begins (its last dot, unless that is the
// first character); npos for none.
std::size_t extensionAt(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return dot;
}

// The length of the longest prefix of s that is at most n bytes and does
// not end inside a UTF-8 sequence.
std::size_t utf8Cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// name cut to kMaxNameBytes, its extension kept when it is short.
std::string fitName(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  std::size_t dot = extensionAt(name);
  std::string_view ext = dot == std::string_view::npos || name.size() - dot > 16 ? "" : name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  return std::string(stem.substr(0, utf8Cut(stem, kMaxNameBytes - ext.size()))) + std::string(ext);
}

// A name every file system takes: ASCII letters, digits, '.', '-' and '_'.
std::string plainName(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    out += ok ? c : '_';
  }
  out = out.substr(0, 64);
  if (out.empty() || out == "." || out == "..") out = "attach.bin";
  return out;
}

// The name a file is stored under when its own is free: name cut to fit,
// and with a '_' before it when it is a file database's name (fdb5.hdr
// would be read as area 5's database: it is stored as _fdb5.hdr).
std::string storableName(std::string_view name) {
  std::string n = fitName(name);
  if (bbs::files::IsFDBName(n)) n.insert(0, "_");
  return n;
}

bool Taken(const Error& e) { return e.code() == std::errc::file_exists; }
// Errors that say the file system does not take this name.
bool BadName(const Error& e) {
  return e.code() == std::errc::invalid_argument || e.code() == std::errc::filename_too_long ||
         e.code() == std::errc::illegal_byte_sequence;
}

// Writes data into a file made for it (exclusive create), under name or the
// first free numbered name. EEXIST means taken, for any kind of entry.
Result<std::string> writeUnder(std::string_view dir, const std::string& name, std::string_view data) {
  for (int n = 0; n < kMaxNameTries; ++n) {
    std::string candidate = n == 0 ? name : numberedName(name, n);
    std::string path = platform::Join(dir, candidate);
    auto f = platform::File::Open(path, platform::File::kWrite | platform::File::kCreate | platform::File::kExclusive,
                                  0644);
    if (!f) {
      if (Taken(f.error())) continue;
      return Fail(f.error());
    }
    Status s = f->Write(data);
    if (s) s = f->Close();
    if (!s) {
      (void)f->Close();
      (void)platform::Remove(path);
      return Fail(s.error());
    }
    return candidate;
  }
  return Fail(fmt::format("no free name for {} in {}", name, dir));
}

std::string dszName() {
  std::string n = dszLogFileName();
  if (n.empty() || n == "." || n == "..") return "";
  return n;
}

}  // namespace

std::string numberedName(std::string_view name, int n) {
  std::size_t dot = extensionAt(name);
  if (dot == std::string_view::npos) return fmt::format("{}-{}", name, n);
  return fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot));
}

Result<std::string> writeNewFile(std::string_view dir, std::string_view name_in, std::string_view data) {
  std::string name = storableName(name_in);
  auto r = writeUnder(dir, name, data);
  if (!r && BadName(r.error()) && plainName(name) != name) return writeUnder(dir, storableName(plainName(name)), data);
  return r;
}

Result<NewDir> makeAttachDir(std::string_view base_in) {
  std::string base = CleanDir(base_in);
  if (base.empty()) return Fail("no attachment directory configured");
  if (auto s = platform::MakeDirs(base); !s) return Fail(s.error());
  std::tm tm = platform::ToLocal(platform::Now()).tm;
  int start = tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec;
  for (int n = 0; n < kMaxDirTries; ++n) {
    std::string candidate = platform::Join(base, fmt::format("AT{:06d}", (start + n) % 1000000));
    if (auto st = platform::Stat(candidate)) {
      // An empty directory is used again; anything else is taken (a plain
      // file of that name too: nothing could be stored in it).
      if (!st->is_dir) continue;
      auto names = platform::ListDir(candidate);
      if (names && names->empty()) return NewDir{candidate, false};
      continue;
    }
    if (platform::MakeDirs(candidate)) return NewDir{candidate, true};
  }
  return Fail(fmt::format("no free attachment directory name under {}", base));
}

std::string createTempDir(std::string_view base, int /*node*/) {
  auto d = makeAttachDir(base);
  return d ? d->path : "";
}

Result<InboundAttach> processInboundAttach(const bbs::GlobalCfg& g, std::string_view raw) {
  mime::ParsedMIME parsed = mime::parseMIME(raw);
  if (parsed.files.empty()) {
    InboundAttach att;
    att.out = std::string(raw);
    att.damagedParts = parsed.damagedParts;
    return att;
  }
  auto att = storeInboundAttach(g, std::move(parsed.files));
  if (att) {
    att->out = std::move(parsed.out);
    att->damagedParts = parsed.damagedParts;
  }
  return att;
}

Result<InboundAttach> storeInboundAttach(const bbs::GlobalCfg& g, std::vector<mime::mimeFile> files) {
  InboundAttach att;
  if (files.empty()) return att;
  std::string root = attachRoot(g);
  auto dir = makeAttachDir(root);
  if (!dir) return Fail(Error::Wrap("attachment directory: ", dir.error()));
  att.attachDir = dir->path;
  att.createdDir = dir->created;

  for (auto& file : files) {
    std::string name = mime::sniffAttachName(file.Type, file.Name, file.Data);
    auto stored = writeNewFile(att.attachDir, name, file.Data);
    if (!stored) {
      Error e = Error::Wrap(fmt::format("attachment {}: ", name), stored.error());
      removeInboundAttach(att);
      return Fail(e);
    }
    bbs::Write(g, 0, '>', fmt::format("Converting attachment (mime: {}), file={}", file.Type, *stored));
    att.files.push_back(StoredFile{std::move(name), *stored, std::move(file.Type), std::move(file.Data)});
  }

  // A protocol log left in the directory goes, but never a file that was
  // just stored under that name.
  std::string dsz = dszName();
  bool ours = false;
  for (const auto& f : att.files) ours = ours || base::EqualFold(f.Stored, dsz);
  if (!ours) removeDszLogFile(att.attachDir);
  removeDszLogFile(root);

  att.attachDir = base::ForceBack(att.attachDir);
  att.hasAtt = true;
  return att;
}

void removeInboundAttach(const InboundAttach& att) {
  if (att.attachDir.empty()) return;
  std::string dir = StripTrailingSeparators(att.attachDir);
  for (const auto& f : att.files) (void)platform::Remove(platform::Join(dir, f.Stored));
  if (att.createdDir) (void)platform::Remove(dir);
}

void storeInFileArea(const bbs::GlobalCfg& g, std::int32_t attachArea, const InboundAttach& att) {
  if (attachArea <= 0) return;
  for (const auto& f : att.files) addAttachToFileArea(g, attachArea, f.Name, f.Data);
}

std::string addAttachToFileArea(const bbs::GlobalCfg& g, std::int32_t areaNum, std::string_view name,
                                std::string_view data) {
  namespace files = bbs::files;
  if (areaNum <= 0 || name.empty()) return "";
  auto area = files::FindArea(files::LoadAll(g), areaNum);
  if (!area) return "";
  std::string dir = CleanDir(area->FilePath);
  if (dir.empty()) return "";

  Status made = platform::MakeDirs(dir);
  Result<std::string> stored = made ? writeNewFile(dir, name, data) : Result<std::string>(Fail(made.error()));
  if (!stored) {
    bbs::Write(g, 0, '!',
               fmt::format("Cannot store attachment {} in file area {}: {}", name, areaNum, stored.error().text()));
    return "";
  }

  auto ents = files::ReadFDB(g, *area);
  if (!ents) {
    // Writing a database of the new entry alone would drop every entry the
    // unreadable one holds.
    bbs::Write(g, 0, '!',
               fmt::format("File database of file area {} cannot be read, {} stored without an entry: {}", areaNum,
                           *stored, ents.error().text()));
    return *stored;
  }
  files::Entry e;
  e.Hdr.Name = *stored;
  auto st = platform::Stat(platform::Join(dir, *stored));
  e.Hdr.Size = static_cast<std::uint32_t>(st ? st->size : data.size());
  e.Hdr.CRC32 = 0xFFFFFFFF;
  e.Hdr.Uploader = "Quorvin";
  e.Hdr.UploadDate = e.Hdr.FileDate = e.Hdr.LastDL = files::PackDOSTime(platform::Now());
  e.Hdr.LongDescPtr = -1;
  e.Hdr.LfnPtr = -1;
  ents->push_back(std::move(e));
  if (auto s = files::WriteFDB(g, *area, *ents); !s)
    bbs::Write(g, 0, '!', fmt::format("Cannot write the file database of file area {}: {}", areaNum, s.error().text()));
  return *stored;
}

std::string dszLogFileName() {
  std::string v = StripTrailingSeparators(base::Trim(platform::GetEnv("DSZLOG").value_or("")));
  std::string b = platform::BaseName(v);
  return b.empty() ? "." : b;
}

void removeDszLogFile(std::string_view dir_in) {
  std::string dir = CleanDir(dir_in);
  std::string name = dszName();
  if (dir.empty() || name.empty()) return;
  (void)platform::Remove(platform::Join(dir, name));
}

}  // namespace quorvin::actions
